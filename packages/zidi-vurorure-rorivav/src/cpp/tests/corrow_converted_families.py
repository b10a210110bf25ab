"""The checkpoint converter's GPT-2, BERT and T5 rows on small generated
checkpoints, served by corrow (GPT-2 and BERT over frames, T5 through the
library's encode and decode by t5-greedy); runs without the model hub.

GPT-2: bf16 Conv1D weights stored input-major (the fused query/key/value
among them), learned positions, biased layer norms, the stored causal-mask
buffers the converter must pass over, and a tokenizer.json whose model has
merges but no "type". BERT: token, position and type rows, the pooler and
the stored position ids the converter leaves out, and a WordPiece
tokenizer.json with the BertNormalizer. T5: a gated-GELU encoder-decoder
with its own head and a ReLU one whose head is the shared embedding
(which its decoder scales by d_model^-1/2), with a unigram tokenizer.json.
The reference is
tests/reference/checkpoint_forward.py over each checkpoint's own tensors
(so an untransposed weight, a lost bias or a wrong name shows), the ids are
the standard-library readings of tests/reference/hf_tokenizer.py, and each
file is served in f32, f16 and q8_0.

usage: corrow_converted_families.py CORROW T5_GREEDY TMPDIR
"""

import json
import os
import subprocess
import sys
import unittest

import numpy as np

import checkpoint_convert
import checkpoint_forward
import corrow_converted as cv  # beside this file: the byte-level alphabet, merges and bf16 rounding
import corrow_kit as kit  # beside this file
import gguf_reader
import hf_tokenizer
import safetensors_ref

CORROW = T5_GREEDY = TMP = None
E, LAYERS, HEADS, FF, POSITIONS = 64, 2, 4, 96, 512
WORDPIECES = ["the", "thing", "sing", "##s", "##ing", "cafe", "!", ",", "."]


def write_tensors(folder, shapes, seed, buffers=()):
    rng = np.random.default_rng(seed)
    entries = []
    for name in sorted(shapes):
        dims = shapes[name]
        if name.endswith(("norm.weight", "LayerNorm.weight", "ln_1.weight", "ln_2.weight", "ln_f.weight")):
            a = 1.0 + 0.2 * rng.standard_normal(dims)
        else:
            a = (0.5 if name.endswith(".bias") else 1.0) * rng.standard_normal(dims) / np.sqrt(dims[0])
        entries.append((name.encode(), b"BF16", dims, cv.bf16(a)))
    entries += list(buffers)
    safetensors_ref.write_file(os.path.join(folder, "model.safetensors"), entries)


def write_gpt2(folder):
    os.makedirs(folder, exist_ok=True)
    vocab = {c: i for i, c in enumerate(cv.BYTE_CHARS)}
    for m in cv.MERGES:
        vocab.setdefault(m.replace(" ", ""), len(vocab))
    eot = len(vocab)
    n_vocab = eot + 1
    cfg = {"model_type": "gpt2", "architectures": ["GPT2LMHeadModel"], "activation_function": "gelu_new",
           "n_embd": E, "n_layer": LAYERS, "n_head": HEADS, "n_positions": POSITIONS, "n_ctx": POSITIONS,
           "n_inner": FF, "layer_norm_epsilon": 1e-5, "vocab_size": n_vocab, "bos_token_id": eot,
           "eos_token_id": eot}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump({"version": "1.0", "normalizer": None,
                   "added_tokens": [{"id": eot, "content": "<|endoftext|>", "special": True, "single_word": False,
                                     "lstrip": False, "rstrip": False, "normalized": True}],
                   "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True},
                   "model": {"dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                             "end_of_word_suffix": "", "fuse_unk": False, "vocab": vocab, "merges": cv.MERGES}}, f)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"model_max_length": POSITIONS}, f)
    shapes = {"transformer.wte.weight": [n_vocab, E], "transformer.wpe.weight": [POSITIONS, E],
              "transformer.ln_f.weight": [E], "transformer.ln_f.bias": [E]}
    buffers = []
    mask = np.tril(np.ones((POSITIONS, POSITIONS), dtype=np.float32)).reshape(1, 1, POSITIONS, POSITIONS)
    for il in range(LAYERS):
        p = "transformer.h.%d." % il
        shapes.update({p + "ln_1.weight": [E], p + "ln_1.bias": [E], p + "ln_2.weight": [E], p + "ln_2.bias": [E],
                       p + "attn.c_attn.weight": [E, 3 * E], p + "attn.c_attn.bias": [3 * E],
                       p + "attn.c_proj.weight": [E, E], p + "attn.c_proj.bias": [E],
                       p + "mlp.c_fc.weight": [E, FF], p + "mlp.c_fc.bias": [FF],
                       p + "mlp.c_proj.weight": [FF, E], p + "mlp.c_proj.bias": [E]})
        buffers.append(((p + "attn.bias").encode(), b"F32", [1, 1, POSITIONS, POSITIONS], mask.tobytes()))
    write_tensors(folder, shapes, 52, buffers)
    return folder


def write_bert(folder):
    os.makedirs(folder, exist_ok=True)
    specials = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    letters = [chr(c) for c in range(ord("a"), ord("z") + 1)]
    tokens = specials + letters + ["##" + c for c in letters] + WORDPIECES
    vocab = {t: i for i, t in enumerate(tokens)}
    cfg = {"model_type": "bert", "architectures": ["BertModel"], "hidden_act": "gelu", "hidden_size": E,
           "num_hidden_layers": LAYERS, "num_attention_heads": HEADS, "intermediate_size": FF,
           "max_position_embeddings": POSITIONS, "type_vocab_size": 2, "layer_norm_eps": 1e-12,
           "position_embedding_type": "absolute", "vocab_size": len(tokens)}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump({"version": "1.0",
                   "added_tokens": [{"id": i, "content": t, "special": True, "single_word": False, "lstrip": False,
                                     "rstrip": False, "normalized": False} for i, t in enumerate(specials)],
                   "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                                  "strip_accents": None, "lowercase": True},
                   "pre_tokenizer": {"type": "BertPreTokenizer"},
                   "post_processor": {"type": "TemplateProcessing",
                                      "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                                                 {"Sequence": {"id": "A", "type_id": 0}},
                                                 {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
                                      "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                                                         "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}},
                   "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                             "max_input_chars_per_word": 100, "vocab": vocab}}, f)
    shapes = {"embeddings.word_embeddings.weight": [len(tokens), E],
              "embeddings.position_embeddings.weight": [POSITIONS, E],
              "embeddings.token_type_embeddings.weight": [2, E], "embeddings.LayerNorm.weight": [E],
              "embeddings.LayerNorm.bias": [E], "pooler.dense.weight": [E, E], "pooler.dense.bias": [E]}
    for il in range(LAYERS):
        p = "encoder.layer.%d." % il
        for name, (o, i) in (("attention.self.query", (E, E)), ("attention.self.key", (E, E)),
                             ("attention.self.value", (E, E)), ("attention.output.dense", (E, E)),
                             ("intermediate.dense", (FF, E)), ("output.dense", (E, FF))):
            shapes.update({p + name + ".weight": [o, i], p + name + ".bias": [o]})
        for name in ("attention.output.LayerNorm", "output.LayerNorm"):
            shapes.update({p + name + ".weight": [E], p + name + ".bias": [E]})
    ids = np.arange(POSITIONS, dtype="<i8").reshape(1, POSITIONS)
    write_tensors(folder, shapes, 53, [(b"embeddings.position_ids", b"I64", [1, POSITIONS], ids.tobytes())])
    return folder


T5_PIECES = ["\u2581the", "\u2581cat", "\u2581sat", "\u2581on", "\u2581mat", "\u2581a", "."]


def write_t5(folder, gated, tied):
    os.makedirs(folder, exist_ok=True)
    letters = [chr(c) for c in range(ord("a"), ord("z") + 1)]
    pieces = [["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0], ["\u2581", -2.0]]
    pieces += [[c, -4.0] for c in letters] + [[p, -3.0 + 0.1 * i] for i, p in enumerate(T5_PIECES)]
    n_rows = len(pieces) + 6  # the embedding padded past the vocabulary, as published
    heads, d_kv = HEADS, E // HEADS
    cfg = {"model_type": "t5", "architectures": ["T5ForConditionalGeneration"], "d_model": E, "d_kv": d_kv,
           "num_heads": heads, "d_ff": FF, "num_layers": 2, "num_decoder_layers": 3,
           "relative_attention_num_buckets": 32, "relative_attention_max_distance": 128,
           "feed_forward_proj": "gated-gelu" if gated else "relu", "tie_word_embeddings": tied,
           "decoder_start_token_id": 0, "eos_token_id": 1, "pad_token_id": 0, "layer_norm_epsilon": 1e-6,
           "n_positions": POSITIONS, "vocab_size": n_rows}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    added = [{"id": i, "content": t, "special": True, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False} for i, t in enumerate(["<pad>", "</s>", "<unk>"])]
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump({"version": "1.0", "added_tokens": added,
                   "normalizer": {"type": "Sequence", "normalizers": [
                       {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
                   "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True},
                   "model": {"type": "Unigram", "unk_id": 2, "vocab": pieces}}, f)
    inner = heads * d_kv
    shapes = {"shared.weight": [n_rows, E], "encoder.final_layer_norm.weight": [E],
              "decoder.final_layer_norm.weight": [E]}
    if not tied:
        shapes["lm_head.weight"] = [n_rows, E]
    for side, n, ffn_layer in (("encoder", 2, 1), ("decoder", 3, 2)):
        for il in range(n):
            p = "%s.block.%d.layer." % (side, il)
            kinds = [("0.SelfAttention", "0.layer_norm")]
            if side == "decoder":
                kinds.append(("1.EncDecAttention", "1.layer_norm"))
            for attn, norm in kinds:
                shapes.update({"%s%s.%s.weight" % (p, attn, x): [inner, E] for x in "qkv"})
                shapes.update({p + attn + ".o.weight": [E, inner], p + norm + ".weight": [E]})
            if il == 0:
                shapes[p + "0.SelfAttention.relative_attention_bias.weight"] = [32, heads]
            f = "%s%d.DenseReluDense." % (p, ffn_layer)
            for w in (("wi_0", "wi_1") if gated else ("wi",)):
                shapes[f + w + ".weight"] = [FF, E]
            shapes.update({f + "wo.weight": [E, FF], "%s%d.layer_norm.weight" % (p, ffn_layer): [E]})
    write_tensors(folder, shapes, 54 + 2 * gated + tied)
    return folder


def worst_of_rows(got, ref):
    return (np.max(np.abs(got - ref), axis=1) / np.max(np.abs(ref), axis=1)).max()


class ConvertedFamilies(unittest.TestCase):
    def convert(self, folder, ttype):
        path = os.path.join(TMP, "%s-%s.gguf" % (os.path.basename(folder), ttype))
        checkpoint_convert.convert(folder, path, ttype)
        return path

    def test_gpt2_logits_equal_the_checkpoint_pass(self):
        # f32 holds the bf16 weights exactly: what is left is the library's
        # GELU through its half-precision table (some 3e-4 of a row's largest
        # logit on these random rows, f16 weights alike); q8_0 weights move
        # them by up to 4e-2; an untransposed Conv1D weight or a lost
        # position row moves them wholly
        folder = write_gpt2(os.path.join(TMP, "gpt2"))
        tok = hf_tokenizer.Tokenizer(os.path.join(folder, "tokenizer.json"))
        text = "the then<|endoftext|>and there, 42 in"
        ids = tok.encode(text)
        ref = checkpoint_forward.Gpt2(folder).logits(ids)
        for ttype, tol in (("f32", 1e-3), ("f16", 2e-3), ("q8_0", 0.1)):
            with self.subTest(type=ttype):
                w, ready = kit.start(self, CORROW, self.convert(folder, ttype), typeK=0, typeV=0)
                self.assertEqual(kit.ok(self, w, {"type": "tokenize", "text": text})[0]["ids"], ids)
                kit.ok(self, w, {"type": "begin"})
                got = np.frombuffer(kit.tokens(self, w, ids)[1], dtype="<f4").astype(np.float64)
                got = got.reshape(len(ids), ready["vocabSize"])
                worst = worst_of_rows(got, ref)
                print("gpt2 %s: largest difference %.1e of a row's largest logit" % (ttype, worst))
                self.assertLess(worst, tol, ttype)

    def test_bert_rows_equal_the_checkpoint_pass(self):
        # the worker's GELU is the tanh form through its half-precision
        # table, so the reference takes the tanh form too here (the table
        # leaves some 3e-4 of a row's largest value, as for GPT-2)
        folder = write_bert(os.path.join(TMP, "bert"))
        tok = hf_tokenizer.WordPiece(os.path.join(folder, "tokenizer.json"))
        text = "The THING sings, Café things 東!"
        ids = tok.encode(text)
        self.assertIn(1, ids)  # 東 is no token: the unknown token
        ref = checkpoint_forward.Bert(folder).rows(ids, checkpoint_forward.gelu_tanh)
        for ttype, tol in (("f32", 1e-3), ("f16", 2e-3), ("q8_0", 0.1)):
            with self.subTest(type=ttype):
                w, ready = kit.start(self, CORROW, self.convert(folder, ttype), isLastStage=False,
                                     flashAttnType=0, typeK=0, typeV=0)
                self.assertEqual(kit.ok(self, w, {"type": "tokenize", "text": text, "addSpecial": True})[0]["ids"],
                                 ids)
                kit.ok(self, w, {"type": "begin"})
                got = np.frombuffer(kit.tokens(self, w, ids)[1], dtype="<f4").astype(np.float64)
                worst = worst_of_rows(got.reshape(len(ids), ready["hiddenSize"]), ref)
                print("bert %s: largest difference %.1e of a row's largest value" % (ttype, worst))
                self.assertLess(worst, tol, ttype)

    def test_t5_answers_and_logits_equal_the_checkpoint_pass(self):
        # every decoder step's logits through the library's encode and
        # decode against numpy's greedy steps over the checkpoint, and the
        # same greedy tokens. f32 holds the bf16 weights exactly: the ReLU
        # model's rows agree to some 1e-6 of a row's largest logit, the
        # gated one's through the library's half-precision GELU table to
        # some 1.3e-3; a tied head without its d_model^-1/2 is off by a
        # factor of 8 here, a lost bucket or gate by tenths
        prompt = "the cat sat on a mat."
        for gated, tied, tol in ((True, False, 3e-3), (False, True, 1e-5)):
            with self.subTest(gated=gated, tied=tied):
                folder = write_t5(os.path.join(TMP, "t5-%d%d" % (gated, tied)), gated, tied)
                path = self.convert(folder, "f32")
                out = os.path.join(TMP, "t5-logits.f32")
                run = subprocess.run([T5_GREEDY, path, "12", "--logits", out, prompt], check=True,
                                     capture_output=True, text=True)
                got = json.loads(run.stdout)
                with open(os.path.join(folder, "tokenizer.json")) as f:
                    pieces = [p for p, _ in json.load(f)["model"]["vocab"]]
                ids = got["prompt"]
                self.assertEqual(ids[-1], 1)
                self.assertEqual("".join(pieces[i] for i in ids[:-1]).replace("\u2581", " ").strip(), prompt)
                ref_rows = []
                want = checkpoint_forward.T5(folder).greedy(ids, 12, 1, ref_rows)
                self.assertEqual(got["answer"], want)
                rows = np.fromfile(out, dtype="<f4").astype(np.float64).reshape(len(want), -1)
                worst = worst_of_rows(rows, np.array(ref_rows))
                print("t5 %s %s: %d tokens, largest difference %.1e of a row's largest logit"
                      % ("gated" if gated else "relu", "tied" if tied else "own head", len(want), worst))
                self.assertLess(worst, tol)

    def test_keys_of_the_files(self):
        gpt2 = self.convert(write_gpt2(os.path.join(TMP, "gpt2")), "f16")
        bert = self.convert(write_bert(os.path.join(TMP, "bert")), "f16")
        for path, arch, model in ((gpt2, "gpt2", "gpt2"), (bert, "bert", "bert")):
            pairs, tensors, _, _ = gguf_reader.read_file(path)
            kv = {k: v for k, _, v in pairs}
            names = {t[0]: (t[1], t[2]) for t in tensors}
            self.assertEqual((kv["general.architecture"], kv["tokenizer.dade.model"]), (arch, model))
            self.assertEqual(kv[arch + ".block_count"], LAYERS)
            self.assertEqual(names["position_embd.weight"], (1, [E, POSITIONS]))
            if arch == "gpt2":
                self.assertEqual(kv["tokenizer.dade.pre"], "gpt-2")
                self.assertEqual(names["blk.0.attn_qkv.weight"], (1, [E, 3 * E]))
                self.assertEqual(names["blk.1.ffn_down.weight"], (1, [FF, E]))
                self.assertNotIn("output.weight", names)  # the head is the token rows
                self.assertEqual(kv["tokenizer.dade.eos_token_id"], 256 + len(cv.MERGES))
            else:
                tokens = kv["tokenizer.dade.tokens"][1]
                self.assertEqual(tokens[:5], ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"])
                # a word's first piece behind the escaped space, a "##" piece bare
                self.assertEqual(tokens[5], "\u2581a")
                self.assertEqual(tokens[31], "a")
                self.assertEqual(kv["tokenizer.dade.token_type"][1][:3], [3, 2, 3])
                self.assertEqual((kv["tokenizer.dade.normalizer.lowercase"],
                                  kv["tokenizer.dade.normalizer.strip_accents"]), (True, True))
                self.assertEqual(names["token_types.weight"], (1, [E, 2]))
                self.assertFalse(any(n.startswith("pooler") for n in names))
                self.assertEqual(names["blk.0.ffn_up.weight"], (1, [E, FF]))

    def test_refusals_name_the_cause(self):
        cases = [(write_gpt2, "config.json", {"activation_function": "relu"}, "activation_function 'relu'"),
                 (write_gpt2, "config.json", {"scale_attn_by_inverse_layer_idx": True},
                  "scale_attn_by_inverse_layer_idx"),
                 (write_bert, "config.json", {"position_embedding_type": "relative_key"}, "absolute positions"),
                 (write_bert, "tokenizer.json", {"normalizer": {"type": "Lowercase"}}, "BertNormalizer")]
        for write, name, change, words in cases:
            with self.subTest(change=change):
                folder = write(os.path.join(TMP, "refused-" + write.__name__))
                with open(os.path.join(folder, name)) as f:
                    orig = json.load(f)
                with open(os.path.join(folder, name), "w") as f:
                    json.dump(dict(orig, **change), f)
                with self.assertRaises(checkpoint_convert.ConvertError) as e:
                    checkpoint_convert.convert(folder, os.path.join(TMP, "refused.gguf"))
                self.assertIn(words, str(e.exception))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        sys.exit(2)
    CORROW, T5_GREEDY, TMP = sys.argv[1:4]
    os.makedirs(TMP, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
