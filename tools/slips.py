#!/usr/bin/env python3
"""Makes plausible slips in a copy of the sources, one at a time, and fails unless the debug
test suite catches each of them: the guard that the tests keep guarding what they should.

usage: tools/slips.py [name ...]     (all slips when no name is given)
"""
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COPY = os.path.join(ROOT, "build", "slips")

# name, file, text as it stands, text with the slip
SLIPS = [
    ("pause in seconds instead of milliseconds", "src/main.cpp",
     "static_cast<std::uint32_t>(interval_ms)", "static_cast<std::uint32_t>(interval_ms / 1000)"),
    ("lowercase f refused in hexadecimal", "src/command_line.cpp",
     "c >= 'a' && c <= 'f'", "c >= 'a' && c < 'f'"),
    ("explicit close dropped", "src/script_writer.cpp", "  file.Close();\n", ""),
    ("new scripts created 0644", "src/platform_posix.cpp", "O_CLOEXEC, 0666", "O_CLOEXEC, 0644"),
    ("SIGHUP not held", "src/platform_posix.cpp", "{SIGQUIT, SIGSEGV", "{SIGHUP, SIGQUIT, SIGSEGV"),
    ("lock dropped", "src/platform_posix.cpp",
     "result = flock(fd, LOCK_EX);", "result = fd < 0 ? flock(fd, LOCK_EX) : 0;"),
    ("lock shared", "src/platform_posix.cpp", "flock(fd, LOCK_EX)", "flock(fd, LOCK_SH)"),
    ("executable name read at the report", "src/platform_posix.cpp",
     "static const std::string name = [] {", "const std::string name = [] {"),
]


def run(*command):
    return subprocess.run(command, cwd=COPY, capture_output=True, text=True)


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
    for name, path, before, after in chosen:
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
            tests = run("ctest", "--preset", "debug", "-E", "memcheck")
            failed = [line.strip() for line in tests.stdout.splitlines()
                      if "***" in line or line.startswith(("FAIL:", "ERROR:"))]
            print(f"{name}: {'caught' if tests.returncode else 'MISSED'}", flush=True)
            for line in failed:
                print("    " + line)
            if not tests.returncode:
                missed.append(name)
        finally:
            with open(source, "w") as f:
                f.write(text)
    print(f"{len(chosen) - len(missed)} of {len(chosen)} slips caught")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
