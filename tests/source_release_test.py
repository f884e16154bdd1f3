#!/usr/bin/env python3
"""Checks how the source release is made (cmake/source_package.cmake), on a small git checkout
of its own with changes not yet committed: it needs git, but no checkout of demostamp.

usage: source_release_test.py [unittest options]
"""
import gzip
import os
import shutil
import sys
import tarfile
import time
import unittest

from program import remove_folder, run_process, scratch_folder

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "cmake", "source_package.cmake")
NAME = "demostamp-0.0.0"
COMMITTED = 1262304000  # 2010-01-01, far from the time the test runs


def git(tree, *args, **env):
    return run_process(["git", *args], cwd=tree, check=True, capture_output=True, text=True,
                       env=dict(os.environ, GIT_CONFIG_GLOBAL=os.devnull,
                                GIT_CONFIG_NOSYSTEM="1", **env)).stdout


def put(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def files_of(tree):
    """Every file under `tree` but git's own, with its bytes, by path."""
    found = {}
    for folder, dirs, names in os.walk(tree):
        dirs[:] = [d for d in dirs if d != ".git"]
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, tree)] = f.read()
    return found


class SourceRelease(unittest.TestCase):
    def setUp(self):
        if not shutil.which("git"):
            self.skipTest("needs git")
        self.work = scratch_folder("demostamp-source-release-")
        self.addCleanup(remove_folder, self.work)
        self.tree = os.path.join(self.work, "tree")
        os.mkdir(self.tree)
        git(self.tree, "init", "-q")
        for path, text in {"README.md": "old\n", "src/a.cpp": "a\n", "src/b.cpp": "b\n",
                           "gone.txt": "removed\n", ".gitignore": "/build/\n"}.items():
            put(os.path.join(self.tree, path), text)
        git(self.tree, "add", "--all")
        dated = f"@{COMMITTED} +0000"
        git(self.tree, "-c", "user.name=t", "-c", "user.email=t@t.invalid", "commit", "-q", "-m",
            "first", GIT_AUTHOR_DATE=dated, GIT_COMMITTER_DATE=dated)

    def release(self, output, zone="UTC0"):
        """The release's bytes; what the making said goes to self.said."""
        made = run_process(["cmake", f"-DSOURCE={self.tree}", f"-DNAME={NAME}",
                            f"-DOUTPUT={output}", "-P", SCRIPT], check=True,
                           capture_output=True, text=True,
                           env=dict(os.environ, TZ=zone, GIT_CONFIG_GLOBAL=os.devnull))
        self.said = made.stdout + made.stderr
        with open(os.path.join(output, NAME + ".tar.gz"), "rb") as f:
            return f.read()

    def test_a_clean_tree_is_packed_as_its_last_commit(self):
        # Nothing changed: the archive is the last commit's own, which the archive names.
        packed = self.release(os.path.join(self.work, "clean"))
        self.assertNotIn("packs changes not yet committed", self.said)
        tar = gzip.decompress(packed)
        named = run_process(["git", "get-tar-commit-id"], input=tar, capture_output=True,
                            check=True).stdout.decode().strip()
        self.assertEqual(named, git(self.tree, "rev-parse", "HEAD").strip())
        expected = run_process(
            ["git", "archive", "--format=tar", f"--prefix={NAME}/",
             f"--add-virtual-file={NAME}/SOURCE_DATE_EPOCH:{COMMITTED}\n", "HEAD"],
            cwd=self.tree, capture_output=True, check=True).stdout
        self.assertEqual(tar, expected, "other bytes than the last commit's archive")

    def test_packs_exactly_the_working_tree_and_leaves_it_as_it_was(self):
        # A new file not yet added, a staged change, an unstaged change, a removed file, and
        # something ignored.
        put(os.path.join(self.tree, "src/new.cpp"), "new\n")
        put(os.path.join(self.tree, "README.md"), "staged\n")
        git(self.tree, "add", "README.md")
        put(os.path.join(self.tree, "src/a.cpp"), "unstaged\n")
        os.remove(os.path.join(self.tree, "gone.txt"))
        put(os.path.join(self.tree, "build/output"), "ignored\n")
        before = (git(self.tree, "status", "--porcelain"), git(self.tree, "rev-parse", "HEAD"),
                  git(self.tree, "ls-files", "--stage"))
        expected = files_of(self.tree)
        del expected["build/output"]

        # Two releases a second apart, in zones fourteen hours apart.
        first = self.release(os.path.join(self.work, "first"), "UTC0")
        time.sleep(1.1)
        second = self.release(os.path.join(self.work, "second"), "Pacific/Kiritimati")

        self.assertEqual(first, second, "two releases of one tree differ")
        self.assertEqual((git(self.tree, "status", "--porcelain"),
                          git(self.tree, "rev-parse", "HEAD"),
                          git(self.tree, "ls-files", "--stage")), before,
                         "the release changed the checkout")
        with tarfile.open(os.path.join(self.work, "first", NAME + ".tar.gz")) as archive:
            packed = {m.name[len(NAME) + 1:]: archive.extractfile(m).read()
                      for m in archive.getmembers() if m.isfile()}
            times = {m.mtime for m in archive.getmembers()}
        self.assertEqual(packed.pop("SOURCE_DATE_EPOCH"), b"%d\n" % COMMITTED)
        self.assertEqual(sorted(packed), sorted(expected))
        self.assertEqual(packed, expected)
        self.assertEqual(times, {COMMITTED}, "dated as the last commit")


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
