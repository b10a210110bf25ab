#!/usr/bin/env python3
"""scripts/setup, scripts/test and scripts/sanitize read their arguments
before any work: --help prints the usage and an unknown option or a stray
argument is refused (status 2) without installing, configuring or building;
the options that are taken reach the tools as before (scripts/test --ci is
what CI builds), and scripts/setup without arguments still asks for the
packages and installs only the missing ones, and numpy and the hub's client
into the project's environment where it lacks them.

Each case runs a copy of the scripts in a temporary tree whose tools
(apt-get, dpkg-query, sudo, cmake, ctest, and scripts/setup for the other
two) are stand-ins on PATH that record how they were called.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SEP = "\x1f"

RECORDER = """#!/bin/sh
{ printf '%s' "$(basename "$0")"; for a; do printf '\\037%s' "$a"; done; echo; } >> "$CALLS"
"""
# "installed" for every package but those of FAKE_MISSING
DPKG_QUERY = RECORDER + """shift 2
for p; do case " $FAKE_MISSING " in *" $p "*) ;; *) printf '%s=install ok installed ' "$p" ;; esac; done
"""


class Tree:
    """A checkout of the three scripts and demo.sh with recording tools."""

    def __init__(self, case, real_setup):
        self.root = tempfile.mkdtemp(prefix="script-options-")
        case.addCleanup(shutil.rmtree, self.root)
        os.makedirs(os.path.join(self.root, "scripts", "lib"))
        os.makedirs(os.path.join(self.root, "bin"))
        os.makedirs(os.path.join(self.root, "build"))
        for name in ("test", "sanitize", "setup", "lib/demo.sh", "lib/demo_cli.py"):
            shutil.copy(os.path.join(SCRIPTS, name), os.path.join(self.root, "scripts", name))
        tools = {"apt-get": RECORDER, "sudo": RECORDER + 'exec "$@"\n', "dpkg-query": DPKG_QUERY,
                 "cmake": RECORDER, "ctest": RECORDER}
        for name, text in tools.items():
            self.write(os.path.join("bin", name), text)
        if not real_setup:
            self.write(os.path.join("scripts", "setup"), RECORDER)
        # the hub's client present, so that setup makes no environment
        self.write(os.path.join(".venv", "bin", "python"), "#!/bin/sh\nexit 0\n")
        self.calls = os.path.join(self.root, "calls")

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def run(self, script, args, **env):
        full = dict(os.environ, PATH=os.path.join(self.root, "bin") + os.pathsep + os.environ["PATH"],
                    CALLS=self.calls, BUILD_DIR=os.path.join(self.root, "build"), FAKE_MISSING="")
        full.pop("RUNTIME_VENV", None)
        full.update(env)
        done = subprocess.run([os.path.join(self.root, "scripts", script)] + args, cwd=self.root, env=full,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        calls = []
        if os.path.exists(self.calls):
            with open(self.calls) as f:
                calls = [line.rstrip("\n").split(SEP) for line in f]
            os.remove(self.calls)
        return done.returncode, done.stdout, done.stderr, calls


def named(calls, tool):
    return [c[1:] for c in calls if c[0] == tool]


class NoWork(unittest.TestCase):
    def test_help_and_refusals_do_nothing(self):
        cases = [
            ("setup", ["--help"], 0, "usage: scripts/setup", ""),
            ("setup", ["-h"], 0, "usage: scripts/setup", ""),
            ("setup", ["--hlep"], 2, "", "setup: unknown option '--hlep' (did you mean '--help'?)"),
            ("setup", ["now"], 2, "", "setup: unexpected argument 'now'"),
            ("test", ["--help"], 0, "usage: scripts/test [--ci]", ""),
            ("test", ["--ci", "-h"], 0, "usage: scripts/test [--ci]", ""),
            ("test", ["--cii"], 2, "", "scripts/test: unknown option '--cii' (did you mean '--ci'?)"),
            ("test", ["--ci", "all"], 2, "", "scripts/test: unexpected argument 'all'"),
            ("sanitize", ["--help"], 0, "usage: scripts/sanitize [--thread] [EXPRESSION]", ""),
            ("sanitize", ["--thred"], 2, "", "sanitize: unknown option '--thred' (did you mean '--thread'?)"),
            ("sanitize", ["Hyf", "--tsan"], 2, "", "sanitize: unknown option '--tsan'"),
            ("sanitize", ["a", "b"], 2, "", "sanitize: unexpected argument 'b': one expression at most"),
        ]
        tree = Tree(self, real_setup=True)
        for script, args, status, out, err in cases:
            with self.subTest(script=script, args=args):
                got_status, got_out, got_err, calls = tree.run(script, args)
                self.assertEqual(got_status, status, got_err)
                self.assertEqual(calls, [])
                if out:
                    self.assertTrue(got_out.startswith(out + "\n"), got_out[:80])
                    self.assertIn("example", got_out)
                    self.assertEqual(got_err, "")
                else:
                    self.assertEqual(got_out, "")
                    self.assertEqual(len(got_err.splitlines()), 1, got_err)
                    self.assertTrue(got_err.startswith(err), got_err)


class Work(unittest.TestCase):
    def test_setup_installs_only_what_is_missing(self):
        tree = Tree(self, real_setup=True)
        status, out, err, calls = tree.run("setup", [])
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertEqual([c[0] for c in calls], ["dpkg-query"])
        self.assertIn("xvfb", named(calls, "dpkg-query")[0])
        status, out, err, calls = tree.run("setup", [], FAKE_MISSING="xvfb ccache")
        self.assertEqual(status, 0, err)
        installs = [c for c in named(calls, "apt-get") if c[:1] == ["install"]]
        self.assertEqual(installs[-1], ["install", "-y", "-qq", "ccache", "xvfb"])

    def test_setup_puts_numpy_beside_the_hub_client(self):
        # a checkout's own .venv whose interpreter has neither (a stand-in:
        # "-c import ..." fails for the hub's client, and for numpy unless
        # HAS_NUMPY is set), so setup installs into it what it lacks
        tree = Tree(self, real_setup=True)
        tree.write(os.path.join(".venv", "bin", "python"), RECORDER + """[ "$1" = -c ] || exit 0
case "$2" in *huggingface_hub*) exit 1 ;; esac
[ -n "$HAS_NUMPY" ]
""")
        pip = ["-m", "pip", "install", "-q", "--disable-pip-version-check"]
        for has_numpy, installs in (("", [pip + ["numpy"], pip + ["huggingface_hub"]]),
                                    ("1", [pip + ["huggingface_hub"]])):
            with self.subTest(has_numpy=has_numpy):
                status, out, err, calls = tree.run("setup", [], HAS_NUMPY=has_numpy)
                self.assertEqual((status, out, err), (0, "", ""))
                self.assertEqual([c for c in named(calls, "python") if c[:1] == ["-m"]], installs)
                self.assertEqual(named(calls, "python")[0], ["-c", "import huggingface_hub, numpy"])

    def test_test_builds_the_form_asked_for(self):
        tree = Tree(self, real_setup=False)
        for args, check, tables in (([], "OFF", "ON"), (["--ci"], "ON", "OFF")):
            with self.subTest(args=args):
                status, out, err, calls = tree.run("test", args)
                self.assertEqual(status, 0, err)
                self.assertEqual([c[0] for c in calls], ["setup", "cmake", "cmake", "ctest"])
                configure = named(calls, "cmake")[0]
                self.assertIn(f"-DRUNTIME_BENCH_COMPILE_CHECK={check}", configure)
                self.assertIn(f"-DRUNTIME_LINE_TABLES={tables}", configure)
                self.assertEqual(named(calls, "ctest")[0][-2:], ["-LE", "manual"])

    def test_sanitize_selects(self):
        address = "-DRUNTIME_SANITIZE=ON"
        thread = "-DRUNTIME_SANITIZE_THREAD=ON"
        cases = [
            ([], address, "[Hh]ostile"),
            (["--thread"], thread, "Hyf"),
            (["GlimmetEntry"], address, "GlimmetEntry"),
            # options after the expression count too
            (["HyfEngram", "--thread"], thread, "HyfEngram"),
            # after "--" an expression may begin with "-"
            (["--thread", "--", "-Hyf"], thread, "-Hyf"),
        ]
        tree = Tree(self, real_setup=False)
        for args, flag, expression in cases:
            with self.subTest(args=args):
                status, out, err, calls = tree.run("sanitize", args)
                self.assertEqual(status, 0, err)
                self.assertEqual([c[0] for c in calls], ["setup", "cmake", "cmake", "ctest"])
                self.assertIn(flag, named(calls, "cmake")[0])
                ctest = named(calls, "ctest")[0]
                self.assertEqual(ctest[ctest.index("-R") + 1], expression)


if __name__ == "__main__":
    unittest.main()
