"""The ready reply of each stage kind against its golden (goldens/
corrow_ready.json): whole model, middle stage, head-only last stage, three
seats, a drafter, an expert window with lookahead, "nCpuMoe", recurrent
checkpoints and an attention profile. Each reply must equal its golden
member for member and in order, every nested object included, once the
members that vary from run to run are masked (corrow_ready_masks)."""

import json
import os
import subprocess
import sys
import unittest

import corrow_ready_masks as masks  # beside this file
import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
GOLDENS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "goldens", "corrow_ready.json")


def write_models():
    def run(*args):
        subprocess.run([WRITER] + list(args), check=True, stdout=subprocess.DEVNULL, cwd=TMP)
    run("dense.gguf", "--vocab", "bpe", "--layers", "4", "--weight-scale", "0.5")
    run("moe.gguf", "--vocab", "bpe", "--layers", "2", "--weight-scale", "0.3", "--experts", "16",
        "--experts-used", "2", "--type", "f32")
    run("qwen35.gguf", "--arch", "qwen35", "--weight-scale", "0.3")
    run("mtp", "--arch", "qwen35", "--weight-scale", "0.3", "--splits", "--nextn", "1")


def in_tmp(init):
    out = {}
    for k, v in init.items():
        if k in ("modelPath", "mtpPath", "attentionProfilePath"):
            v = os.path.join(TMP, v)
        elif k == "mergePaths":
            v = [os.path.join(TMP, p) for p in v]
        out[k] = v
    return out


class Ready(unittest.TestCase):
    def test_each_stage_kind_equals_its_golden(self):
        with open(GOLDENS) as f:
            goldens = json.load(f)
        self.assertEqual(len(goldens), 9)
        for kind, case in goldens.items():
            with self.subTest(kind=kind):
                w = fc.Worker([CORROW])
                self.addCleanup(w.close)
                req = dict({"type": "init", "requireGpu": False, "nCtx": 256}, **in_tmp(case["init"]))
                reply, _ = w.request(req)
                if "pending" in case and reply["type"] == "error" and \
                        reply["message"].startswith("dudavo_create failed: stage_feature_unsupported:attention_profile"):
                    self.skipTest(case["pending"])
                self.assertEqual(reply["type"], "ready", reply)
                masks.MASK_PROFILE_BYTES = "pending" in case
                got = masks.mask(json.loads(reply["_text"]))
                want = case["ready"]
                self.assertEqual(list(got), list(want))
                self.assertEqual(got, want)
                # nested objects in their order too
                self.assertEqual(json.dumps(got), json.dumps(want))


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    os.makedirs(TMP, exist_ok=True)
    write_models()
    unittest.main(argv=[sys.argv[0]], verbosity=2)
