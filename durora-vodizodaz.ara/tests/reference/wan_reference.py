#!/usr/bin/env python3
"""numpy reference of the WAN video transformer (text-to-video,
image-to-video, VACE control and speech-to-video) and of a guided flow
pass over it.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), a latent video is (C, T, H, W), token streams are
(tokens, width) arrays of batch 1, in double precision. The latent is
padded with zeros up to whole patches and cut into patch tokens, frame
outermost and column fastest; a half-precision patch embedding reads the
latent in half precision too. Every query and key is RMS-normalised over
the full width; self-attention turns the interleaved pairs of each head
by the (frame, row, column) angles (44, 42 and 42 of the 128 dimensions,
base 10000); cross-attention is not turned. The timestep's [cos | sin]
embedding goes through two linears (SiLU between) and a SiLU-fed six-way
projection; each block adds its own (6, dim) modulation: shift, scale and
gate of the attention, then of the feed-forward (a tanh GELU of the
tensor library's half-precision table). With one timestep per latent
frame each frame's tokens take their own row. Image models put the
projected CLIP tokens before the text and give them keys and values of
their own. VACE control blocks run on the control latent's tokens (the
first seeded from the patch tokens before the blocks), after main blocks
k * (layers / control blocks), and add their hint times the strength.
Speech models mix the 25 feature layers with SiLU weights, encode them
with causal (replicate-left) convolutions into per-frame audio tokens and
a global vector, and inject them after the listed blocks: each frame's
tokens, layer-normalised and modulated by the global vector, attend to
that frame's audio tokens; mask row 0 is added to the video tokens, row 1
to a reference latent's, whose frames take timestep 0 and rotary frames
from 30 (or T + 9 past 21 frames) and are dropped from the output.

    wan_reference.py model WEIGHTS INPUTS CONFIG
        "case model out" then the prediction [W, H, T, C] for "x" and
        "timesteps" and, when present, "context", "clip", "c_concat",
        "vace", "audio" and "ref"; CONFIG the JSON of the configuration

    wan_reference.py pass WEIGHTS INPUTS CONFIG CFG SIGMAS OUT
        the latent "noise" times the first of the comma-separated sigmas,
        then for each sigma s the model at t = s * 1000 with the "cond_"
        and the "uncond_" inputs (context, clip; c_concat, vace, audio and
        ref shared), guided by CFG, one euler step, every step of the
        sampler single precision as the engine's; OUT the latent (C, T,
        H, W) as little-endian floats.
"""

import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sampler_reference  # noqa: E402
from flux_reference import HALF, attention, axes_angles, f16, gelu, layer_norm, load_tensors, rms, rotate, silu, \
    timestep_embedding  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

f32 = np.float32
PREFIX = "model.diffusion_model."


class Weights:
    def __init__(self, tensors):
        self.t = tensors

    def has(self, name):
        return PREFIX + name in self.t

    def get(self, name):
        return self.t[PREFIX + name].astype(np.float64)

    def half(self, name):
        return PREFIX + name in HALF

    def linear(self, x, name):
        y = x @ self.get(name + ".weight").T
        return y + self.get(name + ".bias")


def grid(c, T, H, W):
    pt, ph, pw = c["patch"]
    return (T + pt // 2) // pt, (H + ph // 2) // ph, (W + pw // 2) // pw


def pad_video(c, x):
    pt, ph, pw = c["patch"]
    _, T, H, W = x.shape
    return np.pad(x, ((0, 0), (0, -T % pt), (0, -H % ph), (0, -W % pw)))


def patch_embed(Wt, c, name, x):
    """(C, T, H, W) padded -> tokens (L, dim)."""
    pt, ph, pw = c["patch"]
    C, T, H, W = x.shape
    if Wt.half(name + ".weight"):
        x = f16(x).astype(np.float64)
    b = Wt.get(name + ".bias")
    w = Wt.get(name + ".weight").reshape(b.shape[0], -1)
    p = x.reshape(C, T // pt, pt, H // ph, ph, W // pw, pw).transpose(1, 3, 5, 0, 2, 4, 6)
    return p.reshape(-1, C * pt * ph * pw) @ w.T + b


def angles(c, T, H, W, t0):
    tl, hl, wl = grid(c, T, H, W)
    f, r, k = np.meshgrid(np.arange(tl) + t0, np.arange(hl), np.arange(wl), indexing="ij")
    ids = np.stack([f.reshape(-1), r.reshape(-1), k.reshape(-1)], axis=1).astype(np.float32)
    return axes_angles(ids, [44, 42, 42], 10000.0)


def rows(e, L):
    """Per-token rows of a modulation (T_e, dim): a frame's tokens share one."""
    return np.repeat(e, L // e.shape[0], axis=0)


def heads(x, h):
    return x.reshape(x.shape[0], h, -1)


def cross(Wt, c, p, x, ctx):
    h = c["heads"]
    q = rms(Wt.linear(x, p + "q"), Wt.get(p + "norm_q.weight"), c["eps"])
    k = rms(Wt.linear(ctx, p + "k"), Wt.get(p + "norm_k.weight"), c["eps"])
    v = Wt.linear(ctx, p + "v")
    return attention(heads(q, h), heads(k, h), heads(v, h))


def block(Wt, c, p, x, e0, ang, ctx, img_len, image):
    h, eps, L = c["heads"], c["eps"], x.shape[0]
    m = e0 + Wt.get(p + "modulation").reshape(6, -1)[None]
    es = [rows(m[:, k], L) for k in range(6)]
    y = layer_norm(x, eps)
    y = y + y * es[1] + es[0]
    q = rms(Wt.linear(y, p + "self_attn.q"), Wt.get(p + "self_attn.norm_q.weight"), eps)
    k = rms(Wt.linear(y, p + "self_attn.k"), Wt.get(p + "self_attn.norm_k.weight"), eps)
    v = Wt.linear(y, p + "self_attn.v")
    a = attention(rotate(heads(q, h), ang), rotate(heads(k, h), ang), heads(v, h))
    x = x + Wt.linear(a, p + "self_attn.o") * es[2]
    n3 = layer_norm(x, eps, Wt.get(p + "norm3.weight"), Wt.get(p + "norm3.bias"))
    ca = p + "cross_attn."
    if image:
        q = rms(Wt.linear(n3, ca + "q"), Wt.get(ca + "norm_q.weight"), eps)
        img, txt = ctx[:img_len], ctx[img_len:]
        k = rms(Wt.linear(txt, ca + "k"), Wt.get(ca + "norm_k.weight"), eps)
        ki = rms(Wt.linear(img, ca + "k_img"), Wt.get(ca + "norm_k_img.weight"), eps)
        out = attention(heads(q, h), heads(k, h), heads(Wt.linear(txt, ca + "v"), h)) + \
            attention(heads(q, h), heads(ki, h), heads(Wt.linear(img, ca + "v_img"), h))
        x = x + Wt.linear(out, ca + "o")
    else:
        x = x + Wt.linear(cross(Wt, c, ca, n3, ctx), ca + "o")
    y = layer_norm(x, eps)
    y = y + y * es[4] + es[3]
    y = Wt.linear(gelu(Wt.linear(y, p + "ffn.0")), p + "ffn.2")
    return x + y * es[5]


def causal_conv(Wt, name, x, stride):
    """x (C_in, L) -> (C_out, (L - 1) // stride + 1), replicate-left padded."""
    w = Wt.get(name + ".conv.weight")  # (C_out, C_in, K)
    K = w.shape[2]
    xp = np.concatenate([np.repeat(x[:, :1], K - 1, axis=1), x], axis=1)
    n = (x.shape[1] - 1) // stride + 1
    cols = np.stack([xp[:, i * stride:i * stride + K] for i in range(n)], axis=0)  # (n, C_in, K)
    return np.einsum("nck,ock->on", cols, w) + Wt.get(name + ".conv.bias")[:, None]


def conv_norm_silu(Wt, p, x, conv, stride):
    y = causal_conv(Wt, p + conv, x, stride)
    return silu(layer_norm(y.T, 1e-6)).T  # (C', L')


def audio_encoder(Wt, c, feats):
    """feats (25, S, audio_dim) -> local (T, tokens + 1, dim), global (T, dim)."""
    p = "casual_audio_encoder."
    w = silu(Wt.get(p + "weights").reshape(-1))
    f = (feats * w[:, None, None] / w.sum()).sum(axis=0).T  # (audio_dim, S)
    e = p + "encoder."
    n = c["audio_tokens"]
    local = causal_conv(Wt, e + "conv1_local", f, 1)
    q = local.shape[0] // n
    parts = []
    for j in range(n):
        h = silu(layer_norm(local[j * q:(j + 1) * q].T, 1e-6)).T
        h = conv_norm_silu(Wt, e, h, "conv2", 2)
        h = conv_norm_silu(Wt, e, h, "conv3", 2)
        parts.append(h.T)  # (T, dim)
    T = parts[0].shape[0]
    parts.append(np.repeat(Wt.get(e + "padding_tokens").reshape(1, -1), T, axis=0))
    g = conv_norm_silu(Wt, e, f, "conv1_global", 1)
    g = conv_norm_silu(Wt, e, g, "conv2", 2)
    g = conv_norm_silu(Wt, e, g, "conv3", 2)
    return np.stack(parts, axis=1), Wt.linear(g.T, e + "final_linear")


def inject(Wt, c, j, x, video_tokens, local, glob):
    p = "audio_injector."
    dim = x.shape[1]
    a = Wt.linear(silu(glob), p + "injector_adain_layers.%d.linear" % j)
    shift, scale = a[:, :dim], a[:, dim:]
    T = glob.shape[0]
    v = x[:video_tokens].reshape(T, video_tokens // T, dim)
    h = layer_norm(v, 1e-5)
    h = h + h * scale[:, None] + shift[:, None]
    out = np.stack([cross(Wt, c, p + "injector.%d." % j, h[f], local[f]) for f in range(T)], axis=0)
    out = np.stack([Wt.linear(out[f], p + "injector.%d.o" % j) for f in range(T)], axis=0)
    return np.concatenate([(v + out).reshape(video_tokens, dim), x[video_tokens:]], axis=0)


def predict(Wt, c, x, t, ctx, clip=None, c_concat=None, vace=None, strength=1.0, audio=None, ref=None):
    """x (C, T, H, W), t (n,) -> (out_dim, T, H, W)."""
    if c_concat is not None:
        x = np.concatenate([x, c_concat], axis=0)
    _, T, H, W = x.shape
    tl, hl, wl = grid(c, T, H, W)
    xp = pad_video(c, x)
    tokens = patch_embed(Wt, c, "patch_embedding", xp)
    video_tokens = tokens.shape[0]
    ang = angles(c, T, H, W, 0)
    t = np.asarray(t, dtype=np.float64).reshape(-1)
    local = glob = None
    speech = c["model_type"] == "s2v"
    if speech:
        mask = Wt.get("trainable_cond_mask.weight")
        if audio is not None:
            local, glob = audio_encoder(Wt, c, audio)
        tokens = tokens + mask[0]
        if ref is not None:
            r = patch_embed(Wt, c, "patch_embedding", pad_video(c, ref)) + mask[1]
            tokens = np.concatenate([tokens, r], axis=0)
            if t.size == 1:
                t = np.repeat(t, tl)
            t = np.concatenate([t, np.zeros(ref.shape[1])])
            ang = np.concatenate([ang, angles(c, *ref.shape[1:], 30 if T < 22 else T + 9)], axis=0)
    emb = timestep_embedding(t, 256, 1.0)
    e = Wt.linear(silu(Wt.linear(emb, "time_embedding.0")), "time_embedding.2")
    e0 = Wt.linear(silu(e), "time_projection.1").reshape(e.shape[0], 6, -1)
    ctx = Wt.linear(gelu(Wt.linear(ctx, "text_embedding.0")), "text_embedding.2")
    img_len = 0
    image = c["model_type"] == "i2v"
    if clip is not None:
        img_len = clip.shape[0]
        if image:
            z = clip
            if Wt.has("img_emb.emb_pos"):
                z = z + Wt.get("img_emb.emb_pos").reshape(-1, z.shape[1])[:z.shape[0]]
            z = layer_norm(z, 1e-5, Wt.get("img_emb.proj.0.weight"), Wt.get("img_emb.proj.0.bias"))
            z = Wt.linear(gelu(Wt.linear(z, "img_emb.proj.1")), "img_emb.proj.3")
            z = layer_norm(z, 1e-5, Wt.get("img_emb.proj.4.weight"), Wt.get("img_emb.proj.4.bias"))
            ctx = np.concatenate([z, ctx], axis=0)
    n, nv = c["layers"], c["vace_layers"]
    mapping = {}
    if nv > 0:
        step = n // nv
        mapping = {k * step: k for k in range(nv) if k * step < n}
        cv = patch_embed(Wt, c, "vace_patch_embedding", pad_video(c, vace))
    inject_at = {layer: j for j, layer in enumerate(c["inject"])}
    x0 = tokens
    h = tokens
    for i in range(n):
        h = block(Wt, c, "blocks.%d." % i, h, e0, ang, ctx, img_len, image)
        if i in mapping:
            k = mapping[i]
            p = "vace_blocks.%d." % k
            if k == 0:
                cv = Wt.linear(cv, p + "before_proj") + x0
            cv = block(Wt, c, p, cv, e0, ang, ctx, img_len, c["model_type"] != "t2v")
            h = h + Wt.linear(cv, p + "after_proj") * strength
        if local is not None and i in inject_at:
            h = inject(Wt, c, inject_at[i], h, video_tokens, local, glob)
    m = e[:, None, :] + Wt.get("head.modulation").reshape(2, -1)[None]
    y = layer_norm(h, c["eps"])
    y = y + y * rows(m[:, 1], y.shape[0]) + rows(m[:, 0], y.shape[0])
    y = Wt.linear(y, "head.head")[:tl * hl * wl]
    pt, ph, pw = c["patch"]
    C = y.shape[1] // (pt * ph * pw)
    y = y.reshape(tl, hl, wl, pt, ph, pw, C).transpose(6, 0, 3, 1, 4, 2, 5)
    return y.reshape(C, tl * pt, hl * ph, wl * pw)[:, :T, :H, :W]


def video(a):
    """A dade [W, H, T, C] tensor (read outermost first) as (C, T, H, W)."""
    return a.reshape(a.shape[-4:])


def tokens_of(a):
    return a.reshape(-1, a.shape[-1])


def inputs(inp, which=""):
    out = {}
    if which + "context" in inp:
        out["ctx"] = tokens_of(inp[which + "context"])
    if which + "clip" in inp:
        out["clip"] = tokens_of(inp[which + "clip"])
    if "c_concat" in inp:
        out["c_concat"] = video(inp["c_concat"])
    if "vace" in inp:
        out["vace"] = video(inp["vace"])
        out["strength"] = float(inp["strength"].reshape(-1)[0]) if "strength" in inp else 1.0
    if "audio" in inp:
        out["audio"] = inp["audio"].reshape(inp["audio"].shape[-3:])
    if "ref" in inp:
        out["ref"] = video(inp["ref"])
    return out


def flow_pass(noise, cfg, sigma_list, out, evaluate):
    """The guided euler pass of a flow pipeline: noise times the first
    sigma, then for each sigma s evaluate(x, [s * 1000], step, sigmas) ->
    (positive, negative) in float64, guided by cfg; every step of the
    sampler single precision as the engine's. The latent goes to out as
    little-endian floats."""
    cfg = f32(float(cfg))
    sigmas = [f32(float(s)) for s in sigma_list.split(",")]
    x = (noise.astype(f32) * sigmas[0]).astype(f32)
    for i in range(len(sigmas) - 1):
        s, sn = sigmas[i], sigmas[i + 1]
        t = np.array([f32(s * f32(1000.0))], dtype=np.float64)
        ec, eu = evaluate(x.astype(np.float64), t, i, sigmas)
        x = sampler_reference.guided_flow_euler(x, ec.astype(f32), eu.astype(f32), cfg, s, sn)
    with open(out, "wb") as f:
        f.write(x.astype("<f4").tobytes())


def main(argv):
    if len(argv) == 4 and argv[0] == "model":
        Wt = Weights(load_tensors(argv[1]))
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        with open(argv[3]) as f:
            c = json.load(f)
        out = predict(Wt, c, video(inp["x"]), inp["timesteps"], **inputs(inp))
        print("case model out")
        emit_tensor("out", out)
        return 0
    if len(argv) == 7 and argv[0] == "pass":
        Wt = Weights(load_tensors(argv[1]))
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        with open(argv[3]) as f:
            c = json.load(f)
        cond, uncond = inputs(inp, "cond_"), inputs(inp, "uncond_")

        def evaluate(x, t, i, sigmas):
            return predict(Wt, c, x, t, **cond), predict(Wt, c, x, t, **uncond)

        flow_pass(video(inp["noise"]), argv[4], argv[5], argv[6], evaluate)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
