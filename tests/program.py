"""What the test drivers know of demostamp, written once: its tags, the texts and patterns of
what it writes, and how to start it and wait for it.

The tags are read from the program's own list (kTags in src/script_writer.h). A new banner
wording changes the sources, this file and the docs (CONTRIBUTING.md says where).

Every program a driver starts dies with the driver, however it ends (SIGKILL included): the
kernel sends it SIGKILL then. Importing this module makes SIGTERM and SIGHUP end a driver as
Ctrl+C does, by KeyboardInterrupt (unless its starter ignores them, as `nohup` does), so that
the scratch folders it made go too.
"""
import atexit
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import sys
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# How a program is started so that it dies with its driver: shared with the developer tools.
sys.path.insert(0, os.path.join(SOURCE, "tools"))
from processes import run_process, start_process  # noqa: E402,F401


def _program_tags():
    with open(os.path.join(SOURCE, "src", "script_writer.h")) as f:
        listed = re.search(r"kTags[^=]*=\s*\{([^}]*)\}", f.read())
    return re.findall(r'"([a-z]{3})"', listed.group(1))


TAGS = _program_tags()
# The script a tick writes last.
LAST = f"demo_{TAGS[-1]}.cfg"

# How long to wait for the program to show something, unless a call says otherwise: a backstop
# far above what a busy machine takes (a first wine start took 42 s beside other work), not the
# usual cost, since every wait ends as soon as what it waits for can no longer come. The slips
# shorten it, where a build is expected to fail.
WAIT = float(os.environ.get("DEMOSTAMP_WAIT", "120"))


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


# Runs a command as the tests' unprivileged user (root only). A new user clears the parent-death
# signal, so it is given again.
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--pdeathsig", "KILL"]


def preloadable(library):
    """`library` at a path LD_PRELOAD can name: it splits at spaces and colons, and has no
    quoting. A checkout whose path has one gets a copy in a folder of its own, removed at exit."""
    if not re.search(r"[\s:]", library):
        return library
    base = next(d for d in [tempfile.gettempdir(), "/tmp"] if not re.search(r"[\s:]", d))
    folder = tempfile.mkdtemp(prefix="demostamp-shim-", dir=base)
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    return shutil.copy(library, folder)


def shared_temp_dir():
    """Where to make folders that another user (the tests' unprivileged one) must reach: the
    check's own folder for them (DEMOSTAMP_SHARED_TMP), else the temporary folder, unless a
    folder above it keeps others out (a checkout in a private home keeps its build/ there), then
    /tmp. Whoever makes a folder there removes it."""
    if os.environ.get("DEMOSTAMP_SHARED_TMP"):
        return os.environ["DEMOSTAMP_SHARED_TMP"]
    base = os.path.realpath(tempfile.gettempdir())
    folder = base
    while True:
        if not os.stat(folder).st_mode & 0o001:
            return "/tmp"
        parent = os.path.dirname(folder)
        if parent == folder:
            return base
        folder = parent


# The scratch folders, which may lie outside build/: removed at the driver's end.
_folders = set()


def _remove_folders():
    for folder in list(_folders):
        shutil.rmtree(folder, ignore_errors=True)


def _interrupt(sig, _frame):
    raise KeyboardInterrupt(signal.strsignal(sig))


def _ignore(_sig, _frame):
    pass


# SIGTERM and SIGHUP end a driver as Ctrl+C does. What its starter ignores (SIGINT from `cmd &`,
# SIGHUP from nohup) it goes on ignoring, by a handler that does nothing: a handled signal is at
# its default in the programs it starts, as from a terminal, where an ignored one stays ignored.
atexit.register(_remove_folders)
for _sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM):
    if signal.getsignal(_sig) is signal.SIG_IGN:
        signal.signal(_sig, _ignore)
    elif _sig in (signal.SIGHUP, signal.SIGTERM):
        signal.signal(_sig, _interrupt)

def scratch_folder(prefix, folder=None):
    """A new folder in `folder` (the temporary one by default), removed by remove_folder(), or
    when the driver ends, however it ends but SIGKILL."""
    made = tempfile.mkdtemp(prefix=prefix, dir=folder)
    _folders.add(made)
    return made


def shared_folder(prefix, mode=0o777):
    """A new scratch folder in shared_temp_dir(), with `mode`, for the tests' unprivileged
    user."""
    folder = scratch_folder(prefix, shared_temp_dir())
    os.chmod(folder, mode)
    return folder


def remove_folder(folder):
    shutil.rmtree(folder, ignore_errors=True)
    _folders.discard(folder)


def banner(seconds):
    return b"Update every %d seconds\r\nExit: Ctrl+C\r\n" % seconds


def assert_banner(actual, seconds):
    """Fails unless `actual` is banner(seconds), in words that are the same whatever the interval:
    a changed banner is one cause, however many cases it fails, and it says what came."""
    expected = banner(seconds)
    if actual != expected:
        def shown(text):
            return repr(text.replace(b"%d" % seconds, b"N"))
        raise AssertionError(f"the banner (N the interval) is {shown(actual)}, "
                             f"expected {shown(expected)}")


def after_banner(output, seconds):
    """What follows the banner in `output`, once that is found to be banner(seconds). The banner
    is the first two lines, found by their line ends: never by the expected banner's length,
    which a changed banner would make cut the output in the wrong place."""
    lines = output.split(b"\r\n", 2)
    if len(lines) < 3:
        assert_banner(output, seconds)
    assert_banner(lines[0] + b"\r\n" + lines[1] + b"\r\n", seconds)
    return lines[2]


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
                                     preexec_fn=preexec_fn, **popen)

    def account(self):
        """Whether the program still runs or how it ended, as it stands now: for a failure
        message."""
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

    def read_banner(self, seconds, timeout=WAIT):
        """Standard output's first two lines, which must be banner(seconds) (assert_banner): read
        up to their line ends, byte by byte, so that nothing after them is taken."""
        data = b""
        deadline = time.monotonic() + timeout
        while data.count(b"\r\n") < 2 and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 1)
                if not chunk:
                    break
                data += chunk
        if data.count(b"\r\n") < 2:
            raise AssertionError(f"standard output {data!r}, not the two lines of the banner "
                                 f"{banner(seconds)!r}; {self.account()}")
        assert_banner(data, seconds)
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
        self.process.wait(timeout=WAIT)
        for stream in (self.process.stdout, self.errors):
            if stream:
                stream.close()
        return self.process.returncode


class OneCauseOnce(unittest.TextTestResult):
    """Shows each cause of failure once: the first case that failed with it, in full, then how
    many more failed with the same last line (the same assertion) and which."""

    def printErrors(self):
        if self.dots or self.showAll:
            self.stream.writeln()
            self.stream.flush()
        causes = {}
        for flavour, errors in (("ERROR", self.errors), ("FAIL", self.failures)):
            for test, error in errors:
                cause = error.rstrip().splitlines()[-1]
                causes.setdefault(cause, []).append((flavour, test, error))
        for cases in causes.values():
            flavour, test, error = cases[0]
            self.stream.writeln(self.separator1)
            self.stream.writeln(f"{flavour}: {self.getDescription(test)}")
            self.stream.writeln(self.separator2)
            self.stream.writeln(error)
            if len(cases) > 1:
                names = ", ".join(re.sub(r" \([\w.]+\)", "", str(test), count=1)
                                  for _, test, _ in cases[1:6])
                more = ", …" if len(cases) > 6 else ""
                self.stream.writeln(f"(the same in {len(cases) - 1} more: {names}{more})")
        self.stream.flush()


def run_tests(argv):
    """unittest.main for a driver: a dot per case that passes, each cause of failure once."""
    unittest.main(argv=argv, testRunner=unittest.TextTestRunner(resultclass=OneCauseOnce))
