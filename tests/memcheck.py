#!/usr/bin/env python3
"""Runs demostamp under valgrind's memcheck for a few ticks, then ends it through a failure so
that the run exits normally and the leak check sees the whole program.

usage: memcheck.py --binary PATH
"""
import argparse
import contextlib
import os
import re
import signal
import subprocess
import sys

from program import LAST, WAIT, remove_folder, scratch_folder, start_process, wait_until


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    binary = os.path.abspath(parser.parse_args().binary)
    workdir = scratch_folder("demostamp-memcheck-")
    log = os.path.join(workdir, "memcheck.log")
    process = None
    try:
        process = start_process(
            # No gdb server: its FIFOs would outlive a run that is killed.
            ["valgrind", "--tool=memcheck", "--vgdb=no", "--leak-check=full",
             "--show-leak-kinds=all",
             "--errors-for-leak-kinds=definite,indirect,possible", "--error-exitcode=99",
             f"--log-file={log}", binary, "1"], cwd=workdir, stdout=subprocess.PIPE,
            start_new_session=True)
        script = os.path.join(workdir, LAST)
        seen = []

        def three_ticks():
            if os.path.exists(script) and os.stat(script).st_mtime_ns not in seen[-1:]:
                seen.append(os.stat(script).st_mtime_ns)
            return len(seen) >= 3
        with contextlib.suppress(AssertionError):
            wait_until(three_ticks, "three ticks", pause=0.05)
        ticks = len(seen)
        # A directory in place of the last script ends the next tick with a failure report.
        if os.path.exists(script):
            os.remove(script)
        os.mkdir(script)
        try:
            output, _ = process.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            output = b"(still running after %d s)" % WAIT
        with open(log) as f:
            report = f.read()
        print(report)
        failures = []
        if ticks < 3:
            failures.append(f"only {ticks} ticks seen")
        if process.returncode != 1:
            failures.append(f"exit status {process.returncode}, expected 1 (99: memcheck errors)")
        if not output.rstrip().endswith(b"File access denied."):
            failures.append(f"no failure report: {output!r}")
        if not re.search(r"ERROR SUMMARY: 0 errors", report):
            failures.append("memcheck found errors")
        if not re.search(r"All heap blocks were freed|definitely lost: 0 bytes", report):
            failures.append("memory leaked")
        for failure in failures:
            print("FAIL:", failure)
        print("memcheck: passed" if not failures else "memcheck: failed")
        return 1 if failures else 0
    finally:
        if process and process.poll() is None:
            # SIGTERM waits for the tick, which may be what hangs: end valgrind and the program
            # together, for good, so that nothing is left running.
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        remove_folder(workdir)


if __name__ == "__main__":
    sys.exit(main())
