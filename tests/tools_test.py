#!/usr/bin/env python3
"""Checks the developer tools on their failure paths: a wrong or missing argument, a failed
command, Ctrl+C. Each runs in a scratch copy where it would touch the checkout.

usage: tools_test.py [unittest options]
"""
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program import WAIT, wait_until  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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
