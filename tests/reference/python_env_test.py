"""The scripts' interpreter rule with a python3 first on the PATH that has
no numpy (a virtualenv made with `python3 -m venv`, as on a developer's
machine): a script that needs numpy runs again under the checkout's .venv
when that one has it, and otherwise ends in one line naming the module
and the command that installs it (status 1, no traceback, no loop when
.venv lacks it too); the demos' python3 (scripts/lib/python/python3) is
.venv's interpreter when there is one and the next python3 on the PATH
otherwise. Each case runs in a copy of the two files in a temporary tree;
then the checkout's own command-line scripts answer --help, a missing file
and a conversion under the bare interpreter without a traceback.

usage: python_env_test.py TMPDIR
"""

import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(os.path.dirname(HERE))
TMP = None
NEEDS_NUMPY = """import os, sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import python_env
python_env.require(["numpy"], "needs_numpy.py")
import numpy
print("numpy", numpy.__version__)
"""


def bare_venv(path):
    """A virtual environment without numpy (nor pip)."""
    if not os.path.exists(os.path.join(path, "bin", "python3")):
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", path], check=True)
    return os.path.join(path, "bin")


class Rule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bare = bare_venv(os.path.join(TMP, "bare"))
        probe = subprocess.run([os.path.join(cls.bare, "python3"), "-c", "import numpy"], capture_output=True)
        if probe.returncode == 0:
            raise unittest.SkipTest("the bare environment imports numpy (a site-wide install)")

    def tree(self, venv_python=None):
        root = os.path.join(TMP, self.id().rsplit(".", 1)[-1])
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, "tests", "reference"))
        os.makedirs(os.path.join(root, "scripts", "lib", "python"))
        shutil.copy(os.path.join(HERE, "python_env.py"), os.path.join(root, "tests", "reference"))
        shutil.copy(os.path.join(CHECKOUT, "scripts", "lib", "python", "python3"),
                    os.path.join(root, "scripts", "lib", "python"))
        with open(os.path.join(root, "tests", "reference", "needs_numpy.py"), "w") as f:
            f.write(NEEDS_NUMPY)
        if venv_python == "numpy" and sys.prefix == sys.base_prefix:
            os.makedirs(os.path.join(root, ".venv", "bin"))
            os.symlink(sys.executable, os.path.join(root, ".venv", "bin", "python"))
        elif venv_python:
            # (linked as scripts/setup links it: an interpreter reached
            # through a link to its file alone leaves its environment)
            os.symlink(sys.prefix if venv_python == "numpy" else os.path.dirname(self.bare),
                       os.path.join(root, ".venv"))
        return root

    def run_bare(self, args, **kw):
        env = dict(os.environ, PATH=self.bare + os.pathsep + os.environ["PATH"])
        env.pop("RUNTIME_PYTHON_ENV_TRIED", None)
        env.pop("PYTHONPATH", None)
        return subprocess.run(args, env=env, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
                              **kw)

    def assert_one_line_missing(self, p):
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(p.stdout, "")
        self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
        self.assertNotIn("Traceback", p.stderr)
        for words in ("needs_numpy.py: the Python module numpy is missing", "scripts/setup", "-m pip install numpy"):
            self.assertIn(words, p.stderr)

    def test_a_script_moves_to_the_environment_that_has_numpy(self):
        root = self.tree(venv_python="numpy")
        p = self.run_bare(["python3", os.path.join(root, "tests", "reference", "needs_numpy.py")])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith("numpy "), p.stdout)

    def test_without_an_environment_that_has_it_one_line(self):
        for venv in (None, "bare"):
            with self.subTest(venv=venv):
                root = self.tree(venv_python=venv)
                self.assert_one_line_missing(
                    self.run_bare(["python3", os.path.join(root, "tests", "reference", "needs_numpy.py")]))

    def test_the_demos_python3_is_the_environment_else_the_next_on_the_path(self):
        show = ["-c", "import sys; print(sys.executable)"]
        for venv, want in (("numpy", ".venv/bin/python"), (None, os.path.join(self.bare, "python3"))):
            with self.subTest(venv=venv):
                root = self.tree(venv_python=venv)
                wrapper_dir = os.path.join(root, "scripts", "lib", "python")
                env = dict(os.environ, PATH=os.pathsep.join([wrapper_dir, self.bare, os.environ["PATH"]]))
                p = subprocess.run(["python3"] + show, env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertTrue(p.stdout.strip().endswith(want), p.stdout)


class CheckoutScripts(unittest.TestCase):
    """The checkout's scripts under a bare python3 first on the PATH."""

    def run_bare(self, args):
        bare = bare_venv(os.path.join(TMP, "bare"))
        env = dict(os.environ, PATH=bare + os.pathsep + os.environ["PATH"])
        env.pop("PYTHONPATH", None)
        return subprocess.run(args, env=env, capture_output=True, text=True, timeout=120, cwd=TMP,
                              stdin=subprocess.DEVNULL)

    def test_help_missing_files_and_a_conversion(self):
        ref = os.path.join(CHECKOUT, "tests", "reference")
        cases = [
            ([os.path.join(ref, "checkpoint_convert.py"), "--help"], 0, "usage: checkpoint_convert.py", ""),
            ([os.path.join(ref, "gguf_reader.py"), "-h"], 0, "usage: gguf_reader.py", ""),
            ([os.path.join(ref, "gguf_reader.py"), "kv", "/nonexistent.gguf"], 1, "",
             "gguf_reader: /nonexistent.gguf: No such file or directory"),
            ([os.path.join(ref, "gguf_reader.py"), "--kv"], 2, "", "gguf_reader: unknown option '--kv'"),
            ([os.path.join(CHECKOUT, "scripts", "idol-stage-demo"), "--help"], 0, "usage: ", ""),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args[-2:]):
                p = self.run_bare(["python3"] + args if args[0].endswith(".py") else args)
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertTrue(p.stdout.startswith(out), p.stdout[:200])
                if err:
                    self.assertEqual(p.stderr.splitlines(), [p.stderr.strip()], p.stderr)
                    self.assertTrue(p.stderr.startswith(err), p.stderr)
        # a folder that is no checkpoint: the converter's own refusal where
        # an environment with numpy serves it, else the one line on numpy
        p = self.run_bare(["python3", os.path.join(ref, "checkpoint_convert.py"), TMP, os.path.join(TMP, "x.gguf")])
        self.assertNotIn("Traceback", p.stderr)
        self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
        if p.returncode == 2:
            self.assertIn("config.json: no such file", p.stderr)
        else:
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertIn("numpy is missing", p.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        sys.exit(2)
    TMP = os.path.abspath(sys.argv.pop(1))
    shutil.rmtree(TMP, ignore_errors=True)
    os.makedirs(TMP)
    unittest.main(verbosity=1)
