"""tools/check-format.sh on a scratch repository that holds the tree's .clang-format and the
script: clean files pass, drifting ones are named with their line counts and fail the run, an
untracked file is left out unless named, nothing is rewritten, and a missing formatter is an
error of its own."""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
FORMATTER = "clang-format-14"

CLEAN = """#include <string>

namespace demo {

int twice(int v) { return v * 2; }

}  // namespace demo
"""
DRIFTED = """#include <string>
namespace demo {
int  twice( int v ){
return v*2;}
}
"""


class CheckFormat(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vetmo-format-")
        self.addCleanup(tmp.cleanup)
        self.repo = tmp.name
        os.mkdir(os.path.join(self.repo, "tools"))
        shutil.copy(os.path.join(ROOT, "tools", "check-format.sh"),
                    os.path.join(self.repo, "tools"))
        shutil.copy(os.path.join(ROOT, ".clang-format"), self.repo)
        self.git("init", "-q")

    def git(self, *args):
        subprocess.run(["git", "-C", self.repo] + list(args), check=True, timeout=30,
                       capture_output=True)

    def put(self, name, text, track=True):
        path = os.path.join(self.repo, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        if track:
            self.git("add", name)
        return path

    def check(self, *files, **env):
        res = subprocess.run(["bash", os.path.join(self.repo, "tools", "check-format.sh")]
                             + list(files), cwd=self.repo, capture_output=True, timeout=60,
                             env=dict(os.environ, **env))
        return res.returncode, res.stdout.decode(), res.stderr.decode()

    def test_clean_tree_passes_silently(self):
        self.put("src/clean.cc", CLEAN)
        self.put("src/clean.h", "#pragma once\n\nint twice(int v);\n")
        self.assertEqual(self.check(), (0, "", ""))

    def test_drifting_files_are_named_and_fail_without_being_rewritten(self):
        self.put("src/clean.cc", CLEAN)
        drifted = self.put("src/drifted.cc", DRIFTED)
        self.put("src/loose.h", "#pragma once\nint   twice(int v);\n")
        self.put("notes.txt", DRIFTED)  # not C++: never checked
        code, out, err = self.check()
        self.assertEqual(code, 1, err)
        self.assertEqual(sorted(line.split(" ")[0] for line in out.splitlines()),
                         ["src/drifted.cc", "src/loose.h"])
        self.assertRegex(out, r"src/drifted\.cc \(-\d+ \+\d+ lines\)")
        self.assertIn("2 file(s) drift", err)
        with open(drifted) as f:
            self.assertEqual(f.read(), DRIFTED, "the check changes nothing")

        # Formatted with the same style, the tree passes.
        subprocess.run([FORMATTER, "-i", "--style=file", "src/drifted.cc", "src/loose.h"],
                       cwd=self.repo, check=True, timeout=30)
        self.assertEqual(self.check()[0], 0)

    def test_untracked_files_are_checked_only_when_named(self):
        self.put("src/clean.cc", CLEAN)
        self.put("src/new.cc", DRIFTED, track=False)
        self.assertEqual(self.check()[0], 0)
        code, out, _ = self.check("src/new.cc")
        self.assertEqual(code, 1)
        self.assertTrue(out.startswith("src/new.cc "), out)
        self.assertEqual(self.check("src/clean.cc"), (0, "", ""))

    def test_missing_formatter_is_an_error_not_a_pass(self):
        self.put("src/clean.cc", CLEAN)
        code, _, err = self.check(CLANG_FORMAT="clang-format-none")
        self.assertEqual(code, 2)
        self.assertIn("clang-format-none not found", err)


if __name__ == "__main__":
    unittest.main()
