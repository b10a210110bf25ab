"""The ready reply of each stage kind against its golden (goldens/
corrow_ready.json): whole model, middle stage, head-only last stage, three
seats, a drafter, an expert window with lookahead, "nCpuMoe", recurrent
checkpoints and an attention profile (the GLM-4 row with a profile written
by tests/reference/lsa_profile.py). Each reply must equal its golden member
for member and in order, every nested object included, once the members
that vary from run to run are masked (corrow_ready_masks); the profile's id,
a digest of the written document, is the fixture's own, put in for the
golden's "<profile id>"."""

import json
import os
import re
import subprocess
import sys
import unittest

import corrow_kit as kit  # beside this file
import corrow_ready_masks as masks  # beside this file
import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
FINGERPRINTS = {}  # of the models a profile is written for
GOLDENS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "goldens", "corrow_ready.json")


def write_models():
    def run(*args):
        subprocess.run([WRITER] + list(args), check=True, stdout=subprocess.DEVNULL, cwd=TMP)
    run("dense.gguf", "--vocab", "bpe", "--layers", "4", "--weight-scale", "0.5")
    run("moe.gguf", "--vocab", "bpe", "--layers", "2", "--weight-scale", "0.3", "--experts", "16",
        "--experts-used", "2", "--type", "f32")
    run("qwen35.gguf", "--arch", "qwen35", "--weight-scale", "0.3")
    run("mtp", "--arch", "qwen35", "--weight-scale", "0.3", "--splits", "--nextn", "1")
    FINGERPRINTS["glm4.gguf"] = kit.write_profiled_row(WRITER, os.path.join(TMP, "glm4.gguf"))


def in_tmp(init):
    # the init with its files in TMP, and the ids of the files it wrote by
    # their placeholders; "attentionProfile" writes a profile of that spec
    # for the model and stands for the members declaring it
    out, ids = {}, {}
    for k, v in init.items():
        if k in ("modelPath", "mtpPath"):
            v = os.path.join(TMP, v)
        elif k == "mergePaths":
            v = [os.path.join(TMP, p) for p in v]
        elif k == "attentionProfile":
            fp = FINGERPRINTS[init["modelPath"]]
            path, pid = kit.attention_profile(os.path.join(TMP, "profile"), fp, **v)
            out.update(kit.profile_keys(path, pid, fp))
            ids["<profile id>"] = pid
            continue
        out[k] = v
    return out, ids


class Ready(unittest.TestCase):
    def test_each_stage_kind_equals_its_golden(self):
        with open(GOLDENS) as f:
            goldens = json.load(f)
        self.assertEqual(len(goldens), 9)
        for kind, case in goldens.items():
            with self.subTest(kind=kind):
                w = fc.Worker([CORROW])
                self.addCleanup(w.close)
                init, ids = in_tmp(case["init"])
                req = dict({"type": "init", "requireGpu": False, "nCtx": 256}, **init)
                reply, _ = w.request(req)
                self.assertEqual(reply["type"], "ready", reply)
                # the byte figures in fixed notation with six decimals,
                # which the parsed reply no longer shows
                self.assertRegex(reply["_text"], r'"indexBytes":\d+\.\d{6},"mapBytes":\d+\.\d{6}}')
                got = masks.mask(json.loads(reply["_text"]))
                want = {k: ids.get(v, v) if isinstance(v, str) else v for k, v in case["ready"].items()}
                self.assertEqual(list(got), list(want))
                self.assertEqual(got, want)
                # nested objects in their order too
                self.assertEqual(json.dumps(got), json.dumps(want))


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    os.makedirs(TMP, exist_ok=True)
    write_models()
    unittest.main(argv=[sys.argv[0]], verbosity=2)
