#!/usr/bin/env python3
"""A file never stops the library: the fixture writer's "wan-t2v" set with one
tensor of one of its files changed at a time (a zero-size norm gamma, which
once stopped the process in the decoder's product; a text encoder's
embedding table of no rows or half of them, which stopped it in the
lookup; a dropped tensor; a convolution's dimensions reversed; a halved
first dimension; float values declared as integers) through dv_video_tool_fixture_sizes: every run ends
with status 0 or 1 and, when it fails, a line on standard error, never on
a signal. The safetensors header is rewritten here with the standard
library, apart from the C++ reader; the unchanged set makes its clip.

usage: dv_video_tool_mutants.py DV_VIDEO_TOOL_FIXTURE_SIZES WAN_T2V_SET_DIR
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL = SET = None
SIZES = {"F32": 4, "F16": 2, "BF16": 2, "I32": 4}


def read(path):
    with open(path, "rb") as f:
        blob = f.read()
    n = struct.unpack("<Q", blob[:8])[0]
    return json.loads(blob[8:8 + n]), blob[8 + n:]


def write(path, header, data):
    text = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + data)


def mutant(header, name, kind):
    h = json.loads(json.dumps(header))
    t = h[name]
    a, _ = t["data_offsets"]
    if kind == "zero":
        t["shape"] = [0] + t["shape"][1:]
        t["data_offsets"] = [a, a]
    elif kind == "drop":
        del h[name]
    elif kind == "reverse":
        t["shape"] = list(reversed(t["shape"]))
    elif kind == "halve":
        t["shape"] = [t["shape"][0] // 2] + t["shape"][1:]
        n = SIZES[t["dtype"]]
        for d in t["shape"]:
            n *= d
        t["data_offsets"] = [a, a + n]
    elif kind == "integers":
        t["dtype"] = "I32"
    return h


def run(folder, out):
    return subprocess.run([TOOL, folder, "a fox", out, "--frames", "5", "--size", "32", "32", "--steps", "1"],
                          capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)


class Mutants(unittest.TestCase):
    def test_each_mutant_is_answered(self):
        vae = "wan-t2v-vae.safetensors"
        dit = "wan-t2v-diffusion-model.safetensors"
        umt5 = "wan-t2v-umt5.safetensors"
        cases = [
            (vae, "decoder.middle.2.residual.0.gamma", "zero"),
            (vae, "decoder.upsamples.5.residual.3.gamma", "zero"),
            (vae, "decoder.head.0.gamma", "halve"),
            (vae, "decoder.conv1.weight", "reverse"),
            (vae, "decoder.conv1.weight", "drop"),
            (vae, "decoder.conv1.bias", "integers"),
            (dit, "head.head.weight", "reverse"),
            (dit, "head.head.weight", "zero"),
            (dit, "patch_embedding.weight", "halve"),
            (dit, "blocks.0.norm3.weight", "drop"),
            # no embedding rows for the prompt's ids: once stopped in the lookup
            (umt5, "shared.weight", "zero"),
            (umt5, "shared.weight", "halve"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for file_name, name, kind in cases:
                with self.subTest(file=file_name, tensor=name, kind=kind):
                    folder = os.path.join(tmp, "set")
                    out = os.path.join(tmp, "out")
                    shutil.rmtree(folder, ignore_errors=True)
                    shutil.rmtree(out, ignore_errors=True)
                    shutil.copytree(SET, folder)
                    os.makedirs(out)
                    header, data = read(os.path.join(SET, file_name))
                    self.assertIn(name, header)
                    write(os.path.join(folder, file_name), mutant(header, name, kind), data)
                    r = run(folder, out)
                    self.assertIn(r.returncode, (0, 1), r.stderr[-2000:])
                    if r.returncode == 1:
                        self.assertIn("dv_video_tool: ", r.stderr)
            out = os.path.join(tmp, "plain")
            os.makedirs(out)
            r = run(SET, out)
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            self.assertIn("frames 5 32 32 3 16", r.stdout)


if __name__ == "__main__":
    TOOL, SET = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
