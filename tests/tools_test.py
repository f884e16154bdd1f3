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
import end_to_end  # noqa: E402
import slips  # noqa: E402
from program import (WAIT, Program, default_interrupts, shared_temp_dir,  # noqa: E402
                     wait_until)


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
        for arguments in (["no such slip"], ["--no-such-option"]):
            with self.subTest(arguments):
                refused = run(sys.executable, "tools/slips.py", *arguments)
                self.assertEqual(refused.returncode, 2)
                self.assertTrue(refused.stderr)


class SlipsVerdict(unittest.TestCase):
    """What the slips tool calls caught, on commands and slips that need no build."""

    def test_a_catcher_is_counted_only_once_a_test_has_begun(self):
        hang = "import sys, time; print(%r, flush=True); time.sleep(60)"
        cases = [("hangs before any test", [sys.executable, "-c", hang % "starting"], False),
                 ("hangs in a test", [sys.executable, "-c", hang % "[ RUN      ] A.B"], True),
                 ("ends before any test", ["false"], False)]
        for what, command, caught in cases:
            with self.subTest(what):
                self.assertEqual(slips.caught_by(command, time_limit=2, cwd=ROOT)[0], caught)

    def whole_run(self, args, caught):
        """main(args) with every build and test run stubbed out; `caught(slip)` says whether a
        slip's tests catch it. Returns the status and the slips tried, in order."""
        tried = []

        def try_slip(slip):
            tried.append(slip)
            return caught(slip)
        # As root, so that the slips whose tests need root are tried too.
        with mock.patch.object(slips, "copy_tree"), \
                mock.patch.object(slips.os, "geteuid", return_value=0), \
                mock.patch.object(slips, "run", return_value=subprocess.CompletedProcess([], 0)), \
                mock.patch.object(slips, "try_slip", try_slip), \
                contextlib.redirect_stdout(io.StringIO()):
            return slips.main(args), tried

    def test_a_whole_run_checks_the_tool_first(self):
        status, tried = self.whole_run([], lambda slip: slip in slips.SLIPS)
        self.assertEqual(status, 0)
        self.assertEqual(tried, slips.FIXTURES + slips.SLIPS)
        _, tried = self.whole_run([slips.SLIPS[0].name], lambda slip: True)
        self.assertEqual(tried, [slips.SLIPS[0]], "a named slip alone")

    def test_an_interrupted_run_ends_the_catcher_it_runs(self):
        # The catcher runs in a session of its own, which no signal to the tool's group reaches.
        # A signal that comes just as the tool begins to wait for its catcher does not cut the
        # wait short: as one that another thread of the tool takes, once the catcher is known.
        run = "import slips; slips.run(['sleep', '60'], cwd='/')"
        not_woken = textwrap.dedent("""\
            import signal, threading, time
            import slips  # which puts the drivers' program.py within reach
            import program
            def take_signals():
                while not program._running:
                    time.sleep(0.01)
                signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
                time.sleep(60)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
            threading.Thread(target=take_signals, daemon=True).start()
            """)
        for name, code in [("the wait woken", run), ("the wait not woken", not_woken + run)]:
            with self.subTest(name):
                marker = f"DEMOSTAMP_SLIPS_RUN={os.getpid()}-{time.monotonic_ns()}"
                tool = subprocess.Popen(
                    [sys.executable, "-c", code], cwd=os.path.join(ROOT, "tools"),
                    env=dict(os.environ, **dict([marker.split("=", 1)])),
                    stderr=subprocess.DEVNULL, start_new_session=True)
                self.addCleanup(end_marked, marker)
                wait_until(lambda: len(processes_marked(marker)) == 2, "the catcher")
                tool.send_signal(signal.SIGTERM)
                tool.wait(timeout=WAIT)
                wait_until(lambda: not processes_marked(marker), "the catcher to end")

    def test_a_fixture_its_tests_catch_fails_the_run(self):
        for args in ([], ["--self-test"]):
            with self.subTest(args):
                status, _ = self.whole_run(args, lambda slip: True)
                self.assertEqual(status, 1)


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
        made = subprocess.run([*end_to_end.NOBODY, "mkdir", os.path.join(case, "player")],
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
                path = end_to_end.preloadable(copy)
                maps = subprocess.run(["cat", "/proc/self/maps"], capture_output=True, text=True,
                                      env=dict(os.environ, LD_PRELOAD=path))
                self.assertIn(os.path.realpath(path), maps.stdout, maps.stderr)


def processes_marked(marker):
    """The processes whose environment holds `marker` (NAME=VALUE): all a command started,
    whatever session or process group they moved to."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker.encode() in f.read().split(b"\0"):
                    found.append(int(pid))
    return found


def to_group(process, sig):
    """As a terminal sends Ctrl+C: to the whole process group."""
    os.killpg(process.pid, sig)


def to_process_alone(process, sig):
    """As kill(1), or the end of a session, sends it."""
    os.kill(process.pid, sig)


# The ways an interruption comes: (how it is sent, the signal).
INTERRUPTIONS = [(to_group, signal.SIGINT), (to_process_alone, signal.SIGTERM),
                 (to_process_alone, signal.SIGHUP)]


def has_content(path):
    """Whether `path` exists and is not empty: a fake's sign that it has started."""
    return os.path.exists(path) and os.path.getsize(path) > 0


def kill_if_running(pid):
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGKILL)


def end_marked(marker):
    """Ends what a case left running, which its failure may have: a clean-up."""
    for pid in processes_marked(marker):
        kill_if_running(pid)


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class Drivers(unittest.TestCase):
    """What program.py gives every test driver: programs it can account for, and nothing left
    behind however the driver ends."""

    def test_a_program_that_ends_early_is_accounted_for(self):
        # Each program gives up a moment after its output has failed the reader, as a program
        # on its way out does: its exit status and last words must still be in the account.
        cases = [
            ("astray", "echo half; sleep 0.5; echo 'wine: cannot start' >&2; exit 3", WAIT,
             ["b'half\\n'", "went astray", "exit 3", "wine: cannot start"]),
            ("ended", "printf half; exec >&-; sleep 0.5; echo 'wine: cannot start' >&2; exit 3",
             WAIT, ["b'half'", "the output ended", "exit 3", "wine: cannot start"]),
            ("late", "printf half; exec sleep 60", 0.5,
             ["b'half'", "all that came in 0.5 s", "the program still runs"]),
        ]
        for name, script, timeout, parts in cases:
            with self.subTest(name):
                program = Program(["sh", "-c", script], cwd=ROOT)
                self.addCleanup(program.stop)
                with self.assertRaises(AssertionError) as raised:
                    program.read_expected(b"half and more", timeout=timeout)
                said = str(raised.exception)
                for part in parts:
                    self.assertIn(part, said)

    def test_a_program_runs_in_a_process_group_of_its_own(self):
        program = Program(["sleep", "60"], cwd=ROOT)
        self.addCleanup(program.stop)
        self.assertEqual(os.getpgid(program.process.pid), program.process.pid)

    def test_an_interruption_while_a_program_starts_still_ends_it(self):
        # The program, not yet running what it was asked to, interrupts its driver, which has
        # not yet learnt that it exists.
        marker = f"DEMOSTAMP_DRIVER_RUN={os.getpid()}-{time.monotonic_ns()}"
        driver = textwrap.dedent("""\
            import os, signal, sys, time
            sys.path.insert(0, sys.argv[1])
            from program import Program
            Program(["sleep", "60"], cwd="/",
                    preexec_fn=lambda: os.kill(os.getppid(), signal.SIGTERM))
            while True:
                time.sleep(0.1)
            """)
        process = subprocess.run([sys.executable, "-c", driver, os.path.join(ROOT, "tests")],
                                 env=dict(os.environ, **dict([marker.split("=", 1)])),
                                 capture_output=True, text=True, timeout=WAIT)
        self.addCleanup(end_marked, marker)
        self.assertIn("KeyboardInterrupt", process.stderr)
        wait_until(lambda: not processes_marked(marker), "the program to end")

    def test_an_interrupted_driver_ends_its_programs_and_removes_its_folders(self):
        # A driver in the middle of a case: a shared folder made, a program running.
        driver = textwrap.dedent("""\
            import sys, time
            sys.path.insert(0, sys.argv[1])
            from program import Program, shared_folder
            folder = shared_folder("demostamp-e2e-")
            program = Program(["sleep", "60"], cwd=folder)
            print(folder, program.process.pid, flush=True)
            while True:  # as drivers wait: in short steps, each of which a signal ends
                time.sleep(0.1)
            """)
        for send, sig in INTERRUPTIONS:
            with self.subTest(send=send.__name__, signal=signal.strsignal(sig)):
                process = subprocess.Popen(
                    [sys.executable, "-c", driver, os.path.join(ROOT, "tests")],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                    start_new_session=True, preexec_fn=default_interrupts())
                with process:
                    folder, pid = process.stdout.readline().split()
                    # What a driver that fails to clean up leaves, this case does not.
                    self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
                    self.addCleanup(kill_if_running, int(pid))
                    send(process, sig)
                    process.wait(timeout=WAIT)
                self.assertFalse(os.path.exists(folder), "the folder is left")
                with self.assertRaises(ProcessLookupError, msg="the program still runs"):
                    os.kill(int(pid), 0)


class Check(unittest.TestCase):
    """The check in a folder of its own, with the few files each case needs."""

    def setUp(self):
        # It cleans its own build/check/tmp, which the check running this test may be using.
        self.copy = tempfile.mkdtemp(prefix="demostamp-check-")
        self.addCleanup(shutil.rmtree, self.copy, ignore_errors=True)
        for name in ["check", "tools/packages.sh", ".clang-format"]:
            os.makedirs(os.path.join(self.copy, os.path.dirname(name)), exist_ok=True)
            shutil.copy(os.path.join(ROOT, name), os.path.join(self.copy, name))
        self.bin = os.path.join(self.copy, "bin")
        os.mkdir(self.bin)
        self.marker = f"DEMOSTAMP_CHECK_RUN={os.getpid()}-{time.monotonic_ns()}"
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

    def start(self, *stages, preexec_fn=None):
        check = subprocess.Popen([os.path.join(self.copy, "check"), *stages], env=self.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, start_new_session=True,
                                 preexec_fn=preexec_fn)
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
        started, go = self.slow_format()
        first = self.start("format")
        wait_until(lambda: has_content(started), "the stage")
        status, output = self.finish(self.start("format"), timeout=WAIT)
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

    def slow_format(self):
        """A formatter that takes its time, until the file `go` appears, and starts two more
        processes, one in a process group of its own (as the tests run each program): an
        interruption comes in the middle of the stage. Like the tests, it gives itself SIGINT at
        its default."""
        started = os.path.join(self.copy, "started")
        go = os.path.join(self.copy, "go")
        python = shlex.quote(sys.executable)
        own_group = "import os, time; os.setpgid(0, 0); time.sleep(60)"
        wait = ("import os, signal, time\nsignal.signal(signal.SIGINT, signal.SIG_DFL)\n"
                f"while not os.path.exists({go!r}):\n    time.sleep(0.05)\n")
        self.fake("clang-format", f"sleep 60 &\n{python} -c {shlex.quote(own_group)} &\n"
                                  f"echo $$ > {shlex.quote(started)}\n"
                                  f"exec {python} -c {shlex.quote(wait)}\n")
        return started, go

    def test_an_interruption_ends_the_stage_and_all_it_started(self):
        for send, sig in INTERRUPTIONS:
            with self.subTest(send=send.__name__, signal=signal.strsignal(sig)):
                started, _ = self.slow_format()
                with contextlib.suppress(FileNotFoundError):
                    os.remove(started)
                check = self.start("format")
                wait_until(lambda: has_content(started), "the stage")
                send(check, sig)
                status, output = self.finish(check, timeout=WAIT)
                self.assertEqual(status, 130, output)
                self.assertIn('interrupted at stage "format"', output)
                self.assertNotIn("FAILED", output)
                self.assert_nothing_left()

    def test_started_with_sigint_ignored_it_goes_on_ignoring_it(self):
        # A script's `./check &`; then Ctrl+C in that terminal reaches the check's group.
        started, go = self.slow_format()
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

    def test_an_interrupted_windows_stage_leaves_no_wine_running(self):
        if not os.path.exists("/usr/lib/wine/wineserver"):
            self.skipTest("needs wine")
        # The checkout's own prefix, made once for all the runs that use it; the copy's server
        # is its own, as its temporary folder is.
        prefix = os.path.join(ROOT, "build", "wineprefix")
        os.makedirs(prefix, exist_ok=True)
        os.makedirs(os.path.join(self.copy, "build"))
        os.symlink(prefix, os.path.join(self.copy, "build", "wineprefix"))
        shutil.copytree(os.path.join(ROOT, "cmake"), os.path.join(self.copy, "cmake"))
        started = os.path.join(self.copy, "started")
        # As the tests do: a server for the run, left running when they are cut short.
        self.fake("cmake", f"cmake/wine-run --server start || exit 1\n"
                           f"echo $$ > {shlex.quote(started)}\nexec sleep 60\n")
        check = self.start("windows")
        wait_until(lambda: has_content(started), "the stage's build", timeout=max(WAIT, 120))
        wine = [pid for pid in processes_marked(self.marker)
                if os.readlink(f"/proc/{pid}/exe").startswith("/usr/lib/wine/")]
        self.assertTrue(wine, "no wine process to end: the case shows nothing")
        to_group(check, signal.SIGINT)
        status, output = self.finish(check, timeout=WAIT)
        self.assertEqual(status, 130, output)
        self.assertNotIn("FAILED", output)
        self.assert_nothing_left()

    def test_a_failed_test_is_shown_with_its_own_output_not_the_passing_ones(self):
        # A project of the check's shape: one failing test among many that pass.
        self.put("CMakeLists.txt", textwrap.dedent("""\
            cmake_minimum_required(VERSION 3.25)
            project(red NONE)
            enable_testing()
            add_test(NAME e2e.Banner COMMAND sh -c
                     "echo test_passing ... ok; echo AssertionError: no banner; exit 1")
            foreach(n RANGE 80)
              add_test(NAME passes.${n} COMMAND sh -c "echo passing output ${n}")
            endforeach()
            """))
        self.put("CMakePresets.json", json.dumps({
            "version": 6,
            "configurePresets": [{"name": "debug", "binaryDir": "${sourceDir}/build/debug"}],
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
        self.assertNotIn("Passed", output)
        self.assertIn('FAILED at stage "linux"', output)

    def test_a_format_failure_names_the_files_and_the_command_that_mends_them(self):
        self.put("src/good.cpp", "int Good();\n")
        self.put("src/bad.cpp", "int  Bad( ) {return 1;}\n")
        status, output = self.finish(self.start("format"))
        self.assertEqual(status, 1, output)
        self.assertIn("to mend: clang-format -i src/bad.cpp\n", output)


class WineServer(unittest.TestCase):
    """The server a run of the Windows tests shares (cmake/wine-run --server)."""

    def setUp(self):
        if not os.path.exists("/usr/lib/wine/wineserver"):
            self.skipTest("needs wine")
        # A temporary folder of its own holds its server's socket: a server of its own.
        self.tmp = tempfile.mkdtemp(prefix="demostamp-wine-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.marker = f"DEMOSTAMP_WINE_RUN={os.getpid()}-{time.monotonic_ns()}"
        self.env = dict(os.environ, TMPDIR=self.tmp, **dict([self.marker.split("=", 1)]))
        # What the programs under the fake clock leave in /dev/shm, once wine has ended.
        self.addCleanup(end_to_end.remove_faketime_leftovers)
        self.addCleanup(self.wine, "--server", "stop")
        # The prefix, made on the real clock if it is not there yet.
        for step in ("start", "stop"):
            self.assertEqual(self.wine("--server", step)[0], 0)

    def wine(self, *args, env=None):
        """The exit status, output and errors of wine-run; into files, since wine's daemons
        keep the output they were started with open."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            status = subprocess.run([os.path.join(ROOT, "cmake", "wine-run"), *args],
                                    env=env or self.env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err, timeout=120).returncode
            out.seek(0)
            err.seek(0)
            return status, out.read().decode(errors="replace"), err.read().decode(errors="replace")

    def servers(self):
        """The wine servers of this case, and whether each runs under libfaketime."""
        found = {}
        for pid in processes_marked(self.marker):
            with contextlib.suppress(OSError):
                if os.readlink(f"/proc/{pid}/exe").endswith("/wineserver64"):
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        found[pid] = b"libfaketime" in f.read()
        return found

    def test_the_shared_server_outlives_its_programs_without_the_fake_clock(self):
        fast_clock = dict(self.env, LD_PRELOAD=end_to_end.FAKETIME_LIB,
                          FAKETIME="@2030-05-05 10:00:00 x200000")
        # A program under the fast clock started the server there is (as a test's discovery
        # run may have, a moment before).
        self.assertIn("hi", self.wine("cmd.exe", "/c", "echo hi", env=fast_clock)[1])
        status, _, errors = self.wine("--server", "start")
        self.assertEqual(status, 0, errors)
        servers = self.servers()
        self.assertEqual(list(servers.values()), [False], "one server, on the real clock")
        status, output, errors = self.wine("cmd.exe", "/c", "echo hi", env=fast_clock)
        self.assertEqual((status, output.strip()), (0, "hi"), errors)
        # Longer than a server a program started outlives it by.
        time.sleep(5)
        self.assertEqual(self.servers(), servers, "the server went with its last program")
        self.assertEqual(self.wine("--server", "stop")[0], 0)
        wait_until(lambda: not processes_marked(self.marker), "wine to end")


class NeedPackages(unittest.TestCase):
    def test_only_the_missing_packages_are_installed(self):
        fake = tempfile.mkdtemp(prefix="demostamp-apt-")
        self.addCleanup(shutil.rmtree, fake)
        log = os.path.join(fake, "apt.log")
        write_script(os.path.join(fake, "apt-get"), f'#!/bin/sh\necho "$*" >> {shlex.quote(log)}\n')
        write_script(os.path.join(fake, "sudo"), '#!/bin/sh\nexec "$@"\n')
        missing = "demostamp-no-such-package"
        result = run("bash", "-c", '. tools/packages.sh && need_packages "$@"', "sh", "bash",
                     missing, "coreutils", "dpkg",
                     env=dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"]))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(log) as f:
            calls = f.read().splitlines()
        self.assertEqual(calls[-1].split()[-1:], [missing], calls)
        self.assertNotIn("coreutils", " ".join(calls))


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
