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
import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# (run as a program, numpy is checked first; --help needs none)
ONLY_HELP = __name__ == "__main__" and bool({"-h", "--help"} & set(sys.argv[1:]))
if __name__ == "__main__" and not ONLY_HELP:
    import python_env

    python_env.require(["numpy"], "checkpoint_convert.py")
if not ONLY_HELP:
    import numpy as np  # noqa: E402

    import safetensors_ref  # noqa: E402
import gguf_reader  # noqa: E402

# Written into every file, with the source's identity (SOURCE_KEY): a file
# made by another version of the converter is made again. Raise it with
# any change to what a conversion writes.
VERSION = 2
SOURCE_KEY = "general.source.converter"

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


# The ranges of a checkpoint's sizes: wide enough for every published
# model, narrow enough that no loop or allocation they drive runs away and
# that every size and their products fit the file's 32-bit fields.
MAX_WIDTH = 1 << 20       # hidden, feed-forward and head widths
MAX_HEADS = 1 << 14
MAX_LAYERS = 1 << 12
MAX_CONTEXT = 1 << 27     # positions
MAX_VOCAB = 1 << 24       # rows and ids of a vocabulary
REQUIRED = object()


def kind_of(value):
    """A JSON value's kind, for a refusal."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a text"
    if isinstance(value, list):
        return "an array"
    return "an object"


def shown(value):
    """A value as a refusal shows it: texts quoted, the rest as JSON."""
    if isinstance(value, str) or (isinstance(value, float) and not math.isfinite(value)):
        text = repr(value)
    else:
        text = json.dumps(value)
    return text if len(text) <= 60 else text[:57] + "..."


class Fields:
    """One JSON object of a checkpoint's files, read field by field: each
    reader checks the value's type and range and refuses in one line
    naming the file, the field and the value (ConvertError)."""

    def __init__(self, path, value, where=""):
        self.path, self.where = path, where
        if not isinstance(value, dict):
            raise ConvertError("%s: %sis %s, not a JSON object" % (path, where and where + " ", kind_of(value)))
        self.value = value

    def fail(self, key, value, rule):
        raise ConvertError("%s: %s%s is %s; %s" % (self.path, self.where and self.where + ".", key, shown(value),
                                                   rule))

    def __contains__(self, key):
        return self.value.get(key) is not None

    def raw(self, key, default=None):
        v = self.value.get(key)
        return default if v is None else v

    def _present(self, key, default):
        v = self.value.get(key)
        if v is None:
            if default is REQUIRED:
                raise ConvertError("%s: %s%s is missing" % (self.path, self.where and self.where + ".", key))
            return None
        return v

    def int(self, key, default=REQUIRED, low=1, high=MAX_WIDTH):
        v = self._present(key, default)
        if v is None:
            return default
        if isinstance(v, float) and v.is_integer():
            v = int(v)
        if isinstance(v, bool) or not isinstance(v, int) or not low <= v <= high:
            self.fail(key, v, "a whole number from %d to %d is needed" % (low, high))
        return v

    def float(self, key, default=REQUIRED, low=None, high=None, above=None):
        v = self._present(key, default)
        if v is None:
            return default
        if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v) or \
                (low is not None and v < low) or (high is not None and v > high) or (above is not None and v <= above):
            rule = "a finite number" + ("" if low is None else " from %g" % low) + \
                ("" if high is None else " to %g" % high) + ("" if above is None else " above %g" % above)
            self.fail(key, v, rule + " is needed")
        return float(v)

    def _of_kind(self, key, default, kind, rule):
        """The member when it is of the Python kind, default when absent."""
        v = self._present(key, default)
        if v is None:
            return default
        if not isinstance(v, kind):
            self.fail(key, v, rule)
        return v

    def bool(self, key, default=REQUIRED):
        return self._of_kind(key, default, bool, "true or false is needed")

    def str(self, key, default=REQUIRED):
        return self._of_kind(key, default, str, "a text is needed")

    def list(self, key, default=REQUIRED):
        return self._of_kind(key, default, list, "an array is needed")

    def obj(self, key, default=REQUIRED):
        """The member as Fields of its own, or default when absent."""
        v = self._of_kind(key, default, dict, "an object is needed")
        return v if v is default else Fields(self.path, v, (self.where + "." if self.where else "") + key)

    def map(self, key):
        """A member that must be an object, as a plain dict."""
        return self.obj(key).value


ABSENT = object()


def read_json_file(path, required=True):
    """The file's JSON value, ABSENT when it is absent and not required; a
    file that cannot be read or parsed is one line naming it."""
    if not os.path.exists(path):
        if required:
            raise ConvertError("%s: no such file" % path)
        return ABSENT
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, UnicodeError) as e:
        raise ConvertError("%s: cannot be read: %s" % (path, getattr(e, "strerror", None) or e))
    except ValueError as e:
        raise ConvertError("%s: not JSON: %s" % (path, e))
    except RecursionError:
        raise ConvertError("%s: not JSON: nested too deeply" % path)


def json_fields(folder, name, required=True):
    """Fields of FOLDER/name (None when absent and not required)."""
    path = os.path.join(folder, name)
    value = read_json_file(path, required)
    return None if value is ABSENT else Fields(path, value)


# safetensors dtypes -> bytes per value (BF16, F16 and F32 convert; the
# others are checked for their size, since a checkpoint stores buffers such
# as position ids in them, which a family leaves out)
DTYPE_SIZES = {"BOOL": 1, "U8": 1, "I8": 1, "F8_E4M3": 1, "F8_E5M2": 1, "I16": 2, "U16": 2, "F16": 2, "BF16": 2,
               "I32": 4, "U32": 4, "F32": 4, "I64": 8, "U64": 8, "F64": 8}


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


def safetensors_entries(path):
    """{name: (dtype, dims, data)} of one safetensors file, every entry's
    dtype, shape and byte range checked against the file before any is
    read: a shape whose product disagrees with its bytes, or bytes past the
    file's end, is one line naming the file, the tensor and the value."""
    try:
        size = os.path.getsize(path)
        if size < 8:
            raise ConvertError("%s: %d bytes, too short for a safetensors file" % (path, size))
        with open(path, "rb") as f:
            (n,) = struct.unpack("<Q", f.read(8))
        if n > size - 8 or n > 1 << 28:
            raise ConvertError("%s: header of %d bytes in a file of %d" % (path, n, size))
        with open(path, "rb") as f:
            f.seek(8)
            header = json.loads(f.read(n).decode("utf-8"))
    except OSError as e:
        raise ConvertError("%s: cannot be read: %s" % (path, e.strerror or e))
    except (ValueError, UnicodeError, RecursionError) as e:
        raise ConvertError("%s: the safetensors header is not JSON: %s" % (path, e))
    if not isinstance(header, dict):
        raise ConvertError("%s: the safetensors header is %s, not a JSON object" % (path, kind_of(header)))
    data_len = size - 8 - n
    for key, value in header.items():
        if key == "__metadata__":
            continue
        entry = Fields(path, value, "tensor %r" % key[:80])
        dtype = entry.str("dtype")
        if dtype not in DTYPE_SIZES:
            entry.fail("dtype", dtype, "a safetensors dtype (%s) is needed" % ", ".join(DTYPE_SIZES))
        dims = entry.list("shape")
        count = 1
        for d in dims:
            if isinstance(d, bool) or not isinstance(d, int) or not 0 <= d < 1 << 31:
                entry.fail("shape", dims, "sizes from 0 to 2147483647 are needed")
            count *= d
        offsets = entry.list("data_offsets")
        if len(offsets) != 2 or any(isinstance(o, bool) or not isinstance(o, int) for o in offsets) or \
                not 0 <= offsets[0] <= offsets[1] <= data_len:
            entry.fail("data_offsets", offsets, "two offsets within the file's %d data bytes are needed" % data_len)
        if count * DTYPE_SIZES[dtype] != offsets[1] - offsets[0]:
            entry.fail("shape", dims, "%d values of %s take %d bytes, the offsets give %d"
                       % (count, dtype, count * DTYPE_SIZES[dtype], offsets[1] - offsets[0]))
    try:
        _, _, tensors = safetensors_ref.read_file(path)
    except OSError as e:
        raise ConvertError("%s: cannot be read: %s" % (path, e.strerror or e))
    return {k.decode("utf-8", "replace"): (dtype, dims, data) for k, (dtype, dims, _, _, data) in tensors.items()}


def weight_files(folder):
    """The checkpoint's safetensors files: the index's, else model.safetensors."""
    path = os.path.join(folder, "model.safetensors.index.json")
    index = json_fields(folder, "model.safetensors.index.json", required=False)
    if index is None:
        return ["model.safetensors"]
    files = set()
    for key, name in index.map("weight_map").items():
        if not isinstance(name, str) or os.path.basename(name) != name or not name.endswith(".safetensors"):
            index.fail("weight_map." + key[:80], name, "the name of a .safetensors file beside the index is needed")
        files.add(name)
    if not files:
        raise ConvertError("%s: weight_map names no file" % path)
    return sorted(files)


def read_weights(folder, skip=None):
    """{checkpoint name: float32 array} over one file or a sharded set, the
    names for which skip(name) holds left out."""
    out = {}
    for name in weight_files(folder):
        for key, (dtype, dims, data) in safetensors_entries(os.path.join(folder, name)).items():
            if skip is None or not skip(key):
                out[key] = as_f32(dtype, dims, data)
    return out


def interleave_heads(w, n_head, name="tensor"):
    """Rows of each head reordered from halves to adjacent pairs: new row
    2i + j of a head is old row j * d/2 + i."""
    rows = w.shape[0]
    if rows % n_head or (rows // n_head) % 2:
        raise ConvertError("%s has %d rows: not %d heads of an even width" % (name, rows, n_head))
    d = rows // n_head
    tail = w.shape[1:]
    return w.reshape(n_head, 2, d // 2, *tail).swapaxes(1, 2).reshape(rows, *tail)


def layer_count(weights, pattern, n_layer, field, cfg):
    """n_layer, checked against the layers the checkpoint holds (names
    pattern % i): a count the tensors do not bear out is refused."""
    import re

    rx = re.compile("^" + re.escape(pattern).replace("%d", "([0-9]{1,9})"))
    held = {int(m.group(1)) for m in map(rx.match, weights) if m}
    found = max(held) + 1 if held else 0
    if found != n_layer:
        cfg.fail(field, n_layer, "the checkpoint's weights hold %d layers" % found)
    return n_layer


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
    pt = tok.obj("pre_tokenizer", None)
    if pt is None:
        steps = [{}]
    elif pt.raw("type") == "Sequence":
        steps = pt.list("pretokenizers")
    else:
        steps = [pt.value]
    shape = []
    for s in steps:
        if not isinstance(s, dict):
            tok.fail("pre_tokenizer.pretokenizers", s, "objects are needed")
        shape.append((s.get("type"), s.get("individual_digits") if s.get("type") == "Digits" else None))
    shape = tuple(shape)
    # (a step's members may be any JSON value: only texts, booleans and
    # null can name a known vocabulary)
    known = all(isinstance(x, (str, bool, type(None))) for step in shape for x in step)
    if not known or shape not in PRE_TOKENIZERS:
        raise ConvertError("%s: pre-tokenizer %s: the converter knows no such vocabulary"
                           % (tok.path, json.dumps(pt.value if pt else None)[:200]))
    return PRE_TOKENIZERS[shape]


def family(cfg):
    """The file's architecture and the row order of the checkpoint."""
    mt = cfg.raw("model_type")
    if isinstance(mt, str) and mt in ARCHS:
        return ARCHS[mt]
    archs = cfg.list("architectures", [])
    causal = any(isinstance(a, str) and a.endswith("ForCausalLM") for a in archs)
    if (causal and cfg.raw("hidden_act") == "silu" and not cfg.raw("attention_bias")
            and not cfg.raw("mlp_bias") and not cfg.raw("rope_interleaved")):
        return PLAIN_DECODER
    raise ConvertError("%s: model type %s: the converter knows %s, bert, t5, gpt2 and plain SiLU decoders without "
                       "biases" % (cfg.path, shown(mt), ", ".join(ARCHS)))


def token_id(fields, key, value, limit=MAX_VOCAB):
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < limit:
        fields.fail(key, value, "a token id from 0 to %d is needed" % (limit - 1))
    return value


def padded_count(fields, key, ids, entries):
    """The vocabulary's length, max id + 1; ids no entry holds are padding,
    at most as many as the entries (and 1024 more)."""
    n = max(ids) + 1 if ids else 0
    if n == 0:
        raise ConvertError("%s: %s holds no token" % (fields.path, key))
    if n > 2 * entries + 1024:
        fields.fail(key, n - 1, "ids reach %d for %d entries (at most %d ids may be padding)"
                    % (n - 1, entries, entries + 1024))
    return n


def added_tokens(tok):
    """{id: (content, special)} of tokenizer.json's added tokens."""
    out = {}
    for k, a in enumerate(tok.list("added_tokens", [])):
        entry = Fields(tok.path, a, "added_tokens[%d]" % k)
        i = token_id(entry, "id", entry.raw("id"))
        out[i] = (entry.str("content"), entry.bool("special", False))
    return out


def vocabulary(folder):
    """The tokenizer's key/value pairs."""
    tok = json_fields(folder, "tokenizer.json")
    pre = pre_tokenizer(tok)
    cfg = json_fields(folder, "tokenizer_config.json", required=False) or Fields("tokenizer_config.json", {})
    model = tok.obj("model")
    # GPT-2's tokenizer.json names no type: a vocabulary with merges is BPE
    kind = model.raw("type", "BPE" if "merges" in model else None)
    if kind != "BPE":
        raise ConvertError("%s: tokenizer model %s: only byte-level BPE vocabularies convert" % (tok.path, shown(kind)))
    by_id = {}
    for t, i in model.map("vocab").items():
        by_id[token_id(model, "vocab[%s]" % json.dumps(t)[:40], i)] = t
    types = {i: NORMAL for i in by_id}
    for i, (content, special) in added_tokens(tok).items():
        by_id[i] = content
        types[i] = CONTROL if special else USER_DEFINED
    n = padded_count(model, "vocab", list(by_id), len(by_id))
    # ids no token holds (a padded vocabulary) get a placeholder text
    tokens = [by_id.get(i, "[PAD%d]" % i) for i in range(n)]
    ttypes = [types.get(i, USER_DEFINED) for i in range(n)]
    merges = []
    for k, m in enumerate(model.list("merges")):
        if isinstance(m, list) and len(m) == 2 and all(isinstance(x, str) for x in m):
            m = " ".join(m)
        if not isinstance(m, str):
            model.fail("merges[%d]" % k, m, "a text or a pair of texts is needed")
        merges.append(m)
    ids = {t: i for i, t in enumerate(tokens)}

    def special(name):
        v = cfg.raw(name)
        if isinstance(v, dict):
            v = v.get("content")
        return ids.get(v) if isinstance(v, str) else None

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
    kvs.append(("tokenizer.dade.add_bos_token", BOOL, cfg.bool("add_bos_token", False)))
    kvs.append(("tokenizer.dade.add_eos_token", BOOL, cfg.bool("add_eos_token", False)))
    template = cfg.raw("chat_template")
    if isinstance(template, list):
        # several named templates: the default one is the chat's
        template = next((t.get("template") for t in template
                         if isinstance(t, dict) and t.get("name") == "default"), None)
    if isinstance(template, str):
        kvs.append(("tokenizer.chat_template", STR, template))
    return kvs, n


def source_identity(folder):
    """What names the checkpoint a file was made from, for the cache: the
    hub's revision where the folder is a hub snapshot (its name), the sizes
    and times of its weights and the hash of its JSON files."""
    import hashlib

    parts = []
    if os.path.basename(os.path.dirname(os.path.abspath(folder))) == "snapshots":
        parts.append("revision " + os.path.basename(os.path.abspath(folder)))
    folder = os.path.realpath(folder)
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name.endswith(".json"):
            with open(path, "rb") as f:
                parts.append("%s sha256 %s" % (name, hashlib.sha256(f.read()).hexdigest()))
        elif name.endswith(".safetensors"):
            st = os.stat(path)
            parts.append("%s %d %d" % (name, st.st_size, st.st_mtime_ns))
    return hashlib.sha256("\n".join(parts).encode()).hexdigest()[:24]


def converter_stamp(folder):
    """The text a converted file carries under SOURCE_KEY."""
    return "checkpoint_convert %d %s" % (VERSION, source_identity(folder))


def write(out, kvs, tensors, folder):
    # (second, after the architecture: the cache reads it from the head)
    kvs = list(kvs[:1]) + [(SOURCE_KEY, STR, converter_stamp(folder))] + list(kvs[1:])
    tmp = out + ".part"
    gguf_reader.write_gguf(tmp, kvs, tensors)
    os.replace(tmp, out)
    return out


def convert(folder, out, ttype="f16"):
    if ttype not in TYPES:
        raise ConvertError("type %s: the converter writes %s" % (ttype, ", ".join(TYPES)))
    if not os.path.isdir(folder):
        raise ConvertError("%s: %s" % (folder, "not a folder" if os.path.exists(folder) else "no such folder"))
    cfg = json_fields(folder, "config.json")
    import checkpoint_families  # the encoder, encoder-decoder and GPT-2 rows, beside this file

    mt = cfg.raw("model_type")
    if isinstance(mt, str) and mt in checkpoint_families.FAMILIES:
        kvs, tensors = checkpoint_families.FAMILIES[mt](folder, cfg, ttype)
        return write(out, kvs, tensors, folder)
    arch, interleave = family(cfg)
    n_head = cfg.int("num_attention_heads", high=MAX_HEADS)
    n_head_kv = cfg.int("num_key_value_heads", n_head, high=MAX_HEADS)
    if n_head % n_head_kv:
        cfg.fail("num_key_value_heads", n_head_kv, "it must divide num_attention_heads (%d)" % n_head)
    n_embd = cfg.int("hidden_size")
    n_layer = cfg.int("num_hidden_layers", high=MAX_LAYERS)
    n_ff = cfg.int("intermediate_size")
    head_dim = cfg.int("head_dim", None) or n_embd // n_head
    if "head_dim" not in cfg and n_embd % n_head:
        cfg.fail("num_attention_heads", n_head, "it must divide hidden_size (%d)" % n_embd)
    if head_dim == 0 or head_dim * n_head > MAX_WIDTH:
        cfg.fail("head_dim", head_dim, "heads of 1 to %d values are needed" % (MAX_WIDTH // n_head))
    if cfg.raw("rope_scaling"):
        raise ConvertError("%s: rope_scaling %s: scaled rotations do not convert" % (cfg.path, shown(cfg.raw("rope_scaling"))))
    context = cfg.int("max_position_embeddings", 4096, high=MAX_CONTEXT)
    eps = cfg.float("rms_norm_eps", 1e-6, above=0.0, high=1.0)
    theta = cfg.float("rope_theta", 10000.0, above=0.0)
    tied = cfg.bool("tie_word_embeddings", False)

    vocab_kvs, n_vocab = vocabulary(folder)
    name = cfg.raw("_name_or_path")
    name = name if isinstance(name, str) and name else os.path.basename(os.path.normpath(folder))
    a = arch
    kvs = [
        ("general.architecture", STR, arch),
        ("general.name", STR, name),
        (a + ".context_length", U32, context),
        (a + ".embedding_length", U32, n_embd),
        (a + ".block_count", U32, n_layer),
        (a + ".feed_forward_length", U32, n_ff),
        (a + ".attention.head_count", U32, n_head),
        (a + ".attention.head_count_kv", U32, n_head_kv),
        (a + ".attention.key_length", U32, head_dim),
        (a + ".attention.value_length", U32, head_dim),
        (a + ".rope.dimension_count", U32, head_dim),
        (a + ".attention.layer_norm_rms_epsilon", F32V, eps),
        (a + ".rope.freq_base", F32V, theta),
        (a + ".vocab_size", U32, n_vocab),
    ] + vocab_kvs

    weights = read_weights(folder)
    layer_count(weights, "model.layers.%d.", n_layer, "num_hidden_layers", cfg)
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
                w = interleave_heads(w, n_head if "q_proj" in key else n_head_kv, prefix + key)
            add("blk.%d.%s" % (il, target), w)
            used.add(prefix + key)
    if tied:
        used.add("lm_head.weight")
    left = sorted(k for k in weights if k not in used and not k.endswith("rotary_emb.inv_freq"))
    if left:
        raise ConvertError("checkpoint tensors the converter has no name for: %s" % ", ".join(left[:5]))
    return write(out, kvs, tensors, folder)


USAGE = """usage: checkpoint_convert.py FOLDER OUT [--type f32|f16|q8_0]

Converts a published checkpoint folder (config.json, safetensors weights,
tokenizer.json, tokenizer_config.json) into a GGUF file of the project's
format at OUT. A folder it cannot convert is refused in one line naming the
file, the field and the value (status 2).

options:
  --type T     the matrices' type: f32, f16 (default) or q8_0
  -h, --help   print this text and exit

example:
  tests/reference/checkpoint_convert.py ~/models/SmolLM2-135M-Instruct smollm2.gguf --type q8_0
"""


def usage_error(text):
    sys.stderr.write("checkpoint_convert.py: %s; see --help\n" % text)
    return 2


def main(argv):
    args = argv[1:]
    if any(a in ("-h", "--help") for a in args):
        sys.stdout.write(USAGE)
        return 0
    ttype = "f16"
    plain = []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--type" or a.startswith("--type="):
            if a == "--type":
                if i + 1 >= len(args):
                    return usage_error("--type needs a value (f32, f16 or q8_0)")
                ttype = args[i + 1]
                i += 2
            else:
                ttype = a[len("--type="):]
                i += 1
            if ttype not in TYPES:
                return usage_error("--type %r: f32, f16 or q8_0 is needed" % ttype)
            continue
        if a.startswith("-") and len(a) > 1:
            return usage_error("unknown option '%s'" % a)
        plain.append(a)
        i += 1
    if len(plain) < 2:
        return usage_error("needs a checkpoint FOLDER and the OUT file" if not plain else "needs the OUT file")
    if len(plain) > 2:
        return usage_error("unexpected argument '%s'" % plain[2])
    try:
        convert(plain[0], plain[1], ttype)
    except ConvertError as e:
        sys.stderr.write("checkpoint_convert.py: %s\n" % e)
        return 2
    except OSError as e:
        sys.stderr.write("checkpoint_convert.py: %s: %s\n" % (e.filename or plain[1], e.strerror or e))
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
