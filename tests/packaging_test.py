#!/usr/bin/env python3
"""Checks the packages as their users meet them: the staged install, the .deb (installed for real
into a throwaway root, never into the system's), the portable archive (its binary alone in an
empty root), the systemd unit, the Windows zip and the source release.

usage: packaging_test.py --stage DIR --deb FILE --zip FILE --exe FILE --portable FILE
                         [--source FILE] [unittest options]
"""
import argparse
import gzip
import hashlib
import os
import re
import shutil
import sys
import tarfile
import time
import unittest
import zipfile

from program import (NOBODY, TAGS, WAIT, Program, assert_banner, remove_folder, report,
                     run_process, scratch_folder, shared_folder)

OPTIONS = None
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(demostamp VERSION (\S+)", f.read()).group(1)


# How the docs count the scripts: the number of tags, in words.
SCRIPTS = "zero one two three four five six seven eight nine ten eleven twelve".split()[len(TAGS)]
# The players' README.txt name the first and the last script.
README_SCRIPTS = f"{SCRIPTS} small console scripts, demo_{TAGS[0]}.cfg to demo_{TAGS[-1]}.cfg"


def one_tick(command, workdir=None, env=None):
    """Runs `command` (a list) in `workdir`, a new empty folder unless given, until its first
    tick is written; returns what it printed and the scripts."""
    own = workdir is None
    workdir = workdir or scratch_folder("demostamp-package-")
    program = Program(command, workdir, env=env)
    try:
        try:
            scripts = program.wait_for_tick()
        except AssertionError:
            scripts = program.scripts()
        program.process.terminate()
        output, _ = program.process.communicate(timeout=WAIT)
        return output, scripts
    finally:
        program.stop()
        if own:
            shutil.rmtree(workdir)


def render_manual(gz_path):
    with gzip.open(gz_path) as f:
        source = f.read()
    return run_process(["groff", "-ww", "-z", "-man"], input=source, capture_output=True)


class Staged(unittest.TestCase):
    def test_install_lays_out_binary_and_manual(self):
        self.assertTrue(os.access(os.path.join(OPTIONS.stage, "bin", "demostamp"), os.X_OK))
        manual = os.path.join(OPTIONS.stage, "share", "man", "man1", "demostamp.1.gz")
        result = render_manual(manual)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        with gzip.open(manual) as f:
            self.assertIn(b'"demostamp %s"' % project_version().encode(), f.read())

    def test_the_manual_counts_and_names_the_scripts_of_the_programs_tags(self):
        with gzip.open(os.path.join(OPTIONS.stage, "share", "man", "man1", "demostamp.1.gz")) as f:
            manual = f.read().decode()
        self.assertIn(f"\n{SCRIPTS} two-line scripts, one for each tag:\n", manual)
        listed = manual.split(" one for each tag:\n", 1)[1].split("\nThe first tick", 1)[0]
        self.assertEqual(re.findall(r"demo_[a-z]+\.cfg", listed),
                         [f"demo_{tag}.cfg" for tag in TAGS], "each script once, in tag order")
        self.assertIn(f"in the order\n{', '.join(TAGS)}.\n", manual)
        self.assertNotRegex(manual, r"@[A-Z_]+@|  ", "a placeholder left, or one that was empty")


class DebianPackage(unittest.TestCase):
    def test_lintian_finds_no_error_warning_or_hardening_gap(self):
        result = run_process(["lintian", "--pedantic", "--info", "--display-experimental",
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

    def test_readme_names_the_packages_of_this_version(self):
        # The README's commands name the files ./package makes, which carry the version.
        with open(os.path.join(ROOT, "README.md")) as f:
            named = set(re.findall(r"demostamp[-_](\d+\.\d+\.\d+)", f.read()))
        self.assertEqual(named, {project_version()})

    def test_control_fields(self):
        def field(name):
            return run_process(["dpkg-deb", "-f", OPTIONS.deb, name], capture_output=True,
                               text=True, check=True).stdout.strip()
        self.assertEqual(field("Package"), "demostamp")
        self.assertEqual(field("Version"), project_version())
        self.assertIn("libc6", field("Depends"))
        self.assertRegex(field("Maintainer"), r".+ <.+@.+>")
        self.assertTrue(field("Description").startswith("keep demo recording scripts"))

    def test_contents(self):
        listing = run_process(["dpkg-deb", "-c", OPTIONS.deb], capture_output=True, text=True,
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
        root = scratch_folder("demostamp-dpkg-root-")
        try:
            for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
                os.makedirs(os.path.join(root, folder))
            open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
            forced = ["--force-depends", "--force-not-root", "--force-bad-path",
                      f"--log={root}/dpkg.log"]
            run_process(["dpkg", f"--root={root}", *forced, "-i", OPTIONS.deb], check=True,
                        capture_output=True)
            env = dict(os.environ, PATH=os.path.join(root, "usr/bin") + os.pathsep +
                       os.environ["PATH"], MANPATH=os.path.join(root, "usr/share/man"))
            self.assertEqual(shutil.which("demostamp", path=env["PATH"]),
                             os.path.join(root, "usr/bin/demostamp"))
            output, scripts = one_tick(["demostamp", "5"], env=env)
            assert_banner(output, 5)
            self.assertEqual(sorted(scripts), sorted(TAGS))
            manual = run_process(["man", "-w", "demostamp"], capture_output=True, text=True,
                                 env=env)
            self.assertEqual(manual.stdout.strip(),
                             os.path.join(root, "usr/share/man/man1/demostamp.1.gz"))
            self.assertEqual(render_manual(manual.stdout.strip()).stderr, b"")
            run_process(["dpkg", f"--root={root}", *forced, "-r", "demostamp"], check=True,
                        capture_output=True)
            self.assertFalse(os.path.exists(os.path.join(root, "usr/bin/demostamp")))
        finally:
            shutil.rmtree(root)


def as_player(command):
    """`command` as an ordinary user would run it: not root, with the usual umask."""
    return (NOBODY if os.geteuid() == 0 else []) + ["sh", "-c", 'umask 022 && exec "$@"', "sh",
                                                    *command]


def player_folder(prefix):
    """A new folder that belongs to the player of as_player(), where the player can reach it."""
    folder = shared_folder(prefix, 0o755)
    if os.geteuid() == 0:
        os.chown(folder, 65534, 65534)
    return folder


def readme_lines(readme, command):
    """The indented lines of `readme` that run `command`, as a player would copy them."""
    return [line.strip() for line in readme.splitlines()
            if line.startswith("    ") and line.split()[:1] == [command]]


def escaped(folder):
    return run_process(["systemd-escape", "--path", folder], check=True, capture_output=True,
                       text=True).stdout.strip()


class PortableArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.unpacked = player_folder("demostamp-portable-")
        # A copy the player can read, wherever the build is.
        cls.archive = shutil.copy(OPTIONS.portable, cls.unpacked)
        run_process(as_player(["tar", "-xzf", cls.archive, "-C", cls.unpacked]), check=True)
        with tarfile.open(OPTIONS.portable) as archive:
            cls.members = archive.getmembers()
        cls.top = os.path.join(cls.unpacked, f"demostamp-{project_version()}-linux-x86_64")
        with open(os.path.join(cls.top, "README.txt"), encoding="utf-8") as f:
            cls.readme = f.read()

    @classmethod
    def tearDownClass(cls):
        remove_folder(cls.unpacked)

    def test_holds_one_folder_of_files_and_no_folder_entry(self):
        top = f"demostamp-{project_version()}-linux-x86_64/"
        self.assertEqual(sorted(m.name for m in self.members),
                         [top + name for name in ("LICENSE", "README.txt", "demostamp",
                                                  "demostamp.1", "demostamp@.service")])
        for member in self.members:
            self.assertTrue(member.isfile(), member.name)
            self.assertEqual((member.uid, member.gid), (0, 0), member.name)
            self.assertEqual(member.mode, 0o755 if member.name.endswith("/demostamp") else 0o644,
                             member.name)

    def test_the_readme_is_written_for_a_linux_player(self):
        title, underline = self.readme.splitlines()[:2]
        self.assertEqual(underline, "=" * len(title))
        for name in ("demostamp.1", "demostamp@.service", "LICENSE", "~/.local/bin", "PATH",
                     "Ctrl+C", "systemd-escape --path \"$HOME/", "disable", "FILES section"):
            self.assertIn(name, self.readme)
        self.assertIn(README_SCRIPTS, self.readme)
        # Nothing of a checkout, which the player does not have.
        for word in ("./package", "./run", "./check", "build/", ".md"):
            self.assertNotIn(word, self.readme)

    def test_unpacking_it_changes_no_folder_the_player_has(self):
        # A home whose folders are private, as many desktops make ~/.local/share.
        ways = {"into the home": ["-C", "HOME"],
                "straight into ~/.local": ["--strip-components=1", "-C", "HOME/.local"],
                "keeping modes": ["-p", "-C", "HOME"]}
        for way, options in ways.items():
            with self.subTest(way):
                home = player_folder("demostamp-home-")
                self.addCleanup(remove_folder, home)
                private = [os.path.join(home, ".local", *path) for path in
                           ((), ("bin",), ("share",), ("share", "man"), ("share", "systemd"))]
                long_ago = 946684800  # 2000-01-01
                for folder in private:
                    run_process(as_player(["mkdir", "-p", folder]), check=True)
                for folder in reversed(private):
                    os.chmod(folder, 0o700)
                    os.utime(folder, (long_ago, long_ago))
                started = time.time()
                options = [o.replace("HOME", home) for o in options]
                run_process(as_player(["tar", "-xzf", self.archive, *options]), check=True)
                for folder in private:
                    status = os.stat(folder)
                    self.assertEqual(oct(status.st_mode & 0o7777), oct(0o700), folder)
                    # Untouched, or touched now by a new entry; never set to the archive's time.
                    self.assertTrue(status.st_mtime == long_ago or status.st_mtime >= started - 1,
                                    (folder, status.st_mtime))

    def test_the_readme_installs_it_into_a_home_without_dot_local_and_removes_it(self):
        home = player_folder("demostamp-home-")
        self.addCleanup(remove_folder, home)
        env = dict(os.environ, HOME=home)
        for line in readme_lines(self.readme, "install"):
            run_process(as_player(["sh", "-c", line]), cwd=self.top, env=env, check=True)
        local = os.path.join(home, ".local")
        installed = {"bin/demostamp": 0o755, "share/man/man1/demostamp.1": 0o644,
                     "share/systemd/user/demostamp@.service": 0o644}
        for path, mode in installed.items():
            self.assertEqual(oct(os.stat(os.path.join(local, path)).st_mode & 0o777), oct(mode))
        # On PATH, the program runs, and man finds its page next to it.
        path = os.path.join(local, "bin") + os.pathsep + os.environ["PATH"]
        man_env = {k: v for k, v in env.items() if k != "MANPATH"}
        manual = run_process(["man", "-w", "demostamp"], capture_output=True, text=True,
                             env=dict(man_env, PATH=path))
        self.assertEqual(manual.stdout.strip(), os.path.join(local, "share/man/man1/demostamp.1"))
        output, scripts = one_tick([shutil.which("demostamp", path=path), "5"])
        assert_banner(output, 5)
        self.assertEqual(sorted(scripts), sorted(TAGS))
        for line in readme_lines(self.readme, "rm"):
            run_process(as_player(["sh", "-c", line]), env=env, check=True)
        for path in installed:
            self.assertFalse(os.path.exists(os.path.join(local, path)), path)

    def test_the_binary_runs_alone_in_an_empty_root(self):
        if os.geteuid() != 0:
            self.skipTest("chroot needs root: run ./check as root to test the portable binary")
        # No library, no /proc, no /etc/localtime: as on a Linux unlike the builder's.
        root = scratch_folder("demostamp-chroot-")
        try:
            shutil.copy(os.path.join(self.top, "demostamp"), root)
            _, scripts = one_tick(["chroot", root, "/demostamp", "5"], workdir=root)
            self.assertEqual(sorted(scripts), sorted(TAGS))
            result = run_process(["chroot", root, "/demostamp", "abc"], cwd=root,
                                 capture_output=True, timeout=WAIT)
            self.assertEqual(result.returncode, 1)
            self.assertRegex(result.stdout, report(
                b"EConvertError", b"'abc' is not a valid integer value.", b"demostamp"))
        finally:
            shutil.rmtree(root)


class SystemdUnit(unittest.TestCase):
    """The user unit as packaged and installed: the .deb's in a throwaway root, the archive's in
    a home as its README installs it. Each verifies unchanged, runs the packaged program, and is
    wanted by the target a user manager reaches at login."""

    def setUp(self):
        self.runtime = scratch_folder("demostamp-runtime-")
        self.addCleanup(shutil.rmtree, self.runtime)
        self.folder = scratch_folder("demostamp-unit-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.instance = f"demostamp@{escaped(self.folder)}.service"

    @staticmethod
    def settings(unit):
        with open(unit) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f
                        if "=" in line and not line.startswith("#"))

    def verify(self, unit_dir, env, command=()):
        os.symlink("demostamp@.service", os.path.join(unit_dir, self.instance))
        self.addCleanup(os.remove, os.path.join(unit_dir, self.instance))
        verify = run_process([*command, "systemd-analyze", "--user", "verify",
                              os.path.join(unit_dir, self.instance)], capture_output=True,
                             text=True, env=dict(env, XDG_RUNTIME_DIR=self.runtime))
        self.assertEqual(verify.returncode, 0, verify.stderr)

    def run_as_the_unit_runs(self, unit, binary):
        settings = self.settings(unit)
        self.assertEqual(settings["WorkingDirectory"], "%f")
        self.assertEqual(settings["ExecStart"].split()[1:], ["$INTERVAL"])
        interval = settings["Environment"].split("=", 1)[1]
        output, scripts = one_tick([binary, interval], workdir=self.folder)
        assert_banner(output, 60)
        self.assertEqual(sorted(scripts), sorted(TAGS))

    def test_the_debs_unit_runs_the_packaged_program(self):
        root = scratch_folder("demostamp-deb-")
        self.addCleanup(shutil.rmtree, root)
        run_process(["dpkg-deb", "-x", OPTIONS.deb, root], check=True)
        unit_dir = os.path.join(root, "usr/lib/systemd/user")
        unit = os.path.join(unit_dir, "demostamp@.service")
        # systemd looks a bare command up in its own fixed path; the package puts it there.
        program = self.settings(unit)["ExecStart"].split()[0]
        self.assertEqual(program, "demostamp")
        found = [os.path.join(root, d, program) for d in
                 ("usr/local/sbin", "usr/local/bin", "usr/sbin", "usr/bin")
                 if os.access(os.path.join(root, d, program), os.X_OK)]
        self.assertEqual(found, [os.path.join(root, "usr/bin/demostamp")])
        if os.geteuid() == 0 and shutil.which("unshare"):
            # The unit unchanged, with the packaged program first on systemd's path and nothing
            # of the machine's own: a mount namespace with it alone in /usr/local/bin.
            self.verify(unit_dir, dict(os.environ, MANPATH=os.path.join(root, "usr/share/man")),
                        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                         "mount -t tmpfs none /usr/local/bin && touch /usr/local/bin/demostamp &&"
                         ' mount --bind "$0" /usr/local/bin/demostamp && exec "$@"',
                         found[0]])
        self.run_as_the_unit_runs(unit, found[0])
        scratch = scratch_folder("demostamp-scratch-")
        self.addCleanup(shutil.rmtree, scratch)
        shutil.copytree(os.path.join(root, "usr"), os.path.join(scratch, "usr"), symlinks=True)
        run_process(["systemctl", "--root", scratch, "--global", "enable", self.instance],
                    check=True, capture_output=True)
        self.assertTrue(os.path.islink(os.path.join(
            scratch, "etc/systemd/user/default.target.wants", self.instance)))

    def test_the_archives_unit_runs_the_program_its_readme_installs(self):
        unpacked = scratch_folder("demostamp-tar-")
        self.addCleanup(shutil.rmtree, unpacked)
        with tarfile.open(OPTIONS.portable) as archive:
            archive.extractall(unpacked)
        top = os.path.join(unpacked, f"demostamp-{project_version()}-linux-x86_64")
        with open(os.path.join(top, "README.txt"), encoding="utf-8") as f:
            readme = f.read()
        home = scratch_folder("demostamp-home-")
        self.addCleanup(shutil.rmtree, home)
        env = dict(os.environ, HOME=home)
        for line in readme_lines(readme, "install"):
            run_process(["sh", "-c", line], cwd=top, env=env, check=True)
        local = os.path.join(home, ".local")
        unit_dir = os.path.join(local, "share/systemd/user")
        unit = os.path.join(unit_dir, "demostamp@.service")
        self.assertEqual(self.settings(unit)["ExecStart"].split()[0], "%h/.local/bin/demostamp")
        self.verify(unit_dir, dict(env, MANPATH=os.path.join(local, "share/man")))
        self.run_as_the_unit_runs(unit, os.path.join(local, "bin/demostamp"))
        # Enabled as a player enables it, without a running manager: the link lands in the
        # player's own configuration.
        run_process(["systemctl", "--user", "--root=/", "enable", self.instance], env=env,
                    check=True, capture_output=True)
        self.assertTrue(os.path.islink(os.path.join(
            home, ".config/systemd/user/default.target.wants", self.instance)))


class WindowsZip(unittest.TestCase):
    def test_contents(self):
        self.assertTrue(os.path.basename(OPTIONS.zip).startswith(f"demostamp-{project_version()}-"))
        # One folder, named as the zip, so that unpacking it scatters nothing.
        top = os.path.basename(OPTIONS.zip)[:-len(".zip")] + "/"
        with zipfile.ZipFile(OPTIONS.zip) as archive:
            files = sorted(name for name in archive.namelist() if not name.endswith("/"))
            self.assertEqual(files, [top + name for name in
                                     ("LICENSE.txt", "README.txt", "demostamp.exe")])
            self.assertTrue(all(name.startswith(top) for name in archive.namelist()))
            with open(OPTIONS.exe, "rb") as f:
                self.assertEqual(archive.read(top + "demostamp.exe"), f.read(),
                                 "the zip holds the very exe the tests ran under wine")
            with open(os.path.join(ROOT, "LICENSE"), "rb") as f:
                self.assertEqual(archive.read(top + "LICENSE.txt"),
                                 f.read().replace(b"\n", b"\r\n"))
            readme = archive.read(top + "README.txt")
        # Notepad on any Windows shows it: CR LF only, plain ASCII, written for a player.
        self.assertNotIn(b"\n", readme.replace(b"\r\n", b""))
        readme.decode("ascii")
        for words in (b"Start in", b"Ctrl+C", b"try_rec", b"shell:startup", b"Minimized",
                      b"Exception EInOutError", b"double-click", b"is not a valid integer value",
                      b"is not a valid interval (0 to 2147483 seconds)", b"32 ", b"33 ",
                      b"112 ", top[:-1].encode(), b"Windows protected your PC", b"Run anyway"):
            self.assertIn(words, readme)
        self.assertIn(README_SCRIPTS.encode(), readme)
        title, underline = readme.split(b"\r\n")[:2]
        self.assertEqual(underline, b"=" * len(title))


class Checksums(unittest.TestCase):
    def test_each_package_has_its_sha256_beside_it_and_nothing_else_is_there(self):
        packages = list(filter(None, (OPTIONS.deb, OPTIONS.zip, OPTIONS.portable,
                                      OPTIONS.source)))
        for package in packages:
            with self.subTest(os.path.basename(package)):
                with open(package, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                with open(package + ".sha256") as f:
                    self.assertEqual(f.read(), f"{digest}  {os.path.basename(package)}\n")
                # What ./package leaves where it says the package is: no staging of CPack's.
                folder = os.path.dirname(package)
                expected = sorted(os.path.basename(name) + end for name in packages
                                  if os.path.dirname(name) == folder for end in ("", ".sha256"))
                self.assertEqual(sorted(os.listdir(folder)), expected)


class SourceRelease(unittest.TestCase):
    def test_holds_the_working_tree_and_the_last_commits_time(self):
        if not OPTIONS.source:
            self.skipTest("no source release: it is made from a git checkout")
        prefix = f"demostamp-{project_version()}/"
        # The working tree as it is: tracked files and new ones not ignored, none deleted.
        listed = run_process(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                             cwd=ROOT, capture_output=True, text=True, check=True).stdout
        tracked = sorted({name for name in listed.splitlines()
                          if os.path.lexists(os.path.join(ROOT, name))})
        with tarfile.open(OPTIONS.source) as archive:
            files = sorted(m.name for m in archive.getmembers() if not m.isdir())
            epoch = archive.extractfile(prefix + "SOURCE_DATE_EPOCH").read()
        self.assertEqual(files, sorted(prefix + name for name in tracked + ["SOURCE_DATE_EPOCH"]))
        commit_time = run_process(["git", "log", "-1", "--format=%ct"], cwd=ROOT,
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
    parser.add_argument("--source", help="the source release, made only from a git checkout")
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
