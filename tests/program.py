"""What the test drivers know of demostamp, written once: its tags, the texts and patterns of
what it writes, and how to start it and wait for it.

The tags are read from the program's own list (kTags in src/script_writer.h). A new banner
wording changes the sources, this file and the docs (CONTRIBUTING.md says where).

Importing it makes SIGTERM and SIGHUP end a driver as Ctrl+C does, by KeyboardInterrupt, and
whatever ends a driver ends the programs it started and removes the folders it made for another
user: each program runs in a process group of its own (so that only its driver decides which
signals reach it), which nothing but its driver would end.
"""
import atexit
import contextlib
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _program_tags():
    with open(os.path.join(SOURCE, "src", "script_writer.h")) as f:
        listed = re.search(r"kTags[^=]*=\s*\{([^}]*)\}", f.read())
    return re.findall(r'"([a-z]{3})"', listed.group(1))


TAGS = _program_tags()
# The script a tick writes last.
LAST = f"demo_{TAGS[-1]}.cfg"

# How long to wait for the program to show something, unless a call says otherwise: a ceiling,
# not the usual cost, since every wait ends as soon as what it waits for can no longer come. The
# slips shorten it, where a build is expected to fail.
WAIT = float(os.environ.get("DEMOSTAMP_WAIT", "10"))


def wait_until(condition, what, timeout=WAIT, program=None, pause=0.02):
    """Polls `condition` until it gives something true, and returns that. Fails after `timeout`
    seconds, or at once when `program` (a Program) has ended meanwhile."""
    deadline = time.monotonic() + timeout
    while True:
        found = condition()
        if found:
            return found
        if program is not None and program.process.poll() is not None:
            raise AssertionError(f"{what}: {program.account()}")
        if time.monotonic() > deadline:
            state = f"; {program.account()}" if program is not None else ""
            raise AssertionError(f"{what}: not within {timeout} s{state}")
        time.sleep(pause)


def shared_temp_dir():
    """Where to make folders that another user (the tests' unprivileged one) must reach: the
    temporary folder, unless a folder above it keeps others out (a checkout in a private home
    keeps its build/ there), then /tmp. Whoever makes a folder there removes it."""
    base = os.path.realpath(tempfile.gettempdir())
    folder = base
    while True:
        if not os.stat(folder).st_mode & 0o001:
            return "/tmp"
        parent = os.path.dirname(folder)
        if parent == folder:
            return base
        folder = parent


# What this driver must not leave behind: programs still running, by process group, and
# folders for another user, which may lie outside build/.
_running = set()
_folders = set()


def _leave_nothing():
    for process in list(_running):
        if process.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    for folder in list(_folders):
        shutil.rmtree(folder, ignore_errors=True)


def _interrupt(sig, _frame):
    raise KeyboardInterrupt(signal.strsignal(sig))


atexit.register(_leave_nothing)
for _sig in (signal.SIGTERM, signal.SIGHUP):
    if signal.getsignal(_sig) is not signal.SIG_IGN:
        signal.signal(_sig, _interrupt)
_INTERRUPTIONS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def start_process(command, preexec_fn=None, **popen):
    """subprocess.Popen, in a process group of its own (or a session, if `popen` asks), which
    ends with the driver unless it ended first. The driver's interruptions wait while the
    process is made: one that came between the fork and the registration would leave it
    running, unknown."""
    if not popen.get("start_new_session"):
        popen.setdefault("process_group", 0)
    before = signal.pthread_sigmask(signal.SIG_BLOCK, _INTERRUPTIONS)

    def in_child():
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
        if preexec_fn is not None:
            preexec_fn()
    try:
        process = subprocess.Popen(command, preexec_fn=in_child, **popen)
        _running.add(process)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
    return process


def communicate(process, timeout=None):
    """process.communicate(), in steps of a fraction of a second: Python takes a signal only
    between two steps of its own, so one that comes as a long wait begins would otherwise be
    taken only when the wait ends. TimeoutExpired past `timeout`, the process left running."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        step = 0.25 if deadline is None else max(0, min(0.25, deadline - time.monotonic()))
        try:
            return process.communicate(timeout=step)
        except subprocess.TimeoutExpired:
            if deadline is not None and time.monotonic() >= deadline:
                raise


def shared_folder(prefix, mode=0o777):
    """A new folder in shared_temp_dir(), with `mode`, for the tests' unprivileged user; removed
    by remove_folder(), or when the driver ends, however it ends."""
    folder = tempfile.mkdtemp(prefix=prefix, dir=shared_temp_dir())
    _folders.add(folder)
    os.chmod(folder, mode)
    return folder


def remove_folder(folder):
    shutil.rmtree(folder, ignore_errors=True)
    _folders.discard(folder)


def banner(seconds):
    return b"Update every %d seconds\r\nExit: Ctrl+C\r\n" % seconds


def script(stamp, tag):
    """A script's exact bytes."""
    return b'alias autorec "stop; record ' + stamp + b"_" + tag.encode() + b'"\r\ntry_rec\r\n'


# A whole script; its groups are the stamp and the tag.
SCRIPT = re.compile(rb'alias autorec "stop; record (\d+_\d\d_\d\d__\d\d_\d\d(?:_\d\d)?)_([a-z]{3})"'
                    rb"\r\ntry_rec\r\n")

# The report's offset: eight hexadecimal digits, never all zero, a place within the executable.
OFFSET = rb"(?!00000000)[0-9A-F]{8}"


def report(class_name, message, module=rb"[^ ]+"):
    """The failure report's exact bytes but for the offset, the whole of what is matched;
    `class_name` and `module` are patterns."""
    return re.compile(rb"\AException " + class_name + rb" in module " + module + rb" at " +
                      OFFSET + rb"\.\n" + re.escape(message) + rb"\r\n\Z")


def read_scripts(folder):
    """The content of each script in `folder` that exists, by tag."""
    found = {}
    for tag in TAGS:
        try:
            with open(os.path.join(folder, f"demo_{tag}.cfg"), "rb") as f:
                found[tag] = f.read()
        except (FileNotFoundError, IsADirectoryError):
            pass
    return found


def default_interrupts(then=None):
    """A preexec_fn that gives the program SIGINT and SIGQUIT at their defaults, as a terminal
    would, however this driver was started (from `cmd &`, a shell ignores SIGINT, and an
    ignored signal stays ignored across exec); then runs `then`."""
    def reset():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGQUIT, signal.SIG_DFL)
        if then is not None:
            then()
    return reset


class Program:
    """demostamp (`command`, a list) running in the background in `cwd` until stopped, in a
    process group of its own. What it writes to standard error is kept, unless `stderr` says
    where it goes, to be shown if it ends unexpectedly."""

    def __init__(self, command, cwd, stdout=subprocess.PIPE, preexec_fn=None,
                 stdin=subprocess.DEVNULL, **popen):
        self.cwd = cwd
        self.errors = None
        if "stderr" not in popen:
            self.errors = popen["stderr"] = tempfile.TemporaryFile()
        self.process = start_process(command, cwd=cwd, stdin=stdin, stdout=stdout,
                                     preexec_fn=default_interrupts(preexec_fn), **popen)

    def account(self, grace=2):
        """Whether the program still runs or how it ended: for a failure message. A program
        whose output went wrong is often on its way out, with its reason still to come on
        standard error, so it gets `grace` seconds to end first."""
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.process.wait(timeout=grace)
        if self.process.poll() is None:
            return "the program still runs"
        said = ""
        if self.errors is not None:
            said = f", standard error {self.standard_error()[-2000:]!r}"
        return f"the program ended first, exit {self.process.returncode}{said}"

    def standard_error(self):
        """All the program wrote to standard error so far, when it is kept."""
        self.errors.seek(0)
        return self.errors.read()

    def read_expected(self, expected, timeout=WAIT):
        """Standard output until it holds `expected`, which it returns; fails, saying what came
        and how the program stands, once what came can no longer become it, or the output
        ended, or `timeout` passed."""
        data = b""
        deadline = time.monotonic() + timeout
        ended = False
        while len(data) < len(expected) and expected.startswith(data):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.process.stdout], [], [], min(left, 0.1))
            if ready:
                chunk = os.read(self.process.stdout.fileno(), len(expected) - len(data))
                if not chunk:
                    ended = True
                    break
                data += chunk
        if data != expected:
            if ended:
                why = "then the output ended"
            elif expected.startswith(data):
                why = f"all that came in {timeout} s"
            else:
                why = "up to where it went astray"
            raise AssertionError(f"standard output {data!r} ({why}), expected {expected!r}; "
                                 f"{self.account()}")
        return data

    def read_pending(self):
        """What the program wrote and nobody read yet, without waiting for more."""
        ready, _, _ = select.select([self.process.stdout], [], [], 0)
        return os.read(self.process.stdout.fileno(), 4096) if ready else b""

    def scripts(self):
        return read_scripts(self.cwd)

    def wait_for_tick(self, timeout=WAIT):
        """Waits until every script holds a whole script, and returns them."""
        def complete():
            found = self.scripts()
            whole = len(found) == len(TAGS) and all(SCRIPT.fullmatch(c) for c in found.values())
            return found if whole else None
        try:
            return wait_until(complete, "a complete tick", timeout, program=self)
        except AssertionError as failure:
            raise AssertionError(f"{failure}; {self.scripts()}") from None

    def wait_for_script(self, tag, timeout=WAIT):
        """Waits until the tag's script is whole."""
        wait_until(lambda: SCRIPT.fullmatch(self.scripts().get(tag, b"")),
                   f"demo_{tag}.cfg", timeout, program=self)

    def stop(self, sig=signal.SIGKILL):
        """Ends the program with `sig`, unless it ended already, and returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        self.process.wait(timeout=30)
        _running.discard(self.process)
        for stream in (self.process.stdout, self.errors):
            if stream:
                stream.close()
        return self.process.returncode
