"""The checkpoint converter (tests/reference/checkpoint_convert.py) on small
generated checkpoints of each family it knows, served by corrow: a plain
decoder with a SmolLM2 tokenizer (to "rodiv", its query and key rows
interleaved), Qwen2 (query, key and value biases, its own head) and Qwen3
(query and key norms, a head size apart from the width over the heads),
with bf16 weights as published checkpoints store them. Runs without the
model hub.

The reference is the numpy pass over the checkpoint's own tensors in their
own row order (tests/reference/lm_score.py "checkpoint"), so a weight
under the wrong name, a missed reordering or a reordering where none
belongs shows in the logits; the file's keys are read back by the
independent GGUF reader, and its q8_0 form is served too.

usage: corrow_converted.py CORROW TMPDIR
"""

import json
import os
import sys
import unittest

import numpy as np

import checkpoint_convert
import corrow_kit as kit  # beside this file
import frame_client as fc
import gguf_reader
import safetensors_ref
import script_server

CORROW = TMP = None

# the byte-level alphabet of the generated tokenizers
_PRINTS = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
BYTE_CHARS = [chr(b) if b in _PRINTS else None for b in range(256)]
_n = 0
for _b in range(256):
    if BYTE_CHARS[_b] is None:
        BYTE_CHARS[_b] = chr(256 + _n)
        _n += 1

FAMILIES = {
    # name: config additions, pre-tokenizer, the file's architecture and pre name
    "plain": ({"model_type": "smol", "architectures": ["SmolForCausalLM"], "hidden_act": "silu",
               "attention_bias": False, "mlp_bias": False, "tie_word_embeddings": True, "rope_theta": 100000.0},
              {"type": "Sequence", "pretokenizers": [{"type": "Digits", "individual_digits": True},
                                                     {"type": "ByteLevel", "add_prefix_space": False,
                                                      "trim_offsets": True, "use_regex": True}]},
              "rodiv", "smollm"),
    "qwen2": ({"model_type": "qwen2", "architectures": ["Qwen2ForCausalLM"], "hidden_act": "silu",
               "tie_word_embeddings": False, "rope_theta": 1000000.0},
              {"type": "Sequence", "pretokenizers": [
                  {"type": "Split", "pattern": {"Regex": "\\p{N}| ?\\p{L}+|\\s+"}, "behavior": "Isolated",
                   "invert": False},
                  {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]},
              "qwen2", "qwen2"),
    "qwen3": ({"model_type": "qwen3", "architectures": ["Qwen3ForCausalLM"], "hidden_act": "silu",
               "tie_word_embeddings": True, "rope_theta": 1000000.0, "head_dim": 24},
              {"type": "Sequence", "pretokenizers": [
                  {"type": "Split", "pattern": {"Regex": "\\p{N}| ?\\p{L}+|\\s+"}, "behavior": "Isolated",
                   "invert": False},
                  {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]},
              "qwen3", "qwen2"),
}
SIZES = {"hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2,
         "intermediate_size": 96, "rms_norm_eps": 1e-6, "max_position_embeddings": 512}
MERGES = ["t h", "th e", "a n", "i n", "an d", "Ġ th", "Ġth e", "e r", "o n", "r e"]
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]


def bf16(a):
    # round to nearest even, as a checkpoint's writer stores bf16
    u = np.asarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype("<u2").tobytes()


def write_checkpoint(folder, family):
    extra, pre, _, _ = FAMILIES[family]
    os.makedirs(folder, exist_ok=True)
    vocab = {c: i for i, c in enumerate(BYTE_CHARS)}
    for m in MERGES:
        vocab.setdefault(m.replace(" ", ""), len(vocab))
    added = [{"id": len(vocab) + i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, t in enumerate(SPECIALS)]
    n_vocab = len(vocab) + len(SPECIALS)
    cfg = dict(SIZES, vocab_size=n_vocab, **extra)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump({"version": "1.0", "added_tokens": added, "normalizer": None, "pre_tokenizer": pre,
                   "model": {"type": "BPE", "vocab": vocab, "merges": MERGES}}, f)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"bos_token": "<|im_start|>", "eos_token": "<|im_end|>", "unk_token": "<|endoftext|>",
                   "chat_template": "{% for m in messages %}<|im_start|>{{ m['role'] }}\n{{ m['content'] }}"
                                    "<|im_end|>\n{% endfor %}"}, f)
    rng = np.random.default_rng(sum(map(ord, family)))
    e, ff, nh, nkv = SIZES["hidden_size"], SIZES["intermediate_size"], SIZES["num_attention_heads"], \
        SIZES["num_key_value_heads"]
    hd = cfg.get("head_dim", e // nh)
    shapes = {"model.embed_tokens.weight": [n_vocab, e], "model.norm.weight": [e]}
    if not cfg["tie_word_embeddings"]:
        shapes["lm_head.weight"] = [n_vocab, e]
    for il in range(SIZES["num_hidden_layers"]):
        p = "model.layers.%d." % il
        shapes.update({p + "input_layernorm.weight": [e], p + "post_attention_layernorm.weight": [e],
                       p + "self_attn.q_proj.weight": [nh * hd, e], p + "self_attn.k_proj.weight": [nkv * hd, e],
                       p + "self_attn.v_proj.weight": [nkv * hd, e], p + "self_attn.o_proj.weight": [e, nh * hd],
                       p + "mlp.gate_proj.weight": [ff, e], p + "mlp.up_proj.weight": [ff, e],
                       p + "mlp.down_proj.weight": [e, ff]})
        if family == "qwen2":
            shapes.update({p + "self_attn.%s_proj.bias" % x: [n] for x, n in (("q", nh * hd), ("k", nkv * hd),
                                                                              ("v", nkv * hd))})
        if family == "qwen3":
            shapes.update({p + "self_attn.q_norm.weight": [hd], p + "self_attn.k_norm.weight": [hd]})
    entries = []
    for name in sorted(shapes):
        dims = shapes[name]
        if name.endswith("norm.weight"):
            a = 1.0 + 0.2 * rng.standard_normal(dims)
        else:
            a = (0.5 if name.endswith(".bias") else 1.0) * rng.standard_normal(dims) / np.sqrt(dims[-1])
        entries.append((name.encode(), b"BF16", dims, bf16(a)))
    safetensors_ref.write_file(os.path.join(folder, "model.safetensors"), entries)
    return folder


class Converted(unittest.TestCase):
    def logits_case(self, family, ttype, tol):
        folder = write_checkpoint(os.path.join(TMP, family), family)
        path = os.path.join(TMP, "%s-%s.gguf" % (family, ttype))
        checkpoint_convert.convert(folder, path, ttype)
        w, ready = kit.start(self, CORROW, path)
        ids = [7, 261, 41, 88, 259, 120, 5, 66, 200, 18, 255, 140, 266, 3]
        kit.ok(self, w, {"type": "begin"})
        vocab = ready["vocabSize"]
        got = np.frombuffer(kit.tokens(self, w, ids)[1], dtype="<f4").astype(np.float64).reshape(-1, vocab)
        spec, out = os.path.join(TMP, "ref.json"), os.path.join(TMP, "ref.bin")
        with open(spec, "w") as f:
            json.dump({"checkpoint": folder, "tokens": ids, "logits": True}, f)
        argv = [os.path.join(os.path.dirname(fc.__file__), "lm_score.py"), spec, out]
        self.assertEqual(script_server.run_forked(argv, ("lm_score",)), 0)
        ref = np.fromfile(out, dtype="<f4").astype(np.float64).reshape(-1, vocab)
        worst = (np.max(np.abs(got - ref), axis=1) / np.max(np.abs(ref), axis=1)).max()
        print("%s %s: largest difference %.1e of a row's largest logit" % (family, ttype, worst))
        self.assertLess(worst, tol, "%s %s" % (family, ttype))
        return path

    def test_logits_of_each_family_equal_the_checkpoint_pass(self):
        # f32 holds the bf16 weights exactly: only the f16 cache and the
        # sums' order stand between the two (1e-5 to 2e-4 of a row's
        # largest logit); q8_0 weights and rows move these small random
        # models' rows by up to 5e-2, rows in the wrong rotation order by
        # more than 1
        for family in FAMILIES:
            for ttype, tol in (("f32", 2e-3), ("q8_0", 0.1)):
                with self.subTest(family=family, type=ttype):
                    self.logits_case(family, ttype, tol)

    def test_keys_of_the_file(self):
        for family, (extra, _, arch, pre) in FAMILIES.items():
            with self.subTest(family=family):
                folder = write_checkpoint(os.path.join(TMP, family), family)
                path = os.path.join(TMP, family + "-keys.gguf")
                checkpoint_convert.convert(folder, path, "f16")
                pairs, tensors, _, _ = gguf_reader.read_file(path)
                kv = {k: v for k, _, v in pairs}
                self.assertEqual(kv["general.architecture"], arch)
                self.assertEqual(kv["tokenizer.dade.model"], "gpt2")
                self.assertEqual(kv["tokenizer.dade.pre"], pre)
                tokens = kv["tokenizer.dade.tokens"][1]
                self.assertEqual(tokens[:3], BYTE_CHARS[:3])
                self.assertEqual(tokens[-3:], SPECIALS)
                self.assertEqual(kv["tokenizer.dade.token_type"][1][-3:], [3, 3, 3])
                self.assertEqual(kv["tokenizer.dade.merges"][1], MERGES)
                self.assertEqual((kv["tokenizer.dade.bos_token_id"], kv["tokenizer.dade.eos_token_id"]),
                                 (len(tokens) - 2, len(tokens) - 1))
                self.assertIn("<|im_start|>", kv["tokenizer.chat_template"])
                self.assertEqual(kv[arch + ".attention.key_length"], extra.get("head_dim", 16))
                names = {t[0]: t[1] for t in tensors}
                self.assertEqual("output.weight" in names, not extra["tie_word_embeddings"])
                self.assertEqual(names["blk.0.attn_q.weight"], 1)  # matrices f16
                self.assertEqual(names["blk.0.attn_norm.weight"], 0)  # vectors f32

    def test_refusals_name_the_cause(self):
        folder = write_checkpoint(os.path.join(TMP, "refused"), "plain")
        cases = [("config.json", {"model_type": "mamba", "hidden_act": "gelu"}, "model type 'mamba'"),
                 ("config.json", {"rope_scaling": {"type": "linear", "factor": 2.0}}, "rope_scaling"),
                 ("tokenizer.json", {"pre_tokenizer": {"type": "Metaspace"}}, "pre-tokenizer"),
                 ("tokenizer.json", {"model": {"type": "Unigram", "vocab": []}}, "only byte-level BPE")]
        for name, change, words in cases:
            with self.subTest(change=change):
                with open(os.path.join(folder, name)) as f:
                    orig = json.load(f)
                with open(os.path.join(folder, name), "w") as f:
                    json.dump(dict(orig, **change), f)
                try:
                    with self.assertRaises(checkpoint_convert.ConvertError) as e:
                        checkpoint_convert.convert(folder, os.path.join(TMP, "refused.gguf"))
                    self.assertIn(words, str(e.exception))
                finally:
                    with open(os.path.join(folder, name), "w") as f:
                        json.dump(orig, f)
        self.assertEqual(checkpoint_convert.main(["x", folder, os.path.join(TMP, "r.gguf"), "--type", "q4_0"]), 2)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    CORROW, TMP = sys.argv[1:3]
    os.makedirs(TMP, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
