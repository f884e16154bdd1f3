"""How the test drivers and the developer tools start a program, written once: so that it dies
with its starter, however that ends (SIGKILL included), and runs with no preloaded library in
between. Imports nothing of the project's.
"""
import os
import signal
import subprocess

# How every program is started: setpriv gives it the parent-death signal, and sh
# makes sure its starter had not ended before that (the signal would never come) and gives it
# back a preloaded library, which the two must not run with.
_STARTER = ('[ "$PPID" = "$1" ] || exit 127; shift\n'
            'if [ -n "${DEMOSTAMP_PRELOAD+set}" ]; then\n'
            '  export LD_PRELOAD="$DEMOSTAMP_PRELOAD"; unset DEMOSTAMP_PRELOAD\n'
            'fi\n'
            'exec "$@"')


def start_process(command, **popen):
    """subprocess.Popen, in a process group of its own (or a session, if `popen` asks), killed by
    the kernel when the thread that started it ends: whatever ends the driver ends it. No hook
    runs in the child (subprocess calls that unsafe where threads run) unless `popen` gives
    one."""
    if not popen.get("start_new_session"):
        popen.setdefault("process_group", 0)
    env = dict(popen.get("env") or os.environ)
    if "LD_PRELOAD" in env:
        env["DEMOSTAMP_PRELOAD"] = env.pop("LD_PRELOAD")
    popen["env"] = env
    return subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "sh", "-c", _STARTER, "sh",
                             str(os.getpid()), *command], **popen)


def run_process(command, timeout=None, check=False, input=None, capture_output=False,
                **popen):
    """subprocess.run, the program started as start_process starts one; past `timeout` it is
    ended with its process group."""
    if capture_output:
        popen["stdout"] = popen["stderr"] = subprocess.PIPE
    if input is not None:
        popen["stdin"] = subprocess.PIPE
    with start_process(command, **popen) as process:
        try:
            stdout, stderr = process.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            raise
    if check and process.returncode:
        raise subprocess.CalledProcessError(process.returncode, command, stdout, stderr)
    return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)
