#!/usr/bin/env python3
"""Checks the developer tools on their failure paths: a wrong or missing argument, a failed
command, Ctrl+C. Each runs in a scratch copy where it would touch the checkout.

usage: tools_test.py [unittest options]
"""
import contextlib
import io
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests"), os.path.join(ROOT, "tools")]
import slips  # noqa: E402
from program import (NOBODY, WAIT, Program, default_interrupts, preloadable,  # noqa: E402
                     shared_temp_dir, wait_until)


def run(*command, **options):
    return subprocess.run(command, cwd=ROOT, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL, **options)


class FreshDevShm(unittest.TestCase):
    SCRIPT = os.path.join(ROOT, "tests", "in_fresh_dev_shm.sh")

    def test_without_a_command_it_says_how_to_use_it(self):
        result = run("sh", self.SCRIPT)
        self.assertEqual(result.returncode, 2)
        self.assertIn("usage:", result.stderr)

    def test_it_keeps_the_commands_exit_status(self):
        for status in (0, 1, 77):
            with self.subTest(status=status):
                self.assertEqual(run("sh", self.SCRIPT, "sh", "-c", f"exit {status}").returncode,
                                 status)

    def test_what_a_passing_command_leaves_behind_fails_it_and_is_named(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("a /dev/shm of its own needs root and unshare")
        result = run("sh", self.SCRIPT, "sh", "-c", "touch /dev/shm/left-behind")
        self.assertEqual(result.returncode, 1)
        self.assertIn("left-behind", result.stderr)


class Reproducible(unittest.TestCase):
    def test_an_argument_gets_the_usage_and_starts_no_build(self):
        for argument, status in [("--help", 0), ("-h", 0), ("now", 2)]:
            with self.subTest(argument):
                started = time.monotonic()
                result = run("bash", "tools/reproducible.sh", argument)
                self.assertEqual(result.returncode, status)
                self.assertIn("usage:", result.stderr)
                self.assertLess(time.monotonic() - started, WAIT, "it started building")


class Slips(unittest.TestCase):
    def test_list_names_every_slip_and_a_wrong_name_is_refused(self):
        listed = run(sys.executable, "tools/slips.py", "--list")
        self.assertEqual(listed.returncode, 0)
        names = listed.stdout.splitlines()
        self.assertIn("lock dropped", names)
        self.assertEqual(len(names), len(set(names)), "two slips of one name")
        # A reader that stops at once, as `| head -1` may.
        reader, writer = os.pipe()
        os.close(reader)
        with os.fdopen(writer, "wb") as closed:
            cut = subprocess.run([sys.executable, "tools/slips.py", "--list"], cwd=ROOT,
                                 stdout=closed, stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual((cut.returncode, cut.stderr), (0, ""))
        for arguments in (["no such slip"], ["--no-such-option"]):
            with self.subTest(arguments):
                refused = run(sys.executable, "tools/slips.py", *arguments)
                self.assertEqual(refused.returncode, 2)
                self.assertTrue(refused.stderr)


class SlipsVerdict(unittest.TestCase):
    """What the slips tool calls caught, on commands and slips that need no build."""

    def test_a_catcher_is_counted_only_when_its_tests_ran_and_failed(self):
        # A catcher that hangs is a miss, shown with what it printed last.
        hang = "import sys, time; print(%r, flush=True); time.sleep(60)"
        end = "print('[ RUN      ] A.B'); raise SystemExit(%d)"
        cases = [("hangs before any test", hang % "starting", 2, False, "starting"),
                 ("hangs in a test", hang % "[ RUN      ] A.B", 2, False, "[ RUN      ] A.B"),
                 ("ends before any test", "raise SystemExit(1)", 60, False, "0 ran"),
                 ("a test ran and passed", end % 0, 60, False, "1 ran, passed"),
                 ("a test ran and failed", end % 1, 60, True, "1 ran, failed")]
        for what, code, time_limit, caught, shown in cases:
            with self.subTest(what):
                verdict, said = slips.caught_by([sys.executable, "-c", code], ROOT,
                                                time_limit=time_limit)
                self.assertEqual(verdict, caught, said)
                self.assertIn(shown, said)

    def setUp(self):
        # The verdicts these runs keep are the stubs', never the checkout's.
        folder = tempfile.mkdtemp(prefix="demostamp-kept-")
        self.addCleanup(shutil.rmtree, folder)
        self.kept = os.path.join(folder, "kept")
        self.files = slips.digests(ROOT)

    def whole_run(self, args, caught, again=False):
        """main(args) with every build and test run stubbed out, on the tree `self.files`;
        `caught(slip)` says whether a slip's tests catch it. Returns the status, the slips
        tried in order, and what it printed."""
        tried = []

        def try_slip(slip, _copy):
            tried.append(slip)
            return caught(slip), "by stubs"
        printed = io.StringIO()
        # As root, so that the slips whose tests need root are tried too.
        with mock.patch.object(slips, "prepare", return_value=None), \
                mock.patch.object(slips.os, "geteuid", return_value=0), \
                mock.patch.object(slips, "try_slip", try_slip), \
                mock.patch.object(slips, "KEPT", self.kept), \
                mock.patch.object(slips, "digests", lambda _root: dict(self.files)), \
                mock.patch.dict(os.environ, DEMOSTAMP_AGAIN="1" if again else ""), \
                contextlib.redirect_stdout(printed):
            return slips.main(args), tried, printed.getvalue()

    def test_a_whole_run_checks_the_tool_first(self):
        status, tried, _ = self.whole_run([], lambda slip: slip in slips.SLIPS)
        self.assertEqual(status, 0)
        first = len(slips.FIXTURES)
        self.assertCountEqual(tried[:first], slips.FIXTURES)
        self.assertCountEqual(tried[first:], slips.SLIPS)
        _, tried, _ = self.whole_run([slips.SLIPS[0].name], lambda slip: True, again=True)
        self.assertEqual(tried, [slips.SLIPS[0]], "a named slip alone")

    def test_a_fixture_its_tests_catch_fails_the_run(self):
        for args in ([], ["--self-test"]):
            with self.subTest(args):
                status, _, _ = self.whole_run(args, lambda slip: True)
                self.assertEqual(status, 1)

    def test_a_verdict_is_kept_only_while_nothing_its_tests_read_changed(self):
        every = slips.FIXTURES + slips.SLIPS
        missed = slips.SLIPS[0]
        status, tried, _ = self.whole_run([], lambda slip: slip in slips.SLIPS and
                                          slip is not missed)
        self.assertEqual((status, len(tried)), (1, len(every)))
        # Only the miss is tried again; the rest say why not.
        status, tried, printed = self.whole_run([], lambda slip: slip in slips.SLIPS)
        self.assertEqual((status, tried), (0, [missed]), printed)
        self.assertIn(f"{slips.SLIPS[1].name}: caught, as before", printed)
        status, tried, _ = self.whole_run([], lambda slip: slip in slips.SLIPS)
        self.assertEqual((status, tried), (0, []))

        def kinds(slip):
            return {catcher.partition(":")[0] for catcher in slip.catchers}
        # A file only one kind of test reads, a file every kind may read, a new one.
        cases = [("tests/stamp_test.cpp", lambda slip: kinds(slip) & {"unit"}),
                 ("tests/tools_test.py", lambda slip: kinds(slip) & {"tools"}),
                 ("tests/end_to_end.py", lambda slip: kinds(slip) & {"e2e"}),
                 ("src/stamp.cpp", lambda slip: True),
                 ("tests/a_new_helper.py", lambda slip: True)]
        for path, reads in cases:
            with self.subTest(path):
                self.files[path] = "changed " + path
                _, tried, _ = self.whole_run([], lambda slip: slip in slips.SLIPS)
                self.assertCountEqual(tried, [slip for slip in every if reads(slip)])
        _, tried, _ = self.whole_run([], lambda slip: slip in slips.SLIPS, again=True)
        self.assertCountEqual(tried, every, "DEMOSTAMP_AGAIN=1 tries each")
        with mock.patch.object(slips, "setting", return_value="another compiler"):
            _, tried, _ = self.whole_run([], lambda slip: slip in slips.SLIPS)
        self.assertCountEqual(tried, every, "a new setting")

    def test_a_slip_that_cannot_be_made_fails_the_run_whatever_it_expects(self):
        copy = tempfile.mkdtemp(prefix="demostamp-copy-")
        self.addCleanup(shutil.rmtree, copy)
        with open(os.path.join(copy, "a.cpp"), "w") as f:
            f.write("int a;\n")
        gone = slips.Slip("gone", "a.cpp", "int b;", "int c;", ["unit:A.*"])
        self.assertEqual(slips.try_slip(gone, copy)[0], None)
        for which in (slips.FIXTURES[0], slips.SLIPS[0]):
            with self.subTest(which.name):
                status, _, printed = self.whole_run([], lambda slip: (
                    None if slip is which else slip in slips.SLIPS), again=True)
                self.assertEqual(status, 1, printed)
                self.assertIn(f"{which.name}: NOT MADE", printed)

    def test_only_a_real_miss_reads_as_one(self):
        # The tool's own slips are missed as they must be; one slip of the program is missed.
        missed = slips.SLIPS[0]
        status, _, printed = self.whole_run([], lambda slip: slip in slips.SLIPS and
                                            slip is not missed)
        self.assertEqual(status, 1)
        shouting = [line for line in printed.splitlines() if "MISSED" in line]
        self.assertTrue(shouting and all(missed.name in line for line in shouting), printed)


class TestHelpers(unittest.TestCase):
    """The helpers that decide where and how the tests run."""

    def test_the_shared_folder_lets_an_ordinary_user_make_folders(self):
        # The checkout's build/ in a private home: the folders the tests make for their
        # unprivileged player must be elsewhere.
        if os.geteuid() != 0:
            self.skipTest("acting as another user needs root")
        private = tempfile.mkdtemp(prefix="demostamp-private-")
        self.addCleanup(shutil.rmtree, private)
        os.chmod(private, 0o700)
        inner = os.path.join(private, "tmp")
        os.mkdir(inner, 0o777)
        found = subprocess.run(
            [sys.executable, "-c", "import program; print(program.shared_temp_dir())"],
            cwd=os.path.join(ROOT, "tests"), env=dict(os.environ, TMPDIR=inner),
            capture_output=True, text=True, check=True).stdout.strip()
        case = tempfile.mkdtemp(prefix="demostamp-shared-", dir=found)
        self.addCleanup(shutil.rmtree, case)
        os.chmod(case, 0o777)
        made = subprocess.run([*NOBODY, "mkdir", os.path.join(case, "player")],
                              capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, f"{found}: {made.stderr}")
        self.assertEqual(shared_temp_dir(), shared_temp_dir(), "one answer")

    def test_a_library_whose_path_has_a_space_or_a_colon_is_preloaded(self):
        library = next(p for p in ["/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/libm.so.6"]
                       if os.path.exists(p))
        for name in ["with space", "with:colon"]:
            with self.subTest(name):
                folder = tempfile.mkdtemp(prefix="demostamp-preload-")
                self.addCleanup(shutil.rmtree, folder)
                os.mkdir(os.path.join(folder, name))
                copy = shutil.copy(library, os.path.join(folder, name, "libprobe.so"))
                path = preloadable(copy)
                maps = subprocess.run(["cat", "/proc/self/maps"], capture_output=True, text=True,
                                      env=dict(os.environ, LD_PRELOAD=path))
                self.assertIn(os.path.realpath(path), maps.stdout, maps.stderr)


def processes_marked(marker):
    """The processes whose environment holds `marker` (NAME=VALUE): all a command started,
    whatever session, process group or namespace they moved to. One that has ended but is not
    yet reaped shows no environment, so it does not count."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker.encode() in f.read().split(b"\0"):
                    found.append(int(pid))
    return found


def new_marker(name):
    return f"DEMOSTAMP_{name}={os.getpid()}-{time.monotonic_ns()}"


def end_marked(marker):
    """Ends what a case left running, which its failure may have: a clean-up."""
    for pid in processes_marked(marker):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def to_group(process, sig):
    """As a terminal sends Ctrl+C: to the whole process group."""
    os.killpg(process.pid, sig)


def to_process_alone(process, sig):
    """As kill(1), or the end of a session, sends it."""
    os.kill(process.pid, sig)


# The ways a run ends before its time: (how it is sent, the signal).
INTERRUPTIONS = [(to_group, signal.SIGINT), (to_process_alone, signal.SIGTERM),
                 (to_process_alone, signal.SIGHUP), (to_process_alone, signal.SIGKILL)]


def has_content(path):
    """Whether `path` exists and is not empty: a fake's sign that it has started."""
    return os.path.exists(path) and os.path.getsize(path) > 0


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class Drivers(unittest.TestCase):
    """What program.py gives every test driver: programs it can account for, and nothing left
    behind however the driver ends."""

    def test_a_program_that_ends_early_is_accounted_for(self):
        # Each program has ended, or still runs, before its output is read.
        cases = [
            ("astray", "echo half; echo 'wine: cannot start' >&2; exit 3", True,
             ["b'half\\n'", "went astray", "exit 3", "wine: cannot start"]),
            ("ended", "printf half; echo 'wine: cannot start' >&2; exit 3", True,
             ["b'half'", "the output ended", "exit 3", "wine: cannot start"]),
            ("late", "exec sleep 60", False, ["all that came in 0.5 s", "the program still runs"]),
        ]
        for name, script, ended, parts in cases:
            with self.subTest(name):
                program = Program(["sh", "-c", script], cwd=ROOT)
                self.addCleanup(program.stop)
                if ended:
                    program.process.wait(timeout=WAIT)
                with self.assertRaises(AssertionError) as raised:
                    program.read_expected(b"half and more", timeout=0.5)
                said = str(raised.exception)
                for part in parts:
                    self.assertIn(part, said)

    def test_each_cause_of_failure_is_shown_once_with_how_many_more_it_failed(self):
        driver = textwrap.dedent("""\
            import sys, unittest
            sys.path.insert(0, sys.argv[1])
            from program import run_tests
            class Banner(unittest.TestCase):
                def test_one(self):
                    self.assertEqual("Updates", "Update")
                def test_two(self):
                    for n in (1, 2):
                        with self.subTest(n=n):
                            self.assertEqual("Updates", "Update")
                def test_other(self):
                    self.assertTrue(False, "another cause")
            run_tests(sys.argv[:1])
            """)
        result = subprocess.run([sys.executable, "-c", driver, os.path.join(ROOT, "tests")],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.count("AssertionError: 'Updates' != 'Update'"), 1,
                         result.stderr)
        self.assertIn("(the same in 2 more: test_two (n=1), test_two (n=2))", result.stderr)
        self.assertIn("another cause", result.stderr)
        self.assertIn("FAILED (failures=4)", result.stderr)

    def test_a_program_runs_in_a_process_group_of_its_own(self):
        program = Program(["sleep", "60"], cwd=ROOT)
        self.addCleanup(program.stop)
        self.assertEqual(os.getpgid(program.process.pid), program.process.pid)

    def test_a_driver_that_ends_ends_its_programs_and_removes_its_folders(self):
        # A driver in the middle of a case: a shared folder made, a program running. Killed, it
        # cannot remove its folder (a check's stage has a /tmp of its own, which goes with it).
        driver = textwrap.dedent("""\
            import sys, time
            sys.path.insert(0, sys.argv[1])
            from program import Program, shared_folder
            folder = shared_folder("demostamp-e2e-")
            program = Program(["sleep", "60"], cwd=folder)
            print(folder, flush=True)
            while True:  # as drivers wait: in short steps, each of which a signal ends
                time.sleep(0.1)
            """)
        for send, sig in INTERRUPTIONS:
            with self.subTest(send=send.__name__, signal=signal.strsignal(sig)):
                marker = new_marker("DRIVER_RUN")
                self.addCleanup(end_marked, marker)
                process = subprocess.Popen(
                    [sys.executable, "-c", driver, os.path.join(ROOT, "tests")],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                    start_new_session=True, preexec_fn=default_interrupts(),
                    env=dict(os.environ, **dict([marker.split("=", 1)])))
                with process:
                    folder = process.stdout.readline().strip()
                    # What a driver that fails to clean up leaves, this case does not.
                    self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
                    wait_until(lambda: len(processes_marked(marker)) == 2, "the program")
                    send(process, sig)
                    process.wait(timeout=WAIT)
                wait_until(lambda: not processes_marked(marker), "the program to end")
                if sig != signal.SIGKILL:
                    self.assertFalse(os.path.exists(folder), "the folder is left")


class Check(unittest.TestCase):
    """The check in a folder of its own, with the few files each case needs; its package step
    does nothing, so that no test installs anything."""

    def setUp(self):
        # It cleans its own build/check/tmp, which the check running this test may be using.
        # The tests' unprivileged user must reach it.
        self.copy = tempfile.mkdtemp(prefix="demostamp-check-", dir=shared_temp_dir())
        self.addCleanup(shutil.rmtree, self.copy, ignore_errors=True)
        os.chmod(self.copy, 0o755)
        for name in ["check", ".clang-format"]:
            shutil.copy(os.path.join(ROOT, name), os.path.join(self.copy, name))
        self.put("tools/packages.sh", "need_packages() { :; }\n")
        self.bin = os.path.join(self.copy, "bin")
        os.mkdir(self.bin)
        self.marker = new_marker("CHECK_RUN")
        self.env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"],
                        **dict([self.marker.split("=", 1)]))
        self.addCleanup(end_marked, self.marker)

    def put(self, name, text):
        path = os.path.join(self.copy, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def fake(self, command, text):
        """`command` on the check's PATH, as the shell script `text`."""
        write_script(os.path.join(self.bin, command), "#!/bin/sh\n" + text)

    def start(self, *stages, preexec_fn=None, user=()):
        """The check, run as `user` (a setpriv command) when one is given, with SIGINT as a
        terminal gives it unless `preexec_fn` says otherwise."""
        check = subprocess.Popen([*user, os.path.join(self.copy, "check"), *stages],
                                 env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, start_new_session=True,
                                 preexec_fn=preexec_fn or default_interrupts())
        self.addCleanup(check.stdout.close)
        return check

    def finish(self, check, timeout=60):
        """The check's exit status and all it printed."""
        output = check.communicate(timeout=timeout)[0].decode()
        return check.returncode, output

    def assert_nothing_left(self):
        wait_until(lambda: not processes_marked(self.marker),
                   "every process the check started to end")

    def test_a_build_folder_it_cannot_write_is_refused_at_once(self):
        # Another user's build/ (here: a file where its folder would be).
        self.put("build/check", "")
        status, output = self.finish(self.start("format"), timeout=WAIT)
        self.assertEqual(status, 1, output)
        self.assertIn("cannot write in", output)
        self.assert_nothing_left()

    def test_a_second_check_in_one_checkout_is_refused_and_the_first_goes_on(self):
        started, go, _ = self.slow_format()
        first = self.start("format")
        wait_until(lambda: has_content(started), "the stage")
        status, output = self.finish(self.start("format"), timeout=2 * WAIT)
        self.assertEqual(status, 1, output)
        self.assertIn("another check is running in this checkout", output)
        open(go, "w").close()
        status, output = self.finish(first)
        self.assertEqual(status, 0, output)
        self.assert_nothing_left()

    def test_a_wrong_stage_lists_the_stages(self):
        result = run(os.path.join(self.copy, "check"), "no-such-stage")
        self.assertEqual(result.returncode, 2)
        self.assertIn("format", result.stderr)

    def test_its_copies_in_these_tests_install_nothing(self):
        # A machine where every package looks missing: the package step must not ask apt.
        calls = os.path.join(self.copy, "calls")
        self.fake("dpkg-query", "exit 0\n")
        for command in ("apt-get", "sudo"):
            self.fake(command, f"echo {command} >> {shlex.quote(calls)}\n")
        self.fake("clang-format", "exit 0\n")
        status, output = self.finish(self.start("format"))
        self.assertEqual(status, 0, output)
        self.assertFalse(os.path.exists(calls), "it ran apt-get")

    def slow_format(self):
        """A formatter that takes its time, until the file `go` appears, and starts more: a
        process in a process group of its own (as the tests run each program), one in a session
        of its own whose parent has gone (as wine's server does), and files in /tmp and
        /dev/shm. Returns the file it writes once it is under way, `go`, and the files it
        leaves in /tmp and /dev/shm."""
        started = os.path.join(self.copy, "started")
        go = os.path.join(self.copy, "go")
        name = "demostamp-left-" + os.path.basename(self.copy)
        left = [os.path.join("/tmp", name), os.path.join("/dev/shm", name)]
        quoted = " ".join(shlex.quote(path) for path in left)
        # Like the tests, it gives itself SIGINT at its default, before it says it has started.
        wait = ("import os, signal, time\nsignal.signal(signal.SIGINT, signal.SIG_DFL)\n"
                f"with open({started!r}, 'w') as f:\n    f.write(str(os.getpid()))\n"
                f"while not os.path.exists({go!r}):\n    time.sleep(0.05)\n")
        self.fake("clang-format", f"setsid -f sleep 60\nsetsid sleep 60 &\nsleep 60 &\n"
                                  f"for path in {quoted}; do echo left > $path; done\n"
                                  f"exec /usr/bin/python3 -c {shlex.quote(wait)}\n")
        return started, go, left

    def test_however_it_ends_it_leaves_nothing_and_the_next_starts_at_once(self):
        users = [("as root", ())]
        if os.geteuid() == 0:
            users.append(("as an ordinary user", tuple(NOBODY)))
        for user, as_user in users:
            for send, sig in INTERRUPTIONS:
                with self.subTest(user=user, send=send.__name__, signal=signal.strsignal(sig)):
                    started, go, left = self.slow_format()
                    for path in (started, go):
                        with contextlib.suppress(FileNotFoundError):
                            os.remove(path)
                    if as_user:
                        subprocess.run(["chown", "-R", "65534:65534", self.copy], check=True)
                    check = self.start("format", user=as_user)
                    wait_until(lambda: has_content(started), "the stage")
                    self.assertTrue(processes_marked(self.marker))
                    send(check, sig)
                    status, output = self.finish(check, timeout=WAIT)
                    if sig == signal.SIGKILL:
                        self.assertEqual(status, -signal.SIGKILL, output)
                    else:
                        self.assertEqual(status, 130, output)
                        self.assertIn('interrupted at stage "format"', output)
                    self.assertNotIn("FAILED", output)
                    self.assert_nothing_left()
                    for path in left:
                        self.assertFalse(os.path.exists(path), f"{path} is left")
                    open(go, "w").close()
                    status, output = self.finish(self.start("format", user=as_user))
                    self.assertEqual(status, 0, output)
                    self.assertIn("all 1 stages passed", output)

    def test_started_with_sigint_ignored_it_goes_on_ignoring_it(self):
        # A script's `./check &`; then Ctrl+C in that terminal reaches the check's group.
        started, go, _ = self.slow_format()
        check = self.start("format",
                           preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        wait_until(lambda: has_content(started), "the stage")
        to_group(check, signal.SIGINT)
        time.sleep(0.5)
        open(go, "w").close()
        status, output = self.finish(check)
        self.assertEqual(status, 0, output)
        self.assertIn("all 1 stages passed", output)
        self.assert_nothing_left()

    def test_a_killed_windows_stage_leaves_no_wine_running(self):
        if not os.path.exists("/usr/lib/wine/wineserver"):
            self.skipTest("needs wine")
        # As the Windows tests do: a server that outlives its programs, which a killed run
        # cannot end. Its prefix is its own: a server alone writes nothing there.
        started = os.path.join(self.copy, "started")
        prefix = os.path.join(self.copy, "prefix")
        self.fake("cmake", f"mkdir -p {prefix} && WINEPREFIX={prefix} "
                           "/usr/lib/wine/wineserver -p || exit 1\n"
                           f"echo $$ > {shlex.quote(started)}\nexec sleep 60\n")
        check = self.start("windows")
        wait_until(lambda: has_content(started), "the stage's build")
        wine = [pid for pid in processes_marked(self.marker)
                if os.readlink(f"/proc/{pid}/exe").startswith("/usr/lib/wine/")]
        self.assertTrue(wine, "no wine process to end: the case shows nothing")
        to_process_alone(check, signal.SIGKILL)
        self.finish(check, timeout=WAIT)
        self.assert_nothing_left()

    def test_without_namespaces_an_interruption_still_ends_the_stage_and_wine(self):
        if not os.path.exists("/usr/lib/wine/wineserver"):
            self.skipTest("needs wine")
        # A kernel that gives no namespaces: each stage in a session of its own, which wine's
        # server leaves, as the Windows tests start it.
        self.fake("unshare", "exit 1\n")
        os.mkdir(os.path.join(self.copy, "cmake"))
        shutil.copy(os.path.join(ROOT, "cmake", "wine-run"), os.path.join(self.copy, "cmake"))
        started = os.path.join(self.copy, "started")
        prefix = os.path.join(self.copy, "build", "wineprefix")
        self.fake("cmake", f"mkdir -p {prefix} && WINEPREFIX={prefix} "
                           "/usr/lib/wine/wineserver -p || exit 1\n"
                           f"echo $$ > {shlex.quote(started)}\nexec sleep 60\n")
        check = self.start("windows")
        wait_until(lambda: has_content(started), "the stage's build")
        self.assertTrue(processes_marked(self.marker))
        to_process_alone(check, signal.SIGTERM)
        status, output = self.finish(check, timeout=WAIT)
        self.assertEqual(status, 130, output)
        self.assertEqual(output.count("no PID namespace"), 1, output)
        self.assert_nothing_left()

    def kept_checkout(self):
        """The copy made a git checkout whose stages say when they run: format reads the whole
        tree, fuzz never reads the tests, reproducible builds the last commit alone. Each has
        passed once. Returns git(*args) for the checkout and ran(*arguments), which runs the
        check on the three and returns those that ran."""
        self.runs = os.path.join(self.copy, "build", "runs")
        self.put(".gitignore", "/build/\n/bin/\n")
        for name, command in [("bin/clang-format", "format"), ("bin/cmake", "fuzz"),
                              ("fuzz/until_plateau.sh", None),
                              ("tools/reproducible.sh", "reproducible")]:
            self.put(name, "")
            write_script(os.path.join(self.copy, name), "#!/bin/sh\n" + (
                f"echo {command} >> {shlex.quote(self.runs)}\n" if command else ""))
        self.put("src/main.cpp", "int main() {}\n")
        self.put("tests/main_test.cpp", "\n")

        def git(*args):
            subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args],
                           cwd=self.copy, check=True, capture_output=True)
        git("init", "-q")
        git("add", "-A")
        git("commit", "-qm", "first")

        def ran(*arguments):
            with contextlib.suppress(FileNotFoundError):
                os.remove(self.runs)
            status, output = self.finish(self.start(*arguments, "format", "fuzz", "reproducible"))
            self.assertEqual(status, 0, output)
            with contextlib.suppress(FileNotFoundError), open(self.runs) as f:
                return f.read().split()
            return []
        self.assertEqual(ran(), ["format", "fuzz", "reproducible"])
        return git, ran

    def test_a_stage_that_passed_runs_again_only_when_what_it_reads_changed(self):
        git, ran = self.kept_checkout()
        self.assertEqual(ran(), [])
        cases = [("a test changed", lambda: self.put("tests/main_test.cpp", "// more\n"),
                  ["format"]),
                 ("a file added", lambda: self.put("src/new.h", "\n"), ["format", "fuzz"]),
                 ("a file removed", lambda: os.remove(os.path.join(self.copy, "src/new.h")),
                  ["format", "fuzz"]),
                 ("the change committed", lambda: git("commit", "-qam", "second"),
                  ["reproducible"])]
        for what, change, again in cases:
            with self.subTest(what):
                change()
                self.assertEqual(ran(), again)
        self.assertEqual(ran("--again"), ["format", "fuzz", "reproducible"])

    def test_a_package_upgrade_runs_every_stage_again(self):
        _, ran = self.kept_checkout()
        self.fake("dpkg-query", "echo g++ 99\n")
        self.assertEqual(ran(), ["format", "fuzz", "reproducible"])

    def test_a_failed_stage_runs_again_though_nothing_changed(self):
        _, ran = self.kept_checkout()
        self.fake("clang-format", f"echo format >> {shlex.quote(self.runs)}; exit 1\n")
        status, output = self.finish(self.start("--again", "format"))
        self.assertEqual(status, 1, output)
        self.fake("clang-format", f"echo format >> {shlex.quote(self.runs)}\n")
        self.assertEqual(ran(), ["format"])

    def test_a_stage_during_which_a_file_changed_runs_again(self):
        # Changed while the stage ran, and back again after: what it read is not known.
        _, ran = self.kept_checkout()
        main = os.path.join(self.copy, "src", "main.cpp")
        self.fake("clang-format", f"echo format >> {shlex.quote(self.runs)}; echo >> {main}\n")
        self.assertEqual(ran("--again"), ["format", "fuzz", "reproducible"])
        self.put("src/main.cpp", "int main() {}\n")
        self.fake("clang-format", f"echo format >> {shlex.quote(self.runs)}\n")
        # fuzz started on the tree as format left it: that one it has passed with.
        self.assertEqual(ran(), ["format", "fuzz"])

    def test_a_failed_test_is_shown_with_its_own_output_not_the_passing_ones(self):
        # A project of the check's shape: one failing test among many that pass.
        self.put("CMakeLists.txt", textwrap.dedent("""\
            cmake_minimum_required(VERSION 3.25)
            project(red NONE)
            enable_testing()
            add_custom_target(demostamp_tests)
            add_test(NAME unit COMMAND sh -c "echo passing unit output")
            set_tests_properties(unit PROPERTIES LABELS unit)
            add_test(NAME e2e.Banner COMMAND sh ${CMAKE_SOURCE_DIR}/fails.sh)
            foreach(n RANGE 80)
              add_test(NAME passes.${n} COMMAND sh -c "echo passing output ${n}")
            endforeach()
            """))
        # Cases of a test driver and of a GoogleTest program, passing, failing and hanging.
        self.put("fails.sh", textwrap.dedent("""\
            echo 'test_passing ... ok'
            echo 'AssertionError: no banner'
            echo '[----------] 1 test from Unit'
            echo '[ RUN      ] Unit.Passes'
            echo '[       OK ] Unit.Passes (0 ms)'
            echo '[----------] 1 test from Unit (0 ms total)'
            echo
            echo '[ RUN      ] Unit.Fails'
            echo 'unit.cpp:3: Failure'
            echo '[  FAILED  ] Unit.Fails (0 ms)'
            echo '[ RUN      ] Unit.Hangs'
            exit 1
            """))
        self.put("CMakePresets.json", json.dumps({
            "version": 6,
            "configurePresets": [{"name": "debug", "binaryDir": "${sourceDir}/build/debug",
                                  "generator": "Ninja"}],
            "buildPresets": [{"name": "debug", "configurePreset": "debug"}],
            "testPresets": [{"name": "debug", "configurePreset": "debug",
                             "output": {"outputOnFailure": True}}],
            "workflowPresets": [{"name": "debug", "steps": [
                {"type": "configure", "name": "debug"}, {"type": "build", "name": "debug"},
                {"type": "test", "name": "debug"}]}]}))
        status, output = self.finish(self.start("linux"))
        self.assertEqual(status, 1, output)
        self.assertIn("AssertionError: no banner", output)
        self.assertIn("e2e.Banner", output)
        self.assertNotIn("passing output", output)
        self.assertNotIn("test_passing", output, "a case that passed in the failed test")
        self.assertIn("no banner\n    [ RUN      ] Unit.Fails\n    unit.cpp:3: Failure\n", output,
                      "the failing case right after what came before it")
        self.assertNotIn("Unit.Passes", output)
        self.assertNotIn("1 test from Unit", output)
        self.assertIn("[ RUN      ] Unit.Hangs\n", output, "the case it stopped in")
        self.assertNotIn("Passed", output)
        self.assertIn('FAILED at stage "linux"', output)

    def test_a_format_failure_names_the_files_and_the_command_that_mends_them(self):
        self.put("src/good.cpp", "int Good();\n")
        self.put("src/bad.cpp", "int  Bad( ) {return 1;}\n")
        status, output = self.finish(self.start("format"))
        self.assertEqual(status, 1, output)
        self.assertIn("to mend: clang-format -i src/bad.cpp\n", output)


class NeedPackages(unittest.TestCase):
    def test_only_the_missing_packages_are_installed(self):
        # What dpkg says is installed, what is asked for, what apt must be asked to install.
        cases = [("one of many missing", "bash=installed coreutils=installed dpkg=installed",
                  ["bash", "demostamp-no-such-package", "coreutils", "dpkg"],
                  ["demostamp-no-such-package"]),
                 ("a name that ends an installed one's", "cmake=installed", ["cmake", "make"],
                  ["make"]),
                 ("known but not installed", "make=not-installed", ["make"], ["make"]),
                 ("none missing", "cmake=installed make=installed", ["cmake", "make"], [])]
        for name, installed, asked, missing in cases:
            with self.subTest(name):
                fake = tempfile.mkdtemp(prefix="demostamp-apt-")
                self.addCleanup(shutil.rmtree, fake)
                log = os.path.join(fake, "apt.log")
                write_script(os.path.join(fake, "dpkg-query"),
                             f"#!/bin/sh\nprintf '%s ' {installed}\n")
                write_script(os.path.join(fake, "apt-get"),
                             f'#!/bin/sh\necho "$*" >> {shlex.quote(log)}\n')
                write_script(os.path.join(fake, "sudo"), '#!/bin/sh\nexec "$@"\n')
                path = fake + os.pathsep + os.environ["PATH"]
                result = run("bash", "-c", '. tools/packages.sh && need_packages "$@"', "sh",
                             *asked, env=dict(os.environ, PATH=path))
                self.assertEqual(result.returncode, 0, result.stderr)
                calls = []
                if os.path.exists(log):
                    with open(log) as f:
                        calls = f.read().splitlines()
                installs = [call.split() for call in calls if call.startswith("install ")]
                self.assertEqual(installs, [["install", "-y", "-qq", *missing]] if missing else [],
                                 calls)


class FuzzRounds(unittest.TestCase):
    def test_a_fuzzer_that_fuzzes_nothing_fails_the_run(self):
        work = tempfile.mkdtemp(prefix="demostamp-fuzz-")
        self.addCleanup(shutil.rmtree, work)
        fuzzer = os.path.join(work, "fuzzer")
        write_script(fuzzer, "#!/bin/sh\necho 'INFO: nothing to run'\n")
        result = subprocess.run(["bash", os.path.join(ROOT, "fuzz", "until_plateau.sh"), fuzzer,
                                 os.path.join(work, "corpus"), work, os.path.join(work, "crashes")],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("nothing was fuzzed", result.stdout)
        self.assertIn("INFO: nothing to run", result.stdout)

    def test_a_crash_after_coverage_was_reported_fails_the_run(self):
        # As a crash that takes some fuzzing to find: a first round that passes, then one that
        # tells its coverage before it crashes.
        work = tempfile.mkdtemp(prefix="demostamp-fuzz-")
        self.addCleanup(shutil.rmtree, work)
        fuzzer = os.path.join(work, "fuzzer")
        rounds = shlex.quote(os.path.join(work, "rounds"))
        write_script(fuzzer, f"#!/bin/sh\necho >> {rounds}\n"
                             "echo '#2\tINITED cov: 12 ft: 12 corp: 1/1b exec/s: 0 rss: 30Mb'\n"
                             f"[ $(wc -l < {rounds}) -gt 1 ] || exit 0\n"
                             "echo '#900\tNEW    cov: 30 ft: 40 corp: 5/20b exec/s: 0 rss: 30Mb'\n"
                             "echo '==1== ERROR: libFuzzer: deadly signal'\nexit 77\n")
        result = subprocess.run(["bash", os.path.join(ROOT, "fuzz", "until_plateau.sh"), fuzzer,
                                 os.path.join(work, "corpus"), work, os.path.join(work, "crashes")],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("deadly signal", result.stdout)

    def test_a_crash_shows_the_report_and_the_input_kept_under_the_folder_given(self):
        if not shutil.which("clang++-14"):
            self.skipTest("needs clang++-14")
        work = tempfile.mkdtemp(prefix="demostamp-fuzz-")
        self.addCleanup(shutil.rmtree, work)
        source = os.path.join(work, "target.cpp")
        with open(source, "w") as f:
            f.write('#include <cstdlib>\n#include <cstring>\nextern "C" int '
                    "LLVMFuzzerTestOneInput(const char* d, unsigned long n) {\n"
                    '  if (n == 3 && std::memcmp(d, "90m", 3) == 0) std::abort();\n'
                    "  return 0;\n}\n")
        fuzzer = os.path.join(work, "target")
        subprocess.run(["clang++-14", "-fsanitize=fuzzer", "-o", fuzzer, source], check=True)
        seeds = os.path.join(work, "seeds")
        os.mkdir(seeds)
        with open(os.path.join(seeds, "minutes"), "w") as f:
            f.write("90m")
        crashes = os.path.join(work, "build", "crashes")
        result = subprocess.run(["bash", os.path.join(ROOT, "fuzz", "until_plateau.sh"), fuzzer,
                                 os.path.join(work, "corpus"), seeds, crashes], cwd=work,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("deadly signal", result.stdout)
        kept = [name for name in os.listdir(crashes) if name.startswith("crash-")]
        self.assertEqual(len(kept), 1, os.listdir(crashes))
        self.assertIn(f"the input, kept in {os.path.join(crashes, kept[0])}:", result.stdout)
        self.assertRegex(result.stdout, r"9 +0 +m")
        self.assertEqual([n for n in os.listdir(work) if n.startswith("crash-")], [],
                         "left in the current folder")


if __name__ == "__main__":
    unittest.main(argv=sys.argv, verbosity=2)
