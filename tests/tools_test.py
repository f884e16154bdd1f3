#!/usr/bin/env python3
"""Checks the developer tools on their failure paths: a wrong or missing argument, a failed
command, Ctrl+C. Each runs in a scratch copy where it would touch the checkout.

usage: tools_test.py [unittest options]
"""
import contextlib
import io
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests"), os.path.join(ROOT, "tools")]
import end_to_end  # noqa: E402
import slips  # noqa: E402
from program import WAIT, shared_temp_dir, wait_until  # noqa: E402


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
        with mock.patch.object(slips, "copy_tree"), \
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


class Check(unittest.TestCase):
    def setUp(self):
        # The check and what it sources, alone in a folder of their own: it cleans its own
        # build/check/tmp, which the check running this test may be using.
        self.copy = tempfile.mkdtemp(prefix="demostamp-check-")
        self.addCleanup(shutil.rmtree, self.copy)
        shutil.copy(os.path.join(ROOT, "check"), self.copy)
        os.mkdir(os.path.join(self.copy, "tools"))
        shutil.copy(os.path.join(ROOT, "tools", "packages.sh"), os.path.join(self.copy, "tools"))

    def test_a_wrong_stage_lists_the_stages(self):
        result = run(os.path.join(self.copy, "check"), "no-such-stage")
        self.assertEqual(result.returncode, 2)
        self.assertIn("format", result.stderr)

    def test_ctrl_c_says_interrupted_and_leaves_nothing_running(self):
        # A formatter that takes its time, so that Ctrl+C comes in the middle of a stage.
        fake = os.path.join(self.copy, "bin")
        os.mkdir(fake)
        started = os.path.join(self.copy, "started")
        with open(os.path.join(fake, "clang-format"), "w") as f:
            f.write(f"#!/bin/sh\necho $$ > {shlex.quote(started)}\nexec sleep 60\n")
        os.chmod(os.path.join(fake, "clang-format"), 0o755)
        env = dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"])
        check = subprocess.Popen([os.path.join(self.copy, "check"), "format"], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(check.stdout.close)
        self.addCleanup(lambda: check.poll() is None and os.killpg(check.pid, signal.SIGKILL))
        wait_until(lambda: os.path.exists(started) and os.path.getsize(started), "the stage")
        os.killpg(check.pid, signal.SIGINT)  # as a terminal sends it: to the whole group
        output = check.communicate(timeout=WAIT)[0].decode()
        self.assertEqual(check.returncode, 130, output)
        self.assertIn('interrupted at stage "format"', output)
        self.assertNotIn("FAILED", output)

        def group_gone():
            try:
                os.killpg(check.pid, 0)
            except ProcessLookupError:
                return True
            return False
        wait_until(group_gone, "every process the check started to end")


if __name__ == "__main__":
    unittest.main(argv=sys.argv, verbosity=2)
