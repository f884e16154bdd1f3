#!/usr/bin/env python3
"""Checks the packages as their users meet them: the staged install, the .deb (installed for real
into a throwaway root, never into the system's), the portable archive (its binary alone in an
empty root), the systemd unit, the Windows zip and the source release.

usage: packaging_test.py --stage DIR --deb FILE --zip FILE --exe FILE --portable FILE
                         --source FILE [unittest options]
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


def one_tick(command, workdir=None, env=None):
    """Runs `command` (a list) in an empty directory until its first tick is written; returns
    the banner and the scripts."""
    own = workdir is None
    workdir = workdir or tempfile.mkdtemp(prefix="demostamp-package-")
    process = subprocess.Popen(command, cwd=workdir, stdout=subprocess.PIPE, env=env)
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
        if own:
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

    def test_contents(self):
        listing = subprocess.run(["dpkg-deb", "-c", OPTIONS.deb], capture_output=True, text=True,
                                 check=True).stdout
        files = sorted(line.split()[-1] for line in listing.splitlines() if not line.endswith("/"))
        self.assertEqual(files, ["./usr/bin/demostamp", "./usr/lib/systemd/user/demostamp@.service",
                                 "./usr/share/doc/demostamp/changelog.gz",
                                 "./usr/share/doc/demostamp/copyright",
                                 "./usr/share/man/man1/demostamp.1.gz"])
        modes = [line.split()[0] for line in listing.splitlines()]
        self.assertTrue(all(m in ("drwxr-xr-x", "-rwxr-xr-x", "-rw-r--r--") for m in modes), modes)

    def test_installed_package_runs_from_its_path(self):
        # A root of its own, with a package database of its own: the system's is never touched,
        # and a demostamp installed there stays as it was.
        root = tempfile.mkdtemp(prefix="demostamp-dpkg-root-")
        try:
            for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
                os.makedirs(os.path.join(root, folder))
            open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
            forced = ["--force-depends", "--force-not-root", "--force-bad-path",
                      f"--log={root}/dpkg.log"]
            subprocess.run(["dpkg", f"--root={root}", *forced, "-i", OPTIONS.deb], check=True,
                           capture_output=True)
            env = dict(os.environ, PATH=os.path.join(root, "usr/bin") + os.pathsep +
                       os.environ["PATH"], MANPATH=os.path.join(root, "usr/share/man"))
            self.assertEqual(shutil.which("demostamp", path=env["PATH"]),
                             os.path.join(root, "usr/bin/demostamp"))
            banner, scripts = one_tick(["demostamp", "5"], env=env)
            self.assertEqual(banner, b"Update every 5 seconds\r\nExit: Ctrl+C\r\n")
            self.assertEqual(sorted(scripts), sorted(TAGS))
            manual = subprocess.run(["man", "-w", "demostamp"], capture_output=True, text=True,
                                    env=env)
            self.assertEqual(manual.stdout.strip(),
                             os.path.join(root, "usr/share/man/man1/demostamp.1.gz"))
            self.assertEqual(render_manual(manual.stdout.strip()).stderr, b"")
            subprocess.run(["dpkg", f"--root={root}", *forced, "-r", "demostamp"], check=True,
                           capture_output=True)
            self.assertFalse(os.path.exists(os.path.join(root, "usr/bin/demostamp")))
        finally:
            shutil.rmtree(root)


class PortableArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unpacked = tempfile.mkdtemp(prefix="demostamp-portable-")
        with tarfile.open(OPTIONS.portable) as archive:
            cls.members = archive.getmembers()
            archive.extractall(cls.unpacked)
        cls.top = os.path.join(cls.unpacked, f"demostamp-{project_version()}-linux-x86_64")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.unpacked)

    def test_contents_unpack_into_a_home_folder(self):
        prefix = f"demostamp-{project_version()}-linux-x86_64/"
        files = sorted(m.name[len(prefix):] for m in self.members if m.isfile())
        self.assertEqual(files, ["bin/demostamp", "share/doc/demostamp/README.md",
                                 "share/doc/demostamp/changelog.gz",
                                 "share/doc/demostamp/copyright",
                                 "share/man/man1/demostamp.1.gz",
                                 "share/systemd/user/demostamp@.service"])
        for member in self.members:
            self.assertEqual((member.uid, member.gid), (0, 0), member.name)
            self.assertIn(member.mode, (0o755, 0o644), member.name)

    def test_the_binary_runs_alone_in_an_empty_root(self):
        if os.geteuid() != 0:
            self.skipTest("chroot needs root: run ./check as root to test the portable binary")
        # No library, no /proc, no /etc/localtime: as on a Linux unlike the builder's.
        root = tempfile.mkdtemp(prefix="demostamp-chroot-")
        try:
            shutil.copy(os.path.join(self.top, "bin", "demostamp"), root)
            _, scripts = one_tick(["chroot", root, "/demostamp", "5"], workdir=root)
            self.assertEqual(sorted(scripts), sorted(TAGS))
            result = subprocess.run(["chroot", root, "/demostamp", "abc"], cwd=root,
                                    capture_output=True, timeout=30)
            self.assertEqual(result.returncode, 1)
            self.assertRegex(result.stdout, re.compile(
                rb"\AException EConvertError in module demostamp at (?!00000000)[0-9A-F]{8}\.\n"
                rb"'abc' is not a valid integer value\.\r\n\Z"))
        finally:
            shutil.rmtree(root)


class SystemdUnit(unittest.TestCase):
    """The user unit as packaged: in the .deb, and in the archive for ~/.local."""

    def units(self):
        deb_root = tempfile.mkdtemp(prefix="demostamp-deb-")
        self.addCleanup(shutil.rmtree, deb_root)
        subprocess.run(["dpkg-deb", "-x", OPTIONS.deb, deb_root], check=True)
        portable = tempfile.mkdtemp(prefix="demostamp-tar-")
        self.addCleanup(shutil.rmtree, portable)
        with tarfile.open(OPTIONS.portable) as archive:
            archive.extractall(portable)
        top = os.path.join(portable, f"demostamp-{project_version()}-linux-x86_64")
        return [("deb", os.path.join(deb_root, "usr/lib/systemd/user/demostamp@.service"),
                 os.path.join(deb_root, "usr/bin/demostamp"),
                 os.path.join(deb_root, "usr/share/man")),
                ("portable", os.path.join(top, "share/systemd/user/demostamp@.service"),
                 os.path.join(top, "bin/demostamp"), os.path.join(top, "share/man"))]

    @staticmethod
    def settings(unit):
        with open(unit) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f
                        if "=" in line and not line.startswith("#"))

    def test_an_instance_verifies_and_its_command_keeps_a_folder_current(self):
        for name, unit, binary, manuals in self.units():
            with self.subTest(name):
                settings = self.settings(unit)
                self.assertEqual(settings["WorkingDirectory"], "%f")
                self.assertRegex(settings["ExecStart"], r"demostamp \$INTERVAL$")
                # The unit as packaged, but for the program's place, next to an instance name
                # as systemd-escape --path gives it.
                folder = tempfile.mkdtemp(prefix="demostamp-unit-")
                self.addCleanup(shutil.rmtree, folder)
                units = tempfile.mkdtemp(prefix="demostamp-units-")
                self.addCleanup(shutil.rmtree, units)
                with open(unit) as f:
                    text = f.read().replace(settings["ExecStart"], f"{binary} $INTERVAL")
                with open(os.path.join(units, "demostamp@.service"), "w") as f:
                    f.write(text)
                instance = subprocess.run(["systemd-escape", "--path", folder], check=True,
                                          capture_output=True, text=True).stdout.strip()
                os.symlink("demostamp@.service",
                           os.path.join(units, f"demostamp@{instance}.service"))
                # A user manager of its own for the check (none need be running); the manual
                # page that the unit names comes from the same package.
                runtime = tempfile.mkdtemp(prefix="demostamp-runtime-")
                self.addCleanup(shutil.rmtree, runtime)
                verify = subprocess.run(["systemd-analyze", "--user", "verify",
                                         os.path.join(units, f"demostamp@{instance}.service")],
                                        capture_output=True, text=True,
                                        env=dict(os.environ, XDG_RUNTIME_DIR=runtime,
                                                 MANPATH=manuals))
                self.assertEqual(verify.returncode, 0, verify.stderr)
                # Run as the unit runs it: in the folder, with the interval from its environment.
                interval = settings["Environment"].split("=", 1)[1]
                banner, scripts = one_tick([binary, interval], workdir=folder)
                self.assertEqual(banner, b"Update every 60 seconds\r\nExit: Ctrl+C\r\n")
                self.assertEqual(sorted(scripts), sorted(TAGS))


class WindowsZip(unittest.TestCase):
    def test_contents(self):
        self.assertTrue(os.path.basename(OPTIONS.zip).startswith(f"demostamp-{project_version()}-"))
        with zipfile.ZipFile(OPTIONS.zip) as archive:
            self.assertEqual(sorted(archive.namelist()),
                             ["LICENSE.txt", "README.txt", "demostamp.exe"])
            with open(OPTIONS.exe, "rb") as f:
                self.assertEqual(archive.read("demostamp.exe"), f.read(),
                                 "the zip holds the very exe the tests ran under wine")
            with open(os.path.join(ROOT, "LICENSE"), "rb") as f:
                self.assertEqual(archive.read("LICENSE.txt"), f.read().replace(b"\n", b"\r\n"))
            readme = archive.read("README.txt")
        # Notepad on any Windows shows it: CR LF only, plain ASCII, written for a player.
        self.assertNotIn(b"\n", readme.replace(b"\r\n", b""))
        readme.decode("ascii")
        for words in (b"Start in", b"Ctrl+C", b"try_rec", b"shell:startup", b"Minimized",
                      b"Exception EInOutError"):
            self.assertIn(words, readme)


class Checksums(unittest.TestCase):
    def test_each_package_has_its_sha256_beside_it(self):
        for package in (OPTIONS.deb, OPTIONS.zip, OPTIONS.portable, OPTIONS.source):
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
    parser.add_argument("--portable", required=True)
    parser.add_argument("--source", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
