"""What the test drivers know of demostamp, written once: its tags, the texts and patterns of
what it writes, and how to start it and wait for it.

A new banner wording or a new tag changes the sources, this file and the docs (CONTRIBUTING.md
says where).
"""
import os
import re
import select
import signal
import subprocess
import time

TAGS = ["sco", "sol", "pyr", "dem", "hev", "eng", "med", "sni", "spy"]

# How long to wait for the program to show something, unless a call says otherwise. The slips
# shorten it, where a build is expected to fail.
WAIT = float(os.environ.get("DEMOSTAMP_WAIT", "10"))


def banner(seconds):
    return b"Update every %d seconds\r\nExit: Ctrl+C\r\n" % seconds


def script(stamp, tag):
    """A script's exact bytes."""
    return b'alias autorec "stop; record ' + stamp + b"_" + tag.encode() + b'"\r\ntry_rec\r\n'


# A whole script; its groups are the stamp and the tag.
SCRIPT = re.compile(rb'alias autorec "stop; record (\d+_\d\d_\d\d__\d\d_\d\d(?:_\d\d)?)_([a-z]{3})"'
                    rb"\r\ntry_rec\r\n")

# The report's offset: eight hexadecimal digits, never all zero, a place within the executable.
OFFSET = rb"(?!00000000)[0-9A-F]{8}"


def report(class_name, message, module=rb"[^ ]+"):
    """The failure report's exact bytes but for the offset, to its end; `module` is a pattern."""
    return re.compile(rb"Exception " + class_name + rb" in module " + module + rb" at " + OFFSET +
                      rb"\.\n" + re.escape(message) + rb"\r\n\Z")


def read_scripts(folder):
    """The content of each script in `folder` that exists, by tag."""
    found = {}
    for tag in TAGS:
        try:
            with open(os.path.join(folder, f"demo_{tag}.cfg"), "rb") as f:
                found[tag] = f.read()
        except (FileNotFoundError, IsADirectoryError):
            pass
    return found


class Program:
    """demostamp (`command`, a list) running in the background in `cwd` until stopped."""

    def __init__(self, command, cwd, stdout=subprocess.PIPE, **popen):
        self.cwd = cwd
        self.process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=stdout, **popen)

    def read_stdout(self, size, timeout=WAIT):
        """Up to `size` bytes of standard output, as many as come within `timeout`."""
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < size and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), size - len(data))
                if not chunk:
                    break
                data += chunk
        return data

    def read_pending(self):
        """What the program wrote and nobody read yet, without waiting for more."""
        ready, _, _ = select.select([self.process.stdout], [], [], 0)
        return os.read(self.process.stdout.fileno(), 4096) if ready else b""

    def scripts(self):
        return read_scripts(self.cwd)

    def wait_for_tick(self, timeout=WAIT):
        """Waits until every script holds a whole script, and returns them."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.scripts()
            if len(found) == len(TAGS) and all(SCRIPT.fullmatch(c) for c in found.values()):
                return found
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError(f"no complete tick; exit {self.process.poll()}, {self.scripts()}")

    def stop(self, sig=signal.SIGKILL):
        """Ends the program with `sig`, unless it ended already, and returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        self.process.wait(timeout=30)
        if self.process.stdout:
            self.process.stdout.close()
        return self.process.returncode
