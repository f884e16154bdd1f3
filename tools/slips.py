#!/usr/bin/env python3
"""Makes plausible slips in a copy of the sources, one at a time, and fails unless the debug
test suite catches each of them: the guard that the tests keep guarding what they should.

usage: tools/slips.py [name ...]     (all slips when no name is given; an unknown name lists them)

Each slip names the tests that must catch it, and only those run, so a slip costs a rebuild and a
few seconds.
"""
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COPY = os.path.join(ROOT, "build", "slips")

# name, file, text as it stands, text with the slip, the tests that must catch it (ctest -R)
SLIPS = [
    ("pause in seconds instead of milliseconds", "src/main.cpp",
     "static_cast<std::uint32_t>(interval_ms)", "static_cast<std::uint32_t>(interval_ms / 1000)",
     "e2e.Scripts"),
    ("lowercase f refused in hexadecimal", "src/command_line.cpp",
     "c >= 'a' && c <= 'f'", "c >= 'a' && c < 'f'", "ParseInteger"),
    ("explicit close dropped", "src/script_writer.cpp", "  file.Close();\n", "",
     "e2e.Failures"),
    ("new scripts created 0644", "src/platform_posix.cpp", "O_CLOEXEC, 0666", "O_CLOEXEC, 0644",
     "PosixFiles"),
    ("SIGHUP not held", "src/platform_posix.cpp", "~(Bit(SIGQUIT) |",
     "~(Bit(SIGHUP) | Bit(SIGQUIT) |", "e2e.Interrupts"),
    ("the C library's own signals not held", "src/platform_posix.cpp", "~(Bit(SIGQUIT) |",
     "~(Bit(32) | Bit(33) | Bit(SIGQUIT) |", "e2e.Interrupts"),
    ("the whole held set unblocked after a tick", "src/platform_posix.cpp",
     "InterruptHold::~InterruptHold() {\n  SetSignalMask(SIG_SETMASK, outside_, nullptr);",
     "InterruptHold::~InterruptHold() {\n  SetSignalMask(SIG_UNBLOCK, kHeld, nullptr);",
     "e2e.Interrupts"),
    ("the hold replaces the inherited mask instead of adding to it", "src/platform_posix.cpp",
     "SetSignalMask(SIG_BLOCK, kHeld, &outside_);", "SetSignalMask(SIG_SETMASK, kHeld, &outside_);",
     "e2e.Interrupts"),
    ("a lock waited for with interrupts held", "src/platform_posix.cpp",
     "const {\n  SetSignalMask(SIG_SETMASK, outside_, nullptr);\n", "const {\n",
     "e2e.Interrupts"),
    ("a lock waited for with every held signal free", "src/platform_posix.cpp",
     "const {\n  SetSignalMask(SIG_SETMASK, outside_, nullptr);\n",
     "const {\n  SetSignalMask(SIG_UNBLOCK, kHeld, nullptr);\n", "e2e.Interrupts"),
    ("the rest of a tick not held again after a lock wait", "src/platform_posix.cpp",
     "  nanosleep(&pause, nullptr);\n  SetSignalMask(SIG_BLOCK, kHeld, nullptr);\n",
     "  nanosleep(&pause, nullptr);\n", "e2e.Interrupts"),
    ("a lock waited for without a pause", "src/platform_posix.cpp",
     "  nanosleep(&pause, nullptr);\n", "  (void)pause;\n", "e2e.Interrupts"),
    ("a lease not waited for", "src/platform_posix.cpp",
     "  if (fd < 0 && errno == EWOULDBLOCK) return std::nullopt;\n", "", "e2e.Interrupts"),
    ("lock dropped", "src/platform_posix.cpp",
     "if (flock(fd, LOCK_EX | LOCK_NB) == 0) return file;",
     "if (fd >= 0 || flock(fd, LOCK_EX | LOCK_NB) == 0) return file;",
     "PosixFiles|PlatformFiles"),
    ("lock shared", "src/platform_posix.cpp", "flock(fd, LOCK_EX | LOCK_NB)",
     "flock(fd, LOCK_SH | LOCK_NB)", "PosixFiles|PlatformFiles"),
    ("an open that waits for a FIFO's reader", "src/platform_posix.cpp",
     "O_CREAT | O_NONBLOCK | O_CLOEXEC", "O_CREAT | O_CLOEXEC", "e2e.Failures"),
    ("a write that moves nothing retried for ever", "src/platform_posix.cpp",
     "if (written == 0 && size > 0) {", "if (written == 0 && size == 0) {", "e2e.Failures"),
    ("executable name read at the report", "src/platform_common.cpp",
     "static const std::string name =", "const std::string name =", "e2e.Names"),
    ("no name from the start path", "src/platform_posix.cpp",
     "full = started != nullptr ? started : \"demostamp\";",
     "full = started == nullptr ? started : \"demostamp\";",
     "e2e.Names"),
    ("the start path's symbolic links not followed", "src/platform_posix.cpp",
     "started != nullptr && realpath(started, path) != nullptr",
     "started == nullptr && realpath(started, path) != nullptr", "e2e.Names"),
    ("the kernel's mark for a removed file kept", "src/platform_posix.cpp",
     "      full.remove_suffix(kDeleted.size());\n", "", "e2e.Names"),
    ("offset from no base", "src/platform_posix.cpp", "return __executable_start;",
     "return nullptr;", "RaiseError"),
    ("the place of a frame instead of a call", "src/call_site.h",
     "__builtin_return_address(0)", "__builtin_frame_address(0)", "e2e.Names"),
    ("short writes not continued", "src/platform_common.cpp", "  while (size > 0) {",
     "  if (size > 0) {", "e2e.Failures"),
    ("the second rounded", "src/stamp.cpp", "TwoDigits(clock.second)",
     "TwoDigits(clock.second + (clock.millisecond >= 500))", "MakeStamp"),
    ("a script written line by line", "src/script_writer.cpp", "  out.WriteLine(alias);\n",
     "  out.WriteLine(alias);\n  out.Flush();\n", "e2e.Writes"),
    ("the banner written line by line to a pipe", "src/main.cpp",
     "out.IsConsole() ? OutputStream::Flushing::kAtLineEnd : OutputStream::Flushing::kWhenFull",
     "OutputStream::Flushing::kAtLineEnd", "e2e.Writes"),
    ("the banner in one write to a console", "src/main.cpp",
     "out.IsConsole() ? OutputStream::Flushing::kAtLineEnd : OutputStream::Flushing::kWhenFull",
     "OutputStream::Flushing::kWhenFull", "e2e.Writes"),
]


def run(*command):
    # A slipped build is expected to fail: a case that waits in vain gives up sooner.
    return subprocess.run(command, cwd=COPY, capture_output=True, text=True,
                          env=dict(os.environ, DEMOSTAMP_WAIT="3"))


def tests_run(output):
    """How many tests a ctest run ran: a slip that no test looked at is not caught."""
    match = re.search(r"tests? failed out of (\d+)", output)
    return int(match.group(1)) if match else 0


def main():
    names = [s[0] for s in SLIPS]
    unknown = [name for name in sys.argv[1:] if name not in names]
    if unknown:
        print("no such slip: " + ", ".join(unknown) + "\nthe slips:\n  " + "\n  ".join(names))
        return 2
    chosen = [s for s in SLIPS if not sys.argv[1:] or s[0] in sys.argv[1:]]
    shutil.rmtree(COPY, ignore_errors=True)
    # The tree as it is: tracked files and new ones not ignored, none deleted.
    listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, capture_output=True, text=True, check=True).stdout
    for name in (n for n in listed.splitlines() if os.path.lexists(os.path.join(ROOT, n))):
        os.makedirs(os.path.dirname(os.path.join(COPY, name)), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, name), os.path.join(COPY, name))
    if run("cmake", "--preset", "debug").returncode or run("cmake", "--build", "--preset",
                                                            "debug").returncode:
        print("the copy does not build as it stands")
        return 1
    missed = []
    for name, path, before, after, catchers in chosen:
        source = os.path.join(COPY, path)
        with open(source) as f:
            text = f.read()
        if text.count(before) != 1:
            print(f"{name}: the text to change is no longer there once; update this list")
            missed.append(name)
            continue
        with open(source, "w") as f:
            f.write(text.replace(before, after))
        try:
            build = run("cmake", "--build", "--preset", "debug")
            if build.returncode:
                print(f"{name}: does not build, so it proves nothing\n{build.stdout[-2000:]}")
                missed.append(name)
                continue
            tests = run("ctest", "--preset", "debug", "-j2", "-R", catchers)
            ran = tests_run(tests.stdout)
            caught = tests.returncode != 0 and ran > 0
            print(f"{name}: {'caught' if caught else 'MISSED'} by {catchers} ({ran} tests ran)",
                  flush=True)
            if not caught:
                missed.append(name)
        finally:
            with open(source, "w") as f:
                f.write(text)
    print(f"{len(chosen) - len(missed)} of {len(chosen)} slips caught")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
