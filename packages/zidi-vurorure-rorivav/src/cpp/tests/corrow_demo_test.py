"""scripts/corrow_demo.py for each architecture it offers: the top-K it
prints is the K best entries of the next-token row, ranked here from the
whole row that a second worker answers for the same model and prompt (for
the expert-window model, served whole without the window); unknown
architectures and a K below 1 are refused. With --draft (a count for the
NextN block, or a DFlash, DSpark or EAGLE-3 draft model) the tokens it generates are
those of plain greedy steps over the same files. With
--resume the list a second worker prints after importing the seat's state
file is the first worker's, and both are the list of a plain run.

The demo keeps what it writes: the model files (and the state file) are in
the output folder, whose name is the last line printed. Through its wrapper
scripts/corrow-demo (on the built programs, DEMO_SKIP_BUILD=1), the default
folder is a new one under the current directory each run, and a mistake (an
unknown option, a value that is not a number, two folders, a folder that
cannot be made) is one line naming it, status 2, with nothing made and no
build started; --help names the wrapper and none of its internal arguments.

usage: corrow_demo_test.py CORROW TINY_MODEL_WRITER BUILD_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference
import script_server

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", "..", "..", ".."))
DEMO = os.path.join(ROOT, "scripts", "corrow_demo.py")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import corrow_demo  # noqa: E402  (for the model it writes, not its answer)

CORROW = WRITER = BUILD = None
ARCHS = ["rodiv", "qwen3", "qwen35", "gemma3", "deepseek2", "glm4", "hy_v4_flash", "olmo2", "gpt-oss", "mamba2",
         "nemotron_h", "phi3", "mimo2", "minimax-01", "rwkv7", "rodiv-moe", "deepseek4", "deepseek41"]
ARCHS += ["gemma4"]  # per-layer inputs, shared caches and a pruned prompt
ARCHS += ["glm5-next", "falcon-h1"]
ARCHS += ["step35", "xing4_0"]
ARCHS += ["exaone4"]  # the switch-built decoders
ARCHS += ["kimi-linear"]
ARCHS += ["lfm2"]  # short convolutions beside window attention
ARCHS += ["hrm_text"]  # two stacks applied in cycles, each application with its own cache slots
ARCHS += ["inkling2_loop"]  # a core of layers run three times, its later passes steered by messages
ARCHS += ["qwen4exp"]  # two chained stages reading PLE part files
ARCHS += ["mistral3"]  # a temperature on the queries and delay-conditioned feed-forward inputs
ARCHS += ["graniteswitch"]  # per-token adapters
ARCHS += ["grok"]  # capped scores, GELU experts with a dense branch averaged in, scaled logits
PROMPT = "The quick brown fox"
K = 5
LINE = re.compile(r"^\s*(\d+)\s+'.*'\s+(-?\d+\.\d{4})$")


def demo(*args, out=None):
    # forked from this test, which has the demo's imports loaded: its 45
    # runs each started an interpreter of their own (0.05 s of CPU). Each
    # run writes into a folder of its own unless the case names one.
    own = None
    if out is None and "--resume" not in args:
        out = own = tempfile.mkdtemp(prefix="corrow-demo-")
    try:
        extra = ["--out", out] if out else []
        return script_server.run_forked_output([DEMO, "--corrow", CORROW, "--writer", WRITER] + extra + list(args),
                                               timeout=120)
    finally:
        if own:
            shutil.rmtree(own)


def wrapper(cwd, *args):
    # scripts/corrow-demo itself, on the programs of the build under test
    env = dict(os.environ, DEMO_SKIP_BUILD="1", BUILD_DIR=BUILD)
    return subprocess.run([os.path.join(ROOT, "scripts", "corrow-demo")] + list(args), cwd=cwd, env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=120)


class Demo(unittest.TestCase):
    def printed_top(self, arch):
        p = demo("--arch", arch, PROMPT, str(K))
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        self.assertTrue(lines[0].startswith("model: "), lines[0])
        self.assertIn("next-token top-%d:" % K, lines)
        rows = [LINE.match(l) for l in lines[lines.index("next-token top-%d:" % K) + 2:-1]]
        self.assertEqual(len(rows), K, p.stdout)
        self.assertTrue(lines[-1].startswith("outputs in "), p.stdout)
        self.assertTrue(all(rows), p.stdout)
        return lines[0], [int(m.group(1)) for m in rows], [float(m.group(2)) for m in rows]

    def whole_row(self, arch):
        # the same model, its whole last row from a worker of its own
        with tempfile.TemporaryDirectory() as tmp:
            model, keys, _ = corrow_demo.write_model(WRITER, arch, tmp)
            keys.pop("expertWindow", None)
            w = fc.Worker([CORROW])
            try:
                req = {"type": "init", "requireGpu": False,
                       "modelPath": model, "isFirstStage": True, "isLastStage": True, "nCtx": 512}
                req.update(keys)
                ready, _ = w.request(req)
                self.assertEqual(ready["type"], "ready", ready)
                self.assertEqual(w.request({"type": "begin", "sessionId": 1, "epoch": 1})[0]["type"], "began")
                ids = w.request({"type": "tokenize", "text": PROMPT})[0]["ids"]
                run = {"type": "run", "kind": "tokens", "nTokens": len(ids), "epoch": 1, "logitsToKeep": 1}
                if arch == "hy_v4_flash":
                    run["ngramIds"] = corrow_demo.ngram_ids(ids)
                reply, data = w.request(run, fc.pack_i32(ids))
                self.assertEqual(reply["type"], "result", reply)
                self.assertEqual(reply["rows"], 1)
                return fc.floats(data)
            finally:
                w.close()

    def test_each_architecture_prints_the_rows_best_entries(self):
        for arch in ARCHS:
            with self.subTest(arch=arch):
                head, ids, logits = self.printed_top(arch)
                self.assertIn(arch if arch != corrow_demo.MOE else "expert window of 4 slots", head)
                row = self.whole_row(arch)
                want = sorted(range(len(row)), key=lambda i: -row[i])[:K]
                self.assertEqual(ids, want)
                for i, v in zip(ids, logits):
                    self.assertAlmostEqual(v, row[i], delta=5e-5 + 1e-5 * abs(row[i]))

    def test_resume_prints_the_same_list(self):
        for arch in ("rodiv", "qwen35"):
            with self.subTest(arch=arch), tempfile.TemporaryDirectory() as tmp:
                plain = demo("--arch", arch, PROMPT, str(K))
                p = demo("--arch", arch, "--resume", tmp, PROMPT, str(K))
                self.assertEqual(p.returncode, 0, p.stderr)
                lines = p.stdout.splitlines()
                at = [i for i, l in enumerate(lines) if l == "next-token top-%d:" % K]
                self.assertEqual(len(at), 2, p.stdout)
                first, second = lines[at[0] + 2:at[0] + 2 + K], lines[at[1] + 2:at[1] + 2 + K]
                self.assertTrue(all(LINE.match(l) for l in first + second), p.stdout)
                self.assertEqual(first, second)
                self.assertTrue(lines[at[1] - 1].startswith("resumed in a second worker from %s/seat.state (" %
                                                            tmp), p.stdout)
                # DIR is the output folder: the model and the seat stay there
                self.assertEqual(sorted(os.listdir(tmp)), ["demo.gguf", "seat.state"])
                self.assertEqual(lines[-1], "outputs in %s" % tmp)
                want = plain.stdout.splitlines()
                self.assertEqual(first, want[want.index("next-token top-%d:" % K) + 2:][:K])

    def test_draft_prints_each_draft_and_keeps_the_greedy_text(self):
        # the tokens the demo generates with drafts (the NextN block, or a
        # DFlash, DSpark, EAGLE-3 or VeVeDiro draft model of its own) are those
        # of plain greedy steps over the same model files without a drafter
        n = 10
        for arch, draft in (("qwen35", "3"), ("qwen3", "dflash"), ("qwen3", "dspark"), ("qwen3", "eagle3"),
                            ("qwen3", "vevediro")):
            with self.subTest(draft=draft):
                p = demo("--arch", arch, "--draft", draft, PROMPT, str(n))
                self.assertEqual(p.returncode, 0, p.stderr)
                lines = p.stdout.splitlines()
                drafts = [re.match(r"^draft \[([\d, ]*)\]: (\d+) accepted$", l) for l in lines
                          if l.startswith("draft ")]
                self.assertTrue(drafts and all(drafts), p.stdout)
                for m in drafts:
                    self.assertLessEqual(int(m.group(2)), len(m.group(1).split(",")))
                    self.assertLessEqual(len(m.group(1).split(",")), 3)
                done = [l for l in lines if l.startswith("generated ")]
                self.assertEqual(len(done), 1, p.stdout)
                got = [int(t) for t in done[0][done[0].index("[") + 1:done[0].index("]")].split(",")]
                self.assertEqual(len(got), n)
                self.assertEqual(got, self.greedy(arch, draft, n))
        p = demo("--arch", "qwen35", "--draft", "eagle", PROMPT, str(n))
        self.assertEqual(p.returncode, 2)
        self.assertIn("--draft takes a count or one of dflash, dspark, eagle3, vevediro", p.stderr)
        p = demo("--arch", "qwen35", "--draft", "dflash", PROMPT, str(n))
        self.assertEqual(p.returncode, 2)
        self.assertIn("written for the qwen3 row", p.stderr)

    def greedy(self, arch, draft, n):
        # n plain greedy steps over the demo's model files, no drafter
        with tempfile.TemporaryDirectory() as tmp:
            model, keys, _ = corrow_demo.write_model(WRITER, arch, tmp, int(draft) if draft.isdigit() else draft)
            w = fc.Worker([CORROW])
            try:
                req = {"type": "init", "requireGpu": False,
                       "modelPath": model, "isFirstStage": True, "isLastStage": True, "nCtx": 512}
                if "mergePaths" in keys:
                    req["mergePaths"] = keys["mergePaths"]
                self.assertEqual(w.request(req)[0]["type"], "ready")
                w.request({"type": "begin", "sessionId": 1, "epoch": 1})
                ids = w.request({"type": "tokenize", "text": PROMPT})[0]["ids"]
                want, step, pos = [], ids, 0
                while len(want) < n:
                    reply, data = w.request({"type": "run", "kind": "tokens", "nTokens": len(step), "epoch": 1,
                                             "logitsToKeep": 1, "positions": list(range(pos, pos + len(step)))},
                                            fc.pack_i32(step))
                    row = fc.floats(data)
                    pos += len(step)
                    step = [max(range(len(row)), key=lambda i: (row[i], -i))]
                    want += step
            finally:
                w.close()
        return want

    def test_refusals(self):
        p = demo("--arch", "no-such-arch")
        self.assertEqual(p.returncode, 2)
        self.assertIn("unknown --arch 'no-such-arch'", p.stderr)
        self.assertIn("qwen35", p.stderr)
        p = demo(PROMPT, "0")
        self.assertEqual(p.returncode, 2)
        self.assertIn("K must be at least 1", p.stderr)

    def test_the_outputs_stay_in_the_folder_the_last_line_names(self):
        with tempfile.TemporaryDirectory() as tmp:
            for arch, files in (("rodiv", ["demo.gguf"]), ("qwen3", ["demo.gguf", "draft.gguf"])):
                with self.subTest(arch):
                    out = os.path.join(tmp, arch, "deeper")  # made with its parents
                    extra = ["--draft", "dflash"] if arch == "qwen3" else []
                    p = demo("--arch", arch, *extra, PROMPT, "3", out=out)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertEqual(p.stdout.splitlines()[-1], "outputs in %s" % out)
                    self.assertEqual(sorted(os.listdir(out)), files)

    def test_the_wrapper_runs_into_a_new_folder_each_time(self):
        with tempfile.TemporaryDirectory() as cwd:
            for n, shown in enumerate(("corrow-demo-out", "corrow-demo-out-2")):
                p = wrapper(cwd, PROMPT, "3")
                self.assertEqual(p.returncode, 0, p.stderr)
                lines = p.stdout.splitlines()
                self.assertEqual(lines[-1], "outputs in %s" % shown)
                self.assertEqual(lines[2], "next-token top-3:")
                self.assertEqual(os.listdir(os.path.join(cwd, shown)), ["demo.gguf"])
            p = wrapper(cwd, "--resume", "seat", PROMPT, "3")
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("resumed in a second worker from seat/seat.state (", p.stdout)
            self.assertEqual(p.stdout.splitlines()[-1], "outputs in seat")
            self.assertEqual(sorted(os.listdir(cwd)), ["corrow-demo-out", "corrow-demo-out-2", "seat"])

    def test_the_wrapper_refuses_a_mistake_in_one_line_before_any_work(self):
        with tempfile.TemporaryDirectory() as base:
            blocker = os.path.join(base, "a-file")
            open(blocker, "w").close()
            cases = [
                (["--arhc", "qwen3"], "corrow-demo: unknown option '--arhc' (did you mean '--arch'?); see --help"),
                (["--hbu"], "corrow-demo: unknown option '--hbu' (did you mean '--help'?); see --help"),
                ([PROMPT, "arhc"], "corrow-demo: K: 'arhc' is not a whole number"),
                ([PROMPT, "0"], "corrow-demo: K must be at least 1"),
                (["--draft", "many"], "corrow-demo: --draft takes a count or one of dflash, dspark, eagle3, vevediro"),
                (["--resume", "a", "--out", "b"],
                 "corrow-demo: --resume a and --out b name two folders: --resume DIR is the output folder"),
                (["--arch", "qwen4exp", "--resume", "a"],
                 "corrow-demo: --arch qwen4exp runs as two stages: no --resume or --draft"),
                (["--out", os.path.join(blocker, "out")],
                 "corrow-demo: cannot make the output folder '%s': Not a directory" % os.path.join(blocker, "out")),
            ]
            for args, said in cases:
                with self.subTest(args):
                    cwd = tempfile.mkdtemp(dir=base)
                    # a build folder that is not there: a build would make it
                    env_build = os.path.join(base, "no-build")
                    env = dict(os.environ, BUILD_DIR=env_build)
                    env.pop("DEMO_SKIP_BUILD", None)
                    p = subprocess.run([os.path.join(ROOT, "scripts", "corrow-demo")] + args, cwd=cwd, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True, timeout=60)
                    self.assertEqual((p.returncode, p.stdout, p.stderr), (2, "", said + "\n"))
                    self.assertEqual(os.listdir(cwd), [])
                    self.assertFalse(os.path.exists(env_build))

    def test_help_shows_the_wrapper_and_what_a_user_may_pass(self):
        with tempfile.TemporaryDirectory() as cwd:
            for flag in ("--help", "-h"):
                p = wrapper(cwd, flag)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertTrue(p.stdout.startswith("usage: scripts/corrow-demo "), p.stdout)
                for word in ("--arch NAME", "--out DIR", "--resume DIR", "--draft D", "(default: rodiv)",
                             "corrow-demo-out", "examples:"):
                    self.assertIn(word, p.stdout)
                for hidden in ("--corrow", "--writer", "--check", "--out-checked"):
                    self.assertNotIn(hidden, p.stdout)
            self.assertEqual(os.listdir(cwd), [])


if __name__ == "__main__":
    CORROW, WRITER, BUILD = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
