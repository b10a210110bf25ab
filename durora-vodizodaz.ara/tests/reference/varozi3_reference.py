#!/usr/bin/env python3
"""A numpy Varozi3-Nano: the text stage and the generation stage, written
from the model description alone, in float64 from a weight file's values.

Importable (the frame tests chain it): text_stage, gen_stage, gen_rope,
patchify, unpatchify, prompt_text. Arrays are outermost first: a hidden
state (L, hidden), a key (kv, L, 128) as [128, L, kv] is stored, a value
(L, kv, 128), latents (48, T, H, W), sound (64, S) as [S, 64] is stored.

As a program, for the C++ tests:

    varozi3_reference.py text WEIGHTS INPUTS first end embed
    varozi3_reference.py gen WEIGHTS INPUTS first end embedders final W H T C S n_txt fps timestep

INPUTS is a safetensors file with "ids" (text, as floats) or "hidden", or
"x", "sound", "hop" and "k.<i>", "v.<i>" (gen); the results go out as the
tensors "hidden", "k.<i>", "v.<i>" (text) or "out", "sound" (gen).
"""

import math
import sys

import numpy as np

import flux_reference as fref

TEXT_PREFIX = "text_encoders.llm."
GEN_PREFIX = "model.diffusion_model."
HEAD = 128
EPS = 1e-6


def inv_freq():
    return (5000000.0 ** (-np.arange(64, dtype=np.float64) / 64.0)).astype(np.float32)


def rope_rows(coords):
    """(n, 3) temporal, row and column coordinates -> (n, 64) cosines and
    sines: slot f turns by t when f >= 60 or f % 3 == 0, by h when
    f % 3 == 1, by w when f % 3 == 2; angles in single precision."""
    c = np.asarray(coords, dtype=np.float32)
    f = np.arange(64)
    axis = np.where((f >= 60) | (f % 3 == 0), 0, np.where(f % 3 == 1, 1, 2))
    theta = (c[:, axis] * inv_freq()[None, :]).astype(np.float32).astype(np.float64)
    return np.cos(theta).astype(np.float32).astype(np.float64), np.sin(theta).astype(np.float32).astype(np.float64)


def rotate(x, cs):
    """x (n, heads, 128): element j turns with j + 64 by slot j."""
    cos, sin = cs
    a, b = x[..., :64], x[..., 64:]
    c, s = cos[:, None, :], sin[:, None, :]
    return np.concatenate([a * c - b * s, a * s + b * c], axis=-1)


def rms(x, w):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + EPS) * w


def attention(q, k, v, mask=None):
    """q (Lq, Hq, D), k and v (Lk, Hk, D): query head n reads key/value head
    n // (Hq / Hk) -> (Lq, Hq * D)."""
    group = q.shape[1] // k.shape[1]
    k = np.repeat(k, group, axis=1)
    v = np.repeat(v, group, axis=1)
    s = (q.transpose(1, 0, 2) @ k.transpose(1, 2, 0)) / math.sqrt(q.shape[2])
    if mask is not None:
        s = s + mask
    s = s - s.max(axis=-1, keepdims=True)
    p = np.exp(s)
    p = p / p.sum(axis=-1, keepdims=True)
    return (p @ v.transpose(1, 0, 2)).transpose(1, 0, 2).reshape(q.shape[0], -1)


def swiglu(w, x, names):
    gate, up, down = names
    g = w.linear(x, gate)
    return w.linear(g / (1.0 + np.exp(-g)) * w.linear(x, up), down)


def load(path):
    return fref.load_tensors(path)


def text_stage(tensors, first, end, ids=None, hidden=None):
    """-> hidden (L, width), keys [(kv, L, 128)], values [(L, kv, 128)]."""
    w = fref.Weights(tensors, TEXT_PREFIX)
    x = w.get("model.embed_tokens.weight")[np.asarray(ids, dtype=np.int64)] if ids is not None else \
        np.asarray(hidden, dtype=np.float64)
    L = x.shape[0]
    cs = rope_rows(np.repeat(np.arange(L, dtype=np.float32)[:, None], 3, axis=1))
    mask = np.triu(np.full((L, L), -np.inf), 1)
    keys, values = [], []
    for i in range(first, end):
        p = "model.layers.%d." % i
        h = rms(x, w.get(p + "input_layernorm.weight"))
        q = w.linear(h, p + "self_attn.q_proj").reshape(L, -1, HEAD)
        k = w.linear(h, p + "self_attn.k_proj").reshape(L, -1, HEAD)
        v = w.linear(h, p + "self_attn.v_proj").reshape(L, -1, HEAD)
        q = rotate(rms(q, w.get(p + "self_attn.q_norm.weight")), cs)
        k = rotate(rms(k, w.get(p + "self_attn.k_norm.weight")), cs)
        keys.append(k.transpose(1, 0, 2))
        values.append(v)
        x = x + w.linear(attention(q, k, v, mask), p + "self_attn.o_proj")
        y = rms(x, w.get(p + "post_attention_layernorm.weight"))
        x = x + swiglu(w, y, (p + "mlp.gate_proj", p + "mlp.up_proj", p + "mlp.down_proj"))
    return x, keys, values


def tokens_per_frame(W, H):
    return ((W + 1) // 2) * ((H + 1) // 2)


def gen_coords(W, H, T, S, n_txt, fps):
    """(N, 3) coordinates: video tokens frame by frame, row by row, then the
    sound tokens; temporal coordinates from n_txt + 15000 on."""
    c = np.float32(n_txt + 15000)
    out = []
    for i in range(T):
        t = c + np.float32(i) if T < 2 else np.float32(np.float32(i) / np.float32(np.float32(fps) * np.float32(0.25))
                                                       * np.float32(6.0)) + c
        for j in range((H + 1) // 2):
            for k in range((W + 1) // 2):
                out.append((t, j, k))
    for i in range(S):
        out.append((c + np.float32(i) if S < 2 else np.float32(np.float32(i) / np.float32(25.0) * np.float32(24.0)) + c,
                    0, 0))
    return np.array(out, dtype=np.float32).reshape(-1, 3)


def patchify(x):
    """(48, T, H, W) -> (T * P, 192): feature dy * 96 + dx * 48 + ch."""
    C, T, H, W = x.shape
    Hp, Wp = (H + 1) // 2 * 2, (W + 1) // 2 * 2
    z = np.zeros((C, T, Hp, Wp))
    z[:, :, :H, :W] = x
    z = z.reshape(C, T, Hp // 2, 2, Wp // 2, 2)  # ch, t, j, dy, k, dx
    return z.transpose(1, 2, 4, 3, 5, 0).reshape(T * (Hp // 2) * (Wp // 2), 4 * C)


def unpatchify(tokens, W, H, T, C):
    """((T - C) * P, 192) -> (48, T, H, W), the C clean frames zero."""
    Hp, Wp = (H + 1) // 2, (W + 1) // 2
    z = tokens.reshape(T - C, Hp, Wp, 2, 2, 48).transpose(5, 0, 1, 3, 2, 4).reshape(48, T - C, Hp * 2, Wp * 2)
    out = np.zeros((48, T, H, W))
    out[:, C:] = z[:, :, :H, :W]
    return out


def gen_stage(tensors, first, end, embedders, final, W, H, T, C, S, n_txt, fps, keys, values, timestep=0.0, x=None,
              sound=None, hop=None, q_block=2048):
    """-> the velocity (48, T, H, W) and the sound velocity (64, S) with the
    final layer, else the hop (N, width). keys and values as text_stage
    returns them, for the layers [first, end)."""
    w = fref.Weights(tensors, GEN_PREFIX)
    P = tokens_per_frame(W, H)
    V, CP = T * P, C * P
    cs_all = rope_rows(gen_coords(W, H, T, S, n_txt, fps))
    if embedders:
        t = np.float32(np.float32(timestep) * np.float32(0.001))
        e = fref.timestep_embedding([t], 256, 1.0)
        temb = w.linear(fref.silu(w.linear(e, "time_embedder.linear_1")), "time_embedder.linear_2")[0]
        h = w.linear(patchify(np.asarray(x, dtype=np.float64)), "proj_in")
        h[CP:] += temb
        if S > 0:
            a = w.linear(np.asarray(sound, dtype=np.float64).T, "audio_proj_in") + w.get("audio_modality_embed") + temb
            h = np.concatenate([h, a], axis=0)
    else:
        h = np.asarray(hop, dtype=np.float64)
    N = h.shape[0]
    for i in range(first, end):
        p = "layers.%d." % i
        kt, vt = keys[i - first].transpose(1, 0, 2), values[i - first]
        y = rms(h, w.get(p + "input_layernorm_moe_gen.weight"))
        k = rotate(rms(w.linear(y, p + "self_attn.add_k_proj").reshape(N, -1, HEAD),
                       w.get(p + "self_attn.norm_added_k.weight")), cs_all)
        v = w.linear(y, p + "self_attn.add_v_proj").reshape(N, -1, HEAD)
        K, Vv = np.concatenate([kt, k], axis=0), np.concatenate([vt, v], axis=0)
        out = []
        for o in range(0, N, q_block):
            b = slice(o, min(N, o + q_block))
            q = w.linear(y[b], p + "self_attn.add_q_proj")
            q = q.reshape(q.shape[0], -1, HEAD)
            q = rotate(rms(q, w.get(p + "self_attn.norm_added_q.weight")), (cs_all[0][b], cs_all[1][b]))
            z = h[b] + w.linear(attention(q, K, Vv), p + "self_attn.to_add_out")
            z = z + swiglu(w, rms(z, w.get(p + "post_attention_layernorm_moe_gen.weight")),
                           (p + "mlp_moe_gen.gate_proj", p + "mlp_moe_gen.up_proj", p + "mlp_moe_gen.down_proj"))
            out.append(z)
        h = np.concatenate(out, axis=0)
    if not final:
        return h, None
    y = rms(h, w.get("norm_moe_gen.weight"))
    video = unpatchify(w.linear(y[CP:V], "proj_out"), W, H, T, C)
    snd = w.linear(y[V:V + S], "audio_proj_out").T if S > 0 else None
    return video, snd


# -- the text stage's prompt --

def append_sentence(prompt, sentence):
    prompt = prompt.rstrip(".")
    return sentence if not prompt else prompt + ". " + sentence


def prompt_text(prompt, width, height, frames, fps, uncond=False, system=True, resolution=True, duration=True):
    image = frames == 1
    if not image and duration:
        s = "The video is not %.1f seconds long and is not of %.0f FPS." if uncond else \
            "The video is %.1f seconds long and is of %.0f FPS."
        prompt = append_sentence(prompt, s % (frames / fps, fps))
    if resolution:
        s = "This %s is not of %dx%d resolution." if uncond else "This %s is of %dx%d resolution."
        prompt = append_sentence(prompt, s % ("image" if image else "video", height, width))
    head = ""
    if system:
        head = ("<|im_start|>system\nYou are a helpful assistant who will generate %s from a give prompt."
                "<|im_end|>\n" % ("images" if image else "videos"))
    return head + "<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n"


def main(argv):
    import tensor_emit
    kind, weights, inputs = argv[1], load(argv[2]), load(argv[3])
    first, end = int(argv[4]), int(argv[5])
    if kind == "text":
        embed = argv[6] == "1"
        ids = inputs["ids"].reshape(-1).astype(np.int64) if embed else None
        hidden = None if embed else inputs["hidden"].reshape(-1, inputs["hidden"].shape[-1])
        x, keys, values = text_stage(weights, first, end, ids=ids, hidden=hidden)
        out = {"hidden": x}
        for i in range(end - first):
            out["k.%d" % i] = keys[i]
            out["v.%d" % i] = values[i]
        tensor_emit.emit_case("text", "stage", {}, out)
        return 0
    embedders, final = argv[6] == "1", argv[7] == "1"
    W, H, T, C, S, n_txt = (int(a) for a in argv[8:14])
    fps, timestep = float(argv[14]), float(argv[15])
    keys = [inputs["k.%d" % i].astype(np.float64) for i in range(end - first)]
    values = [inputs["v.%d" % i].astype(np.float64) for i in range(end - first)]
    main_out, snd = gen_stage(weights, first, end, embedders, final, W, H, T, C, S, n_txt, fps, keys, values, timestep,
                              x=inputs.get("x"), sound=inputs.get("sound"), hop=inputs.get("hop"))
    out = {"out": main_out}
    if snd is not None:
        out["sound"] = snd
    tensor_emit.emit_case("gen", "stage", {}, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
