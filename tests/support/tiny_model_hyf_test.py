#!/usr/bin/env python3
"""The kit's hy_v4_flash row, written by tiny_model_writer and read back by
the independent GGUF reader of tests/reference.

The file must hold every key the model reads, in the stored types the model
accepts, passing the model's load checks (a hybrid stack of window and full
layers, an indexer only on full layers with a key length above the rotary
part, a top_k that is a multiple of the pool size and reserves a history and
a tail group, consistent Engram metadata whose heads fit in 31 bits), and
every tensor the model creates for a whole load with its shape, listed here
from the model's description rather than from the writer. The Engram part
files beside it carry the four part keys and hold, decoded from f8_e4m3 by
engram_ref's own table, exactly the rows of the in-model f32 table: a stage
reading the parts must see what the whole model reads.

usage: tiny_model_hyf_test.py WRITER
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import engram_ref
import gguf_reader

WRITER = None
A = "hy_v4_flash"
U32, I32, F32, BOOL, U64 = 4, 5, 6, 7, 10


def run_writer(path, *args):
    return subprocess.run([WRITER, path, "--arch", A] + list(args), capture_output=True, text=True)


def read(path):
    pairs, tensors, data_offset, _ = gguf_reader.read_file(path)
    with open(path, "rb") as f:
        raw = f.read()
    kv = {k: (t, v) for k, t, v in pairs}
    ts = {name: (ttype, shape, data_offset + off) for name, ttype, shape, off in tensors}
    return kv, ts, raw


def val(kv, key):
    t, v = kv[A + "." + key]
    return v[1] if t == 9 else v


def arr_type(kv, key):
    t, v = kv[A + "." + key]
    return v[0] if t == 9 else None


def expected_tensors(kv):
    """Name -> shape (innermost first) of a whole load, from the model's
    tensor table."""
    g = lambda k: val(kv, k)  # noqa: E731
    E, V = g("embedding_length"), len(kv["tokenizer.dade.tokens"][1][1])
    n_all, n_next = g("block_count"), g("nextn_predict_layers")
    n_layer = n_all - n_next
    H, hc = g("attention.head_count"), g("hyper_connection.count")
    q_r, kv_r, rot = g("attention.q_lora_rank"), g("attention.kv_lora_rank"), g("rope.dimension_count")
    hk, hv = g("attention.key_length_mla"), g("attention.value_length_mla")
    F, Fe, n_sh = g("feed_forward_length"), g("expert_feed_forward_length"), g("expert_shared_count")
    X, lead = g("expert_count"), g("leading_dense_block_count")
    lat = g("expert_latent_length") or E
    top_k = g("attention.indexer.top_k")
    d, ih, P = g("attention.indexer.key_length"), g("attention.indexer.head_count"), g("attention.indexer.kpool")
    owners = g("attention.indexer.types")
    ple = g("ple.layers")
    n, c, D = g("ple.ngram_size"), g("ple.heads_per_ngram"), g("embedding_length_per_layer_input")
    EH = (n - 1) * c
    R = max(o + s for o, s in zip(g("ple.head_offsets"), g("ple.head_vocab_sizes")))
    want = {
        "token_embd.weight": [E, V], "output_norm.weight": [E], "output.weight": [E, V],
        "output_hc_fn.weight": [hc * E, hc], "output_hc_base.weight": [hc], "output_hc_scale.weight": [1],
        "per_layer_token_embd.weight": [D, R],
    }
    for il in range(n_all):
        b = "blk.%d." % il
        nextn = il >= n_layer
        w = {
            "attn_norm": [E], "attn_sinks": [H], "attn_q_a": [E, q_r], "attn_q_a_norm": [q_r],
            "attn_q_b": [q_r, H * hk], "attn_kv_a_mqa": [E, kv_r + rot], "attn_kv_a_norm": [kv_r],
            "attn_k_b": [hk - rot, kv_r, H], "attn_v_b": [kv_r, hv, H], "attn_output": [H * hv, E],
            "attn_gate": [E, H * hv], "post_attention_norm": [E], "ffn_norm": [E], "post_ffw_norm": [E],
        }
        if nextn:
            w.update({"nextn.enorm": [E], "nextn.hnorm": [E], "nextn.eh_proj": [2 * E, E],
                      "nextn.shared_head_norm": [E]})
        else:
            for k in ("hc_attn", "hc_ffn"):
                w.update({k + "_fn": [hc * E, 2 * hc], k + "_base": [2 * hc], k + "_scale": [2]})
        if top_k and (nextn or owners[il]):
            w.update({"indexer.attn_k": [E, d], "indexer.k_norm": [d], "indexer_compressor_value": [d, d],
                      "indexer_compressor_gate": [d, d], "indexer_compressor_ape": [d, P],
                      "indexer_compressor_norm": [d], "indexer.attn_q_b": [q_r, d * ih], "indexer.proj": [E, ih]})
        if not nextn and il in ple:
            w.update({"engram_kv": [D * EH, E * (hc + 1)], "engram_kv_b": [E, hc + 1], "engram_gate": [E, hc],
                      "engram_lookup_norm": [D, EH], "engram_pre_gamma": [E], "engram_hc_scale": [E, hc]})
        if not nextn and il < lead:
            w.update({"ffn_gate": [E, F], "ffn_up": [E, F], "ffn_down": [F, E]})
        else:
            w.update({"ffn_gate_inp": [E, X], "ffn_gate_exps": [lat, Fe, X], "ffn_up_exps": [lat, Fe, X],
                      "ffn_down_exps": [Fe, lat, X], "ffn_gate_shexp": [E, Fe * n_sh],
                      "ffn_up_shexp": [E, Fe * n_sh], "ffn_down_shexp": [Fe * n_sh, E]})
            if g("expert_latent_length"):
                w.update({"ffn_routed_down": [E, lat], "ffn_routed_up": [lat, E]})
        for k, shape in w.items():
            want[b + k + ".weight"] = shape
        if not nextn and il >= lead or nextn:
            want[b + "exp_probs_b.bias"] = [X]
    return want


class HyFlashRow(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "m.gguf")

    def tearDown(self):
        self.dir.cleanup()

    def write(self, *args):
        r = run_writer(self.path, *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.split()

    def test_keys_pass_the_load_checks(self):
        self.write()
        kv, _, _ = read(self.path)
        g = lambda k: val(kv, k)  # noqa: E731
        # stored types the model accepts
        for key, t in (("ple.layers", U32), ("ple.layer_multipliers", U64), ("ple.head_offsets", U64),
                       ("ple.head_vocab_sizes", U64), ("engram.token_map", I32),
                       ("attention.sliding_window_pattern", U32), ("attention.indexer.types", U32)):
            self.assertEqual(arr_type(kv, key), t, key)
        for key, t in (("attention.indexer.kpool_select_tail", BOOL), ("hyper_connection.epsilon", F32),
                       ("rope.freq_base_swa", F32), ("attention.sliding_window", U32),
                       ("engram.pad_token_id", U32), ("expert_latent_length", U32)):
            self.assertEqual(kv[A + "." + key][0], t, key)
        n_layer = g("block_count") - g("nextn_predict_layers")
        self.assertEqual(g("nextn_predict_layers"), 1)
        swa = g("attention.sliding_window_pattern")
        self.assertEqual(len(swa), g("block_count"))
        self.assertTrue(any(swa[:n_layer]) and not all(swa[:n_layer]), "a hybrid stack")
        # the indexer
        top_k, P = g("attention.indexer.top_k"), g("attention.indexer.kpool")
        owners = g("attention.indexer.types")
        self.assertEqual(len(owners), n_layer)
        self.assertEqual(P, 4)
        self.assertTrue(top_k % P == 0 and top_k // P >= 2)
        self.assertTrue(g("attention.indexer.kpool_select_tail"))
        self.assertTrue(any(owners))
        for il, o in enumerate(owners):
            if o:
                self.assertFalse(swa[il], "window layer %d owns an indexer" % il)
        self.assertGreater(g("attention.indexer.key_length"), g("rope.dimension_count"))
        # one latent geometry, one key/value head
        self.assertEqual(g("attention.key_length_mla_swa"), g("attention.key_length_mla"))
        self.assertEqual(g("attention.value_length_mla_swa"), g("attention.value_length_mla"))
        self.assertEqual(g("attention.head_count_kv"), 1)
        self.assertGreater(g("attention.key_length_mla"), g("rope.dimension_count"))
        self.assertEqual(g("hyper_connection.count"), 2)
        self.assertEqual(g("leading_dense_block_count"), 1)
        self.assertLess(g("expert_latent_length"), g("embedding_length"))
        self.assertEqual(g("expert_gating_func"), 2)
        # Engram metadata, consistent as the model checks it
        ple = g("ple.layers")
        n, c, L = g("ple.ngram_size"), g("ple.heads_per_ngram"), len(ple)
        self.assertEqual(len(ple), 2)
        self.assertEqual(ple, sorted(set(ple)))
        self.assertLess(ple[-1], n_layer)
        EH = (n - 1) * c
        self.assertTrue(n > 1 and EH > 0 and g("embedding_length_per_layer_input") > 0)
        self.assertEqual(len(g("ple.layer_multipliers")), n * L)
        sizes, offs = g("ple.head_vocab_sizes"), g("ple.head_offsets")
        self.assertEqual(len(sizes), EH * L)
        self.assertLessEqual(len(sizes), 64)
        self.assertEqual(len(offs), len(sizes))
        for o, s in zip(offs, sizes):
            self.assertTrue(s > 1 and o + s <= 2 ** 31 - 1)
        tmap = g("engram.token_map")
        self.assertLess(g("engram.pad_token_id"), len(tmap))
        self.assertIn(-1, tmap)  # an unmapped token for the weight-0 case
        self.assertTrue(any(m >= 2 ** 63 for m in g("ple.layer_multipliers")), "products that wrap")

    def test_every_tensor_of_a_whole_load_with_its_shape(self):
        for wtype in ("f32", "q8_0"):
            with self.subTest(wtype=wtype):
                self.write("--type", wtype)
                kv, ts, _ = read(self.path)
                want = expected_tensors(kv)
                got = {name: shape for name, (_, shape, _) in ts.items()}
                self.assertEqual(sorted(set(want) - set(got)), [], "missing")
                self.assertEqual(sorted(set(got) - set(want)), [], "not of the layout")
                for name, shape in want.items():
                    self.assertEqual(got[name], shape, name)
                names = {t: gguf_reader.TENSOR_TYPES[ts[t][0]][0] for t in ts}
                self.assertEqual(names["per_layer_token_embd.weight"], "f32")
                self.assertEqual(names["blk.1.engram_kv.weight"], wtype)
                self.assertEqual(names["blk.1.ffn_routed_down.weight"], wtype)
                for t, tn in names.items():
                    if t.endswith("norm.weight") or t.endswith(".bias"):
                        self.assertEqual(tn, "f32", t)

    def test_parts_hold_the_rows_of_the_in_model_table(self):
        out = self.write("--engram-parts")
        kv, ts, raw = read(self.path)
        offs, sizes = val(kv, "ple.head_offsets"), val(kv, "ple.head_vocab_sizes")
        EH = (val(kv, "ple.ngram_size") - 1) * val(kv, "ple.heads_per_ngram")
        D = val(kv, "embedding_length_per_layer_input")
        _, shape, at = ts["per_layer_token_embd.weight"]
        table = np.frombuffer(raw, dtype="<f4", count=shape[0] * shape[1], offset=at).reshape(shape[1], shape[0])
        self.assertEqual(out[0], self.path)
        stem = self.path[: -len(".gguf")]
        self.assertEqual(out[1:], ["%s.engram-%d.gguf" % (stem, g) for g in range(len(offs))])
        e4m3 = engram_ref.e4m3_table()
        for g, part in enumerate(out[1:]):
            with self.subTest(head=g):
                pkv, pts, praw = read(part)
                self.assertEqual(pkv["general.architecture"][1], A)
                for key, v in (("head", g), ("row_start", offs[g]), ("row_count", sizes[g]), ("module", g // EH)):
                    self.assertEqual(pkv[A + ".engram.part." + key][1], v, key)
                self.assertEqual(list(pts), ["per_layer_token_embd.weight"])
                ttype, pshape, pat = pts["per_layer_token_embd.weight"]
                self.assertEqual(ttype, 43)  # f8_e4m3
                self.assertEqual(pshape, [D, sizes[g]])
                rows = e4m3[np.frombuffer(praw, dtype=np.uint8, count=D * sizes[g], offset=pat)].reshape(sizes[g], D)
                self.assertFalse(np.isnan(rows).any())
                np.testing.assert_array_equal(rows.astype(np.float32), table[offs[g]: offs[g] + sizes[g]])
        # the table is seeded: not a constant that would hide a wrong slice
        self.assertGreater(len(np.unique(table)), 20)

    def test_variants(self):
        self.write("--engram-table", "0", "--kpool-tail", "0")
        kv, ts, _ = read(self.path)
        self.assertNotIn("per_layer_token_embd.weight", ts)
        self.assertFalse(val(kv, "attention.indexer.kpool_select_tail"))
        self.assertIn("ple.head_offsets", {k[len(A) + 1:] for k in kv})
        r = subprocess.run([WRITER, self.path, "--arch", "hy_v4", "--engram-parts"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--engram-parts needs a single file of a model with Engram layers (arch hy_v4)", r.stderr)

    def test_hashed_rows_fall_in_their_heads(self):
        # the file's metadata through engram_ref's hash: every window lands
        # in the rows of its own head, and the heads of one module spread
        self.write()
        kv, _, _ = read(self.path)
        n, c, pad = val(kv, "ple.ngram_size"), val(kv, "ple.heads_per_ngram"), val(kv, "engram.pad_token_id")
        mult, off, size = val(kv, "ple.layer_multipliers"), val(kv, "ple.head_offsets"), val(kv, "ple.head_vocab_sizes")
        tmap = val(kv, "engram.token_map")
        EH = (n - 1) * c
        seen = set()
        for module in range(len(val(kv, "ple.layers"))):
            for ids in ([5, 3, 1], [10, 4, -1], [0, -1, -1], [31, 30, 29]):
                rows, weights = engram_ref.hash_window(n, c, pad, mult, off, size, tmap, module, ids)
                for q, r in enumerate(rows):
                    gh = module * EH + q
                    self.assertTrue(off[gh] <= r < off[gh] + size[gh])
                    seen.add(r)
                self.assertEqual(weights, [0.0 if tmap[ids[0]] == -1 else 1.0] * EH)
        self.assertGreater(len(seen), 16)


if __name__ == "__main__":
    WRITER = sys.argv.pop(1)
    unittest.main()
