"""The checkpoint converter's families whose layout is not the plain decoder's:
BERT encoders ("bert"), T5 encoder-decoders ("t5") and GPT-2 ("gpt2"), each
a function from the checkpoint folder to the file's key/value pairs and
tensors, in the standard library and numpy. checkpoint_convert.convert
picks one by the config's model type (FAMILIES) and writes the file.

bert: the embeddings (token, position, token-type rows and their layer
norm), per layer the query, key and value projections with biases, the
output projection, its layer norm, the GELU feed-forward pair and the last
layer norm; the pooler and any masked-language head are left out, since
the pooled rows come from the hidden rows (the sentence models' pooling
configuration says how). The WordPiece vocabulary of tokenizer.json by id:
a word's first piece behind the escaped space, a "##" piece without its
mark, the added tokens as they stand; its lower-casing and accent rules
from the BertNormalizer (accents follow lower-casing when the checkpoint
leaves them open).

t5: the shared embedding, the encoder's and decoder's layers (self
attention with the first layer's relative position table, the decoder's
cross attention, a ReLU or gated-GELU feed-forward block, RMS norms), both
final norms and the head (for a tied checkpoint the shared embedding
times d_model^-1/2, the scaling its decoder applies before it). The unigram
vocabulary of tokenizer.json with its scores and precompiled character map,
padded with unused entries to the embedding's row count.

gpt2: the fused query/key/value projection and every other Conv1D weight
are stored input-major in the checkpoint, so they are transposed into the
file's output-major rows; the learned position rows, layer norms with
biases, the head tied to the token embedding. The byte-level BPE
vocabulary is the one every converted decoder gets.
"""

import base64
import json
import os

import numpy as np

import checkpoint_convert as cc

U8 = 0
UNKNOWN, UNUSED = 2, 5


class Tensors:
    """The file's tensors in the chosen type: matrices take it, vectors
    stay f32; every checkpoint name taken is marked used."""

    def __init__(self, weights, ttype):
        self.weights, self.ttype, self.out, self.used = weights, ttype, [], set()

    def take(self, key):
        if key not in self.weights:
            raise cc.ConvertError("the checkpoint holds no tensor %s" % key)
        self.used.add(key)
        return self.weights[key]

    def add(self, name, w, kind=None):
        kind = kind or (self.ttype if w.ndim == 2 else "f32")
        data = cc.tensor_bytes(w, kind)
        self.out.append((name, cc.TYPES[kind], list(reversed(w.shape)), len(data), data))

    def move(self, key, name, kind=None):
        self.add(name, self.take(key), kind)

    def check_all_used(self):
        left = sorted(k for k in self.weights if k not in self.used)
        if left:
            raise cc.ConvertError("checkpoint tensors the converter has no name for: %s" % ", ".join(left[:5]))


def read_json(folder, name):
    """Fields of FOLDER/name, None when the file is absent."""
    return cc.json_fields(folder, name, required=False)


# ---------------------------------------------------------------------------
# BERT
# ---------------------------------------------------------------------------

BERT_LAYER = {
    "attention.self.query": "attn_q",
    "attention.self.key": "attn_k",
    "attention.self.value": "attn_v",
    "attention.output.dense": "attn_output",
    "attention.output.LayerNorm": "attn_output_norm",
    "intermediate.dense": "ffn_up",
    "output.dense": "ffn_down",
    "output.LayerNorm": "layer_output_norm",
}
BERT_GLOBAL = {
    "embeddings.word_embeddings.weight": "token_embd.weight",
    "embeddings.position_embeddings.weight": "position_embd.weight",
    "embeddings.token_type_embeddings.weight": "token_types.weight",
    "embeddings.LayerNorm.weight": "token_embd_norm.weight",
    "embeddings.LayerNorm.bias": "token_embd_norm.bias",
}
# the sentence models' pooling modes -> the file's pooling types
POOLING = (("pooling_mode_mean_tokens", 1), ("pooling_mode_cls_token", 2))


def bert_vocabulary(folder, n_types):
    tok = cc.json_fields(folder, "tokenizer.json")
    model = tok.obj("model")
    if model.raw("type", "WordPiece") != "WordPiece" or "merges" in model:
        raise cc.ConvertError("%s: tokenizer model %s: a BERT checkpoint converts with a WordPiece vocabulary"
                              % (tok.path, cc.shown(model.raw("type"))))
    prefix = model.str("continuing_subword_prefix", "##")
    norm = tok.obj("normalizer", None) or cc.Fields(tok.path, {}, "normalizer")
    if norm.raw("type") != "BertNormalizer":
        raise cc.ConvertError("%s: normalizer %s: a BERT checkpoint converts with the BertNormalizer"
                              % (tok.path, cc.shown(norm.raw("type"))))
    lower = norm.bool("lowercase", True)
    strip = norm.bool("strip_accents", lower)
    by_id = {}
    for t, i in model.map("vocab").items():
        by_id[cc.token_id(model, "vocab[%s]" % json.dumps(t)[:40], i)] = t
    added = cc.added_tokens(tok)
    n = cc.padded_count(model, "vocab", list(by_id) + list(added), len(by_id) + len(added))
    tokens, types = [], []
    for i in range(n):
        if i in added:
            tokens.append(added[i][0])
            types.append(cc.CONTROL if added[i][1] else cc.USER_DEFINED)
        elif i in by_id:
            t = by_id[i]
            tokens.append(t[len(prefix):] if t.startswith(prefix) else "\u2581" + t)
            types.append(cc.NORMAL)
        else:
            tokens.append("[PAD%d]" % i)
            types.append(UNUSED)
    ids = {t: i for i, t in enumerate(tokens)}
    unk = model.str("unk_token", "[UNK]")
    if unk in ids:
        types[ids[unk]] = UNKNOWN
    kvs = [
        ("tokenizer.dade.model", cc.STR, "bert"),
        ("tokenizer.dade.tokens", cc.ARR, (cc.STR, tokens)),
        ("tokenizer.dade.token_type", cc.ARR, (cc.I32, types)),
        ("tokenizer.dade.token_type_count", cc.U32, n_types),
        ("tokenizer.dade.normalizer.lowercase", cc.BOOL, lower),
        ("tokenizer.dade.normalizer.strip_accents", cc.BOOL, strip),
    ]
    for key, text in (("bos", "[CLS]"), ("seperator", "[SEP]"), ("unknown", unk), ("padding", "[PAD]"),
                      ("mask", "[MASK]")):
        if text in ids:
            kvs.append(("tokenizer.dade.%s_token_id" % key, cc.U32, ids[text]))
    return kvs, n


def model_name(folder, cfg):
    name = cfg.raw("_name_or_path")
    return name if isinstance(name, str) and name else os.path.basename(os.path.normpath(folder))


def bert(folder, cfg, ttype):
    if cfg.raw("position_embedding_type", "absolute") != "absolute":
        raise cc.ConvertError("%s: position_embedding_type %s: BERT converts with absolute positions"
                              % (cfg.path, cc.shown(cfg.raw("position_embedding_type"))))
    if cfg.raw("hidden_act", "gelu") != "gelu":
        raise cc.ConvertError("%s: hidden_act %s: BERT converts with GELU feed-forwards"
                              % (cfg.path, cc.shown(cfg.raw("hidden_act"))))
    a = "bert"
    n_layer = cfg.int("num_hidden_layers", high=cc.MAX_LAYERS)
    n_embd = cfg.int("hidden_size")
    n_head = cfg.int("num_attention_heads", high=cc.MAX_HEADS)
    if n_embd % n_head:
        cfg.fail("num_attention_heads", n_head, "it must divide hidden_size (%d)" % n_embd)
    n_ff = cfg.int("intermediate_size")
    context = cfg.int("max_position_embeddings", high=cc.MAX_CONTEXT)
    eps = cfg.float("layer_norm_eps", 1e-12, above=0.0, high=1.0)
    vocab_kvs, n_vocab = bert_vocabulary(folder, cfg.int("type_vocab_size", 2, high=cc.MAX_VOCAB))
    kvs = [
        ("general.architecture", cc.STR, a),
        ("general.name", cc.STR, model_name(folder, cfg)),
        (a + ".context_length", cc.U32, context),
        (a + ".embedding_length", cc.U32, n_embd),
        (a + ".block_count", cc.U32, n_layer),
        (a + ".feed_forward_length", cc.U32, n_ff),
        (a + ".attention.head_count", cc.U32, n_head),
        (a + ".attention.layer_norm_epsilon", cc.F32V, eps),
        (a + ".attention.causal", cc.BOOL, False),
        (a + ".vocab_size", cc.U32, n_vocab),
    ]
    pooling = read_json(folder, os.path.join("1_Pooling", "config.json"))
    if pooling:
        for key, kind in POOLING:
            if pooling.bool(key, False):
                kvs.append((a + ".pooling_type", cc.U32, kind))
                break
    kvs += vocab_kvs

    def skip(name):
        # the pooler, the masked-language head and the stored position ids
        bare = name[5:] if name.startswith("bert.") else name
        return bare.startswith(("pooler.", "cls.")) or name.startswith("cls.") or bare == "embeddings.position_ids"

    weights = cc.read_weights(folder, skip)
    base = "bert." if any(k.startswith("bert.") for k in weights) else ""
    cc.layer_count(weights, base + "encoder.layer.%d.", n_layer, "num_hidden_layers", cfg)
    t = Tensors(weights, ttype)
    for key, name in BERT_GLOBAL.items():
        t.move(base + key, name)
    for il in range(n_layer):
        p = "%sencoder.layer.%d." % (base, il)
        for key, name in BERT_LAYER.items():
            for part in ("weight", "bias"):
                t.move(p + key + "." + part, "blk.%d.%s.%s" % (il, name, part))
    t.check_all_used()
    return kvs, t.out


# ---------------------------------------------------------------------------
# T5
# ---------------------------------------------------------------------------



def t5_vocabulary(folder, n_rows):
    tok = cc.json_fields(folder, "tokenizer.json")
    model = tok.obj("model")
    if model.raw("type") != "Unigram":
        raise cc.ConvertError("%s: tokenizer model %s: a T5 checkpoint converts with a unigram vocabulary"
                              % (tok.path, cc.shown(model.raw("type"))))
    pieces = model.list("vocab")
    if len(pieces) > n_rows:
        raise cc.ConvertError("%s: %d vocabulary entries for %d embedding rows" % (tok.path, len(pieces), n_rows))
    for k, p in enumerate(pieces):
        if not (isinstance(p, list) and len(p) == 2 and isinstance(p[0], str) and not isinstance(p[1], bool)
                and isinstance(p[1], (int, float)) and cc.math.isfinite(p[1])):
            model.fail("vocab[%d]" % k, p, "a piece and its finite score are needed")
    added = cc.added_tokens(tok)
    unk = model.int("unk_id", None, low=0, high=cc.MAX_VOCAB)
    tokens, scores, types = [], [], []
    for i in range(n_rows):
        if i < len(pieces):
            tokens.append(pieces[i][0])
            scores.append(float(pieces[i][1]))
            kind = cc.NORMAL
            if i == unk:
                kind = UNKNOWN
            elif i in added and added[i][1]:
                kind = cc.CONTROL
            elif i in added:
                kind = cc.USER_DEFINED
            types.append(kind)
        else:
            tokens.append("[PAD%d]" % i)
            scores.append(0.0)
            types.append(UNUSED)
    charsmap = b""
    steps = []
    norm = tok.obj("normalizer", None) or cc.Fields(tok.path, {}, "normalizer")
    for k, s in enumerate(norm.list("normalizers") if norm.raw("type") == "Sequence" else [norm.value]):
        step = cc.Fields(tok.path, s, "normalizer.normalizers[%d]" % k)
        steps.append(step.raw("type"))
        if step.raw("type") == "Precompiled":
            text = step.str("precompiled_charsmap")
            try:
                charsmap = base64.b64decode(text, validate=True)
            except ValueError:
                step.fail("precompiled_charsmap", text, "base64 text is needed")
    pre = tok.obj("pre_tokenizer", None) or cc.Fields(tok.path, {}, "pre_tokenizer")
    ids = {t: i for i, t in enumerate(tokens)}
    kvs = [
        ("tokenizer.dade.model", cc.STR, "t5"),
        ("tokenizer.dade.tokens", cc.ARR, (cc.STR, tokens)),
        ("tokenizer.dade.scores", cc.ARR, (cc.F32V, scores)),
        ("tokenizer.dade.token_type", cc.ARR, (cc.I32, types)),
        ("tokenizer.dade.add_space_prefix", cc.BOOL, pre.bool("add_prefix_space", True)),
        ("tokenizer.dade.remove_extra_whitespaces", cc.BOOL, "Replace" in steps),
        ("tokenizer.dade.add_bos_token", cc.BOOL, False),
        ("tokenizer.dade.add_eos_token", cc.BOOL, True),
    ]
    if charsmap:
        kvs.append(("tokenizer.dade.precompiled_charsmap", cc.ARR, (U8, list(charsmap))))
    for key, text in (("eos", "</s>"), ("unknown", "<unk>"), ("padding", "<pad>")):
        if text in ids:
            kvs.append(("tokenizer.dade.%s_token_id" % key, cc.U32, ids[text]))
    return kvs


def t5(folder, cfg, ttype):
    proj = cfg.raw("feed_forward_proj", "relu")
    if proj not in ("relu", "gated-gelu"):
        raise cc.ConvertError("%s: feed_forward_proj %s: T5 converts with relu or gated-gelu blocks"
                              % (cfg.path, cc.shown(proj)))
    if cfg.int("relative_attention_max_distance", 128) != 128:
        raise cc.ConvertError("%s: relative_attention_max_distance %s: the file's buckets reach 128"
                              % (cfg.path, cfg.raw("relative_attention_max_distance")))
    a = "t5"
    n_enc = cfg.int("num_layers", high=cc.MAX_LAYERS)
    n_dec = cfg.int("num_decoder_layers", n_enc, high=cc.MAX_LAYERS)
    gated = proj == "gated-gelu"
    tied = cfg.bool("tie_word_embeddings", True)
    d_model = cfg.int("d_model")
    n_head = cfg.int("num_heads", high=cc.MAX_HEADS)
    d_kv = cfg.int("d_kv")
    if n_head * d_kv > cc.MAX_WIDTH:
        cfg.fail("d_kv", d_kv, "%d heads of it exceed %d values" % (n_head, cc.MAX_WIDTH))
    d_ff = cfg.int("d_ff")
    context = cfg.int("n_positions", 512, high=cc.MAX_CONTEXT)
    eps = cfg.float("layer_norm_epsilon", 1e-6, above=0.0, high=1.0)
    buckets = cfg.int("relative_attention_num_buckets", high=1024)
    start = cfg.int("decoder_start_token_id", 0, low=0, high=cc.MAX_VOCAB - 1)

    def skip(name):
        # copies of the shared embedding; the tied head is that embedding
        return name in ("encoder.embed_tokens.weight", "decoder.embed_tokens.weight") or (
            tied and name == "lm_head.weight")

    weights = cc.read_weights(folder, skip)
    cc.layer_count(weights, "encoder.block.%d.", n_enc, "num_layers", cfg)
    cc.layer_count(weights, "decoder.block.%d.", n_dec, "num_decoder_layers" if "num_decoder_layers" in cfg
                   else "num_layers", cfg)
    if "shared.weight" not in weights or weights["shared.weight"].ndim != 2:
        raise cc.ConvertError("the checkpoint holds no shared.weight matrix")
    n_rows = weights["shared.weight"].shape[0]
    kvs = [
        ("general.architecture", cc.STR, a),
        ("general.name", cc.STR, model_name(folder, cfg)),
        (a + ".context_length", cc.U32, context),
        (a + ".embedding_length", cc.U32, d_model),
        (a + ".block_count", cc.U32, n_enc),
        (a + ".decoder_block_count", cc.U32, n_dec),
        (a + ".feed_forward_length", cc.U32, d_ff),
        (a + ".attention.head_count", cc.U32, n_head),
        (a + ".attention.head_count_kv", cc.U32, n_head),
        (a + ".attention.key_length", cc.U32, d_kv),
        (a + ".attention.value_length", cc.U32, d_kv),
        (a + ".attention.layer_norm_rms_epsilon", cc.F32V, eps),
        (a + ".attention.relative_buckets_count", cc.U32, buckets),
        (a + ".decoder_start_token_id", cc.U32, start),
        (a + ".vocab_size", cc.U32, n_rows),
    ] + t5_vocabulary(folder, n_rows)

    t = Tensors(weights, ttype)
    t.move("shared.weight", "token_embd.weight")
    if not tied:
        t.move("lm_head.weight", "output.weight")
    else:
        # a tied checkpoint's decoder scales its last rows by d_model^-1/2
        # before the shared embedding; the head written here carries it
        t.add("output.weight", (weights["shared.weight"] * d_model ** -0.5).astype(np.float32))
    t.move("encoder.final_layer_norm.weight", "enc.output_norm.weight")
    t.move("decoder.final_layer_norm.weight", "dec.output_norm.weight")

    def ffn(src, dst):
        if gated:
            t.move(src + "DenseReluDense.wi_0.weight", dst + "ffn_gate.weight")
            t.move(src + "DenseReluDense.wi_1.weight", dst + "ffn_up.weight")
        else:
            t.move(src + "DenseReluDense.wi.weight", dst + "ffn_up.weight")
        t.move(src + "DenseReluDense.wo.weight", dst + "ffn_down.weight")
        t.move(src + "layer_norm.weight", dst + "ffn_norm.weight")

    def attention(src, dst, kind, prefix):
        for x in "qkvo":
            t.move(src + "%s.%s.weight" % (kind, x), dst + "%sattn_%s.weight" % (prefix, x))
        bias = src + kind + ".relative_attention_bias.weight"
        if bias in weights:
            t.move(bias, dst + "%sattn_rel_b.weight" % prefix)
        t.move(src + "layer_norm.weight", dst + "%sattn_norm.weight" % prefix)

    for il in range(n_enc):
        src, dst = "encoder.block.%d.layer." % il, "enc.blk.%d." % il
        attention(src + "0.", dst, "SelfAttention", "")
        ffn(src + "1.", dst)
    for il in range(n_dec):
        src, dst = "decoder.block.%d.layer." % il, "dec.blk.%d." % il
        attention(src + "0.", dst, "SelfAttention", "")
        attention(src + "1.", dst, "EncDecAttention", "cross_")
        ffn(src + "2.", dst)
    t.check_all_used()
    return kvs, t.out


# ---------------------------------------------------------------------------
# GPT-2
# ---------------------------------------------------------------------------

# checkpoint names (after "transformer.") -> the file's; the Conv1D weights
# are stored input-major and are transposed
GPT2_GLOBAL = {"wte.weight": "token_embd.weight", "wpe.weight": "position_embd.weight",
               "ln_f.weight": "output_norm.weight", "ln_f.bias": "output_norm.bias"}
GPT2_LAYER = {"ln_1": "attn_norm", "attn.c_attn": "attn_qkv", "attn.c_proj": "attn_output", "ln_2": "ffn_norm",
              "mlp.c_fc": "ffn_up", "mlp.c_proj": "ffn_down"}
GPT2_CONV1D = ("attn.c_attn", "attn.c_proj", "mlp.c_fc", "mlp.c_proj")


def gpt2(folder, cfg, ttype):
    if cfg.raw("activation_function", "gelu_new") not in ("gelu_new", "gelu_pytorch_tanh"):
        raise cc.ConvertError("%s: activation_function %s: GPT-2 converts with the tanh form of GELU"
                              % (cfg.path, cc.shown(cfg.raw("activation_function"))))
    for key in ("scale_attn_by_inverse_layer_idx", "reorder_and_upcast_attn"):
        if cfg.bool(key, False):
            raise cc.ConvertError("%s: %s: GPT-2 converts without it" % (cfg.path, key))
    if cfg.bool("scale_attn_weights", True) is False:
        raise cc.ConvertError("%s: scale_attn_weights false: GPT-2 converts with scores scaled by the head size"
                              % cfg.path)
    a = "gpt2"
    n_embd = cfg.int("n_embd", high=cc.MAX_WIDTH // 4)
    n_layer = cfg.int("n_layer", high=cc.MAX_LAYERS)
    n_head = cfg.int("n_head", high=cc.MAX_HEADS)
    if n_embd % n_head:
        cfg.fail("n_head", n_head, "it must divide n_embd (%d)" % n_embd)
    context = cfg.int("n_positions", None, high=cc.MAX_CONTEXT) or cfg.int("n_ctx", high=cc.MAX_CONTEXT)
    n_ff = cfg.int("n_inner", None) or 4 * n_embd
    eps = cfg.float("layer_norm_epsilon", 1e-5, above=0.0, high=1.0)
    vocab_kvs, n_vocab = cc.vocabulary(folder)
    named = {k for k, _, _ in vocab_kvs}
    # a tokenizer_config.json without them: the config's ids
    for key, cfg_key in (("bos", "bos_token_id"), ("eos", "eos_token_id")):
        if "tokenizer.dade.%s_token_id" % key not in named and cfg_key in cfg:
            vocab_kvs.append(("tokenizer.dade.%s_token_id" % key, cc.U32,
                              cfg.int(cfg_key, low=0, high=n_vocab - 1)))
    kvs = [
        ("general.architecture", cc.STR, a),
        ("general.name", cc.STR, model_name(folder, cfg)),
        (a + ".context_length", cc.U32, context),
        (a + ".embedding_length", cc.U32, n_embd),
        (a + ".block_count", cc.U32, n_layer),
        (a + ".feed_forward_length", cc.U32, n_ff),
        (a + ".attention.head_count", cc.U32, n_head),
        (a + ".attention.layer_norm_epsilon", cc.F32V, eps),
        (a + ".vocab_size", cc.U32, n_vocab),
    ] + vocab_kvs

    def skip(name):
        # the causal masks stored as buffers, and the head tied to wte
        return name.endswith((".attn.bias", ".attn.masked_bias")) or name == "lm_head.weight"

    weights = cc.read_weights(folder, skip)
    base = "transformer." if any(k.startswith("transformer.") for k in weights) else ""
    cc.layer_count(weights, base + "h.%d.", n_layer, "n_layer", cfg)
    if base + "wte.weight" not in weights:
        raise cc.ConvertError("the checkpoint holds no tensor %swte.weight" % base)
    if weights[base + "wte.weight"].shape[0] != n_vocab:
        raise cc.ConvertError("%d token rows for a vocabulary of %d" % (weights[base + "wte.weight"].shape[0], n_vocab))
    t = Tensors(weights, ttype)
    for key, name in GPT2_GLOBAL.items():
        t.move(base + key, name)
    for il in range(n_layer):
        p = "%sh.%d." % (base, il)
        for key, name in GPT2_LAYER.items():
            w = t.take(p + key + ".weight")
            t.add("blk.%d.%s.weight" % (il, name), np.ascontiguousarray(w.T) if key in GPT2_CONV1D else w)
            t.move(p + key + ".bias", "blk.%d.%s.bias" % (il, name))
    t.check_all_used()
    return kvs, t.out


FAMILIES = {"bert": bert, "t5": t5, "gpt2": gpt2}
# the model types whose files are encoders (rows of hidden states to pool)
ENCODERS = ("bert",)
