#!/usr/bin/env python3
"""A published checkpoint folder (config.json, safetensors weights,
tokenizer.json and tokenizer_config.json) as a language-model GGUF file of
this project's format, in the standard library and numpy.

    checkpoint_convert.py FOLDER OUT [--type f32|f16|q8_0]

The checkpoint's model type picks a row of ARCHS (the file's architecture
and whether the query and key rows are reordered); any other model type
whose config names a causal decoder with SiLU feed-forwards and no biases
becomes "rodiv" (SmolLM2's); the model types "bert", "t5" and "gpt2" are
rows of checkpoint_families.FAMILIES, beside this file, with layouts and
vocabularies of their own. The pre-tokenizer name comes from the shape of
tokenizer.json's pre-tokenizer (PRE_TOKENIZERS). A checkpoint rotates each head's pairs (i, i + d/2)
(its halves); "rodiv" rotates adjacent pairs (2i, 2i + 1), so for it the
rows of every query and key head are interleaved, row 2i from row i and row
2i + 1 from row i + d/2, which turns one rotation into the other and leaves
the attention scores as they were. The NEOX architectures ("qwen2",
"qwen3") rotate halves themselves and take the rows as they are.

Matrices take the chosen type; norms, biases and every other vector stay
f32. Q8_0 blocks are made as the tensor library's quantiser makes them
(amax / 127 in single precision, codes rounded half away from zero), so
that the bytes agree with a file the library quantises. The vocabulary is
the byte-level BPE of tokenizer.json: tokens by id (its added tokens among
them, special ones as control tokens), merges in rank order, the special
token ids and the chat template of tokenizer_config.json.
"""

import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gguf_reader  # noqa: E402
import safetensors_ref  # noqa: E402

# GGUF value types used here
U32, I32, F32V, BOOL, STR, ARR = 4, 5, 6, 7, 8, 9
# tensor element types
TYPES = {"f32": 0, "f16": 1, "q8_0": 8}

# model type -> the file's architecture, whether the query and key rows are
# interleaved for adjacent-pair rotation
ARCHS = {
    "qwen2": ("qwen2", False),
    "qwen3": ("qwen3", False),
}
PLAIN_DECODER = ("rodiv", True)

# the pre-tokenizer of tokenizer.json (its steps' types, and whether digits
# stand alone) -> the vocabulary's pre-tokenizer name
PRE_TOKENIZERS = {
    (("Digits", True), ("ByteLevel", None)): "smollm",
    (("Split", None), ("ByteLevel", None)): "qwen2",
    (("ByteLevel", None),): "gpt-2",
}

# checkpoint names -> the file's names; "{}" is the layer
GLOBAL_NAMES = {
    "model.embed_tokens.weight": "token_embd.weight",
    "model.norm.weight": "output_norm.weight",
    "lm_head.weight": "output.weight",
}
LAYER_NAMES = {
    "input_layernorm.weight": "attn_norm.weight",
    "self_attn.q_proj.weight": "attn_q.weight",
    "self_attn.k_proj.weight": "attn_k.weight",
    "self_attn.v_proj.weight": "attn_v.weight",
    "self_attn.q_proj.bias": "attn_q.bias",
    "self_attn.k_proj.bias": "attn_k.bias",
    "self_attn.v_proj.bias": "attn_v.bias",
    "self_attn.o_proj.weight": "attn_output.weight",
    "self_attn.q_norm.weight": "attn_q_norm.weight",
    "self_attn.k_norm.weight": "attn_k_norm.weight",
    "post_attention_layernorm.weight": "ffn_norm.weight",
    "mlp.gate_proj.weight": "ffn_gate.weight",
    "mlp.up_proj.weight": "ffn_up.weight",
    "mlp.down_proj.weight": "ffn_down.weight",
}

# tokenizer.json token kinds -> the vocabulary's token types
NORMAL, CONTROL, USER_DEFINED = 1, 3, 4


class ConvertError(Exception):
    pass


def as_f32(dtype, dims, data):
    """One checkpoint tensor as a float32 array, outermost dimension first."""
    if dtype == "BF16":
        a = (np.frombuffer(data, dtype="<u2").astype(np.uint32) << 16).view(np.float32)
    elif dtype == "F16":
        a = np.frombuffer(data, dtype="<f2").astype(np.float32)
    elif dtype == "F32":
        a = np.frombuffer(data, dtype="<f4").astype(np.float32)
    else:
        raise ConvertError("tensor of dtype %s: only BF16, F16 and F32 checkpoints convert" % dtype)
    return a.reshape(dims)


def read_weights(folder, skip=None):
    """{checkpoint name: float32 array} over one file or a sharded set, the
    names for which skip(name) holds left out."""
    index = os.path.join(folder, "model.safetensors.index.json")
    if os.path.exists(index):
        with open(index) as f:
            files = sorted(set(json.load(f)["weight_map"].values()))
    else:
        files = ["model.safetensors"]
    out = {}
    for name in files:
        _, _, tensors = safetensors_ref.read_file(os.path.join(folder, name))
        for key, (dtype, dims, _, _, data) in tensors.items():
            key = key.decode("utf-8")
            if skip is None or not skip(key):
                out[key] = as_f32(dtype, dims, data)
    return out


def interleave_heads(w, n_head):
    """Rows of each head reordered from halves to adjacent pairs: new row
    2i + j of a head is old row j * d/2 + i."""
    rows = w.shape[0]
    d = rows // n_head
    tail = w.shape[1:]
    return w.reshape(n_head, 2, d // 2, *tail).swapaxes(1, 2).reshape(rows, *tail)


def quantize_q8_0(a):
    """Q8_0 blocks of a float32 array whose rows are whole blocks of 32, as
    the library's reference quantiser computes them in single precision."""
    x = a.reshape(-1, 32).astype(np.float32)
    amax = np.max(np.abs(x), axis=1)
    d = amax / np.float32(127.0)
    with np.errstate(divide="ignore"):
        inv = np.where(d != 0, np.float32(1.0) / d, np.float32(0.0)).astype(np.float32)
    v = x * inv[:, None]
    half = np.where(v < 0, np.float32(-0.49999997), np.float32(0.49999997)).astype(np.float32)
    q = np.trunc(v + half).astype(np.int8)
    blocks = np.empty(x.shape[0], dtype=[("d", "<f2"), ("q", "i1", (32,))])
    blocks["d"] = d.astype(np.float16)
    blocks["q"] = q
    return blocks.tobytes()


def tensor_bytes(a, ttype):
    if ttype == "f32":
        return a.astype("<f4").tobytes()
    if ttype == "f16":
        return a.astype("<f2").tobytes()
    if a.shape[-1] % 32:
        raise ConvertError("rows of %d values are no whole number of q8_0 blocks" % a.shape[-1])
    return quantize_q8_0(a)


def pre_tokenizer(tok):
    pt = tok.get("pre_tokenizer") or {}
    steps = pt.get("pretokenizers", []) if pt.get("type") == "Sequence" else [pt]
    shape = tuple((s.get("type"), s.get("individual_digits") if s.get("type") == "Digits" else None) for s in steps)
    if shape not in PRE_TOKENIZERS:
        raise ConvertError("pre-tokenizer %s: the converter knows no such vocabulary" % json.dumps(pt)[:200])
    return PRE_TOKENIZERS[shape]


def family(cfg):
    """The file's architecture and the row order of the checkpoint."""
    mt = cfg.get("model_type")
    if mt in ARCHS:
        return ARCHS[mt]
    causal = any(a.endswith("ForCausalLM") for a in cfg.get("architectures", []))
    if (causal and cfg.get("hidden_act") == "silu" and not cfg.get("attention_bias")
            and not cfg.get("mlp_bias") and not cfg.get("rope_interleaved")):
        return PLAIN_DECODER
    raise ConvertError("model type %r: the converter knows %s, bert, t5, gpt2 and plain SiLU decoders without biases"
                       % (mt, ", ".join(ARCHS)))


def vocabulary(folder):
    """The tokenizer's key/value pairs."""
    with open(os.path.join(folder, "tokenizer.json"), encoding="utf-8") as f:
        tok = json.load(f)
    pre = pre_tokenizer(tok)
    cfg_path = os.path.join(folder, "tokenizer_config.json")
    cfg = {}
    if os.path.exists(cfg_path):
        with open(cfg_path, encoding="utf-8") as f:
            cfg = json.load(f)
    model = tok["model"]
    # GPT-2's tokenizer.json names no type: a vocabulary with merges is BPE
    if model.get("type", "BPE" if "merges" in model else None) != "BPE":
        raise ConvertError("tokenizer model %r: only byte-level BPE vocabularies convert" % model.get("type"))
    by_id = {i: t for t, i in model["vocab"].items()}
    types = {i: NORMAL for i in by_id}
    for added in tok.get("added_tokens", []):
        by_id[added["id"]] = added["content"]
        types[added["id"]] = CONTROL if added.get("special") else USER_DEFINED
    n = max(by_id) + 1
    # ids no token holds (a padded vocabulary) get a placeholder text
    tokens = [by_id.get(i, "[PAD%d]" % i) for i in range(n)]
    ttypes = [types.get(i, USER_DEFINED) for i in range(n)]
    merges = [m if isinstance(m, str) else " ".join(m) for m in model["merges"]]
    ids = {t: i for i, t in enumerate(tokens)}

    def special(name):
        v = cfg.get(name)
        if isinstance(v, dict):
            v = v.get("content")
        return ids.get(v) if v is not None else None

    kvs = [
        ("tokenizer.dade.model", STR, "gpt2"),
        ("tokenizer.dade.pre", STR, pre),
        ("tokenizer.dade.tokens", ARR, (STR, tokens)),
        ("tokenizer.dade.token_type", ARR, (I32, ttypes)),
        ("tokenizer.dade.merges", ARR, (STR, merges)),
    ]
    for key, name in (("bos", "bos_token"), ("eos", "eos_token"), ("unknown", "unk_token"),
                      ("padding", "pad_token")):
        i = special(name)
        if i is not None:
            kvs.append(("tokenizer.dade.%s_token_id" % key, U32, i))
    kvs.append(("tokenizer.dade.add_bos_token", BOOL, bool(cfg.get("add_bos_token", False))))
    kvs.append(("tokenizer.dade.add_eos_token", BOOL, bool(cfg.get("add_eos_token", False))))
    template = cfg.get("chat_template")
    if isinstance(template, str):
        kvs.append(("tokenizer.chat_template", STR, template))
    return kvs, n


def convert(folder, out, ttype="f16"):
    if ttype not in TYPES:
        raise ConvertError("type %s: the converter writes %s" % (ttype, ", ".join(TYPES)))
    with open(os.path.join(folder, "config.json")) as f:
        cfg = json.load(f)
    import checkpoint_families  # the encoder, encoder-decoder and GPT-2 rows, beside this file

    if cfg.get("model_type") in checkpoint_families.FAMILIES:
        kvs, tensors = checkpoint_families.FAMILIES[cfg["model_type"]](folder, cfg, ttype)
        tmp = out + ".part"
        gguf_reader.write_gguf(tmp, kvs, tensors)
        os.replace(tmp, out)
        return out
    arch, interleave = family(cfg)
    n_head, n_head_kv = cfg["num_attention_heads"], cfg.get("num_key_value_heads", cfg["num_attention_heads"])
    n_embd, n_layer = cfg["hidden_size"], cfg["num_hidden_layers"]
    head_dim = cfg.get("head_dim") or n_embd // n_head
    if cfg.get("rope_scaling"):
        raise ConvertError("rope_scaling %r: scaled rotations do not convert" % (cfg["rope_scaling"],))

    vocab_kvs, n_vocab = vocabulary(folder)
    name = cfg.get("_name_or_path") or os.path.basename(os.path.normpath(folder))
    a = arch
    kvs = [
        ("general.architecture", STR, arch),
        ("general.name", STR, name),
        (a + ".context_length", U32, cfg.get("max_position_embeddings", 4096)),
        (a + ".embedding_length", U32, n_embd),
        (a + ".block_count", U32, n_layer),
        (a + ".feed_forward_length", U32, cfg["intermediate_size"]),
        (a + ".attention.head_count", U32, n_head),
        (a + ".attention.head_count_kv", U32, n_head_kv),
        (a + ".attention.key_length", U32, head_dim),
        (a + ".attention.value_length", U32, head_dim),
        (a + ".rope.dimension_count", U32, head_dim),
        (a + ".attention.layer_norm_rms_epsilon", F32V, float(cfg.get("rms_norm_eps", 1e-6))),
        (a + ".rope.freq_base", F32V, float(cfg.get("rope_theta", 10000.0))),
        (a + ".vocab_size", U32, n_vocab),
    ] + vocab_kvs

    weights = read_weights(folder)
    tied = cfg.get("tie_word_embeddings", False)
    tensors = []
    used = set()

    def add(gguf_name, w):
        kind = ttype if w.ndim == 2 else "f32"
        data = tensor_bytes(w, kind)
        tensors.append((gguf_name, TYPES[kind], list(reversed(w.shape)), len(data), data))

    for key, target in GLOBAL_NAMES.items():
        if key in weights and not (tied and key == "lm_head.weight"):
            add(target, weights[key])
            used.add(key)
    for il in range(n_layer):
        prefix = "model.layers.%d." % il
        for key, target in LAYER_NAMES.items():
            w = weights.get(prefix + key)
            if w is None:
                continue
            if interleave and key.startswith(("self_attn.q_proj", "self_attn.k_proj")):
                w = interleave_heads(w, n_head if "q_proj" in key else n_head_kv)
            add("blk.%d.%s" % (il, target), w)
            used.add(prefix + key)
    if tied:
        used.add("lm_head.weight")
    left = sorted(k for k in weights if k not in used and not k.endswith("rotary_emb.inv_freq"))
    if left:
        raise ConvertError("checkpoint tensors the converter has no name for: %s" % ", ".join(left[:5]))
    tmp = out + ".part"
    gguf_reader.write_gguf(tmp, kvs, tensors)
    os.replace(tmp, out)
    return out


def main(argv):
    args = argv[1:]
    ttype = "f16"
    if "--type" in args:
        i = args.index("--type")
        if i + 1 >= len(args):
            sys.stderr.write(__doc__)
            return 2
        ttype = args[i + 1]
        del args[i:i + 2]
    if len(args) != 2:
        sys.stderr.write(__doc__)
        return 2
    try:
        convert(args[0], args[1], ttype)
    except (ConvertError, OSError, KeyError, ValueError) as e:
        sys.stderr.write("checkpoint_convert: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
