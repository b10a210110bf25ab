#!/usr/bin/env python3
"""tiny_model_writer at chosen sizes and weight types, read back by the
independent GGUF reader of tests/reference.

The sizes asked for must be the sizes written: every matrix in the asked
type with the shapes the layout gives those sizes, the norms in f32, the
vocabulary of the asked size. The q4_0 bytes are decoded here from the
format (an f16 scale, then 16 bytes of nibble pairs: low nibbles are
elements 0-15, high nibbles 16-31, value = scale x (nibble - 8)) and set
against the seeded values, which this file recomputes from the seed rule
(FNV-1a of the tensor name, then a linear congruential step per value):
a writer that quantised the wrong values, or laid blocks out wrongly,
misses by far more than half a quantisation step. Sizes the layout cannot
take are refused with a message that names them, and nothing is written.

usage: tiny_model_writer_test.py WRITER
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import gguf_reader

WRITER = None


def seeded_values(name, n):
    x = 2166136261
    for c in name.encode():
        x = ((x ^ c) * 16777619) & 0xFFFFFFFF
    out = []
    for _ in range(n):
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        v = x >> 8
        out.append((v - (1 << 23)) / float(1 << 23))
    return out


def q4_0_decode(raw):
    out = []
    for b in range(0, len(raw), 18):
        d = struct.unpack("<e", raw[b:b + 2])[0]
        qs = raw[b + 2:b + 18]
        out.extend(d * ((q & 15) - 8) for q in qs)
        out.extend(d * ((q >> 4) - 8) for q in qs)
    return out


def run_writer(path, *args):
    return subprocess.run([WRITER, path] + list(args), capture_output=True, text=True)


class WriterSizes(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def test_sizes_and_type_are_those_asked_for(self):
        E, F, V, L, H, HKV = 64, 96, 77, 3, 4, 2
        for wtype in ("q4_0", "q8_0", "f16"):
            with self.subTest(wtype=wtype):
                path = os.path.join(self.dir.name, wtype + ".gguf")
                r = run_writer(path, "--type", wtype, "--embd", str(E), "--ff", str(F), "--vocab-size", str(V),
                               "--layers", str(L), "--heads", str(H), "--heads-kv", str(HKV))
                self.assertEqual(r.returncode, 0, r.stderr)
                pairs, tensors, _, _ = gguf_reader.read_file(path)
                kv = {k: v for k, _, v in pairs}
                self.assertEqual(kv["rodiv.block_count"], L)
                self.assertEqual(kv["rodiv.embedding_length"], E)
                self.assertEqual(kv["rodiv.feed_forward_length"], F)
                self.assertEqual(kv["rodiv.attention.head_count"], H)
                self.assertEqual(kv["rodiv.attention.head_count_kv"], HKV)
                self.assertEqual(len(kv["tokenizer.dade.tokens"][1]), V)
                kvw = E // H * HKV
                want = {"token_embd.weight": [E, V], "output.weight": [E, V]}
                for il in range(L):
                    b = "blk.%d." % il
                    want.update({b + "attn_q.weight": [E, E], b + "attn_k.weight": [E, kvw],
                                 b + "attn_v.weight": [E, kvw], b + "attn_output.weight": [E, E],
                                 b + "ffn_gate.weight": [E, F], b + "ffn_up.weight": [E, F],
                                 b + "ffn_down.weight": [F, E]})
                index = {line.split("\t")[0]: line.split("\t") for line in gguf_reader.index([path])}
                for name, shape in want.items():
                    self.assertIn(name, index)
                    self.assertEqual(index[name][1], wtype, name)
                    self.assertEqual(index[name][2], ",".join(map(str, shape)), name)
                for name, row in index.items():
                    if name.endswith("norm.weight"):
                        self.assertEqual(row[1], "f32", name)
                self.assertEqual(len(tensors), len(index))

    def test_q4_0_blocks_hold_the_seeded_values(self):
        path = os.path.join(self.dir.name, "m.gguf")
        r = run_writer(path, "--type", "q4_0", "--embd", "64", "--ff", "64", "--vocab-size", "40", "--layers", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        index = {line.split("\t")[0]: line.split("\t") for line in gguf_reader.index([path])}
        with open(path, "rb") as f:
            data = f.read()
        for name in ("token_embd.weight", "blk.0.ffn_down.weight"):
            _, _, shape, _, offset = index[name]
            ne = [int(d) for d in shape.split(",")]
            n = ne[0] * ne[1]
            raw = data[int(offset):int(offset) + n // 32 * 18]
            got = q4_0_decode(raw)
            want = seeded_values(name, n)
            for b in range(0, n, 32):
                # the value of largest magnitude maps to -8, so the step is
                # amax / 8: half a step of error, and a whole one at the far
                # end, where +8 steps clamp to 7 (with room for the f16
                # rounding of the scale)
                amax = max(abs(v) for v in want[b:b + 32])
                peak = max(want[b:b + 32], key=abs)
                step = amax / 8
                for g, w in zip(got[b:b + 32], want[b:b + 32]):
                    clamped = w * peak < 0 and abs(w) > 7.5 * step
                    bound = (step if clamped else step / 2) * 1.01 + 1e-6
                    self.assertLessEqual(abs(g - w), bound, "%s block %d" % (name, b // 32))

    def test_vevediro_draft(self):
        # the head's layers follow the draft's two blocks (block 2 a head
        # layer, block 3 the candidates' feature MLP) without being counted
        path = os.path.join(self.dir.name, "vevediro.gguf")
        r = run_writer(path, "--arch", "dflash", "--variant", "vevediro")
        self.assertEqual(r.returncode, 0, r.stderr)
        pairs, tensors, _, _ = gguf_reader.read_file(path)
        kv = {k: v for k, _, v in pairs}
        self.assertEqual(kv["dflash.block_count"], 2)
        self.assertEqual(kv["vevediro.hidden_size"], 32)
        self.assertEqual(kv["vevediro.factor_dim"], 8)
        shapes = {name: shape for name, _, shape, _ in tensors}
        for name, shape in (("vevediro.attention_bias.bias", [60, 60, 2]),
                            ("vevediro.layers.0.attn.in_proj.weight", [32, 96]),
                            ("vevediro.token_proj.weight", [64, 32]),
                            ("blk.2.attn_output.weight", [32, 32]),
                            ("blk.3.ffn_up.weight", [5, 32]),
                            ("blk.3.ffn_norm.bias", [5]),
                            ("vevediro.anchor_out_head.weight", [32, 8])):
            self.assertEqual(shapes.get(name), shape, name)
        self.assertNotIn("blk.4.attn_norm.weight", shapes)

    def test_dflash_drafts(self):
        # a draft with its own head carries the map its head's rows go
        # through (target id 5 j + 3 mod 64 for draft id j); one that
        # borrows the target's head has no map and no table of its own
        for variant, own in (("base", "0"), ("dflash2", "1")):
            with self.subTest(variant=variant, own=own):
                path = os.path.join(self.dir.name, variant + ".gguf")
                r = run_writer(path, "--arch", "dflash", "--variant", variant, "--own-head", own, "--d2t", "48")
                self.assertEqual(r.returncode, 0, r.stderr)
                pairs, tensors, data_offset, _ = gguf_reader.read_file(path)
                kv = {k: v for k, _, v in pairs}
                self.assertEqual(list(kv["dflash.target_layers"][1]), [1, 2, 3])
                self.assertEqual(kv["dflash.block_size"], 16)
                shapes = {name: shape for name, _, shape, _ in tensors}
                self.assertEqual(shapes["fc.weight"], [192, 64])
                self.assertEqual("selector_hidden.weight" in shapes, variant == "dflash2")
                if own == "0":
                    self.assertNotIn("d2t", shapes)
                    self.assertNotIn("output.weight", shapes)
                    self.assertNotIn("token_embd.weight", shapes)
                    continue
                self.assertEqual(shapes["output.weight"], [64, 48])
                name, ttype, shape, offset = next(t for t in tensors if t[0] == "d2t")
                self.assertEqual(gguf_reader.TENSOR_TYPES[ttype][0], "i64")
                with open(path, "rb") as f:
                    f.seek(data_offset + offset)
                    ids = struct.unpack("<48q", f.read(48 * 8))
                self.assertEqual(list(ids), [(5 * j + 3) % 64 for j in range(48)])

    def test_dflash_deepseek_layers(self):
        # V4 layers keep the head's stream merge, single-pass V4.1 layers
        # have none; both write every window layer uncompressed
        for variant in ("dsv4", "dsv41"):
            with self.subTest(variant=variant):
                path = os.path.join(self.dir.name, variant + ".gguf")
                r = run_writer(path, "--arch", "dflash", "--variant", variant)
                self.assertEqual(r.returncode, 0, r.stderr)
                pairs, tensors, _, _ = gguf_reader.read_file(path)
                kv = {k: v for k, _, v in pairs}
                shapes = {name: shape for name, _, shape, _ in tensors}
                self.assertEqual(kv["dflash.hyper_connection.count"], 4)
                self.assertEqual(kv.get("dflash.hyper_connection.single_pass", False), variant == "dsv41")
                self.assertEqual(list(kv["dflash.attention.compress_ratios"][1]), [0, 0])
                self.assertEqual("output_hc_fn.weight" in shapes, variant == "dsv4")
                self.assertEqual(shapes["blk.1.attn_output_a.weight"], [64, 16, 2])
                self.assertEqual(shapes["blk.1.hc_attn_fn.weight"], [256, 24])

    def test_a_file_it_cannot_write_is_named_with_the_reason(self):
        with tempfile.TemporaryDirectory() as d:
            blocker = os.path.join(d, "a-file")
            open(blocker, "w").close()
            for path, reason in ((os.path.join(d, "missing", "m.gguf"), "No such file or directory"),
                                 (os.path.join(blocker, "m.gguf"), "Not a directory")):
                p = subprocess.run([WRITER, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(p.stdout, "")
                self.assertEqual(p.stderr.strip().splitlines()[-1],
                                 "tiny_model_writer: cannot write '%s': %s" % (path, reason))

    def test_sizes_the_layout_cannot_take_are_refused(self):
        cases = [
            (["--type", "q4_0", "--embd", "48"], "no whole number of q4_0 blocks of 32"),
            (["--type", "q5_0"], "unknown weight type q5_0"),
            (["--heads", "5"], "heads 5 do not divide embd 64"),
            (["--heads-kv", "3"], "heads-kv 3 do not divide heads 4"),
            (["--vocab-size", "0"], "vocab-size must be positive, not 0"),
            (["--layers", "-1"], "layers must be positive, not -1"),
            (["--arch", "dflash", "--variant", "dsv5"],
             "no DFlash variant dsv5 (base|dflash2|vevediro|dspark|ml4|dsv4|dsv41)"),
            (["--arch", "dflash", "--own-head", "1", "--d2t", "65"], "d2t 65 is longer than the vocabulary of 64"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                path = os.path.join(self.dir.name, "bad.gguf")
                r = run_writer(path, *args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    WRITER = sys.argv.pop(1)
    unittest.main()
