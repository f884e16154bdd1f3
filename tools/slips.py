#!/usr/bin/env python3
"""Makes plausible slips in a copy of the sources, one at a time, and fails unless the tests
catch each of them: the guard that the tests keep guarding what they should.

usage: tools/slips.py [name ...]     run the named slips, or every slip when none is named
       tools/slips.py --list         list the slips' names
       tools/slips.py --self-test    make slips of this tool's own kind, which it must call missed

Each slip names the tests that must catch it (unit tests by GoogleTest filter, end-to-end and
source release tests by class and method), and only those run, so a slip costs a rebuild and a
few seconds; two copies of the sources, each with its own build kept between runs, take the
slips in turn. A slip counts as caught only when those tests ran, at least one of them, and
failed: one that does not build, whose tests never start, or that run into the time limit,
proves nothing. A slip whose tests need root is skipped, saying so, for an ordinary user.
Every slip named is tried every time: no verdict is kept from one run to the next. The copies
hold what git would record of the tree (tracked files, and new ones it does not ignore), with
their modes.

Slips point at the program. A slip of the tests' or the check's own code stays while the code
it changes exists and its verdict is the same at any load; a new one is added only where a
wrong verdict of that code would hide a fault of the program (a catcher counted before its
tests ran, a short read passed on, a stage that passes having checked nothing). The rest of
the check's promises (it ends, it leaves nothing running, it works from any folder) have their
tests in tests/tools_test.py, and no slip.
"""
import concurrent.futures
import contextlib
import json
import os
import queue
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
from collections import namedtuple

from processes import start_process

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COPIES = [os.path.join(ROOT, "build", "slips", str(n)) for n in range(2)]
# A catcher that runs this long proves nothing: it is a miss, shown with its output.
CATCHER_TIME_LIMIT = 120
# A slip often keeps the program from ever doing what a test waits for: that wait ends at its
# ceiling, here the tests' ceiling of an idle machine rather than their backstop, so that each
# such slip costs seconds, not minutes.
SLIPPED_WAIT = 10
# The copies' builds take what CPU the check's other stages leave, since those wait for it; the
# catchers run as those do, so that their time limit means the same.
BUILD = ["nice", "-n", "10", "cmake", "--build", "--preset", "debug"]
# name, file, text as it stands, text with the slip, the tests that must catch it; each test
# is "unit:FILTER" (GoogleTest), or "e2e:", "source:" or "tools:" and Class.test_method for
# the end-to-end driver, the source release test or the tools test
Slip = namedtuple("Slip", "name path before after catchers needs_root", defaults=(False,))

SLIPS = [
    Slip("pause in seconds instead of milliseconds", "src/main.cpp",
         "static_cast<std::uint32_t>(interval_ms)", "static_cast<std::uint32_t>(interval_ms / 1000)",
         ["e2e:Scripts.test_ticks_are_the_interval_apart"]),
    Slip("the banner written before the argument is read", "src/main.cpp",
         "    const std::int32_t interval_ms = ParseInterval(",
         "    WriteBanner(60000);\n    const std::int32_t interval_ms = ParseInterval(",
         ["e2e:Arguments.test_bad_arguments_end_the_run_before_any_output"]),
    Slip("lowercase f refused in hexadecimal", "src/command_line.cpp",
         "c >= 'a' && c <= 'f'", "c >= 'a' && c < 'f'", ["unit:ParseInteger.*"]),
    Slip("explicit close dropped", "src/script_writer.cpp", "  file.Close();\n", "",
         ["e2e:Failures.test_a_failing_close_ends_the_run"]),
    Slip("new scripts created 0644", "src/platform_linux.cpp", "O_CLOEXEC, 0666",
         "O_CLOEXEC, 0644", ["unit:LinuxFiles.ANewScriptIsOpenToAllButTheUmask"]),
    Slip("SIGHUP not held", "src/platform_linux.cpp", "~(Bit(SIGQUIT) |",
         "~(Bit(SIGHUP) | Bit(SIGQUIT) |",
         ["e2e:Interrupts.test_every_held_signal_waits_for_the_tick"]),
    Slip("the C library's own signals not held", "src/platform_linux.cpp", "~(Bit(SIGQUIT) |",
         "~(Bit(32) | Bit(33) | Bit(SIGQUIT) |",
         ["e2e:Interrupts.test_every_held_signal_waits_for_the_tick"]),
    Slip("the whole held set unblocked after a tick", "src/platform_linux.cpp",
         "syscall(SYS_rt_sigprocmask, SIG_SETMASK, &outside_, nullptr, sizeof outside_)",
         "syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &kHeld, nullptr, sizeof kHeld)",
         ["e2e:Interrupts.test_the_signal_mask_the_program_inherited_is_kept"]),
    Slip("the hold replaces the inherited mask instead of adding to it", "src/platform_linux.cpp",
         "SetSignalMask(SIG_BLOCK, kHeld, &outside_);",
         "SetSignalMask(SIG_SETMASK, kHeld, &outside_);",
         ["e2e:Interrupts.test_the_hold_adds_to_the_signals_the_program_inherited_blocked"]),
    Slip("a lock waited for with interrupts held", "src/platform_linux.cpp",
         "const {\n  SetSignalMask(SIG_SETMASK, outside_, nullptr);\n", "const {\n",
         ["e2e:Interrupts.test_a_tick_waiting_for_a_held_script_can_be_interrupted"]),
    Slip("a lock waited for with every held signal free", "src/platform_linux.cpp",
         "const {\n  SetSignalMask(SIG_SETMASK, outside_, nullptr);\n",
         "const {\n  SetSignalMask(SIG_UNBLOCK, kHeld, nullptr);\n",
         ["e2e:Interrupts.test_what_a_wait_for_another_programs_lock_keeps_and_frees"]),
    Slip("the rest of a tick not held again after a lock wait", "src/platform_linux.cpp",
         "  nanosleep(&pause, nullptr);\n  SetSignalMask(SIG_BLOCK, kHeld, nullptr);\n",
         "  nanosleep(&pause, nullptr);\n",
         ["e2e:Interrupts.test_what_a_wait_for_another_programs_lock_keeps_and_frees"]),
    Slip("the hold put back after a lock wait by replacing the mask", "src/platform_linux.cpp",
         "  nanosleep(&pause, nullptr);\n  SetSignalMask(SIG_BLOCK, kHeld, nullptr);\n",
         "  nanosleep(&pause, nullptr);\n  SetSignalMask(SIG_SETMASK, kHeld, nullptr);\n",
         ["e2e:Interrupts.test_what_a_wait_for_another_programs_lock_keeps_and_frees"]),
    Slip("a lock waited for without a pause", "src/platform_linux.cpp",
         "  nanosleep(&pause, nullptr);\n", "  (void)pause;\n",
         ["e2e:Interrupts.test_a_wait_for_a_held_script_costs_little_and_keeps_nothing"]),
    Slip("the pause between tries at a held script made nothing", "src/platform_internal.h",
         "kHeldRetryPauseMs = 100;", "kHeldRetryPauseMs = 0;",
         ["e2e:Interrupts.test_a_wait_for_a_held_script_costs_little_and_keeps_nothing"]),
    Slip("a held script's file not owned, so never closed", "src/platform_linux.cpp",
         "  File file(fd, true);\n", "  File file(fd, false);\n",
         ["e2e:Interrupts.test_a_wait_for_a_held_script_costs_little_and_keeps_nothing"]),
    Slip("a write another program holds up raised instead of waited for",
         "src/platform_common.cpp",
         "if (done < size && !internal::LastErrorIsHeld())", "if (done < size)",
         ["unit:LinuxFiles.AWriteThatWouldWaitIsHeldLikeALockedScript"]),
    Slip("a write held part way raised instead of waited for", "src/platform_common.cpp",
         "if (done < size && !internal::LastErrorIsHeld())",
         "if (done < size && (done > 0 || !internal::LastErrorIsHeld()))",
         ["unit:LinuxFiles.AWriteHeldPartWayWaitsForTheRest",
          "e2e:Interrupts.test_a_script_held_part_way_is_waited_for_with_interrupts_free"]),
    Slip("a write error after part of a script waited for", "src/platform_common.cpp",
         "if (done < size && !internal::LastErrorIsHeld())",
         "if (done == 0 && !internal::LastErrorIsHeld())",
         ["e2e:Failures.test_a_write_error_after_part_of_a_script_ends_the_run_at_once"]),
    Slip("a refused signal mask ignored", "src/platform_linux.cpp",
         "  if (syscall(SYS_rt_sigprocmask, how, &set, old, sizeof set) != 0) "
         "internal::RaiseLastError();",
         "  (void)syscall(SYS_rt_sigprocmask, how, &set, old, sizeof set);",
         ["e2e:Failures.test_system_errors_in_the_tick"]),
    Slip("a refused restore of the signal mask at a hold's end ignored", "src/platform_linux.cpp",
         "nullptr, sizeof outside_) != 0) {\n    abort();", "nullptr, sizeof outside_) != 0) {\n",
         ["e2e:Failures.test_a_refused_restore_of_the_signal_mask_aborts_after_the_tick"]),
    Slip("a failed start on a terminal waits for Enter", "src/platform_linux.cpp",
         "void KeepReportOnScreen() {}",
         "void KeepReportOnScreen() {\n  if (isatty(STDOUT_FILENO) == 1) {\n"
         "    (void)write(STDOUT_FILENO, \"\\r\\nPress Enter to close this window.\", 35);\n"
         "    char byte = 0;\n    while (read(STDIN_FILENO, &byte, 1) == 1 && byte != '\\n') {\n"
         "    }\n  }\n}",
         ["e2e:Arguments.test_a_failed_start_on_a_terminal_ends_at_once_with_the_report_only"]),
    Slip("a lease not waited for", "src/platform_linux.cpp",
         "  if (fd < 0 && internal::LastErrorIsHeld()) return std::nullopt;\n", "",
         ["e2e:Interrupts.test_a_lease_another_program_holds_is_waited_for"]),
    Slip("lock dropped", "src/platform_linux.cpp",
         "if (flock(fd, LOCK_EX | LOCK_NB) == 0) return file;",
         "if (fd >= 0 || flock(fd, LOCK_EX | LOCK_NB) == 0) return file;",
         ["unit:LinuxFiles.AScriptAnotherProcessHoldsIsLeftAsItIsUntilItLetsGo:"
          "PlatformFiles.AnOpenScriptCanBeReadButNotWrittenByAnotherProgram",
          "e2e:Scripts.test_two_copies_in_one_folder_never_leave_a_broken_script"]),
    Slip("lock shared", "src/platform_linux.cpp", "flock(fd, LOCK_EX | LOCK_NB)",
         "flock(fd, LOCK_SH | LOCK_NB)",
         ["unit:LinuxFiles.AScriptAnotherProcessHoldsIsLeftAsItIsUntilItLetsGo:"
          "PlatformFiles.AnOpenScriptCanBeReadButNotWrittenByAnotherProgram",
          "e2e:Scripts.test_two_copies_in_one_folder_never_leave_a_broken_script"]),
    Slip("only ENOLCK taken for a file system without locks", "src/platform_linux.cpp",
         "    if (errno != EINTR) return file;", "    if (errno == ENOLCK) return file;",
         ["e2e:Scripts.test_a_file_system_without_locks_is_written_all_the_same"]),
    Slip("an open that waits for a FIFO's reader", "src/platform_linux.cpp",
         "O_CREAT | O_NONBLOCK | O_CLOEXEC", "O_CREAT | O_CLOEXEC",
         ["e2e:Failures.test_system_errors_in_the_tick"]),
    Slip("a write that moves nothing retried for ever", "src/platform_linux.cpp",
         "if (written == 0 && size > 0) {", "if (written == 0 && size == 0) {",
         ["e2e:Failures.test_system_errors_in_the_tick"]),
    Slip("executable name read at the report", "src/platform_common.cpp",
         "static const std::string name =", "const std::string name =",
         ["e2e:Names.test_the_report_names_the_executable_as_it_was_started"]),
    Slip("no name from the start path", "src/platform_linux.cpp",
         "full = started != nullptr ? started : \"demostamp\";",
         "full = started == nullptr ? started : \"demostamp\";",
         ["e2e:Names.test_a_path_longer_than_the_system_can_name_is_named_from_the_start_path"]),
    Slip("the start path's symbolic links not followed", "src/platform_linux.cpp",
         "started != nullptr && realpath(started, path) != nullptr",
         "started == nullptr && realpath(started, path) != nullptr",
         ["e2e:Names.test_the_name_is_the_same_with_and_without_proc"], needs_root=True),
    Slip("the kernel's mark for a removed file kept", "src/platform_linux.cpp",
         "      full.remove_suffix(kDeleted.size());\n", "",
         ["e2e:Names.test_an_executable_gone_before_the_start_is_named_without_the_kernels_mark"]),
    Slip("offset from no base", "src/platform_linux.cpp", "return __executable_start;",
         "return nullptr;", ["unit:RaiseError.*"]),
    Slip("the place of a frame instead of a call", "src/call_site.h",
         "__builtin_return_address(0)", "__builtin_frame_address(0)",
         ["e2e:Names.test_the_reports_offset_lies_in_the_routine_that_failed"]),
    Slip("short writes not continued", "src/platform_common.cpp",
         "  while (done < size) {\n    const std::ptrdiff_t written",
         "  for (int once = 1; once-- > 0 && done < size;) {\n    const std::ptrdiff_t written",
         ["e2e:Failures.test_short_writes_are_continued"]),
    Slip("the second rounded", "src/stamp.cpp", "TwoDigits(clock.second)",
         "TwoDigits(clock.second + (clock.millisecond >= 500))", ["unit:MakeStamp.*"]),
    Slip("a script written line by line", "src/script_writer.cpp", "  out.WriteLine(alias);\n",
         "  out.WriteLine(alias);\n  out.Flush();\n",
         ["e2e:Writes.test_each_script_reaches_its_file_in_one_write"]),
    Slip("the banner written line by line to a pipe", "src/main.cpp",
         "out.IsConsole() ? OutputStream::Flushing::kAtLineEnd : OutputStream::Flushing::kWhenFull",
         "OutputStream::Flushing::kAtLineEnd",
         ["e2e:Writes.test_the_banner_is_one_write_to_a_pipe_and_one_a_line_to_a_console"]),
    Slip("the banner in one write to a console", "src/main.cpp",
         "out.IsConsole() ? OutputStream::Flushing::kAtLineEnd : OutputStream::Flushing::kWhenFull",
         "OutputStream::Flushing::kWhenFull",
         ["e2e:Writes.test_the_banner_is_one_write_to_a_pipe_and_one_a_line_to_a_console"]),
    Slip("a catcher that hangs counted as caught", "tools/slips.py",
         "        return False, (f\"hung for", "        return True, (f\"hung for",
         ["tools:SlipsVerdict.test_a_catcher_is_counted_only_when_its_tests_ran_and_failed"]),
    Slip("a whole run that skips the tool's own slips", "tools/slips.py",
         # Each text in two pieces, so that this list does not hold it once more.
         "    return (FIXTURES if not args " "else []), [s for s", "    return [], [s for s",
         ["tools:SlipsVerdict.test_a_whole_run_checks_the_tool_first"]),
    Slip("a slip of the tool's own that is caught passing the run", "tools/slips.py",
         "    return 1 if missed or " "wrong else 0", "    return 1 if missed else 0",
         ["tools:SlipsVerdict.test_a_fixture_its_tests_catch_fails_the_run"]),
    Slip("the packages stage blind to a failed test driver", "check",
         '    if wait "${pids[$part]}"; then passed+=("$part"); else failed+=("$part"); fi',
         '    wait; passed+=("$part")',
         ["tools:Check.test_the_packages_stage_fails_when_any_of_its_test_drivers_fails"]),
    Slip("a checkout git cannot read skipped as if it had no commit", "check",
         '  if ! top=$(git rev-parse --show-toplevel 2>&1) || [ "$top" != "$PWD" ]; then',
         "  if false; then",
         ["tools:Check.test_a_stage_that_needs_git_runs_in_any_checkout_git_can_read_and_says_"
          "why_not"]),
    Slip("a slip of the tool's own that cannot be made called missed", "tools/slips.py",
         '{True: "caught", False: "missed", ' 'None: "NOT MADE:"}',
         '{True: "caught", False: "missed", None: "missed"}',
         ["tools:SlipsVerdict.test_a_slip_that_cannot_be_made_fails_the_run_whatever_it_expects"]),
    Slip("a fuzzer that reports no coverage passes", "fuzz/until_plateau.sh",
         '  if [ -z "$coverage" ]; then', '  if false; then',
         ["tools:FuzzRounds.test_a_fuzzer_that_fuzzes_nothing_fails_the_run"]),
    Slip("a fuzz crash after coverage was reported passing the run", "fuzz/until_plateau.sh",
         '    exit 1\n  fi\n  coverage=', '    [ -n "$previous" ] || exit 1\n  fi\n  coverage=',
         ["tools:FuzzRounds.test_a_crash_after_coverage_was_reported_fails_the_run"]),
    Slip("a short read of the expected output passed on", "tests/program.py",
         "        if data != expected:\n", "        if False:\n",
         ["tools:Drivers.test_a_program_that_ends_early_is_accounted_for"]),
    Slip("the source release of a clean tree made from a commit of its own",
         "cmake/source_package.cmake", "if(tree STREQUAL head_tree)", "if(FALSE)",
         ["source:SourceRelease.test_a_clean_tree_is_packed_as_its_last_commit"]),
    Slip("the source release packs the tracked files only", "cmake/source_package.cmake",
         "git(ignored add --all)", "git(ignored add --update)",
         ["source:SourceRelease.test_packs_exactly_the_working_tree_and_leaves_it_as_it_was"]),
    Slip("the source release made through the real index", "cmake/source_package.cmake",
         "set(GIT_ENV GIT_INDEX_FILE=${OUTPUT}/source-release.index)", "set(GIT_ENV \"\")",
         ["source:SourceRelease.test_packs_exactly_the_working_tree_and_leaves_it_as_it_was"]),
    Slip("the source release of a changed tree dated now", "cmake/source_package.cmake",
         ' "GIT_AUTHOR_DATE=@${epoch} +0000" "GIT_COMMITTER_DATE=@${epoch} +0000"', "",
         ["source:SourceRelease.test_packs_exactly_the_working_tree_and_leaves_it_as_it_was"]),
    Slip("the source release of a changed tree dated in the builder's zone",
         "cmake/source_package.cmake",
         '"GIT_AUTHOR_DATE=@${epoch} +0000" "GIT_COMMITTER_DATE=@${epoch} +0000"',
         "GIT_AUTHOR_DATE=@${epoch} GIT_COMMITTER_DATE=@${epoch}",
         ["source:SourceRelease.test_packs_exactly_the_working_tree_and_leaves_it_as_it_was"]),
]

# What each kind of test runs, and so what a slip must rebuild before it.
TARGETS = {"unit": ["demostamp_tests"], "e2e": ["demostamp", "fault_shim"], "source": [],
           "tools": []}

# Slips this tool must never count as caught.
FIXTURES = [
    Slip("a test binary that aborts before it lists its tests", "tests/stamp_test.cpp",
         "namespace {\n", "namespace {\n\n[[maybe_unused]] const int kAbortAtStart = "
         "(std::abort(), 0);\n", ["unit:MakeStamp.*"]),
    Slip("a slip that does not build", "src/stamp.cpp", "  return stamp;\n", "  return stamp\n",
         ["unit:MakeStamp.*"]),
    Slip("end-to-end tests that never start", "tests/end_to_end.py",
         "    run_tests([sys.argv[0], *rest])", "    sys.exit(3)\n    run_tests([sys.argv[0], *rest])",
         ["e2e:Arguments.test_bad_arguments_end_the_run_before_any_output"]),
]


def run(command, cwd, timeout=None):
    """Runs `command` in `cwd`, its output and errors together. Past `timeout` it ends, with all
    it started, and TimeoutExpired carries what it printed."""
    process = start_process(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, start_new_session=True,
                            env=dict(os.environ, DEMOSTAMP_WAIT=str(SLIPPED_WAIT)))
    try:
        output, _ = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        raise subprocess.TimeoutExpired(command, timeout, output) from None
    return subprocess.CompletedProcess(command, process.returncode, output)


def source_files(root):
    """The files a copy of the tree at `root` holds, relative to it: in a git checkout, what git
    would record (tracked, or new and not ignored); in a source release, every file but a build.
    Only files and symbolic links: a FIFO or a socket left in the checkout is nobody's source."""
    if os.path.exists(os.path.join(root, ".git")):
        listed = subprocess.run(["git", "ls-files", "-z", "-co", "--exclude-standard"], cwd=root,
                                capture_output=True, check=True).stdout
        paths = sorted({os.fsdecode(path) for path in listed.split(b"\0") if path})
    else:
        paths = []
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d != "__pycache__" and
                       not (folder == root and d == "build")]
            paths += [os.path.relpath(os.path.join(folder, name), root) for name in files]
    kept = []
    for path in paths:
        with contextlib.suppress(FileNotFoundError):  # tracked, but removed
            mode = os.lstat(os.path.join(root, path)).st_mode
            if stat.S_ISREG(mode) or stat.S_ISLNK(mode):
                kept.append(path)
    return sorted(kept)


def sync_tree(copy):
    """Makes `copy` hold the tree as it is, changes not yet committed included, and keeps its
    build: only what changed is written, so that only that is built again."""
    wanted = set()
    for path in source_files(ROOT):
        source = os.path.join(ROOT, path)
        target = os.path.join(copy, path)
        folder = os.path.dirname(path)
        while folder:
            wanted.add(folder)
            folder = os.path.dirname(folder)
        wanted.add(path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.islink(source) or os.path.islink(target):
            if os.path.lexists(target):
                os.remove(target)
            shutil.copy2(source, target, follow_symlinks=False)
            continue
        with open(source, "rb") as f:
            content = f.read()
        with contextlib.suppress(FileNotFoundError), open(target, "rb") as f:
            if f.read() == content:
                # The mode too: a script that lost its x bit fails in a real run.
                shutil.copymode(source, target)
                continue
        # Written now, not with the checkout's time: newer than anything built from what the copy
        # held (a slip an interrupted run left there), so that Ninja builds it again.
        shutil.copyfile(source, target)
        shutil.copymode(source, target)
    for folder, dirs, files in os.walk(copy, topdown=False):
        relative = os.path.relpath(folder, copy)
        if relative == "build" or relative.startswith("build" + os.sep):
            continue
        for name in files + dirs:
            path = os.path.normpath(os.path.join(relative, name))
            if path != "build" and path not in wanted:
                full = os.path.join(copy, path)
                if os.path.isdir(full) and not os.path.islink(full):
                    shutil.rmtree(full)
                else:
                    os.remove(full)


def catcher_command(catcher, copy):
    build = os.path.join(copy, "build", "debug")
    kind, _, name = catcher.partition(":")
    if kind == "unit":
        return [os.path.join(build, "tests", "demostamp_tests"), f"--gtest_filter={name}",
                f"--gtest_output=json:{os.path.join(copy, 'build', 'slip.json')}"]
    if kind == "e2e":
        return [sys.executable, "tests/end_to_end.py", "--binary",
                os.path.join(build, "demostamp"), "--fault-shim",
                os.path.join(build, "tests", "libfault_shim.so"), name]
    if kind == "source":
        return [sys.executable, "tests/source_release_test.py", name]
    if kind == "tools":
        return ["sh", "tests/in_fresh_dev_shm.sh", sys.executable, "tests/tools_test.py", name]
    raise ValueError(f"no kind of test {kind!r} in {catcher!r}")


def gtest_report(command):
    """The report a GoogleTest command writes, if it is one."""
    return next((arg.partition(":")[2] for arg in command
                 if arg.startswith("--gtest_output=json:")), None)


def tests_that_ran(command, output):
    """How many tests `command` ran to an end, passed or failed, by the runner's own count:
    skipped ones do not count, and neither does a runner that never got to its tests."""
    report = gtest_report(command)
    if report is not None:
        try:
            with open(report) as f:
                suites = json.load(f)["testsuites"]
        except (OSError, ValueError):
            return 0
        return sum(test["result"] == "COMPLETED" for suite in suites
                   for test in suite["testsuite"])
    ran = re.search(r"^Ran (\d+) tests? in ", output, re.M)
    if not ran:
        return 0
    skipped = re.search(r"skipped=(\d+)", output)
    return int(ran.group(1)) - (int(skipped.group(1)) if skipped else 0)


def caught_by(command, cwd, time_limit=CATCHER_TIME_LIMIT):
    """(caught, what happened) for one catcher's command run against the slipped build. A
    catcher that hangs is a miss, whatever it had done: its last lines say where it hung."""
    started = time.monotonic()
    # Only what this run writes counts: not a report an interrupted run left.
    if gtest_report(command) is not None:
        with contextlib.suppress(FileNotFoundError):
            os.remove(gtest_report(command))
    try:
        result = run(command, cwd, timeout=time_limit)
    except subprocess.TimeoutExpired as expired:
        last = "\n      ".join(expired.output.splitlines()[-10:])
        return False, (f"hung for {time_limit} s; its last lines:\n      {last}")
    ran = tests_that_ran(command, result.stdout)
    failed = result.returncode != 0
    return failed and ran > 0, (f"{ran} ran, {'failed' if failed else 'passed'}, "
                                f"{time.monotonic() - started:.1f} s")


def try_slip(slip, copy):
    """Makes the slip in `copy`, runs its catchers, puts the text back; returns whether it is
    caught (None: it could not be made) and what happened."""
    source = os.path.join(copy, slip.path)
    with open(source) as f:
        text = f.read()
    if text.count(slip.before) != 1:
        return None, "the text to change is no longer there once; update this list"
    with open(source, "w") as f:
        f.write(text.replace(slip.before, slip.after))
    try:
        started = time.monotonic()
        targets = sorted({t for c in slip.catchers for t in TARGETS[c.partition(":")[0]]})
        build = run([*BUILD, "--target", *targets], copy) if targets else None
        if build and build.returncode:
            return False, "does not build, so it proves nothing"
        built = time.monotonic() - started
        results = [(catcher, *caught_by(catcher_command(catcher, copy), copy))
                   for catcher in slip.catchers]
        caught = any(hit for _, hit, _ in results)
        said = "; ".join(f"{catcher} ({what})" for catcher, _, what in results)
        return caught, f"by {said}; built in {built:.1f} s"
    finally:
        with open(source, "w") as f:
            f.write(text)


def try_all(slips, copies, expected="caught"):
    """Each slip tried in one of `copies`, as many at once as there are copies; returns the
    names of those that went as `expected` ("caught" or "missed"). Each verdict is printed in
    turn: a slip that went as expected says so plainly, one that did not, or could not be made,
    in capitals."""
    free = queue.Queue()
    for copy in copies:
        free.put(copy)

    def attempt(slip):
        copy = free.get()
        try:
            return try_slip(slip, copy)
        finally:
            free.put(copy)
    as_expected = set()
    with concurrent.futures.ThreadPoolExecutor(len(copies)) as pool:
        for slip, (hit, what) in zip(slips, pool.map(attempt, slips)):
            verdict = {True: "caught", False: "missed", None: "NOT MADE:"}[hit]
            if verdict == expected:
                as_expected.add(slip.name)
                if expected == "missed":
                    verdict = "missed, as it must be,"
            else:
                verdict = verdict.upper()
            print(f"{slip.name}: {verdict} {what}", flush=True)
    return as_expected


def plan(args):
    """(the tool's own slips to try first, the slips to try) for the arguments: a whole run and
    --self-test check the tool itself; a run of named slips does not."""
    if args == ["--self-test"]:
        return FIXTURES, []
    return (FIXTURES if not args else []), [s for s in SLIPS if not args or s.name in args]


def prepare(copy):
    """The copy synced and built as it stands; the build's output when it does not build."""
    sync_tree(copy)
    for step in (["cmake", "--preset", "debug"], BUILD):
        result = run(step, copy)
        if result.returncode:
            return result.stdout
    return None


def main(args):
    if args in (["--list"], ["-l"]):
        try:
            print("\n".join(slip.name for slip in SLIPS), flush=True)
        except BrokenPipeError:
            # A reader that had enough (`| head`): the rest, and the flush at exit, go nowhere.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    if args and args[0].startswith("-") and args != ["--self-test"]:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    names = [slip.name for slip in SLIPS]
    unknown = [name for name in args if name not in names and args != ["--self-test"]]
    if unknown:
        print("no such slip: " + ", ".join(unknown) + "\nthe slips:\n  " + "\n  ".join(names),
              file=sys.stderr)
        return 2
    fixtures, chosen = plan(args)
    root = os.geteuid() == 0
    skipped = [slip for slip in chosen if slip.needs_root and not root]
    chosen = [slip for slip in chosen if slip not in skipped]
    copies = COPIES[:min(len(COPIES), len(fixtures + chosen))]
    for copy in copies:
        failed = prepare(copy)
        if failed is not None:
            print(failed[-4000:] + "\nthe copy does not build as it stands")
            return 1
    wrong = []
    if fixtures:
        print("the tool's own slips, which it must call missed:", flush=True)
        right = try_all(fixtures, copies, expected="missed")
        wrong = [slip.name for slip in fixtures if slip.name not in right]
        print(f"{len(right)} of {len(fixtures)} slips of the tool's own called missed, as they "
              "must be", flush=True)
        print("the slips of the program and its checks:", flush=True)
    for slip in skipped:
        print(f"{slip.name}: skipped: its tests need root")
    caught = try_all(chosen, copies)
    missed = [slip.name for slip in chosen if slip.name not in caught]
    if chosen or skipped:
        print(f"{len(caught)} of {len(chosen)} slips caught" +
              (f" ({len(skipped)} skipped: not root)" if skipped else ""))
    if missed:
        print("MISSED: " + "; ".join(missed))
    if wrong:
        print("the tool did not call a slip of its own missed: " + "; ".join(wrong))
    return 1 if missed or wrong else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        # At once: the workers' catchers die with the process, not after their time limit.
        os._exit(130)
