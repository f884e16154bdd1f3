#!/usr/bin/env python3
"""Makes plausible slips in a copy of the sources, one at a time, and fails unless the debug
test suite catches each of them: the guard that the tests keep guarding what they should.

usage: tools/slips.py [name ...]     (all slips when no name is given)

Each slip names the tests that must catch it, and only those run, so a slip costs a rebuild and a
few seconds.
"""
import os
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
     "holding = false;\n  SetSignalMask(SIG_SETMASK, mask_outside_hold, nullptr);",
     "holding = false;\n  SetSignalMask(SIG_UNBLOCK, kHeld, nullptr);", "e2e.Interrupts"),
    ("a lock waited for with interrupts held", "src/platform_posix.cpp",
     "if (holding) SetSignalMask(SIG_SETMASK, mask_outside_hold, nullptr);", "",
     "e2e.Interrupts"),
    ("lock dropped", "src/platform_posix.cpp", "if (flock(fd, LOCK_EX | LOCK_NB) == 0) return;",
     "if (fd >= 0 || flock(fd, LOCK_EX | LOCK_NB) == 0) return;", "PosixFiles|PlatformFiles"),
    ("lock shared", "src/platform_posix.cpp", "flock(fd, LOCK_EX | LOCK_NB)",
     "flock(fd, LOCK_SH | LOCK_NB)", "PosixFiles|PlatformFiles"),
    ("an open that waits for a FIFO's reader", "src/platform_posix.cpp",
     "O_CREAT | O_NONBLOCK | O_CLOEXEC", "O_CREAT | O_CLOEXEC", "e2e.Failures"),
    ("a write that moves nothing retried for ever", "src/platform.cpp",
     "if (written == 0) RaiseError(internal::kNoProgressCode);", "", "e2e.Failures"),
    ("executable name read at the report", "src/platform_posix.cpp",
     "static const std::string name = [] {", "const std::string name = [] {", "e2e.Names"),
    ("no name from the start path", "src/platform_posix.cpp",
     "full = started != nullptr ? started : \"demostamp\";",
     "full = started == nullptr ? started : \"demostamp\";",
     "e2e.Names"),
    ("the kernel's mark for a removed file kept", "src/platform_posix.cpp",
     "        full.remove_suffix(kDeleted.size());\n", "", "e2e.Names"),
    ("offset from no base", "src/platform_posix.cpp", "return __executable_start;",
     "return nullptr;", "RaiseError"),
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


def main():
    chosen = [s for s in SLIPS if not sys.argv[1:] or s[0] in sys.argv[1:]]
    shutil.rmtree(COPY, ignore_errors=True)
    tracked = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True,
                             check=True).stdout.split("\n")
    for name in filter(None, tracked):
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
            print(f"{name}: {'caught' if tests.returncode else 'MISSED'} by {catchers}",
                  flush=True)
            if not tests.returncode:
                missed.append(name)
        finally:
            with open(source, "w") as f:
                f.write(text)
    print(f"{len(chosen) - len(missed)} of {len(chosen)} slips caught")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
