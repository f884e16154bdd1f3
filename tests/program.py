"""What the test drivers know of demostamp, written once: its tags, the texts and patterns of
what it writes, and how to start it and wait for it.

The tags are read from the program's own list (kTags in src/script_writer.h). A new banner
wording changes the sources, this file and the docs (CONTRIBUTING.md says where).

Every program a driver starts dies with the driver, however it ends (SIGKILL included): the
kernel sends it SIGKILL then. Importing this module makes SIGTERM and SIGHUP end a driver as
Ctrl+C does, by KeyboardInterrupt, so that the folders it made for another user go too.
"""
import atexit
import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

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


# Runs a command as the tests' unprivileged user (root only).
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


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


# Folders for another user, which may lie outside build/: removed at the driver's end.
_folders = set()


def _remove_folders():
    for folder in list(_folders):
        shutil.rmtree(folder, ignore_errors=True)


def _interrupt(sig, _frame):
    raise KeyboardInterrupt(signal.strsignal(sig))


atexit.register(_remove_folders)
for _sig in (signal.SIGTERM, signal.SIGHUP):
    if signal.getsignal(_sig) is not signal.SIG_IGN:
        signal.signal(_sig, _interrupt)

_PR_SET_PDEATHSIG = 1
_prctl = ctypes.CDLL(None, use_errno=True).prctl


def start_process(command, preexec_fn=None, **popen):
    """subprocess.Popen, in a process group of its own (or a session, if `popen` asks), killed by
    the kernel when the thread that started it ends: whatever ends the driver ends it."""
    if not popen.get("start_new_session"):
        popen.setdefault("process_group", 0)
    starter = os.getpid()

    def in_child():
        if _prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
            os._exit(127)
        # The driver may have ended before the request was made.
        if os.getppid() != starter:
            os._exit(127)
        if preexec_fn is not None:
            preexec_fn()
    return subprocess.Popen(command, preexec_fn=in_child, **popen)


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
    """unittest.main for a driver: every case named, each cause of failure shown once."""
    unittest.main(argv=argv, testRunner=unittest.TextTestRunner(resultclass=OneCauseOnce,
                                                                verbosity=2))
