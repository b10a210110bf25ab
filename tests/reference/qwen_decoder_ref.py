#!/usr/bin/env python3
"""An independent numpy forward pass of a small Qwen-style decoder.

Written from the layer's description alone, it shares nothing with the C++
graph modules: RMS pre-norm, grouped-query attention with NEOX rotary
positions and optional per-head query/key RMS norms, output projection and
residual, a second RMS norm and a SwiGLU feed-forward block with its
residual. Arithmetic is float64; where the C++ rounds an activation to
float16 or bfloat16 (the cast points), the value is first taken to float32,
then rounded to nearest-even in the narrow type, as numpy's float16 does.

Tensors come from a safetensors file (safetensors_ref.read_file), names
    layers.<i>.input_layernorm, layers.<i>.post_attention_layernorm,
    layers.<i>.q_proj, .k_proj, .v_proj, .o_proj (with optional .bias
    tensors named layers.<i>.q_proj.bias ...), layers.<i>.q_norm, .k_norm,
    layers.<i>.gate_proj, .up_proj, .down_proj
and any inputs a test stores beside them.

The song language model's tensors come from its GGUF package instead
(gguf_reader.read_file; the names under "model_weights/" renamed to the
ones above, "embed", "norm" and "lm_head" for the rest).

Used as a module by the tests:
    w = load(path)                         {name: float64 array}
    w = load_gguf(path, "model_weights")   the same from a GGUF package
    hidden, keys, values = stack(x, positions, w, cfg, prefix, mask)
    hidden, K, V = cached_step(x, positions, w[layer], cfg, kc, vc, rows, mask)
    normed, logits = head(hidden, w, cfg)
    hidden, normed, logits, caches = decoder_step(x, positions, w, cfg, caches, rows, mask)
cfg is a dict: layers, heads, kv_heads, head_dim, eps, theta, qk_norm,
cast ({"dtype": "f16"|"bf16"|"f32", "points": [names]} or None).
"""

import numpy as np

import gguf_reader
import safetensors_ref

DTYPES = {"F32": np.float32, "F16": np.float16}


def load(path):
    _, _, tensors = safetensors_ref.read_file(path)
    out = {}
    for name, (dtype, dims, _, _, data) in tensors.items():
        if dtype == "BF16":
            bits = np.frombuffer(data, dtype=np.uint16).astype(np.uint32) << 16
            arr = bits.view(np.float32)
        else:
            arr = np.frombuffer(data, dtype=DTYPES[dtype])
        out[name.decode()] = arr.astype(np.float64).reshape(dims)
    return out


def load_gguf(path, namespace, rename=True, prefix=""):
    """The f32 and f16 tensors of a GGUF package under namespace + "/", by
    the names of this module, or by the stored names without the namespace
    when rename is false (the package's logical names come from its
    "pemrik.tensor_names" when present); only those whose stored name
    starts with prefix. The file is mapped, not read: the tensors left out
    are not read at all."""
    pairs, tensors, data_offset, _ = gguf_reader.read_file(path)
    kv = {k: v for k, _, v in pairs}
    logical = kv.get("pemrik.tensor_names")
    names = logical[1] if logical is not None else None
    raw = np.memmap(path, dtype=np.uint8, mode="r")
    out = {}
    for i, (name, ttype, shape, offset) in enumerate(tensors):
        full = names[i] if names is not None else name
        if not full.startswith(namespace + "/" + prefix):
            continue
        kind = gguf_reader.TENSOR_TYPES[ttype][0]
        n = int(np.prod(shape))
        dtype = {"f32": "<f4", "f16": "<f2"}[kind]
        a = np.frombuffer(raw, dtype=dtype, count=n, offset=data_offset + offset)
        stored = full[len(namespace) + 1:]
        out[song_name(stored) if rename else stored] = a.astype(np.float64).reshape(list(reversed(shape)))
    return out


def song_name(name):
    """model.layers.3.self_attn.q_proj.weight -> layers.3.q_proj."""
    if name == "model.embed_tokens.weight":
        return "embed"
    if name.endswith(".weight"):
        name = name[:-len(".weight")]
    if name.startswith("model."):
        name = name[len("model."):]
    return name.replace("self_attn.", "").replace("mlp.", "")


def layer_weights(w, i):
    prefix = "layers.%d." % i
    return {k[len(prefix):]: v for k, v in w.items() if k.startswith(prefix)}


def round_bf16(x):
    bits = np.asarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000
    return bits.astype(np.uint32).view(np.float32).astype(np.float64)


def round_to(x, dtype):
    x32 = np.asarray(x, dtype=np.float32)
    if dtype == "f16":
        return x32.astype(np.float16).astype(np.float64)
    if dtype == "bf16":
        return round_bf16(x32)
    return x32.astype(np.float64)


def cast(cfg, point, x):
    c = cfg.get("cast")
    if c and point in c["points"]:
        return round_to(x, c["dtype"])
    return x


def rms_norm(x, scale, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * scale


def rope_neox(x, positions, theta):
    """x [B, T, H, D]; positions [T] (every row) or [B, T]: the pairs
    (i, i + D/2) rotate by position * theta^(-2i/D)."""
    D = x.shape[-1]
    half = D // 2
    inv = theta ** (-np.arange(half, dtype=np.float64) * 2.0 / D)
    pos = np.asarray(positions, dtype=np.float64)
    if pos.ndim == 1:
        pos = np.broadcast_to(pos, (x.shape[0], x.shape[1]))
    ang = pos[:, :, None, None] * inv
    c, s = np.cos(ang), np.sin(ang)
    a, b = x[..., :half], x[..., half:]
    return np.concatenate([a * c - b * s, b * c + a * s], axis=-1)


def linear(x, lw, name):
    y = x @ lw[name].T
    if name + ".bias" in lw:
        y = y + lw[name + ".bias"]
    return y


def heads(x, lw, cfg, positions):
    """Input norm, projections, head shapes, q/k norms and rotation."""
    H, G, D = cfg["heads"], cfg["kv_heads"], cfg["head_dim"]
    eps = cfg.get("eps", 1e-5)
    B, T, _ = x.shape
    n = cast(cfg, "after_input_norm", rms_norm(x, lw["input_layernorm"], eps))
    q = cast(cfg, "after_qkv_projection", linear(n, lw, "q_proj")).reshape(B, T, H, D)
    k = cast(cfg, "after_qkv_projection", linear(n, lw, "k_proj")).reshape(B, T, G, D)
    v = cast(cfg, "after_qkv_projection", linear(n, lw, "v_proj")).reshape(B, T, G, D)
    if cfg.get("qk_norm", True):
        q = cast(cfg, "after_qk_norm", rms_norm(q, lw["q_norm"], eps))
        k = cast(cfg, "after_qk_norm", rms_norm(k, lw["k_norm"], eps))
    if not cfg.get("skip_rope", False):
        theta = cfg.get("theta", 10000.0)
        q = cast(cfg, "after_rope", rope_neox(q, positions, theta))
        k = cast(cfg, "after_rope", rope_neox(k, positions, theta))
    return q, k, v


def attend(q, K, V, mask):
    """q [B, T, H, D], K and V [B, S, G, D]; mask additive [B or 1, 1, T, S]
    or None for causal with the S - T earlier keys visible."""
    B, T, H, D = q.shape
    S, G = K.shape[1], K.shape[2]
    groups = H // G
    Kr = np.repeat(K, groups, axis=2)
    Vr = np.repeat(V, groups, axis=2)
    scores = np.einsum("bthd,bshd->bhts", q, Kr) / np.sqrt(D)
    if mask is None:
        t = np.arange(T)[:, None] + (S - T)
        s = np.arange(S)[None, :]
        scores = np.where(s > t, -np.inf, scores)
    else:
        scores = scores + np.asarray(mask, dtype=np.float64)
    scores = scores - scores.max(axis=-1, keepdims=True)
    p = np.exp(scores)
    p = p / p.sum(axis=-1, keepdims=True)
    return np.einsum("bhts,bshd->bthd", p, Vr)


def finish(x, attn, lw, cfg):
    eps = cfg.get("eps", 1e-5)
    B, T = x.shape[:2]
    a = cast(cfg, "after_attention", attn).reshape(B, T, -1)
    o = cast(cfg, "after_output_projection", linear(a, lw, "o_proj"))
    h1 = cast(cfg, "after_attention_residual", x + o)
    h2 = cast(cfg, "after_post_attention_norm", rms_norm(h1, lw["post_attention_layernorm"], eps))
    gate = cast(cfg, "after_mlp_projections", linear(h2, lw, "gate_proj"))
    up = cast(cfg, "after_mlp_projections", linear(h2, lw, "up_proj"))
    g = cast(cfg, "after_mlp_activation", gate / (1.0 + np.exp(-gate)))
    m = cast(cfg, "after_mlp_product", g * up)
    down = cast(cfg, "after_mlp_projections", linear(m, lw, "down_proj"))
    return cast(cfg, "after_layer", h1 + down)


def layer(x, positions, lw, cfg, prefix=None, mask=None):
    q, k, v = heads(x, lw, cfg, positions)
    K, V = k, v
    if prefix is not None:
        K = np.concatenate([prefix[0], k], axis=1)
        V = np.concatenate([prefix[1], v], axis=1)
    return finish(x, attend(q, K, V, mask), lw, cfg), k, v


def stack(x, positions, w, cfg, prefix=None, mask=None):
    """prefix: list of (key, value) per layer or None. Returns the last
    hidden state and the per-layer new keys and values."""
    keys, values = [], []
    h = x
    for i in range(cfg["layers"]):
        p = prefix[i] if prefix is not None else None
        h, k, v = layer(h, positions, layer_weights(w, i), cfg, p, mask)
        keys.append(k)
        values.append(v)
    return h, keys, values


def cached_step(x, positions, lw, cfg, kc, vc, rows, mask, cache_dtype=None):
    """One static-cache step: the new keys and values [B, T, G, D] are
    scattered as rows of G*D values into the caches seen as [B_c*C, G*D]
    (rows[j] receives new row j, rows in b-major order), the caches rounded
    to cache_dtype on write, then every query attends over its batch row of
    the whole cache under mask. Returns (hidden, written K, written V)."""
    q, k, v = heads(x, lw, cfg, positions)
    Bc, C, G, D = kc.shape
    K = kc.reshape(Bc * C, G * D).copy()
    V = vc.reshape(Bc * C, G * D).copy()
    newk = k.reshape(-1, G * D)
    newv = v.reshape(-1, G * D)
    if cache_dtype is not None:
        newk, newv = round_to(newk, cache_dtype), round_to(newv, cache_dtype)
    K[np.asarray(rows)] = newk
    V[np.asarray(rows)] = newv
    K = cast(cfg, "after_cache_update", K.reshape(Bc, C, G, D))
    V = cast(cfg, "after_cache_update", V.reshape(Bc, C, G, D))
    return finish(x, attend(q, K, V, mask), lw, cfg), K, V


def head(h, w, cfg):
    """The final RMS norm (tensor "norm") and the output head ("lm_head")."""
    n = rms_norm(h, w["norm"], cfg.get("eps", 1e-5))
    return n, n @ w["lm_head"].T


def decoder_step(x, positions, w, cfg, caches, rows, mask, cache_dtype=None):
    """cached_step through every layer; caches is a list of (keys, values)
    per layer. Returns (hidden, normed, logits, written caches)."""
    h = x
    written = []
    for i in range(cfg["layers"]):
        h, K, V = cached_step(h, positions, layer_weights(w, i), cfg, caches[i][0], caches[i][1], rows, mask,
                              cache_dtype)
        written.append((K, V))
    n, logits = head(h, w, cfg)
    return h, n, logits, written


def song_steps(w, cfg, prefix, tokens):
    """Logits after the prefix and after each of tokens, decoding one token
    at a time over kept keys and values. The prefix's keys and values are
    rounded to bfloat16, as the runtime's prefill stores them in its decode
    cache; those of later steps are kept as computed. Returns a list of
    len(tokens) + 1 logits vectors."""
    x = w["embed"][list(prefix)][None]
    h, keys, values = stack(x, np.arange(len(prefix)), w, cfg)
    kept = [(round_bf16(k), round_bf16(v)) for k, v in zip(keys, values)]
    out = [head(h[:, -1:], w, cfg)[1][0, -1]]
    for j, t in enumerate(tokens):
        pos = np.array([len(prefix) + j])
        h = w["embed"][[t]][None]
        for i in range(cfg["layers"]):
            h, k, v = layer(h, pos, layer_weights(w, i), cfg, kept[i])
            kept[i] = (np.concatenate([kept[i][0], k], axis=1), np.concatenate([kept[i][1], v], axis=1))
        out.append(head(h, w, cfg)[1][0, -1])
    return out
