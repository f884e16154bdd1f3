#!/usr/bin/env python3
"""Checks the developer tools on their failure paths: a wrong or missing argument, a failed
command, Ctrl+C. Each runs in a scratch copy where it would touch the checkout.

usage: tools_test.py [unittest options]
"""
import contextlib
import io
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests"), os.path.join(ROOT, "tools")]
import slips  # noqa: E402
from program import (NOBODY, WAIT, Program, after_banner, banner, preloadable,  # noqa: E402
                     remove_folder, run_process, scratch_folder, shared_temp_dir, start_process,
                     wait_until)


def run(*command, **options):
    return run_process(command, cwd=ROOT, capture_output=True, text=True, timeout=WAIT,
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
            cut = run_process([sys.executable, "tools/slips.py", "--list"], cwd=ROOT,
                              stdout=closed, stderr=subprocess.PIPE, text=True, timeout=WAIT)
        self.assertEqual((cut.returncode, cut.stderr), (0, ""))
        for arguments in (["no such slip"], ["--no-such-option"]):
            with self.subTest(arguments):
                refused = run(sys.executable, "tools/slips.py", *arguments)
                self.assertEqual(refused.returncode, 2)
                self.assertTrue(refused.stderr)


class SlipsVerdict(unittest.TestCase):
    """What the slips tool calls caught, on commands and slips that need no build."""

    def test_a_catcher_is_counted_only_when_its_tests_ran_and_failed(self):
        # A catcher that hangs is a miss, shown with what it printed last. A GoogleTest
        # program's tests are counted from the report it writes, a driver's from its last words.
        report = os.path.join(scratch_folder("demostamp-report-"), "report.json")
        self.addCleanup(remove_folder, os.path.dirname(report))
        hang = "import sys, time; print(%r, flush=True); time.sleep(60)"
        gtest = ("import json, sys; json.dump({'testsuites': [{'testsuite': [{'result': %r}]}]},"
                 " open(sys.argv[1].partition(':')[2], 'w')); raise SystemExit(%d)")
        driver = "import sys; print('Ran 1 test in 0.1s', file=sys.stderr); raise SystemExit(%d)"
        as_gtest = f"--gtest_output=json:{report}"
        cases = [("hangs before any test", hang % "starting", 2, False, "starting"),
                 ("hangs in a test", hang % "[ RUN      ] A.B", 2, False, "[ RUN      ] A.B"),
                 ("ends before any test", "raise SystemExit(1)", 60, False, "0 ran"),
                 ("a test ran and passed", gtest % ("COMPLETED", 0), 60, False, "1 ran, passed"),
                 ("a test ran and failed", gtest % ("COMPLETED", 1), 60, True, "1 ran, failed"),
                 ("a test skipped", gtest % ("SKIPPED", 1), 60, False, "0 ran, failed"),
                 ("a driver's test failed", driver % 1, 60, True, "1 ran, failed"),
                 ("a driver that never got to its tests", "raise SystemExit(1)", 60, False,
                  "0 ran"),
                 ("no test, after a report an earlier run left", "raise SystemExit(1)", 60,
                  False, "0 ran")]
        for what, code, time_limit, caught, shown in cases:
            with self.subTest(what):
                if "an earlier run left" in what:
                    with open(report, "w") as f:
                        json.dump({"testsuites": [{"testsuite": [{"result": "COMPLETED"}]}]}, f)
                driven = what.startswith("a driver")
                verdict, said = slips.caught_by(
                    [sys.executable, "-c", code, *([] if driven else [as_gtest])], ROOT,
                    time_limit=time_limit)
                self.assertEqual(verdict, caught, said)
                self.assertIn(shown, said)

    def test_a_catcher_past_its_time_limit_is_ended_with_all_it_started(self):
        marker = new_marker("CATCHER")
        self.addCleanup(end_marked, marker)
        env = dict(os.environ, **dict([marker.split("=", 1)]))
        with mock.patch.dict(os.environ, env):
            # Its processes let go of its output, so that only their end can end them.
            verdict, said = slips.caught_by(
                ["sh", "-c", "exec >/dev/null 2>&1; sleep 60 & sleep 60; wait"], ROOT,
                time_limit=1)
        self.assertFalse(verdict, said)
        wait_until(lambda: not processes_marked(marker), "the catcher's processes to end")

    def whole_run(self, args, caught):
        """main(args) with every build and test run stubbed out; `caught(slip)` says whether a
        slip's tests catch it. Returns the status, the slips tried in order, and what it
        printed."""
        tried = []

        def try_slip(slip, _copy):
            tried.append(slip)
            return caught(slip), "by stubs"
        printed = io.StringIO()
        # As root, so that the slips whose tests need root are tried too.
        with mock.patch.object(slips, "prepare", return_value=None), \
                mock.patch.object(slips.os, "geteuid", return_value=0), \
                mock.patch.object(slips, "try_slip", try_slip), \
                contextlib.redirect_stdout(printed):
            return slips.main(args), tried, printed.getvalue()

    def test_a_whole_run_checks_the_tool_first(self):
        status, tried, _ = self.whole_run([], lambda slip: slip in slips.SLIPS)
        self.assertEqual(status, 0)
        first = len(slips.FIXTURES)
        self.assertCountEqual(tried[:first], slips.FIXTURES)
        self.assertCountEqual(tried[first:], slips.SLIPS)
        _, tried, _ = self.whole_run([slips.SLIPS[0].name], lambda slip: True)
        self.assertEqual(tried, [slips.SLIPS[0]], "a named slip alone")

    def test_a_fixture_its_tests_catch_fails_the_run(self):
        for args in ([], ["--self-test"]):
            with self.subTest(args):
                status, _, _ = self.whole_run(args, lambda slip: True)
                self.assertEqual(status, 1)

    def test_a_slip_that_cannot_be_made_fails_the_run_whatever_it_expects(self):
        copy = scratch_folder("demostamp-copy-")
        self.addCleanup(remove_folder, copy)
        with open(os.path.join(copy, "a.cpp"), "w") as f:
            f.write("int a;\n")
        gone = slips.Slip("gone", "a.cpp", "int b;", "int c;", ["unit:A.*"])
        self.assertEqual(slips.try_slip(gone, copy)[0], None)
        for which in (slips.FIXTURES[0], slips.SLIPS[0]):
            with self.subTest(which.name):
                status, _, printed = self.whole_run([], lambda slip: (
                    None if slip is which else slip in slips.SLIPS))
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


class SlipsCopy(unittest.TestCase):
    def test_a_copy_holds_what_git_would_record_with_its_modes(self):
        tree = scratch_folder("demostamp-tree-")
        self.addCleanup(remove_folder, tree)
        for name, text in [("run.sh", "#!/bin/sh\n"), (".gitignore", "/ignored.txt\n"),
                           ("gone.txt", "")]:
            with open(os.path.join(tree, name), "w") as f:
                f.write(text)
        os.chmod(os.path.join(tree, "run.sh"), 0o755)
        commit_all(tree)
        # Removed but still tracked, new, ignored, and what `./run` in the checkout may leave.
        os.remove(os.path.join(tree, "gone.txt"))
        for name in ("new.txt", "ignored.txt"):
            open(os.path.join(tree, name), "w").close()
        os.mkfifo(os.path.join(tree, "demo_sco.cfg"))
        self.assertEqual(slips.source_files(tree), [".gitignore", "new.txt", "run.sh"])
        # An unpacked source release: every file but the FIFO.
        shutil.move(os.path.join(tree, ".git"), os.path.join(tree, "git"))
        released = [path for path in slips.source_files(tree) if not path.startswith("git/")]
        self.assertEqual(released, [".gitignore", "ignored.txt", "new.txt", "run.sh"])
        shutil.move(os.path.join(tree, "git"), os.path.join(tree, ".git"))
        copy = scratch_folder("demostamp-copy-")
        self.addCleanup(remove_folder, copy)
        with mock.patch.object(slips, "ROOT", tree):
            slips.sync_tree(copy)
            self.assertEqual(sorted(os.listdir(copy)), [".gitignore", "new.txt", "run.sh"])
            self.assertTrue(os.access(os.path.join(copy, "run.sh"), os.X_OK))
            # A script that lost its x bit fails a real run: so it must in the copy.
            os.chmod(os.path.join(tree, "run.sh"), 0o644)
            slips.sync_tree(copy)
            self.assertFalse(os.access(os.path.join(copy, "run.sh"), os.X_OK))
            # A file removed from the tree goes from the copy at the next sync.
            os.remove(os.path.join(tree, "new.txt"))
            slips.sync_tree(copy)
            self.assertEqual(sorted(os.listdir(copy)), [".gitignore", "run.sh"])

    def test_a_file_a_killed_run_left_slipped_is_put_back_newer_than_its_build(self):
        # The checkout's file is older than what a slipped build made from the copy's: put back,
        # it must be newer than that, or Ninja keeps the slipped build.
        tree = scratch_folder("demostamp-tree-")
        self.addCleanup(remove_folder, tree)
        source = os.path.join(tree, "stamp.cpp")
        with open(source, "w") as f:
            f.write("int stamp;\n")
        os.utime(source, (1_000_000_000, 1_000_000_000))
        copy = scratch_folder("demostamp-copy-")
        self.addCleanup(remove_folder, copy)
        with open(os.path.join(copy, "stamp.cpp"), "w") as f:
            f.write("int stamp; // slipped\n")
        built = os.path.join(copy, "build", "stamp.o")
        os.mkdir(os.path.dirname(built))
        open(built, "w").close()
        with mock.patch.object(slips, "ROOT", tree), \
                mock.patch.object(slips, "source_files", return_value=["stamp.cpp"]):
            slips.sync_tree(copy)
        with open(os.path.join(copy, "stamp.cpp")) as f:
            self.assertEqual(f.read(), "int stamp;\n")
        self.assertGreaterEqual(os.stat(os.path.join(copy, "stamp.cpp")).st_mtime_ns,
                                os.stat(built).st_mtime_ns)


class TestHelpers(unittest.TestCase):
    """The helpers that decide where and how the tests run."""

    def test_the_shared_folder_lets_an_ordinary_user_make_folders(self):
        # The checkout's build/ in a private home: the folders the tests make for their
        # unprivileged player must be elsewhere.
        if os.geteuid() != 0:
            self.skipTest("acting as another user needs root")
        private = scratch_folder("demostamp-private-")
        self.addCleanup(remove_folder, private)
        os.chmod(private, 0o700)
        inner = os.path.join(private, "tmp")
        os.mkdir(inner, 0o777)
        env = {name: value for name, value in os.environ.items()
               if name != "DEMOSTAMP_SHARED_TMP"}
        found = run_process(
            [sys.executable, "-c", "import program; print(program.shared_temp_dir())"],
            cwd=os.path.join(ROOT, "tests"), env=dict(env, TMPDIR=inner),
            capture_output=True, text=True, check=True).stdout.strip()
        case = scratch_folder("demostamp-shared-", found)
        self.addCleanup(remove_folder, case)
        os.chmod(case, 0o777)
        made = run_process([*NOBODY, "mkdir", os.path.join(case, "player")],
                           capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, f"{found}: {made.stderr}")
        self.assertEqual(shared_temp_dir(), shared_temp_dir(), "one answer")

    def test_a_changed_banner_is_one_cause_whatever_the_interval_and_its_length(self):
        # Its first word made longer, then shorter, whatever the banner says now.
        for word in (b"Rewriting-every-scripts", b"A"):
            with self.subTest(word.decode()):
                said = set()
                for seconds in (5, 90):
                    changed = word + b" " + banner(seconds).split(b" ", 1)[1]
                    report = b"Exception EInOutError in module x at 0040A0B0.\nI/O error 5.\r\n"
                    self.assertEqual(after_banner(banner(seconds) + report, seconds), report)
                    with self.assertRaises(AssertionError) as raised:
                        after_banner(changed + report, seconds)
                    said.add(str(raised.exception))
                self.assertEqual(len(said), 1, said)
                rest = banner(5).split(b" ", 1)[1].replace(b"5", b"N")
                self.assertIn(repr(word + b" " + rest), said.pop())

    def test_a_library_whose_path_has_a_space_or_a_colon_is_preloaded(self):
        library = next(p for p in ["/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/libm.so.6"]
                       if os.path.exists(p))
        for name in ["with space", "with:colon"]:
            with self.subTest(name):
                folder = scratch_folder("demostamp-preload-")
                self.addCleanup(remove_folder, folder)
                os.mkdir(os.path.join(folder, name))
                copy = shutil.copy(library, os.path.join(folder, name, "libprobe.so"))
                path = preloadable(copy)
                maps = run_process(["cat", "/proc/self/maps"], capture_output=True, text=True,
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


def commit_all(folder):
    """Makes `folder` a git checkout of one commit that holds all it has."""
    for args in (["init", "-q"], ["add", "-A"], ["commit", "-qm", "first"]):
        run_process(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=folder,
                    check=True, capture_output=True)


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
        result = run_process([sys.executable, "-c", driver, os.path.join(ROOT, "tests")],
                             capture_output=True, text=True, timeout=WAIT)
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
        # cannot remove its folder; its program goes all the same.
        driver = textwrap.dedent("""\
            import sys, time
            sys.path.insert(0, sys.argv[1])
            from program import Program, shared_folder
            folder = shared_folder("demostamp-e2e-")
            # A program that ignores the signals that ask: only the parent-death SIGKILL ends it.
            program = Program(["sh", "-c", "trap '' HUP INT TERM; exec sleep 60"], cwd=folder)
            print(folder, flush=True)
            while True:  # as drivers wait: in short steps, each of which a signal ends
                time.sleep(0.1)
            """)
        for send, sig in INTERRUPTIONS:
            with self.subTest(send=send.__name__, signal=signal.strsignal(sig)):
                marker = new_marker("DRIVER_RUN")
                self.addCleanup(end_marked, marker)
                process = start_process(
                    [sys.executable, "-c", driver, os.path.join(ROOT, "tests")],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                    start_new_session=True, env=dict(os.environ, **dict([marker.split("=", 1)])))
                with process:
                    folder = process.stdout.readline().strip()
                    # What a driver that fails to clean up leaves, this case does not.
                    self.addCleanup(remove_folder, folder)
                    wait_until(lambda: len(processes_marked(marker)) == 2, "the program")
                    send(process, sig)
                    process.wait(timeout=WAIT)
                wait_until(lambda: not processes_marked(marker), "the program to end")
                if sig != signal.SIGKILL:
                    self.assertFalse(os.path.exists(folder), "the folder is left")


    def test_a_program_dies_with_a_driver_that_ends_as_soon_as_it_started_it(self):
        # The driver may end before the program's death signal is set: it must not run on.
        driver = textwrap.dedent("""\
            import os, sys
            sys.path.insert(0, sys.argv[1])
            from program import Program
            Program(["sleep", "60"], cwd=sys.argv[1])
            os._exit(0)
            """)
        marker = new_marker("DRIVER_GONE")
        self.addCleanup(end_marked, marker)
        env = dict(os.environ, **dict([marker.split("=", 1)]))
        for _ in range(10):
            run_process([sys.executable, "-c", driver, os.path.join(ROOT, "tests")], env=env,
                        check=True, timeout=WAIT)
        wait_until(lambda: not processes_marked(marker), "the programs to end")

    def test_a_program_run_as_another_user_dies_with_its_killed_driver(self):
        if os.geteuid() != 0:
            self.skipTest("acting as another user needs root")
        driver = textwrap.dedent("""\
            import sys, time
            sys.path.insert(0, sys.argv[1])
            from program import NOBODY, Program
            program = Program([*NOBODY, "sleep", "60"], cwd="/")
            print(program.process.pid, flush=True)
            time.sleep(60)
            """)
        marker = new_marker("DRIVER_NOBODY")
        self.addCleanup(end_marked, marker)
        process = start_process([sys.executable, "-c", driver, os.path.join(ROOT, "tests")],
                                stdout=subprocess.PIPE, text=True,
                                env=dict(os.environ, **dict([marker.split("=", 1)])))
        with process:
            process.stdout.readline()
            wait_until(lambda: len(processes_marked(marker)) == 2, "the program")
            process.kill()
        wait_until(lambda: not processes_marked(marker), "the program to end")

    def test_a_driver_goes_on_ignoring_what_its_starter_ignores_and_its_programs_do_not(self):
        # Started by nohup, or by `cmd &` from a script: its programs get the signal a terminal
        # gives them all the same.
        driver = textwrap.dedent("""\
            import subprocess, sys
            sys.path.insert(0, sys.argv[1])
            from program import Program
            program = Program(["sleep", "60"], cwd=sys.argv[1])
            print(program.process.pid, flush=True)
            sys.stdin.readline()
            print("still here", flush=True)
            try:
                print(program.process.wait(timeout=120), flush=True)
            except subprocess.TimeoutExpired:
                print("the program ignored it", flush=True)
            """)
        for sig in (signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal.strsignal(sig)):
                process = start_process(
                    [sys.executable, "-c", driver, os.path.join(ROOT, "tests")],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                    preexec_fn=lambda sig=sig: signal.signal(sig, signal.SIG_IGN))
                with process:
                    program = int(process.stdout.readline())
                    os.kill(process.pid, sig)
                    process.stdin.write("go on\n")
                    process.stdin.flush()
                    self.assertEqual(process.stdout.readline(), "still here\n")
                    os.kill(program, sig)
                    self.assertEqual(process.stdout.readline(), f"{-sig}\n")


class Check(unittest.TestCase):
    """The check in a folder of its own, with the few files each case needs; its package step
    does nothing, so that no test installs anything."""

    def setUp(self):
        # It cleans its own build/check/tmp, which the check running this test may be using.
        # The tests' unprivileged user must reach it.
        self.copy = scratch_folder("demostamp-check-", shared_temp_dir())
        self.addCleanup(remove_folder, self.copy)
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
        """The check, run as `user` (a setpriv command) when one is given."""
        check = start_process([*user, os.path.join(self.copy, "check"), *stages],
                              env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, start_new_session=True,
                              preexec_fn=preexec_fn)
        self.addCleanup(check.stdout.close)
        return check

    def finish(self, check, timeout=WAIT):
        """The check's exit status and all it printed. The shared folder in /tmp that a check
        killed here leaves goes at the case's end."""
        output = check.communicate(timeout=timeout)[0].decode()
        summed = run("sh", "-c", 'printf %s "$1" | cksum', "sh", os.path.realpath(self.copy))
        for user in (os.geteuid(), 65534):
            self.addCleanup(remove_folder, f"/tmp/demostamp-check-{user}-"
                                           f"{summed.stdout.split()[0]}")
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
        started, go, left = self.slow_format()
        first = self.start("format")
        wait_until(lambda: has_content(started), "the stage")
        status, output = self.finish(self.start("format"), timeout=2 * WAIT)
        self.assertEqual(status, 1, output)
        self.assertIn("another check is running in this checkout", output)
        self.assertTrue(os.path.exists(left), "the refused check emptied the first's TMPDIR")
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
        of its own whose parent has gone (as wine's server does), a file in its TMPDIR and one
        in the tests' shared folder, whose name it writes to `shared` in the copy. Returns the
        file it writes once it is under way, `go`, and the file in TMPDIR."""
        started = os.path.join(self.copy, "started")
        go = os.path.join(self.copy, "go")
        left = os.path.join(os.path.realpath(self.copy), "build", "check", "tmp", "left")
        # Like the tests, it gives itself SIGINT at its default, before it says it has started.
        wait = ("import os, signal, time\nsignal.signal(signal.SIGINT, signal.SIG_DFL)\n"
                f"with open({started!r}, 'w') as f:\n    f.write(str(os.getpid()))\n"
                f"while not os.path.exists({go!r}):\n    time.sleep(0.05)\n")
        shared = os.path.join(self.copy, "shared")
        self.fake("clang-format", f"setsid -f sleep 60\nsetsid sleep 60 &\nsleep 60 &\n"
                                  'echo left >> "$TMPDIR/left"\n'
                                  'echo "$DEMOSTAMP_SHARED_TMP" > ' + shlex.quote(shared) + "\n"
                                  'echo left > "$DEMOSTAMP_SHARED_TMP/left"\n'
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
                        run_process(["chown", "-R", "65534:65534", self.copy], check=True)
                    check = self.start("format", user=as_user)
                    wait_until(lambda: has_content(started), "the stage")
                    self.assertTrue(processes_marked(self.marker))
                    send(check, sig)
                    status, output = self.finish(check, timeout=WAIT)
                    if sig == signal.SIGKILL:
                        self.assertEqual(status, -signal.SIGKILL, output)
                    else:
                        self.assertEqual(status, 130, output)
                        self.assertIn("check: interrupted", output)
                    self.assertNotIn("FAILED", output)
                    self.assert_nothing_left()
                    with open(os.path.join(self.copy, "shared")) as f:
                        shared = f.read().strip()
                    self.assertTrue(shared.startswith("/tmp/"), shared)
                    if sig != signal.SIGKILL:
                        self.assertFalse(os.path.exists(shared), "the shared folder is left")
                    open(go, "w").close()
                    status, output = self.finish(self.start("format", user=as_user))
                    self.assertEqual(status, 0, output)
                    self.assertIn("all 1 stages passed", output)
                    with open(left) as f:
                        self.assertEqual(f.read(), "left\n", "the killed check's TMPDIR is kept")
                    self.assertFalse(os.path.exists(shared), "the shared folder is left")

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
        # A kernel that gives no namespaces: the stages in a session of their own, which wine's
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

    def test_without_namespaces_a_killed_checks_stages_keep_the_next_check_out(self):
        # What a SIGKILL leaves running there still holds the checkout's lock.
        self.fake("unshare", "exit 1\n")
        started, go, _ = self.slow_format()
        check = self.start("format")
        wait_until(lambda: has_content(started), "the stage")
        to_process_alone(check, signal.SIGKILL)
        self.finish(check, timeout=WAIT)
        status, output = self.finish(self.start("format"), timeout=2 * WAIT)
        self.assertEqual(status, 1, output)
        self.assertIn("another check is running in this checkout", output)
        open(go, "w").close()

    def recording_format(self):
        """A formatter that writes down, in the file it returns, what the stage it runs in has:
        its user, its folder, the compiler cache's folder and whether it is there, and the
        caller's own git setting `demostamp.caller`."""
        record = os.path.join(self.copy, "record")
        self.fake("clang-format", f'{{ id -u; pwd -P; echo "$CCACHE_DIR"; '
                                  '[ -d "$CCACHE_DIR" ] && echo seen || echo unseen; '
                                  'git config --get demostamp.caller; '
                                  f'}} > {shlex.quote(record)}; true\n')
        return record

    def moved_copy(self, checkout):
        """The copy's files moved to `checkout`, which becomes the copy."""
        os.makedirs(os.path.dirname(checkout), exist_ok=True)
        shutil.move(self.copy, checkout)
        self.copy = checkout
        self.bin = os.path.join(checkout, "bin")
        self.env["PATH"] = self.bin + os.pathsep + os.environ["PATH"]

    def test_it_passes_from_any_folder_and_in_any_environment_a_developer_has(self):
        cases = ["on /dev/shm", "with a space in its path", "through a link to a folder in /tmp",
                 "with its tools and compiler cache through a link in /tmp", "with HOME unset",
                 "with git settings of the caller's own"]
        for case in cases:
            with self.subTest(case):
                self.setUp()
                elsewhere = {"on /dev/shm": "/dev/shm", "through a link to a folder in /tmp":
                             "/tmp", "with a space in its path": None}
                if case in elsewhere:
                    folder = scratch_folder("demostamp-folder-", elsewhere[case])
                    self.addCleanup(remove_folder, folder)
                    self.moved_copy(os.path.join(folder, "with space" if case.startswith(
                        "with a space") else "", "checkout"))
                env = dict(self.env, GIT_CONFIG_COUNT="1", GIT_CONFIG_KEY_0="demostamp.caller",
                           GIT_CONFIG_VALUE_0="kept")
                if case.startswith("with its tools"):
                    tools = scratch_folder("demostamp-tools-", "/tmp")
                    self.addCleanup(remove_folder, tools)
                    os.mkdir(os.path.join(tools, "bin"))
                    link = os.path.join(scratch_folder("demostamp-link-", "/tmp"), "tools")
                    self.addCleanup(remove_folder, os.path.dirname(link))
                    os.symlink(tools, link)
                    self.bin = os.path.join(link, "bin")
                    env.update(PATH=self.bin + os.pathsep + env["PATH"],
                               CCACHE_DIR=os.path.join(link, "cache"))
                if case == "with HOME unset":
                    env.pop("HOME", None)
                record = self.recording_format()
                self.git_checkout()
                started = os.path.join(self.copy, "check")
                if case == "through a link to a folder in /tmp":
                    link = os.path.join(scratch_folder("demostamp-link-"), "link")
                    self.addCleanup(remove_folder, os.path.dirname(link))
                    os.symlink(self.copy, link)
                    started = os.path.join(link, "check")
                self.env = env
                check = start_process([started, "format"], env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.addCleanup(check.stdout.close)
                status, output = self.finish(check)
                self.assertEqual(status, 0, output)
                with open(record) as f:
                    _, folder, cache, seen, setting = f.read().splitlines()
                self.assertEqual(folder, os.path.realpath(self.copy))
                if "CCACHE_DIR" in env:
                    self.assertEqual(cache, env["CCACHE_DIR"])
                self.assertEqual(seen, "seen", f"the stage does not see {cache}")
                self.assertEqual(setting, "kept", "the caller's git setting is lost")

    def test_a_compiler_cache_the_user_cannot_write_is_replaced_by_one_in_build(self):
        if os.geteuid() != 0:
            self.skipTest("acting as another user needs root")
        # A home that is not there, and a cache folder that is there but root's.
        unwritable = scratch_folder("demostamp-cache-", shared_temp_dir())
        self.addCleanup(remove_folder, unwritable)
        os.chmod(unwritable, 0o755)
        for what, home, cache in [("a home that is not there", "/nonexistent", None),
                                  ("a cache folder of another user's", "/nonexistent",
                                   unwritable)]:
            with self.subTest(what):
                self.setUp()
                record = self.recording_format()
                run_process(["chown", "-R", "65534:65534", self.copy], check=True)
                self.env = dict(self.env, HOME=home)
                self.env.pop("CCACHE_DIR", None)
                if cache:
                    self.env["CCACHE_DIR"] = cache
                status, output = self.finish(self.start("format", user=NOBODY))
                self.assertEqual(status, 0, output)
                in_build = os.path.join(os.path.realpath(self.copy), "build", "ccache")
                self.assertEqual(output.count("the compiler cache is build/ccache"), 1, output)
                with open(record) as f:
                    self.assertEqual(f.read().splitlines()[:4],
                                     ["65534", os.path.realpath(self.copy), in_build, "seen"],
                                     "the stage's user and cache")

    def git_checkout(self):
        self.put(".gitignore", "/build/\n/bin/\n/record\n/ran\n")
        commit_all(self.copy)

    def test_a_stage_that_needs_git_runs_in_any_checkout_git_can_read_and_says_why_not(self):
        # (how the copy is, whose it is, status, what the check says, whether the stage ran)
        cases = [("an unpacked source release", None, 0,
                  "skipped: no git checkout (an unpacked source release)", False),
                 ("a checkout", (), 0, "all 1 stages passed in", True),
                 ("another user's checkout", ("65534",), 0, "all 1 stages passed in", True),
                 ("a .git that git cannot read", "broken", 1, "git cannot read this checkout",
                  False)]
        for what, kind, expected, said, runs in cases:
            with self.subTest(what):
                if kind == ("65534",) and os.geteuid() != 0:
                    self.skipTest("acting as another user needs root")
                self.setUp()
                ran = os.path.join(self.copy, "ran")
                self.put("tools/reproducible.sh", f"#!/bin/sh\necho ran > {shlex.quote(ran)}\n")
                os.chmod(os.path.join(self.copy, "tools/reproducible.sh"), 0o755)
                if kind == "broken":
                    self.put(".git", "gitdir: /nonexistent\n")
                elif kind is not None:
                    self.git_checkout()
                    if kind:
                        run_process(["chown", "-R", f"{kind[0]}:{kind[0]}", self.copy],
                                    check=True)
                status, output = self.finish(self.start("reproducible"))
                self.assertEqual(status, expected, output)
                self.assertIn(said, output)
                self.assertEqual(os.path.exists(ran), runs, output)

    def test_a_build_tree_is_used_only_as_its_preset_makes_it(self):
        # A checkout moved, or copied with its build/: CMake refuses such a tree. One configured
        # by hand since the check did (a variable set, another generator) is configured afresh
        # by its preset, in the checkout it belongs to.
        here = os.path.realpath(self.copy)
        ours = ["CMAKE_CXX_FLAGS:STRING=", "CMAKE_GENERATOR:INTERNAL=Ninja", "X:BOOL=ON"]
        # The tree, where it was made, and its cache's entries besides.
        for tree, made_in, entries in [
                ("debug", "/elsewhere/build/debug", ours),
                ("slips/0/build/debug", "/elsewhere/build/slips/0/build/debug", ours),
                ("lint", f"{here}/build/lint", ours[::-1] + ["_ONE_OF_CMAKES_OWN:INTERNAL=1"]),
                ("asan", f"{here}/build/asan", ["CMAKE_CXX_FLAGS:STRING=-w", *ours[1:]]),
                ("slips/1/build/debug", f"{here}/build/slips/1/build/debug",
                 [ours[0], "CMAKE_GENERATOR:INTERNAL=Unix Makefiles", ours[2]])]:
            self.put(f"build/{tree}/CMakeCache.txt", "\n".join(
                ["# This is the CMakeCache file.", "//Flags", *entries,
                 f"CMAKE_CACHEFILE_DIR:INTERNAL={made_in}", ""]))
            self.put(f"build/{tree}/CMakeCache.check",
                     "\n".join(sorted([ours[0], ours[2]]) + [ours[1], ""]))
        configured = os.path.join(self.copy, "configured")
        self.fake("cmake", f'echo "$(pwd -P) $*" >> {shlex.quote(configured)}\n')
        self.fake("clang-format", "exit 0\n")
        status, output = self.finish(self.start("format"))
        self.assertEqual(status, 0, output)
        self.assertIn("made in another folder, so made again: build/debug "
                      "build/slips/0/build/debug", output)
        self.assertIn("configured afresh: build/asan build/slips/1/build/debug", output)
        found = {tree: os.path.exists(os.path.join(self.copy, "build", tree))
                 for tree in ("debug", "slips/0/build/debug", "lint")}
        self.assertEqual(found, {"debug": False, "slips/0/build/debug": False, "lint": True})
        with open(configured) as f:
            self.assertEqual(f.read().splitlines(),
                             [f"{here} --fresh --preset asan",
                              f"{here}/build/slips/1 --fresh --preset debug"])

    def limited_check(self, seconds):
        """The copy's check with a stage limit of `seconds`."""
        path = os.path.join(self.copy, "check")
        with open(path) as f:
            text = f.read()
        self.assertEqual(text.count("stage_limit=$((25 * 60))"), 1, "the limit is not there")
        with open(path, "w") as f:
            f.write(text.replace("stage_limit=$((25 * 60))", f"stage_limit={seconds}"))

    def test_a_stage_past_its_limit_is_ended_and_named_with_its_last_lines(self):
        self.limited_check(2)
        self.fake("clang-format", "echo 'formatting the last file'\n"
                                  "setsid sleep 60 &\nexec sleep 60\n")
        status, output = self.finish(self.start("format"))
        self.assertEqual(status, 1, output)
        self.assertIn("formatting the last file", output)
        self.assertIn("ran past its limit of 2 s", output)
        self.assertIn('FAILED at stage "format"', output)
        self.assert_nothing_left()

    def test_a_stage_beside_the_others_gives_its_own_time_and_shows_it_is_alive(self):
        # The tools test runs beside the others, once format, which takes its time, has passed:
        # the tools line counts only the tools stage's own seconds, and while it is awaited it
        # ticks like any other.
        self.fake("clang-format", "sleep 12\n")
        self.put("tests/in_fresh_dev_shm.sh", 'exec "$@"\n')
        self.put("tests/tools_test.py", "")
        status, output = self.finish(self.start("format", "tools"))
        self.assertEqual(status, 0, output)
        if "no PID namespace" in output:
            self.skipTest("without namespaces no stage runs beside another")
        took = {name: int(seconds) for name, seconds in
                re.findall(r"^  (\w+) .* ok +(\d+) s$", output, re.M)}
        self.assertEqual(sorted(took), ["format", "tools"], output)
        self.assertLess(took["tools"], took["format"], output)
        # A dot after 15 seconds, while the check waits for a stage that started beside.
        self.put("tests/tools_test.py", "import time\ntime.sleep(22)\n")
        self.fake("clang-format", "exit 0\n")
        status, output = self.finish(self.start("format", "tools"))
        self.assertEqual(status, 0, output)
        took = re.search(r"\.+\n  tools .* ok +(\d+) s", output)
        self.assertTrue(took and int(took.group(1)) >= 22, output)

    def test_the_packages_stage_fails_when_any_of_its_test_drivers_fails(self):
        self.fake("cmake", "exit 0\n")
        self.put("package", "exit 0\n")
        os.chmod(os.path.join(self.copy, "package"), 0o755)
        drivers = ["packaging_test.py", "source_release_test.py", "end_to_end.py"]
        for failing in drivers:
            with self.subTest(failing):
                for driver in drivers:
                    failure = "print('FAIL: in ' + __file__); raise SystemExit(1)\n"
                    self.put(f"tests/{driver}", failure if driver == failing else "")
                status, output = self.finish(self.start("packages"))
                self.assertEqual(status, 1, output)
                self.assertRegex(output, f"FAIL: in .*tests/{failing}")

    def test_a_failed_test_is_shown_with_its_own_output_not_the_passing_ones(self):
        # A project of the check's shape: one failing test among many that pass.
        self.put("CMakeLists.txt", textwrap.dedent("""\
            cmake_minimum_required(VERSION 3.25)
            project(red NONE)
            enable_testing()
            add_custom_target(demostamp_tests)
            add_test(NAME unit COMMAND sh -c "echo passing unit output")
            set_tests_properties(unit PROPERTIES LABELS unit)
            add_test(NAME e2e.Banner COMMAND sh -c "echo 'AssertionError: no banner'; exit 1")
            foreach(n RANGE 80)
              add_test(NAME passes.${n} COMMAND sh -c "echo passing output ${n}")
            endforeach()
            """))
        self.put("CMakePresets.json", json.dumps({
            "version": 6,
            "configurePresets": [{"name": "debug", "binaryDir": "${sourceDir}/build/debug",
                                  "generator": "Ninja"}],
            "buildPresets": [{"name": "debug", "configurePreset": "debug"}],
            "testPresets": [{"name": "debug", "configurePreset": "debug",
                             "output": {"outputOnFailure": True}}]}))
        status, output = self.finish(self.start("linux"))
        self.assertEqual(status, 1, output)
        self.assertEqual(output.count("AssertionError: no banner"), 1, output)
        self.assertIn("e2e.Banner", output)
        self.assertNotIn("passing output", output)
        self.assertIn('FAILED at stage "linux"', output)
        self.assertLess(len(output.splitlines()), 40, "not on one screen")

    def test_a_format_failure_names_the_files_and_the_command_that_mends_them(self):
        self.put("src/good.cpp", "int Good();\n")
        self.put("src/bad.cpp", "int  Bad( ) {return 1;}\n")
        status, output = self.finish(self.start("format"))
        self.assertEqual(status, 1, output)
        self.assertIn("to mend: clang-format -i src/bad.cpp\n", output)


ADDR_NO_RANDOMIZE = 0x0040000


class WineRun(unittest.TestCase):
    """cmake/wine-run in a folder of its own, with a prefix of its own, which the cases share:
    wine takes seconds of CPU to make one."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists("/usr/lib/wine/wine64"):
            raise unittest.SkipTest("needs wine")
        cls.copy = scratch_folder("demostamp-wine-")
        cls.addClassCleanup(remove_folder, cls.copy)
        os.mkdir(os.path.join(cls.copy, "cmake"))
        cls.script = shutil.copy(os.path.join(ROOT, "cmake", "wine-run"),
                                 os.path.join(cls.copy, "cmake"))
        cls.prefix = os.path.join(cls.copy, "build", "wineprefix")

    def server(self, action):
        result = run_process([self.script, "--server", action], capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)

    def servers(self):
        """The wine servers of this prefix."""
        found = []
        for pid in processes_marked(f"WINEPREFIX={self.prefix}"):
            with contextlib.suppress(OSError):
                if os.path.basename(os.readlink(f"/proc/{pid}/exe")).startswith("wineserver"):
                    found.append(pid)
        return found

    def test_a_stopped_server_has_ended_when_stop_returns(self):
        # The next run's start, and the check's stage end, count on it.
        self.server("start")
        self.assertTrue(self.servers(), "no server to stop: the case shows nothing")
        self.server("stop")
        self.assertEqual(self.servers(), [])

    def test_a_program_starts_where_the_addresses_windows_fixes_are_free(self):
        # With the loader's heap at a random place, one start in a few thousand ends at once.
        self.server("start")
        self.addCleanup(self.server, "stop")
        program = start_process([self.script, "cmd.exe"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with program:
            wait_until(lambda: os.readlink(f"/proc/{program.pid}/exe").startswith("/usr/lib/wine/"),
                       "wine to start")
            with open(f"/proc/{program.pid}/personality") as f:
                personality = int(f.read(), 16)
            program.stdin.close()
        self.assertTrue(personality & ADDR_NO_RANDOMIZE, "addresses at random")

    def test_a_prefix_where_no_program_starts_is_made_again(self):
        # What a kill while wine makes its prefix, or a lost file, leaves: a prefix where every
        # start fails.
        self.server("start")
        self.server("stop")
        system = os.path.join(self.prefix, "drive_c", "windows", "system32")
        os.remove(os.path.join(system, "kernel32.dll"))
        self.addCleanup(self.server, "stop")
        self.server("start")
        self.assertTrue(os.path.exists(os.path.join(system, "kernel32.dll")))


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
                fake = scratch_folder("demostamp-apt-")
                self.addCleanup(remove_folder, fake)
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
                # What apt is asked to do, past its options.
                installs = [words[words.index("install"):] for words in map(str.split, calls)
                            if "install" in words]
                self.assertEqual(installs, [["install", "-y", "-qq", *missing]] if missing else [],
                                 calls)


    def test_dpkgs_lock_held_by_another_program_is_waited_for_and_apts_lists_lock_named(self):
        # As apt does: the install waits for dpkg's lock as long as it is told, then says it
        # could not get it; the update takes the lists' lock without waiting, and names its
        # holder.
        apt = textwrap.dedent("""\
            #!/bin/sh
            lists="E: Could not get lock /var/lib/apt/lists/lock."
            dpkg="E: Could not get lock /var/lib/dpkg/lock-frontend."
            case "$HELD $*" in
              "lists "*update*) echo "$lists It is held by process 4242 (apt-get)" >&2; exit 100 ;;
              "briefly -o DPkg::Lock::Timeout=120 "* | *update* | "none "*) exit 0 ;;
              "briefly "*) echo "$dpkg It is held by process 4242 (apt-get)" >&2; exit 100 ;;
              "for good "*) echo "E: Unable to acquire the dpkg frontend lock" \\
                "(/var/lib/dpkg/lock-frontend), is another process using it?" >&2; exit 100 ;;
            esac
            """)
        fake = scratch_folder("demostamp-apt-")
        self.addCleanup(remove_folder, fake)
        write_script(os.path.join(fake, "dpkg-query"), "#!/bin/sh\n")
        write_script(os.path.join(fake, "apt-get"), apt)
        write_script(os.path.join(fake, "sudo"), '#!/bin/sh\nexec "$@"\n')
        for held, status, said in [("none", 0, ""), ("briefly", 0, ""),
                                   ("for good", 1, "Unable to acquire the dpkg frontend lock"),
                                   ("lists", 1, "It is held by process 4242 (apt-get)")]:
            with self.subTest(held=held):
                result = run("bash", "-c", '. tools/packages.sh && need_packages make', "sh",
                             env=dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"],
                                      HELD=held))
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(said, result.stderr)


class FuzzRounds(unittest.TestCase):
    def test_the_rounds_stop_once_coverage_stops_growing(self):
        work = scratch_folder("demostamp-fuzz-")
        self.addCleanup(remove_folder, work)
        fuzzer = os.path.join(work, "fuzzer")
        rounds = os.path.join(work, "rounds")
        write_script(fuzzer, f"#!/bin/sh\necho >> {shlex.quote(rounds)}\n"
                             "echo '#9\tDONE   cov: 12 ft: 12 corp: 1/1b exec/s: 0 rss: 30Mb'\n")
        result = run_process(["bash", os.path.join(ROOT, "fuzz", "until_plateau.sh"), fuzzer,
                              os.path.join(work, "corpus"), work, os.path.join(work, "crashes")],
                             capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(rounds) as f:
            self.assertEqual(len(f.readlines()), 2, "a round past the one that added nothing")

    def test_a_fuzzer_that_fuzzes_nothing_fails_the_run(self):
        work = scratch_folder("demostamp-fuzz-")
        self.addCleanup(remove_folder, work)
        fuzzer = os.path.join(work, "fuzzer")
        write_script(fuzzer, "#!/bin/sh\necho 'INFO: nothing to run'\n")
        result = run_process(["bash", os.path.join(ROOT, "fuzz", "until_plateau.sh"), fuzzer,
                              os.path.join(work, "corpus"), work, os.path.join(work, "crashes")],
                             capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("nothing was fuzzed", result.stdout)
        self.assertIn("INFO: nothing to run", result.stdout)

    def test_a_crash_after_coverage_was_reported_fails_the_run(self):
        # As a crash that takes some fuzzing to find: a first round that passes, then one that
        # tells its coverage before it crashes.
        work = scratch_folder("demostamp-fuzz-")
        self.addCleanup(remove_folder, work)
        fuzzer = os.path.join(work, "fuzzer")
        rounds = shlex.quote(os.path.join(work, "rounds"))
        write_script(fuzzer, f"#!/bin/sh\necho >> {rounds}\n"
                             "echo '#2\tINITED cov: 12 ft: 12 corp: 1/1b exec/s: 0 rss: 30Mb'\n"
                             f"[ $(wc -l < {rounds}) -gt 1 ] || exit 0\n"
                             "echo '#900\tNEW    cov: 30 ft: 40 corp: 5/20b exec/s: 0 rss: 30Mb'\n"
                             "echo '==1== ERROR: libFuzzer: deadly signal'\nexit 77\n")
        result = run_process(["bash", os.path.join(ROOT, "fuzz", "until_plateau.sh"), fuzzer,
                              os.path.join(work, "corpus"), work, os.path.join(work, "crashes")],
                             capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("deadly signal", result.stdout)

    def test_a_crash_shows_the_report_and_the_input_kept_under_the_folder_given(self):
        if not shutil.which("clang++-14"):
            self.skipTest("needs clang++-14")
        work = scratch_folder("demostamp-fuzz-")
        self.addCleanup(remove_folder, work)
        source = os.path.join(work, "target.cpp")
        with open(source, "w") as f:
            f.write('#include <cstdlib>\n#include <cstring>\nextern "C" int '
                    "LLVMFuzzerTestOneInput(const char* d, unsigned long n) {\n"
                    '  if (n == 3 && std::memcmp(d, "90m", 3) == 0) std::abort();\n'
                    "  return 0;\n}\n")
        fuzzer = os.path.join(work, "target")
        run_process(["clang++-14", "-fsanitize=fuzzer", "-o", fuzzer, source], check=True)
        seeds = os.path.join(work, "seeds")
        os.mkdir(seeds)
        with open(os.path.join(seeds, "minutes"), "w") as f:
            f.write("90m")
        crashes = os.path.join(work, "build", "crashes")
        result = run_process(["bash", os.path.join(ROOT, "fuzz", "until_plateau.sh"), fuzzer,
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
    unittest.main(argv=sys.argv)
