#!/usr/bin/env python3
"""Checks the packages: the staged install, the .deb (installed for real) and the Windows zip.

usage: packaging_test.py --stage DIR --deb FILE --zip FILE --exe FILE --source FILE
                         [unittest options]
"""
import argparse
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

OPTIONS = None
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TAGS = ["sco", "sol", "pyr", "dem", "hev", "eng", "med", "sni", "spy"]
SCRIPT = re.compile(rb'alias autorec "stop; record \d+_\d\d_\d\d__\d\d_\d\d(_\d\d)?_[a-z]{3}"'
                    rb"\r\ntry_rec\r\n")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(demostamp VERSION (\S+)", f.read()).group(1)


def one_tick(command):
    """Runs `command 5` in an empty directory until its first tick is written; returns the
    banner and the scripts."""
    workdir = tempfile.mkdtemp(prefix="demostamp-package-")
    process = subprocess.Popen([command, "5"], cwd=workdir, stdout=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            found = {}
            for tag in TAGS:
                path = os.path.join(workdir, f"demo_{tag}.cfg")
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        found[tag] = f.read()
            if len(found) == 9 and all(SCRIPT.fullmatch(c) for c in found.values()):
                break
            time.sleep(0.05)
        process.terminate()
        banner, _ = process.communicate(timeout=10)
        return banner, found
    finally:
        shutil.rmtree(workdir)


def render_manual(gz_path):
    with gzip.open(gz_path) as f:
        source = f.read()
    return subprocess.run(["groff", "-ww", "-z", "-man"], input=source, capture_output=True)


class Staged(unittest.TestCase):
    def test_install_lays_out_binary_and_manual(self):
        self.assertTrue(os.access(os.path.join(OPTIONS.stage, "bin", "demostamp"), os.X_OK))
        manual = os.path.join(OPTIONS.stage, "share", "man", "man1", "demostamp.1.gz")
        result = render_manual(manual)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        with gzip.open(manual) as f:
            self.assertIn(b'"demostamp %s"' % project_version().encode(), f.read())


class DebianPackage(unittest.TestCase):
    def test_contents(self):
        listing = subprocess.run(["dpkg-deb", "-c", OPTIONS.deb], capture_output=True, text=True,
                                 check=True).stdout
        files = sorted(line.split()[-1] for line in listing.splitlines() if not line.endswith("/"))
        self.assertEqual(files, ["./usr/bin/demostamp", "./usr/share/doc/demostamp/changelog.gz",
                                 "./usr/share/doc/demostamp/copyright",
                                 "./usr/share/man/man1/demostamp.1.gz"])
        modes = [line.split()[0] for line in listing.splitlines()]
        self.assertTrue(all(m in ("drwxr-xr-x", "-rwxr-xr-x", "-rw-r--r--") for m in modes), modes)

    def test_lintian_finds_no_error_warning_or_hardening_gap(self):
        result = subprocess.run(["lintian", "--pedantic", "--info", "--display-experimental",
                                 "--tag-display-limit", "0", OPTIONS.deb],
                                capture_output=True, text=True)
        print(result.stdout, end="")
        tags = [line for line in result.stdout.splitlines()
                if line.startswith(("E:", "W:")) or "hardening-" in line
                or "binary-has-unneeded-section" in line]
        self.assertEqual(tags, [])

    def test_changelog_is_the_release_notes_of_this_version(self):
        with gzip.open(os.path.join(OPTIONS.stage, "share", "doc", "demostamp",
                                    "changelog.gz")) as f:
            installed = f.read()
        with open(os.path.join(ROOT, "CHANGELOG"), "rb") as f:
            self.assertEqual(installed, f.read())
        self.assertTrue(installed.startswith(b"demostamp (%s) " % project_version().encode()))

    def test_control_fields(self):
        def field(name):
            return subprocess.run(["dpkg-deb", "-f", OPTIONS.deb, name], capture_output=True,
                                  text=True, check=True).stdout.strip()
        self.assertEqual(field("Package"), "demostamp")
        self.assertEqual(field("Version"), project_version())
        self.assertIn("libc6", field("Depends"))
        self.assertRegex(field("Maintainer"), r".+ <.+@.+>")
        self.assertTrue(field("Description").startswith("keep demo recording scripts"))

    def test_installed_package_runs_from_the_path(self):
        subprocess.run(["dpkg", "-i", OPTIONS.deb], check=True, stdout=subprocess.DEVNULL)
        try:
            self.assertEqual(shutil.which("demostamp"), "/usr/bin/demostamp")
            banner, scripts = one_tick("demostamp")
            self.assertEqual(banner, b"Update every 5 seconds\r\nExit: Ctrl+C\r\n")
            self.assertEqual(sorted(scripts), sorted(TAGS))
            manual = subprocess.run(["man", "-w", "demostamp"], capture_output=True, text=True)
            self.assertEqual(manual.stdout.strip(), "/usr/share/man/man1/demostamp.1.gz")
            self.assertEqual(render_manual(manual.stdout.strip()).stderr, b"")
        finally:
            subprocess.run(["dpkg", "-r", "demostamp"], check=True, stdout=subprocess.DEVNULL)


class WindowsZip(unittest.TestCase):
    def test_contents(self):
        self.assertTrue(os.path.basename(OPTIONS.zip).startswith(f"demostamp-{project_version()}-"))
        with zipfile.ZipFile(OPTIONS.zip) as archive:
            self.assertEqual(sorted(archive.namelist()), ["LICENSE", "README.md", "demostamp.exe"])
            with open(OPTIONS.exe, "rb") as f:
                self.assertEqual(archive.read("demostamp.exe"), f.read(),
                                 "the exe the README points at is the one in the zip")
            with open(os.path.join(ROOT, "LICENSE"), "rb") as f:
                self.assertEqual(archive.read("LICENSE"), f.read())


class Checksums(unittest.TestCase):
    def test_each_package_has_its_sha256_beside_it(self):
        for package in (OPTIONS.deb, OPTIONS.zip, OPTIONS.source):
            with self.subTest(os.path.basename(package)):
                with open(package, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                with open(package + ".sha256") as f:
                    self.assertEqual(f.read(), f"{digest}  {os.path.basename(package)}\n")


class SourceRelease(unittest.TestCase):
    def test_holds_the_tracked_files_and_the_commit_time(self):
        prefix = f"demostamp-{project_version()}/"
        tracked = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True,
                                 check=True).stdout.split()
        with tarfile.open(OPTIONS.source) as archive:
            files = sorted(m.name for m in archive.getmembers() if not m.isdir())
            epoch = archive.extractfile(prefix + "SOURCE_DATE_EPOCH").read()
        self.assertEqual(files, sorted(prefix + name for name in tracked + ["SOURCE_DATE_EPOCH"]))
        commit_time = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=ROOT,
                                     capture_output=True, check=True).stdout
        self.assertEqual(epoch, commit_time)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--stage", required=True)
    parser.add_argument("--deb", required=True)
    parser.add_argument("--zip", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--source", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
