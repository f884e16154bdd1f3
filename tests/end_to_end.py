#!/usr/bin/env python3
"""Runs the built demostamp in temporary directories and checks what it writes.

usage: end_to_end.py --binary PATH [--emulator COMMAND] [--fault-shim PATH] [--holder PATH]
                     [--hidden-starter PATH] [unittest options]
       end_to_end.py --list-classes        (the classes, one a line, "slow" after the longest)

Cases marked @posix need signals, file modes, resource limits or a preloaded fake clock, and
run only against a native POSIX build; those marked @windows show what only the Windows build
does; @root marks what needs root.
"""
import argparse
import contextlib
import datetime
import errno
import fcntl
import functools
import os
import pty
import random
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty
import unittest

from program import (LAST, NOBODY, OFFSET, SCRIPT, TAGS, WAIT, Program, after_banner,
                     assert_banner, preloadable, read_scripts, remove_folder, report,
                     run_process, run_tests, script, shared_folder, start_process, wait_until)

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
# libfaketime's shared memory, named after the process that made it.
FAKETIME_SHM = re.compile(r"(?:faketime_shm_|sem\.faketime_sem_)(\d+)")
STARTED = time.time()
# Takes a read lease on a file (F_SETLEASE), says so, says when the kernel asks for it back,
# and lets go when told to on its standard input.
LEASE_HOLDER = """
import fcntl, os, signal, sys
F_SETLEASE = 1024
signal.signal(signal.SIGIO, lambda *_: print("asked to let go", flush=True))
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.fcntl(fd, F_SETLEASE, fcntl.F_RDLCK)
print("held", flush=True)
sys.stdin.readline()
fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
"""
BINARY = ""
EMULATOR = []
FAULT_SHIM = ""
HOLDER = ""
HIDDEN_STARTER = ""
POSIX = True


def needs(what, available):
    """Skips a case unless available() holds when it runs (the options are read by then)."""
    def decorate(case):
        @functools.wraps(case)
        def run(self, *args):
            if not available():
                self.skipTest(f"needs {what}")
            return case(self, *args)
        return run
    return decorate


posix = needs("a native POSIX build", lambda: POSIX)
windows = needs("the Windows build", lambda: not POSIX)
root = needs("root", lambda: os.geteuid() == 0)
# The sanitizers' own checks need file handles, and /proc to find the stack.
unsanitized = needs("a build without the sanitizers",
                    lambda: not os.environ.get("DEMOSTAMP_SANITIZED"))


def terminal():
    """A terminal nobody is at, raw, so that bytes pass as they are: (its main end, the end a
    program is given). The caller closes both."""
    main_end, follower = pty.openpty()
    tty.setraw(follower)
    return main_end, follower


def read_terminal(main_end, enough, what, program=None, timeout=WAIT):
    """What a program wrote to a terminal, read until `enough(data)` holds."""
    data = bytearray()

    def done():
        while select.select([main_end], [], [], 0)[0]:
            try:
                chunk = os.read(main_end, 4096)
            except OSError:  # the last program on the terminal has ended
                break
            if not chunk:
                break
            data.extend(chunk)
        return enough(bytes(data))
    try:
        wait_until(done, what, timeout, program=program)
    except AssertionError as failure:
        raise AssertionError(f"{failure}; it wrote {bytes(data)!r}") from None
    return bytes(data)


def remove_faketime_leftovers():
    """libfaketime removes its files in /dev/shm only at a normal exit, so a program ended by a
    signal leaves two. This user's, made since this run began by processes now gone, go."""
    try:
        names = os.listdir("/dev/shm")
    except FileNotFoundError:
        return
    for name in names:
        match = FAKETIME_SHM.fullmatch(name)
        if not match:
            continue
        path = os.path.join("/dev/shm", name)
        try:
            status = os.stat(path)
            if status.st_uid != os.geteuid() or status.st_ctime < STARTED - 1:
                continue
            os.kill(int(match.group(1)), 0)
        except ProcessLookupError:
            with contextlib.suppress(FileNotFoundError):
                os.remove(path)
        except OSError:
            pass  # gone already, or its process still running


class Case(unittest.TestCase):
    # The longest classes, which `ctest -LE slow` leaves out.
    slow = False

    def setUp(self):
        # The unprivileged user of some cases must reach it.
        self.dir = shared_folder("demostamp-e2e-")
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            program.stop()
        remove_faketime_leftovers()
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                try:
                    os.chmod(os.path.join(root, d), 0o755)
                except OSError:
                    pass  # a path too long to name; rmtree reaches it all the same
        remove_folder(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, *args, cwd=None, binary=None, **popen):
        """The program started in the background (in the case's folder unless `cwd` says)."""
        program = Program([*EMULATOR, binary or BINARY, *args], cwd or self.dir, **popen)
        self.programs.append(program)
        return program

    def run_to_end(self, *args, cwd=None, binary=None, env=None, stdout=subprocess.PIPE,
                   preexec_fn=None, timeout=WAIT, stdin=subprocess.DEVNULL):
        """Runs a program that must end by itself, and returns its exit status and output."""
        program = Program([*EMULATOR, binary or BINARY, *args], cwd or self.dir, env=env,
                          stdin=stdin, stdout=stdout, preexec_fn=preexec_fn)
        try:
            output, _ = program.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            program.stop()
            raise AssertionError(f"still running after {timeout} s: {args}") from None
        errors = program.standard_error()
        status = program.stop()
        self.assertEqual(errors, b"", "nothing goes to standard error")
        return status, output

    def wait_for_end(self, program, timeout=WAIT):
        """The exit status of a program that must end now."""
        try:
            return program.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"still running after {timeout} s") from None

    def put(self, name, content):
        with open(self.path(name), "wb") as f:
            f.write(content)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def assert_script(self, content, tag, what=""):
        """`content` is one whole script of `tag` and nothing more: no tail, no zero bytes."""
        match = SCRIPT.fullmatch(content)
        self.assertTrue(match and match.group(2) == tag.encode(),
                        f"{what or tag}: not one whole script of {tag}: {content!r}")

    def assert_report(self, output, class_name, message):
        """`output` ends with the failure report, which names this executable."""
        module = re.escape(os.path.basename(BINARY).encode())
        self.assertRegex(output, report(class_name, message, module))

    def faketime_env(self, faketime):
        self.assertTrue(os.path.exists(FAKETIME_LIB), "libfaketime is missing: apt-get install faketime")
        return dict(os.environ, LD_PRELOAD=FAKETIME_LIB, FAKETIME=faketime, TZ="UTC")

    def shim_env(self, **settings):
        """The environment that preloads the fault shim with the given DEMOSTAMP_SHIM_ settings."""
        if not FAULT_SHIM:
            self.skipTest("run with --fault-shim")
        return dict(os.environ, LD_PRELOAD=FAULT_SHIM,
                    **{f"DEMOSTAMP_SHIM_{name.upper()}": str(value)
                       for name, value in settings.items()})

    @contextlib.contextmanager
    def held(self, path):
        """Another program holds the file `path` until the block ends: an exclusive lock on
        POSIX, an open without sharing on Windows (by the holder the Windows tests build)."""
        if POSIX:
            with open(path, "ab") as holder:
                fcntl.flock(holder, fcntl.LOCK_EX)
                yield
            return
        if not HOLDER:
            self.skipTest("run with --holder")
        holder = start_process([*EMULATOR, HOLDER, path], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"held")
            yield
        finally:
            holder.stdin.close()  # its end of input: it lets go
            holder.wait(timeout=WAIT)
            holder.stdout.close()


class Banner(Case):
    def test_banner_bytes_are_written_at_once_to_a_pipe(self):
        cases = [
            ((), 60), (("90",), 90), (("120",), 120), (("0",), 0), (("$3C",), 60),
            (("0x3C",), 60), (("  30",), 30), (("", "45"), 45), (("30", "7"), 30),
            (("2147483",), 2147483),
        ]
        for args, seconds in cases:
            with self.subTest(args=args):
                program = self.start(*args, cwd=tempfile.mkdtemp(dir=self.dir))
                program.read_banner(seconds)
                # Once the first tick is written, all the start has to say is said.
                program.wait_for_tick()
                self.assertEqual(program.read_pending(), b"", "nothing more")
                self.programs.pop().stop()


class Scripts(Case):
    slow = True

    def test_the_first_tick_writes_nine_scripts_with_one_stamp(self):
        for args, seconds in [((), False), (("90",), True), (("120",), False), (("59",), True),
                              (("0",), False)]:
            with self.subTest(args=args):
                for tag in TAGS:
                    self.put(f"demo_{tag}.cfg", b"")
                found = self.start(*args).wait_for_tick()
                stamps = set()
                for tag, content in found.items():
                    stamp, written_tag = SCRIPT.fullmatch(content).groups()
                    self.assertEqual(written_tag.decode(), tag)
                    self.assertEqual(content, script(stamp, tag))
                    self.assertEqual(len(content), 62 if seconds else 59)
                    stamps.add(stamp)
                self.assertEqual(len(stamps), 1, "one stamp per tick")
                self.programs.pop().stop()

    def test_a_longer_old_file_leaves_no_tail(self):
        self.put("demo_eng.cfg", b"x" * 10000 + b"\r\n")
        found = self.start("600").wait_for_tick()
        self.assertEqual(len(found["eng"]), 59)

    def test_ticks_are_the_interval_apart(self):
        program = self.start("2", stdout=subprocess.DEVNULL)
        program.wait_for_tick()
        ended = os.stat(self.path(LAST)).st_mtime_ns
        first = self.path(f"demo_{TAGS[0]}.cfg")
        # The file times are the kernel's own, so a slow observer cannot shorten the pause.
        wait_until(lambda: os.stat(first).st_mtime_ns > ended, "a second tick", 2 + WAIT,
                   program=program)
        pause = (os.stat(first).st_mtime_ns - ended) / 1e9
        self.assertGreaterEqual(pause, 1.95, "rewritten before the interval had passed")

    @posix
    def test_two_copies_in_one_folder_never_leave_a_broken_script(self):
        # One copy writes scripts with the second, the other without, back to back, each write
        # slowed (7 bytes, a millisecond) so that two rewrites of one script at once would show. A reader
        # that takes the scripts' lock, shared, sees each script as a whole rewrite left it:
        # never empty, cut short, padded with zero bytes or carrying an old tail.
        for tag in TAGS:
            self.put(f"demo_{tag}.cfg", script(b"00_01_01__00_00", tag))
        env = self.shim_env(short_writes=7, write_pause_us=1000)
        pair = [self.start(argument, env=env, stdout=subprocess.DEVNULL) for argument in ("1", "0")]
        # A number of reads, not a time: a busy machine makes them slower, never fewer.
        reads = 0
        while reads < 300:
            for tag in TAGS:
                with open(self.path(f"demo_{tag}.cfg"), "rb") as f:
                    fcntl.flock(f, fcntl.LOCK_SH)
                    content = f.read()
                self.assert_script(content, tag, f"read {reads}")
                reads += 1
            for program in pair:
                self.assertIsNone(program.process.poll(), "a copy ended")
        for program in pair:
            self.assertEqual(program.stop(signal.SIGINT), -signal.SIGINT)
        for tag, content in pair[0].scripts().items():
            self.assert_script(content, tag)

    def test_two_copies_in_one_folder_both_keep_running(self):
        # Each waits while the other rewrites a script: a lock on POSIX, a share mode on Windows.
        pair = [self.start("0", stdout=subprocess.DEVNULL) for _ in range(2)]
        for program in pair:
            program.wait_for_tick()
        time.sleep(2)
        for program in pair:
            self.assertIsNone(program.process.poll(), "a copy ended")
        for program in pair:
            program.stop(signal.SIGINT)  # after the tick in progress
        for tag, content in pair[0].scripts().items():
            self.assert_script(content, tag)

    @posix
    def test_a_file_system_without_locks_is_written_all_the_same(self):
        # Each answer a file system without locks may give: no lock manager (NFS without lockd),
        # no lock operation at all (some FUSE and network file systems), or none for this file.
        # The first answer that fails ends the case: the rest would only wait as long again.
        for error in [errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOSYS, errno.EINVAL, errno.EIO]:
            try:
                program = self.start("90", cwd=tempfile.mkdtemp(dir=self.dir),
                                     env=self.shim_env(flock_errno=error))
                self.assertEqual(len(program.wait_for_tick()), len(TAGS))
                self.assertIsNone(program.process.poll())
            except AssertionError as failure:
                raise AssertionError(f"{errno.errorcode[error]}: {failure}") from None
            self.programs.pop().stop()

    def test_files_are_written_in_tag_order(self):
        # A directory in the way stops the tick there: the scripts before it are written, the
        # ones after it are not.
        for position, blocked in enumerate(TAGS):
            with self.subTest(blocked=blocked):
                workdir = tempfile.mkdtemp(dir=self.dir)
                os.mkdir(os.path.join(workdir, f"demo_{blocked}.cfg"))
                status, output = self.run_to_end("5", cwd=workdir)
                self.assertEqual(status, 1)
                self.assert_report(after_banner(output, 5), b"EInOutError",
                                   b"File access denied.")
                written = read_scripts(workdir)
                self.assertEqual(sorted(written, key=TAGS.index), TAGS[:position])
                for tag, content in written.items():
                    self.assert_script(content, tag)


class Arguments(Case):
    def test_bad_arguments_end_the_run_before_any_output(self):
        cases = [
            ("abc", b"'abc' is not a valid integer value."),
            ("1.5", b"'1.5' is not a valid integer value."),
            ("5s", b"'5s' is not a valid integer value."),
            ("2147483648", b"'2147483648' is not a valid integer value."),
            ("30 ", b"'30 ' is not a valid integer value."),
            ("\t30", b"'\t30' is not a valid integer value."),
            ("-$10", b"'-$10' is not a valid integer value."),
            ("-1", b"'-1' is not a valid interval (0 to 2147483 seconds)."),
            ("2147484", b"'2147484' is not a valid interval (0 to 2147483 seconds)."),
            ("$FFFFFFFF", b"'$FFFFFFFF' is not a valid interval (0 to 2147483 seconds)."),
        ]
        self.put("demo_sco.cfg", b"old")
        for argument, message in cases:
            with self.subTest(argument=argument):
                status, output = self.run_to_end(argument)
                self.assertEqual(status, 1)
                self.assert_report(output, b"EConvertError", message)
                self.assertEqual(sorted(os.listdir(self.dir)), ["demo_sco.cfg"])
                self.assertEqual(self.read("demo_sco.cfg"), b"old")

    def test_a_failed_start_never_waits_for_enter_on_a_pipe_or_a_file(self):
        # Only a window of the program's own, which would close with the report, waits for the
        # player; a report read from a pipe or a file is the same bytes, at once. The input never
        # ends, so a wait for Enter would last.
        for name in ["pipe", "file"]:
            with self.subTest(name):
                read_end, write_end = os.pipe()
                self.addCleanup(os.close, write_end)
                self.addCleanup(os.close, read_end)
                if name == "pipe":
                    status, output = self.run_to_end("abc", stdin=read_end)
                else:
                    with open(self.path("report"), "wb") as f:
                        status, _ = self.run_to_end("abc", stdin=read_end, stdout=f)
                    output = self.read("report")
                self.assertEqual(status, 1)
                self.assert_report(output, b"EConvertError", b"'abc' is not a valid integer value.")

    @posix
    def test_a_failed_start_on_a_terminal_ends_at_once_with_the_report_only(self):
        # A terminal outlives the programs it runs: nothing to wait for, nothing more to say.
        main_end, follower = terminal()
        self.addCleanup(os.close, main_end)
        self.addCleanup(os.close, follower)
        status, _ = self.run_to_end("abc", stdin=follower, stdout=follower)
        self.assertEqual(status, 1)
        output = read_terminal(main_end, lambda data: data.endswith(b"\r\n"), "the report")
        self.assert_report(output, b"EConvertError", b"'abc' is not a valid integer value.")

    @windows
    def test_a_failed_start_from_a_terminal_waits_for_enter_and_keeps_its_status(self):
        # From a terminal, wine gives the program a console of its own, as a double-click does:
        # the report, then the prompt, then a wait as long as the player takes, and the failure's
        # status however the wait ends. The console draws a line feed as CR LF and sends the
        # terminal its own cursor controls.
        shown = re.compile(rb"\AException EConvertError in module " +
                           re.escape(os.path.basename(BINARY).encode()) + rb" at " + OFFSET +
                           rb"\.\r\n'abc' is not a valid integer value\.\r\n\r\n"
                           rb"Press Enter to close this window\.\Z")
        controls = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")
        endings = [("Enter as a console sends it", lambda _, main: os.write(main, b"\r")),
                   ("Enter as a terminal sends it", lambda _, main: os.write(main, b"x\n")),
                   ("Ctrl+C typed at the console", lambda _, main: os.write(main, b"\x03")),
                   ("Ctrl+C as a signal",
                    lambda program, _: program.process.send_signal(signal.SIGINT))]
        for name, end in endings:
            with self.subTest(name):
                main_end, follower = terminal()
                self.addCleanup(os.close, main_end)
                program = self.start("abc", stdin=follower, stdout=follower)
                os.close(follower)
                output = read_terminal(main_end, lambda data: b"window." in data, "the prompt",
                                       program=program)
                self.assertRegex(controls.sub(b"", output), shown)
                time.sleep(1)
                self.assertIsNone(program.process.poll(), "ended before the player answered")
                end(program, main_end)
                self.assertEqual(self.wait_for_end(program), 1)
                self.programs.pop()

    @windows
    def test_a_failed_start_on_its_own_console_ends_with_its_input(self):
        # Input from a file: its end is a read of nothing, and no Enter can follow it.
        main_end, follower = terminal()
        self.addCleanup(os.close, main_end)
        self.put("input", b"")
        with open(self.path("input"), "rb") as empty:
            program = self.start("abc", stdin=empty, stdout=follower)
        os.close(follower)
        read_terminal(main_end, lambda data: b"window." in data, "the prompt", program=program)
        self.assertEqual(self.wait_for_end(program), 1)
        self.programs.pop()

    @windows
    def test_a_failed_start_waits_only_where_the_report_is_on_a_window_of_its_own(self):
        # A console of its own that the report does not go to, or that has no window (a program
        # started as a service or a task is), would wait for an Enter nobody sees a reason for
        # or nobody can type. Each ends at once with the report where it went.
        if not HIDDEN_STARTER:
            self.skipTest("run with --hidden-starter")
        main_end, follower = terminal()
        self.addCleanup(os.close, main_end)
        self.addCleanup(os.close, follower)
        with self.subTest("the report to a file, from a terminal"):
            with open(self.path("report"), "wb") as f:
                status, _ = self.run_to_end("abc", stdin=follower, stdout=f)
            self.assertEqual(status, 1)
            self.assert_report(self.read("report"), b"EConvertError",
                               b"'abc' is not a valid integer value.")
        with self.subTest("the report to a pipe, from a terminal"):
            status, output = self.run_to_end("abc", stdin=follower)
            self.assertEqual(status, 1)
            self.assert_report(output, b"EConvertError", b"'abc' is not a valid integer value.")
        with self.subTest("started without a window"):
            status, _ = self.run_to_end(BINARY, "abc", binary=HIDDEN_STARTER)
            self.assertEqual(status, 1)

    def test_a_long_argument_cuts_the_report(self):
        status, output = self.run_to_end("9" * 2000)
        self.assertEqual(status, 1)
        self.assertEqual(len(output), 1023 + 2)
        self.assertTrue(output.endswith(b"9" * 100 + b"\r\n"))
        self.assertEqual(output.count(b"\n"), 2)


class Failures(Case):
    @posix
    @root
    def test_a_read_only_script_keeps_its_content(self):
        binary = self.path("demostamp")
        shutil.copy(BINARY, binary)
        os.chmod(binary, 0o755)
        for tag in TAGS:
            self.put(f"demo_{tag}.cfg", b"old " + tag.encode())
            os.chown(self.path(f"demo_{tag}.cfg"), 65534, 65534)
        os.chown(self.path(LAST), 0, 0)
        os.chmod(self.path(LAST), 0o444)
        result = run_process([*NOBODY, binary, "5"], cwd=self.dir, stdout=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, timeout=WAIT)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(after_banner(result.stdout, 5),
                         report(b"EInOutError", b"File access denied.", b"demostamp"))
        for tag in TAGS[:-1]:
            self.assert_script(self.read(f"demo_{tag}.cfg"), tag)
        self.assertEqual(self.read(LAST), b"old " + TAGS[-1].encode())

    @posix
    def test_a_deleted_current_directory(self):
        gone = self.path("gone")
        os.mkdir(gone)
        # The shell removes its own current directory before it starts the program there.
        result = run_process(["sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2" 5', "sh", gone,
                              BINARY], stdout=subprocess.PIPE, timeout=WAIT)
        self.assertEqual(result.returncode, 1)
        self.assert_report(after_banner(result.stdout, 5), b"EInOutError", b"File not found.")

    @posix
    def test_standard_output_closed_reports_error_105(self):
        # The report has nowhere to go, so its attempted write is read off a system call trace.
        self.assertIsNotNone(shutil.which("strace"), "strace is missing: apt-get install strace")
        trace = self.path("trace")
        # A leak check cannot run under a tracer.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        result = run_process(["strace", "-o", trace, "-e", "trace=write", "-s", "200", "sh",
                              "-c", 'exec "$1" 5 >&-', "sh", BINARY], cwd=self.dir,
                             env=env, timeout=WAIT)
        self.assertEqual(result.returncode, 1)
        with open(trace) as f:
            self.assertIn(r'write(1, "Exception EInOutError in module demostamp at ', f.read())
        with open(trace) as f:
            self.assertIn(r'I/O error 105.", ', f.read())
        self.assertEqual(os.listdir(self.dir), ["trace"], "no script touched")

    @posix
    def test_failed_banner_writes_end_the_run(self):
        # A pipe without reader (EPIPE) and a full device (ENOSPC) both fail at the banner.
        read_end, write_end = os.pipe()
        os.close(read_end)
        for stdout in [write_end, os.open("/dev/full", os.O_WRONLY)]:
            with self.subTest(stdout=stdout):
                status, _ = self.run_to_end("5", stdout=stdout)
                os.close(stdout)
                self.assertEqual(status, 1, "a failure report, not a silent death by signal")
                self.assertEqual(os.listdir(self.dir), [], "no file touched")

    @posix
    def test_system_errors_in_the_tick(self):
        def limit(name, value):
            return lambda: resource.setrlimit(getattr(resource, name), (value, value))

        def nothing():
            pass

        cases = [
            ("full disk", lambda: os.symlink("/dev/full", self.path("demo_dem.cfg")), None, None,
             b"I/O error 28."),
            ("file size limit", nothing, limit("RLIMIT_FSIZE", 10), None, b"I/O error 27."),
            # Over a longer old file the limit cuts the write short; the rest must still fail.
            ("short write", lambda: self.put("demo_sco.cfg", b"o" * 100),
             limit("RLIMIT_FSIZE", 30), None, b"I/O error 27."),
            # Nothing may keep a tick waiting, interrupts held, for what may never come.
            ("FIFO without reader", lambda: os.mkfifo(self.path("demo_sol.cfg")), None, None,
             b"I/O error 6."),
            ("write that moves nothing", nothing, None, {"zero_writes": 1}, b"I/O error 28."),
            # The kernel refuses a signal mask only for a fault of the program's own: the tick
            # must not go on with interrupts it cannot hold.
            ("signal mask refused", nothing, None, {"sigmask_errno": errno.EINVAL},
             b"I/O error 22."),
        ]
        for name, arrange, preexec_fn, shim, message in cases:
            with self.subTest(name):
                for entry in os.listdir(self.dir):
                    os.remove(self.path(entry))
                arrange()
                env = self.shim_env(**shim) if shim else None
                status, output = self.run_to_end("5", preexec_fn=preexec_fn, env=env)
                self.assertEqual(status, 1)
                self.assert_report(after_banner(output, 5), b"EInOutError", message)

    @posix
    def test_a_refused_restore_of_the_signal_mask_aborts_after_the_tick(self):
        # The tick ran with interrupts held; a process that cannot put its own mask back is no
        # longer sound, and it cannot report from where it is (an error may be on its way out).
        status, output = self.run_to_end("5", env=self.shim_env(setmask_errno=errno.EINVAL),
                                         preexec_fn=lambda: resource.setrlimit(
                                             resource.RLIMIT_CORE, (0, 0)))
        self.assertEqual(status, -signal.SIGABRT, output)
        assert_banner(output, 5)
        self.assertEqual(len(read_scripts(self.dir)), len(TAGS), "the tick was done")

    @posix
    @unsanitized
    def test_running_out_of_file_handles_in_a_later_tick(self):
        # Limited once running: the loader itself needs handles at start.
        program = self.start("1")
        program.wait_for_tick()
        run_process(["prlimit", f"--pid={program.process.pid}", "--nofile=3"], check=True)
        self.assertEqual(self.wait_for_end(program), 1)
        output = program.process.stdout.read()
        self.assert_report(after_banner(output, 1), b"EInOutError", b"Too many open files.")

    @posix
    def test_short_writes_are_continued(self):
        self.put("demo_hev.cfg", b"h" * 200)
        program = self.start("90", env=self.shim_env(short_writes=7))
        program.read_banner(90)
        for tag, content in program.wait_for_tick().items():
            self.assertEqual(len(content), 62, tag)

    @posix
    def test_the_report_reaches_an_output_that_takes_little_or_nothing(self):
        # Short writes are continued to the last byte; writes that move nothing are given up.
        cases = [("short writes", {"short_writes": 7},
                  b"Exception EConvertError in module "),
                 ("writes that move nothing", {"zero_stdout": 1}, None)]
        for name, shim, start in cases:
            with self.subTest(name):
                status, output = self.run_to_end("abc", env=self.shim_env(**shim))
                self.assertEqual(status, 1)
                if start is None:
                    self.assertEqual(output, b"")
                else:
                    self.assert_report(output, b"EConvertError",
                                       b"'abc' is not a valid integer value.")

    @posix
    def test_a_failing_close_ends_the_run(self):
        # Some file systems (NFS, a full quota) report a lost write only when the file is closed.
        program = self.start("90", env=self.shim_env(close_errno=errno.EIO))
        self.assertEqual(self.wait_for_end(program), 1)
        output = program.process.stdout.read()
        self.assert_report(after_banner(output, 90), b"EInOutError", b"I/O error 5.")

    @posix
    def test_a_write_error_after_part_of_a_script_ends_the_run_at_once(self):
        # What went cannot be taken back by waiting, though the next write might well succeed:
        # only another program's hold is waited for.
        program = self.start("90", env=self.shim_env(short_writes=7, late_write_errno=errno.EIO))
        self.assertEqual(self.wait_for_end(program), 1)
        output = program.process.stdout.read()
        self.assert_report(after_banner(output, 90), b"EInOutError", b"I/O error 5.")

    def test_a_blocked_report_can_still_be_interrupted(self):
        read_end, write_end = os.pipe()
        program = self.start("1", stdout=write_end)
        os.close(write_end)
        program.process.stdout = os.fdopen(read_end, "rb", buffering=0)
        program.read_banner(1)
        program.wait_for_tick()
        # A second way into the same pipe, non-blocking, fills it; the program's stays blocking.
        filler = os.open(f"/proc/self/fd/{read_end}", os.O_WRONLY | os.O_NONBLOCK)
        try:
            while True:
                os.write(filler, b"x" * 4096)
        except BlockingIOError:
            pass
        finally:
            os.close(filler)
        os.remove(self.path("demo_sco.cfg"))
        os.mkdir(self.path("demo_sco.cfg"))
        # The next tick fails at once; its report then waits for room in the pipe (under wine,
        # in the emulator's process).
        wait_until(lambda: "pipe_write" in self.wchan(program), "the report blocked",
                   program=program)
        self.assertIsNone(program.process.poll(), "the report is blocked, so the run goes on")
        program.process.send_signal(signal.SIGINT)
        status = self.wait_for_end(program)
        if POSIX:
            self.assertEqual(status, -signal.SIGINT)

    @staticmethod
    def wchan(program):
        """Where in the kernel each thread of the program waits."""
        found = []
        tasks = f"/proc/{program.process.pid}/task"
        for task in os.listdir(tasks):
            with contextlib.suppress(OSError), open(os.path.join(tasks, task, "wchan")) as f:
                found.append(f.read())
        return " ".join(found)

    @posix
    def test_a_script_is_written_through_a_symlink(self):
        self.put("real", b"y" * 500)
        os.symlink("real", self.path("demo_sni.cfg"))
        self.start("5").wait_for_tick()
        self.assertTrue(os.path.islink(self.path("demo_sni.cfg")))
        self.assert_script(self.read("real"), "sni")


class Names(Case):
    """The failure report names the executable as it was started, wherever it runs from."""

    def assert_named(self, output, name, message=b"File access denied."):
        self.assertRegex(output, report(rb"E\w+", message, re.escape(name.encode())))

    def assert_abc_named(self, command, name, **run):
        """Runs `command`, which gives the program the argument abc, and checks that the report
        names the executable `name`."""
        result = run_process(command, stdout=subprocess.PIPE, timeout=WAIT, **run)
        self.assertEqual(result.returncode, 1)
        self.assert_named(result.stdout, name, b"'abc' is not a valid integer value.")

    def copy_binary(self, workdir, name="demostamp"):
        binary = os.path.join(workdir, name)
        shutil.copy(BINARY, binary)
        return binary

    @posix
    def test_the_report_names_the_executable_as_it_was_started(self):
        # A package upgrade replaces or removes the running file; a user may rename it.
        def replace(path):
            os.rename(path, path + ".old")
            shutil.copy(path + ".old", path)

        cases = [("removed", os.remove), ("replaced", replace),
                 ("renamed", lambda path: os.rename(path, path + "-1.0"))]
        running = []
        for name, change in cases:
            workdir = tempfile.mkdtemp(dir=self.dir)
            binary = self.copy_binary(workdir)
            running.append((name, change, workdir, binary, self.start("1", cwd=workdir,
                                                                        binary=binary)))
        # All three at once: each waits for its first tick, then its next one fails.
        for name, change, workdir, binary, program in running:
            program.wait_for_tick()
            change(binary)
            os.remove(os.path.join(workdir, "demo_sco.cfg"))
            os.mkdir(os.path.join(workdir, "demo_sco.cfg"))
        for name, change, workdir, binary, program in running:
            with self.subTest(name):
                self.assertEqual(self.wait_for_end(program), 1)
                self.assert_named(after_banner(program.process.stdout.read(), 1), "demostamp")

    @posix
    def test_an_executable_gone_before_the_start_is_named_without_the_kernels_mark(self):
        # Started through a descriptor of a file already removed: the kernel calls it
        # ".../demostamp (deleted)", the start path "/proc/self/fd/N".
        binary = self.copy_binary(self.dir)
        fd = os.open(binary, os.O_RDONLY)
        os.remove(binary)
        try:
            self.assert_abc_named([f"/proc/self/fd/{fd}", "abc"], "demostamp", cwd=self.dir,
                                  pass_fds=[fd])
        finally:
            os.close(fd)

    @posix
    def test_a_path_longer_than_the_system_can_name_is_named_from_the_start_path(self):
        # The kernel cannot give a path of 4096 bytes or more; the program is started by a
        # relative path from a folder that deep.
        parts = ["d" * 250] * 17
        fd = os.open(self.dir, os.O_RDONLY)
        try:
            for part in parts:
                os.mkdir(part, dir_fd=fd)
                inner = os.open(part, os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd = inner
            with open(BINARY, "rb") as source:
                target = os.open("demostamp-deep", os.O_WRONLY | os.O_CREAT, 0o755, dir_fd=fd)
                os.write(target, source.read())
                os.close(target)
            self.assert_abc_named(["./demostamp-deep", "abc"], "demostamp-deep",
                                  preexec_fn=lambda: os.fchdir(fd), pass_fds=[fd])
        finally:
            os.close(fd)

    @posix
    def test_the_name_is_the_same_with_and_without_proc(self):
        # Started by its own name or through a symbolic link, the report names the file that
        # runs: where /proc is mounted, and where it is not, as in a chroot or a small container.
        binary = self.copy_binary(self.dir, "demostamp-named")
        os.symlink("demostamp-named", self.path("ds"))
        hide_proc = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     'mount -t tmpfs none /proc && exec "$0" abc']
        can_hide = os.geteuid() == 0 and shutil.which("unshare")
        # AddressSanitizer needs /proc to find the stack it checks.
        can_hide = can_hide and not os.environ.get("DEMOSTAMP_SANITIZED")
        for started in [binary, self.path("ds")]:
            for proc, command in [("with /proc", [started, "abc"]),
                                  ("without /proc", [*hide_proc, started])]:
                with self.subTest(started=os.path.basename(started), proc=proc):
                    if command[0] == "unshare" and not can_hide:
                        self.skipTest("needs root and unshare to hide /proc")
                    self.assert_abc_named(command, "demostamp-named")

    @posix
    def test_the_reports_offset_lies_in_the_routine_that_failed(self):
        listing = run_process(["nm", "-C", "-S", "--defined-only", BINARY],
                              capture_output=True, text=True).stdout
        routines = {}
        for line in listing.splitlines():
            fields = line.split(maxsplit=3)
            if len(fields) == 4:
                routines.setdefault(fields[3].split("(")[0], (int(fields[0], 16),
                                                              int(fields[1], 16)))
        if "ParseInteger" not in routines:
            self.skipTest("the executable has no symbol table")
        start = int(re.search(r"^([0-9a-f]+) \w __executable_start$", listing, re.M).group(1), 16)
        cases = [("abc", "ParseInteger"), ("-1", "ParseInterval"),
                 ("a directory in the way", "platform::File::OpenForRewrite")]
        for argument, routine in cases:
            with self.subTest(argument):
                workdir = tempfile.mkdtemp(dir=self.dir)
                if argument.startswith("a directory"):
                    os.mkdir(os.path.join(workdir, "demo_sco.cfg"))
                    argument = "5"
                _, output = self.run_to_end(argument, cwd=workdir)
                offset = int(re.search(rb" at ([0-9A-F]{8})\.\n", output).group(1), 16)
                address, size = routines[routine]
                self.assertTrue(address - start <= offset < address - start + size,
                                f"{offset:08X} is not within {routine}")

    def test_the_report_names_an_executable_with_a_long_path(self):
        # Longer than the 260 characters of a classic Windows path.
        workdir = self.dir
        while len(workdir) < 300:
            workdir = os.path.join(workdir, "a_folder_with_a_long_name_" + "x" * 20)
        os.makedirs(workdir)
        binary = self.copy_binary(workdir, os.path.basename(BINARY))
        result = run_process([*EMULATOR, binary, "abc"], cwd=workdir, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, timeout=WAIT)
        self.assertEqual(result.returncode, 1)
        self.assert_report(result.stdout, b"EConvertError", b"'abc' is not a valid integer value.")


class Clock(Case):
    def test_fixed_dates(self):
        cases = [
            ("2009-03-07 05:04:09", "90", b"09_03_07__05_04_09"),
            ("2009-03-07 05:04:09", "60", b"09_03_07__05_04"),
            ("2000-01-01 00:00:00", "5", b"00_01_01__00_00_00"),
            ("2099-12-31 23:59:59", "1", b"99_12_31__23_59_59"),
            ("2100-01-01 00:00:00", "0", b"100_01_01__00_00"),
            ("1999-12-31 23:59:00", "0", b"65535_12_31__23_59"),
        ]
        for faketime, argument, stamp in cases:
            with self.subTest(faketime=faketime, argument=argument):
                program = self.start(argument, cwd=tempfile.mkdtemp(dir=self.dir),
                                     env=self.faketime_env(faketime))
                found = program.wait_for_tick()
                for tag in TAGS:
                    self.assertEqual(found[tag], script(stamp, tag))
                program.stop()

    @posix
    def test_the_local_zone_is_followed(self):
        minutes = []
        for zone in ["UTC0", "XYZ-5"]:
            workdir = tempfile.mkdtemp(dir=self.dir)
            program = self.start("60", cwd=workdir, env=dict(os.environ, TZ=zone))
            stamp = SCRIPT.fullmatch(program.wait_for_tick()["sco"]).group(1).decode()
            when = datetime.datetime.strptime(stamp, "%y_%m_%d__%H_%M")
            minutes.append(when.timestamp() // 60)
        self.assertIn(minutes[1] - minutes[0], (300, 301), "five hours east, a minute may turn")

    def test_ticks_in_one_minute_write_identical_files(self):
        program = self.start("0", env=self.faketime_env("2030-05-05 10:00:00"))
        first = program.wait_for_tick()
        before = os.stat(self.path(LAST)).st_mtime_ns
        wait_until(lambda: os.stat(self.path(LAST)).st_mtime_ns != before,
                   "interval 0 rewrites continuously", program=program, pause=0.01)
        self.assertEqual(program.wait_for_tick(), first)

    def test_interval_zero_follows_the_minute(self):
        program = self.start("0", env=self.faketime_env("@2030-05-05 10:00:00 x200000"))
        stamps = set()

        def three_stamps():
            stamps.add(SCRIPT.fullmatch(program.wait_for_tick()[TAGS[0]]).group(1))
            return len(stamps) >= 3
        # A minute of this clock passes every 0.3 ms; a few ticks turn it.
        wait_until(three_stamps, "three minutes' stamps", program=program)


class Interrupts(Case):
    slow = True

    def assert_complete_and_unmixed(self, found):
        self.assertEqual(len(found), len(TAGS), found)
        stamps = set()
        for tag, content in found.items():
            match = SCRIPT.fullmatch(content)
            self.assertIsNotNone(match, (tag, content))
            stamps.add(match.group(1))
        self.assertEqual(len(stamps), 1, found)

    def test_an_interrupt_never_leaves_an_empty_partial_or_mixed_set(self):
        rng = random.Random(int(os.environ.get("DEMOSTAMP_SEED", "0")) or None)
        # A fast clock turns the minute every few ticks, so that a cut tick would mix stamps.
        env = self.faketime_env("@2030-05-05 10:00:00 x200000")
        # Under wine, SIGINT reaches the program as a console Ctrl+C event.
        signals = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP] if POSIX else [signal.SIGINT]
        for round_ in range(60 if POSIX else 20):
            sig = signals[round_ % len(signals)]
            # The first round that fails ends the case: the rest would only repeat it.
            try:
                workdir = tempfile.mkdtemp(dir=self.dir)
                program = self.start("0", cwd=workdir, env=env, stdout=subprocess.DEVNULL)
                program.wait_for_tick()
                time.sleep(rng.uniform(0, 0.05))
                program.process.send_signal(sig)
                status = self.wait_for_end(program)
                if POSIX:
                    self.assertEqual(status, -sig, "ended by the signal, no report")
                else:
                    self.assertNotEqual(status, 1, "ended by the interrupt, not by a failure")
                self.assert_complete_and_unmixed(program.scripts())
            except AssertionError as failure:
                raise AssertionError(f"round {round_}, {sig.name}: {failure}") from None

    @posix
    def test_every_held_signal_waits_for_the_tick(self):
        stops = [signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU]
        ends = [signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2,
                signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU, signal.SIGPOLL,
                signal.SIGPWR, signal.SIGSTKFLT, signal.SIGRTMIN, signal.SIGRTMAX,
                # The C library's own two real-time signals, which its masks leave out.
                32, 33]
        for sig in ends + stops:
            with self.subTest(signal=signal.strsignal(sig) or f"signal {sig}"):
                # The shim sends the signal as the third script is written: inside the first tick.
                # Its process group, under this one, is not orphaned, so that a stop signal is
                # not discarded.
                program = self.start("90", cwd=tempfile.mkdtemp(dir=self.dir),
                                     env=self.shim_env(signal=int(sig)),
                                     stdout=subprocess.DEVNULL)
                if sig in stops:
                    self.assertTrue(self.wait_for_stop(program), "not stopped")
                else:
                    self.assertEqual(self.wait_for_end(program), -sig)
                self.assert_complete_and_unmixed(program.scripts())
                self.programs.pop().stop()

    @staticmethod
    def wait_for_stop(program):
        """Whether the program stopped (rather than ended)."""
        def changed():
            pid, status = os.waitpid(program.process.pid, os.WUNTRACED | os.WNOHANG)
            return pid and (status,)
        status, = wait_until(changed, "a stop or an end")
        return os.WIFSTOPPED(status)

    def test_a_script_another_program_holds_is_waited_for(self):
        # The second script is held, maybe for good: the tick waits for it, the scripts after it
        # untouched, until the holder lets go; then the nine carry one stamp.
        second = f"demo_{TAGS[1]}.cfg"
        self.put(second, b"old")
        with self.held(self.path(second)):
            program = self.start("90", stdout=subprocess.DEVNULL)
            program.wait_for_script(TAGS[0])
            time.sleep(2)
            self.assertIsNone(program.process.poll(), "the run ended instead of waiting")
            self.assertEqual(sorted(program.scripts(), key=TAGS.index), TAGS[:2])
            self.assertEqual(self.read(second), b"old")
        self.assert_complete_and_unmixed(program.wait_for_tick())
        self.assertIsNone(program.process.poll())

    def test_a_tick_waiting_for_a_held_script_can_be_interrupted(self):
        # Under wine, SIGINT reaches the program as a console Ctrl+C event.
        for sig in [signal.SIGINT, signal.SIGTERM] if POSIX else [signal.SIGINT]:
            with self.subTest(signal=sig.name):
                workdir = tempfile.mkdtemp(dir=self.dir)
                second = os.path.join(workdir, f"demo_{TAGS[1]}.cfg")
                with open(second, "wb") as f:
                    f.write(b"old")
                with self.held(second):
                    program = self.start("90", cwd=workdir, stdout=subprocess.DEVNULL)
                    program.wait_for_script(TAGS[0])
                    program.process.send_signal(sig)
                    # Within about a tenth of a second, though the script is still held.
                    status = self.wait_for_end(program)
                if POSIX:
                    self.assertEqual(status, -sig)
                else:
                    self.assertNotEqual(status, 1, "ended by the interrupt, not by a failure")
                found = program.scripts()
                self.assert_script(found[TAGS[0]], TAGS[0], "the scripts before the wait are new")
                self.assertEqual(found[TAGS[1]], b"old")
                self.assertEqual(sorted(found, key=TAGS.index), TAGS[:2])
                self.programs.pop()

    @posix
    def test_a_lease_another_program_holds_is_waited_for(self):
        # A read lease, as a file server's oplock or an NFS delegation holds, on the second
        # script: the tick waits until the holder lets go, then completes with one stamp.
        self.put("demo_sol.cfg", b"old")
        holder = start_process([sys.executable, "-c", LEASE_HOLDER, self.path("demo_sol.cfg")],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(holder.wait, 30)
        self.addCleanup(holder.stdin.close)
        self.addCleanup(holder.stdout.close)
        self.assertEqual(holder.stdout.readline(), b"held\n")
        program = self.start("90", stdout=subprocess.DEVNULL)
        self.assertEqual(holder.stdout.readline(), b"asked to let go\n")
        time.sleep(0.3)
        self.assertIsNone(program.process.poll(), "the run ended instead of waiting")
        self.assertEqual(self.read("demo_sol.cfg"), b"old")
        holder.stdin.write(b"let go\n")
        holder.stdin.flush()
        self.assert_complete_and_unmixed(program.wait_for_tick())
        self.assertIsNone(program.process.poll())

    @posix
    def test_a_script_held_part_way_is_waited_for_with_interrupts_free(self):
        # The first script is a terminal nobody reads: it takes part of a script, then no more.
        # The tick waits for the rest, interrupts free, and the terminal gets whole scripts.
        main_end, follower = terminal()
        self.addCleanup(os.close, main_end)
        self.addCleanup(os.close, follower)
        os.symlink(os.ttyname(follower), self.path(f"demo_{TAGS[0]}.cfg"))
        program = self.start("0", stdout=subprocess.DEVNULL)
        last = self.path(LAST)

        def stalled():
            before = os.path.exists(last) and os.stat(last).st_mtime_ns
            time.sleep(0.3)
            return before and os.stat(last).st_mtime_ns == before
        wait_until(stalled, "a tick held up by the terminal", program=program)
        time.sleep(1)
        self.assertIsNone(program.process.poll(), "the run ended instead of waiting")
        # Read for a while: the tick goes on, and each script reaches the terminal whole, once.
        size = len(script(b"00_01_01__00_00", TAGS[0]))
        data = read_terminal(main_end, lambda data: len(data) > 100 * size, "more scripts",
                             program=program)
        for start in range(0, len(data) - size + 1, size):
            self.assert_script(data[start:start + size], TAGS[0], f"at byte {start}")
        wait_until(stalled, "the terminal full again", program=program)
        program.process.send_signal(signal.SIGINT)
        self.assertEqual(self.wait_for_end(program), -signal.SIGINT)
        self.programs.pop()

    @staticmethod
    def status_field(program, name):
        with open(f"/proc/{program.process.pid}/status") as f:
            return int(re.search(rf"^{name}:\s*([0-9a-f]+)$", f.read(), re.M).group(1), 16)

    def pending(self, program, sig):
        """Whether `sig` waits for the program, sent to it or to its thread."""
        either = self.status_field(program, "ShdPnd") | self.status_field(program, "SigPnd")
        return bool(either >> (sig - 1) & 1)

    @posix
    def test_what_a_wait_for_another_programs_lock_keeps_and_frees(self):
        # The second script is locked; the tick waits for it with interrupts free, yet keeps what
        # the program inherited blocked, and holds interrupts again after it.
        def inherit_blocked(sig):
            def block():
                signal.pthread_sigmask(signal.SIG_BLOCK, {sig})
                resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            return block

        def send_sigusr1(program):
            program.process.send_signal(signal.SIGUSR1)
            wait_until(lambda: self.pending(program, signal.SIGUSR1), "SIGUSR1 pending",
                       program=program)

        cases = [
            # (what, start options, during the wait, then: exit status or None for running)
            ("an inherited blocked signal stays blocked", {"preexec_fn": inherit_blocked(
                signal.SIGUSR1)}, send_sigusr1, None),
            # The shim sends SIGQUIT as the third script is written: after the wait.
            ("an inherited blocked signal stays blocked after the wait", {
                "preexec_fn": inherit_blocked(signal.SIGQUIT),
                "env": self.shim_env(signal=int(signal.SIGQUIT))}, None, None),
            ("the rest of the tick is held again", {"env": self.shim_env(
                signal=int(signal.SIGTERM))}, None, -signal.SIGTERM),
        ]
        for what, options, during, ending in cases:
            with self.subTest(what):
                workdir = tempfile.mkdtemp(dir=self.dir)
                with self.held(os.path.join(workdir, f"demo_{TAGS[1]}.cfg")):
                    program = self.start("90", cwd=workdir, stdout=subprocess.DEVNULL,
                                         **options)
                    program.wait_for_script(TAGS[0])
                    if during:
                        during(program)
                    self.assertIsNone(program.process.poll(), "ended while waiting")
                if ending is None:
                    self.assert_complete_and_unmixed(program.wait_for_tick())
                    self.assertIsNone(program.process.poll())
                else:
                    self.assertEqual(self.wait_for_end(program), ending)
                    self.assert_complete_and_unmixed(program.scripts())
                self.programs.pop().stop()

    def test_a_wait_for_a_held_script_costs_little_and_keeps_nothing(self):
        # Each try pauses: at most about ten a second, however fast the machine, and a few
        # milliseconds of processor in two seconds on every platform; on Linux no file handle
        # kept from one try to the next. A busy machine only makes the tries fewer.
        log = self.path("locks.log")
        env = self.shim_env(lock_log=log) if POSIX else None
        with self.held(self.path(f"demo_{TAGS[1]}.cfg")):
            program = self.start("90", stdout=subprocess.DEVNULL, env=env)
            program.wait_for_script(TAGS[0])
            cpu = self.cpu_seconds(program)
            if POSIX:
                handles, tries = self.handles_between_tries(program, log), self.tries(log)
                started = time.monotonic()
            time.sleep(2)
            self.assertLess(self.cpu_seconds(program) - cpu, 0.1, "busy while waiting")
            if POSIX:
                later = self.handles_between_tries(program, log)
                made, took = self.tries(log) - tries, time.monotonic() - started
                self.assertEqual(later, handles, "handles kept while waiting")
                self.assertLessEqual(made, took * 10 + 1, f"{made} tries in {took:.2f} s")
                self.assertGreater(made, 0, "no try while waiting")
        self.assert_complete_and_unmixed(program.wait_for_tick())

    def handles_between_tries(self, program, log):
        """The program's open descriptors while it pauses between two tries: counted while it
        sleeps, and taken only if it slept throughout and made no try meanwhile."""
        def pausing():
            with open(f"/proc/{program.process.pid}/syscall") as f:
                return f.read().split()[0] in ("35", "230")  # nanosleep, clock_nanosleep

        def count():
            before = self.tries(log)
            if not pausing():
                return None
            handles = len(os.listdir(f"/proc/{program.process.pid}/fd"))
            return handles if pausing() and self.tries(log) == before else None
        return wait_until(count, "the program pausing between two tries", program=program)

    @staticmethod
    def tries(log):
        with open(log) as f:
            return sum(1 for _ in f)

    @staticmethod
    def cpu_seconds(program):
        """The processor time the program has used; under wine, the process that runs it."""
        with open(f"/proc/{program.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    @posix
    def test_the_hold_adds_to_the_signals_the_program_inherited_blocked(self):
        # SIGQUIT is never held by the program itself; blocked by its parent, it stays blocked.
        def block_sigquit():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGQUIT})
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        program = self.start("90", env=self.shim_env(signal=int(signal.SIGQUIT)),
                             stdout=subprocess.DEVNULL, preexec_fn=block_sigquit)
        self.assert_complete_and_unmixed(program.wait_for_tick())
        self.assertIsNone(program.process.poll(), "ended by a signal it inherited blocked")
        self.assertTrue(self.pending(program, signal.SIGQUIT), "the signal was sent and waits")

    @posix
    def test_the_signal_mask_the_program_inherited_is_kept(self):
        inherited = {signal.SIGINT, signal.SIGUSR1}
        program = self.start("90", stdout=subprocess.DEVNULL,
                             preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_SETMASK,
                                                                       inherited))
        program.wait_for_tick()
        expected = sum(1 << (sig - 1) for sig in inherited)
        # The hold ends just after the last script; then the mask must be what it was.
        with contextlib.suppress(AssertionError):
            wait_until(lambda: self.status_field(program, "SigBlk") == expected, "the mask")
        self.assertEqual(hex(self.status_field(program, "SigBlk")), hex(expected))

    @posix
    def test_sigquit_still_ends_a_tick_at_once(self):
        # The way out of a tick stuck on a hung file system.
        program = self.start("90", env=self.shim_env(signal=int(signal.SIGQUIT)),
                             stdout=subprocess.DEVNULL,
                             preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
        self.assertEqual(self.wait_for_end(program), -signal.SIGQUIT)
        found = program.scripts()
        self.assertEqual(sorted(found), ["pyr", "sco", "sol"])
        self.assertEqual(found["pyr"], b"", "ended as the third script was begun")

    def test_a_reader_never_sees_an_empty_or_partial_script(self):
        program = self.start("0", stdout=subprocess.DEVNULL)
        program.wait_for_tick()
        # A number of reads, not a time: a busy machine makes them slower, never fewer.
        for _ in range(300 // len(TAGS)):
            for tag in TAGS:
                self.assert_script(self.read(f"demo_{tag}.cfg"), tag)


class Writes(Case):
    """How the bytes reach the system: what a reader between two writes would see."""

    def logged_writes(self, program, log):
        """(what, size) of each write the program made: "script" or "stdout"."""
        program.wait_for_tick()
        program.stop()
        with open(log) as f:
            return [(what, int(size)) for what, size in (line.split() for line in f)]

    @posix
    def test_each_script_reaches_its_file_in_one_write(self):
        # Written line by line, a reader between the two writes over a longer old script would
        # see the new first line and the old second one.
        for argument, size in [("90", 62), ("60", 59)]:
            with self.subTest(argument=argument):
                workdir = tempfile.mkdtemp(dir=self.dir)
                log = os.path.join(workdir, "writes.log")
                program = self.start(argument, cwd=workdir, stdout=subprocess.DEVNULL,
                                     env=self.shim_env(write_log=log))
                scripts = [w for w in self.logged_writes(program, log) if w[0] == "script"]
                self.assertEqual(scripts, [("script", size)] * len(TAGS))
                self.programs.pop()

    @posix
    def test_the_banner_is_one_write_to_a_pipe_and_one_a_line_to_a_console(self):
        main_end, console = terminal()
        # The banner is read first: a changed one fails as itself, not as writes of other sizes.
        for name, stdout in [("pipe", subprocess.PIPE), ("console", console)]:
            with self.subTest(name):
                workdir = tempfile.mkdtemp(dir=self.dir)
                log = os.path.join(workdir, "writes.log")
                program = self.start("90", cwd=workdir, stdout=stdout,
                                     env=self.shim_env(write_log=log))
                if stdout is subprocess.PIPE:
                    expected = [("stdout", len(program.read_banner(90)))]
                else:
                    shown = read_terminal(main_end, lambda data: data.count(b"\r\n") == 2,
                                          "the banner", program)
                    assert_banner(shown, 90)
                    expected = [("stdout", len(line)) for line in shown.splitlines(keepends=True)]
                writes = [w for w in self.logged_writes(program, log) if w[0] == "stdout"]
                self.assertEqual(writes, expected)
                self.programs.pop()
        os.close(console)
        os.close(main_end)

def main():
    global BINARY, EMULATOR, POSIX, FAULT_SHIM, HOLDER, HIDDEN_STARTER
    parser = argparse.ArgumentParser()
    parser.add_argument("--list-classes", action="store_true",
                        help="print the classes, one a line, with \"slow\" after the longest")
    parser.add_argument("--binary")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--fault-shim", default="",
                        help="the preloadable library that stages faults (tests/fault_shim.cpp)")
    parser.add_argument("--holder", default="",
                        help="the Windows program that holds a script (tests/script_holder_win32.cpp)")
    parser.add_argument("--hidden-starter", default="",
                        help="the Windows program that starts another without a window "
                             "(tests/start_hidden_win32.cpp)")
    options, rest = parser.parse_known_args()
    if options.list_classes:
        for case in Case.__subclasses__():
            print(case.__name__, "slow" if case.slow else "")
        return
    if not options.binary:
        parser.error("--binary is needed")
    BINARY = os.path.abspath(options.binary)
    EMULATOR = options.emulator.split(";") if options.emulator else []
    FAULT_SHIM = options.fault_shim and preloadable(os.path.abspath(options.fault_shim))
    HOLDER = options.holder and os.path.abspath(options.holder)
    HIDDEN_STARTER = options.hidden_starter and os.path.abspath(options.hidden_starter)
    POSIX = not EMULATOR and os.name == "posix" and not BINARY.endswith(".exe")
    if EMULATOR:
        # An emulator's first start may create its prefix, which takes far longer than any wait
        # of a case: it happens here, once.
        run_process([*EMULATOR, BINARY, "abc"], stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, timeout=120)
    run_tests([sys.argv[0], *rest])


if __name__ == "__main__":
    main()
