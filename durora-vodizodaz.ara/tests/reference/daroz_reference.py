#!/usr/bin/env python3
"""numpy reference of the Daroz transformer.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), token streams are (tokens, width) arrays of batch 1,
in double precision. A token's features are (row in patch, column in
patch, channel), the latent padded at its ends. The model takes 1 - t, embedded as the [cos | sin]
sinusoid of 1000 (1 - t). Caption token i sits at (i, i, i); every
reference grid of ceil(side / 2) patches at an offset that grows by the
larger side of the grid before it, the image's grid last; each axis of
width d turns adjacent pairs by position * theta^(-2k/d). The caption is
refined without modulation, the image and the references with it (each
reference's patch tokens plus its index vector, the sixth and later
sharing index 4); the double-stream layers take the references and the
image as one stream, the single-stream layers the caption before them.
Only the image tokens leave the output norm, unpatched and negated.

    daroz_reference.py model WEIGHTS INPUTS [prefix=P]
        "case model out" then the output for the inputs "x" [W, H, C, 1],
        "timesteps" [1], "context" [caption width, L] and "ref.k"

Sizes are read from the weights' shapes. `predict(W, x, t, ctx, refs)`
serves the pipeline reference.
"""

import sys

import numpy as np

from flux_reference import attention, axes_angles, layer_norm, load_tensors, rms, rotate, silu, \
    timestep_embedding, Weights  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

THETA = 10000.0
EPS = 1e-5
P = 2


def patchify(img):
    """(C, H, W) padded at its ends to whole patches -> (tokens, p * p * C),
    each token's features (row in patch, column in patch, channel)."""
    C, H, Wd = img.shape
    img = np.pad(img, ((0, 0), (0, -H % P), (0, -Wd % P)))
    h, w = img.shape[1] // P, img.shape[2] // P
    return img.reshape(C, h, P, w, P).transpose(1, 3, 2, 4, 0).reshape(h * w, P * P * C)


def unpatchify(tokens, H, Wd):
    h, w = -(-H // P), -(-Wd // P)
    C = tokens.shape[1] // (P * P)
    out = tokens.reshape(h, w, P, P, C).transpose(4, 0, 2, 1, 3).reshape(C, h * P, w * P)
    return out[:, :H, :Wd]


def count(W, marker):
    n = 0
    for name in W.t:
        if name.startswith(W.prefix + marker):
            n = max(n, int(name[len(W.prefix + marker):].split(".")[0]) + 1)
    return n


def modulated(W, b, x, temb):
    """(norm(x) (1 + c0), c1, c2, c3)."""
    c = np.split(W.linear(silu(temb), b + ".linear"), 4, axis=1)
    n = rms(x, W.get(b + ".norm.weight"), EPS)
    return [n * (1.0 + c[0])] + c[1:]


def norm(W, b, x):
    return rms(x, W.get(b + ".weight"), EPS)


def feed_forward(W, b, x):
    return W.linear(silu(W.linear(x, b + ".linear_1")) * W.linear(x, b + ".linear_3"), b + ".linear_2")


def heads_of(W, x, name, hd):
    return W.linear(x, name).reshape(x.shape[0], -1, hd)


def attend(W, b, q, k, v, ang):
    """per-head norms, the rotation, grouped key/value heads."""
    q = rotate(rms(q, W.get(b + ".norm_q.weight"), 1e-5), ang)
    k = rotate(rms(k, W.get(b + ".norm_k.weight"), 1e-5), ang)
    g = q.shape[1] // k.shape[1]
    return attention(q, np.repeat(k, g, axis=1), np.repeat(v, g, axis=1))


def self_attention(W, b, x, ang, hd):
    o = attend(W, b, heads_of(W, x, b + ".to_q", hd), heads_of(W, x, b + ".to_k", hd),
               heads_of(W, x, b + ".to_v", hd), ang)
    return W.linear(o, b + ".to_out.0")


def block(W, b, x, ang, temb, hd):
    if temb is None:
        x = x + norm(W, b + ".norm2", self_attention(W, b + ".attn", norm(W, b + ".norm1", x), ang, hd))
        return x + norm(W, b + ".ffn_norm2", feed_forward(W, b + ".feed_forward", norm(W, b + ".ffn_norm1", x)))
    n, g1, s2, g2 = modulated(W, b + ".norm1", x, temb)
    x = x + norm(W, b + ".norm2", self_attention(W, b + ".attn", n, ang, hd)) * np.tanh(g1)
    f = norm(W, b + ".ffn_norm1", x)
    f = f * (1.0 + s2)
    return x + norm(W, b + ".ffn_norm2", feed_forward(W, b + ".feed_forward", f)) * np.tanh(g2)


def double_block(W, b, img, txt, ang_all, ang_img, temb, hd):
    a1, g_ja, s_f, g_f = modulated(W, b + ".img_norm1", img, temb)
    a2, u_f = modulated(W, b + ".img_norm2", img, temb)[:2]
    a3, g_sa = modulated(W, b + ".img_norm3", img, temb)[:2]
    b1, g_jc, s_c, g_c = modulated(W, b + ".instruct_norm1", txt, temb)
    b2, u_c = modulated(W, b + ".instruct_norm2", txt, temb)[:2]
    j = b + ".img_instruct_attn"
    q = np.concatenate([heads_of(W, b1, j + ".processor.instruct_to_q", hd), heads_of(W, a1, j + ".processor.img_to_q", hd)])
    k = np.concatenate([heads_of(W, b1, j + ".processor.instruct_to_k", hd), heads_of(W, a1, j + ".processor.img_to_k", hd)])
    v = np.concatenate([heads_of(W, b1, j + ".processor.instruct_to_v", hd), heads_of(W, a1, j + ".processor.img_to_v", hd)])
    o = attend(W, j, q, k, v, ang_all)
    Lt = txt.shape[0]
    J = W.linear(np.concatenate([W.linear(o[:Lt], j + ".processor.instruct_out"),
                                 W.linear(o[Lt:], j + ".processor.img_out")]), j + ".to_out.0")
    S = self_attention(W, b + ".img_self_attn", a3, ang_img, hd)
    i = img + norm(W, b + ".img_attn_norm", J[Lt:]) * np.tanh(g_ja)
    i = i + norm(W, b + ".img_self_attn_norm", S) * np.tanh(g_sa)
    p = a2 + a2 * s_f + u_f
    i = i + norm(W, b + ".img_ffn_norm2", feed_forward(W, b + ".img_feed_forward", norm(W, b + ".img_ffn_norm1", p))) \
        * np.tanh(g_f)
    c = txt + norm(W, b + ".instruct_attn_norm", J[:Lt]) * np.tanh(g_jc)
    q = b2 + b2 * s_c + u_c
    c = c + norm(W, b + ".instruct_ffn_norm2",
                 feed_forward(W, b + ".instruct_feed_forward", norm(W, b + ".instruct_ffn_norm1", q))) * np.tanh(g_c)
    return i, c


def grid(offset, h, w):
    return [(offset, r, c) for r in range(h) for c in range(w)]


def position_ids(L, ref_sizes, H, Wd):
    """caption (i, i, i), each reference grid, the image grid last."""
    ids = [(i, i, i) for i in range(L)]
    offset = L
    for rh, rw in ref_sizes:
        hk, wk = -(-rh // P), -(-rw // P)
        ids += grid(offset, hk, wk)
        offset += max(hk, wk)
    ids += grid(offset, -(-H // P), -(-Wd // P))
    return np.array(ids, dtype=np.float32)


def predict(W, x, t, ctx, refs=()):
    """x (C, H, W), t the sampler's timestep, ctx (L, caption width), refs
    (C, Hk, Wk) each -> (C_out, H, W)."""
    hd = W.get("single_stream_layers.0.attn.norm_q.weight").shape[0]
    axes = (hd // 3,) * 3
    C, H, Wd = x.shape
    L = ctx.shape[0]
    e = timestep_embedding(np.array([1.0 - t]), 256, 1000.0)
    te = "time_caption_embed.timestep_embedder"
    temb = W.linear(silu(W.linear(e, te + ".linear_1")), te + ".linear_2")
    txt = W.linear(rms(ctx, W.get("time_caption_embed.caption_embedder.0.weight"), EPS),
                   "time_caption_embed.caption_embedder.1")
    img = W.linear(patchify(x), "x_embedder")
    index = W.get("image_index_embedding")  # (5, hidden)
    ref = [W.linear(patchify(r), "ref_image_patch_embedder") + index[min(k, 4)] for k, r in enumerate(refs)]
    ref = np.concatenate(ref) if ref else np.zeros((0, img.shape[1]))
    ang = axes_angles(position_ids(L, [r.shape[1:] for r in refs], H, Wd), axes, THETA)
    Lr, Li = ref.shape[0], img.shape[0]
    ang_txt, ang_ref, ang_img = ang[:L], ang[L:L + Lr], ang[L + Lr:]
    refiners = max(count(W, "noise_refiner."), count(W, "ref_image_refiner."), count(W, "context_refiner."))
    for i in range(refiners):
        txt = block(W, "context_refiner.%d" % i, txt, ang_txt, None, hd)
    for i in range(refiners):
        img = block(W, "noise_refiner.%d" % i, img, ang_img, temb, hd)
    if Lr:
        for i in range(refiners):
            ref = block(W, "ref_image_refiner.%d" % i, ref, ang_ref, temb, hd)
        img = np.concatenate([ref, img])
    for i in range(count(W, "double_stream_layers.")):
        img, txt = double_block(W, "double_stream_layers.%d" % i, img, txt, ang, ang[L:], temb, hd)
    s = np.concatenate([txt, img])
    for i in range(max(count(W, "single_stream_layers."), 1)):
        s = block(W, "single_stream_layers.%d" % i, s, ang, temb, hd)
    n = layer_norm(s, 1e-6)
    o = W.linear(n * (1.0 + W.linear(silu(temb), "norm_out.linear_1")), "norm_out.linear_2")[-Li:]
    return -unpatchify(o, H, Wd)


def main(argv):
    if len(argv) >= 3 and argv[0] == "model":
        opts = {"prefix": "model.diffusion_model."}
        for a in argv[3:]:
            k, _, val = a.partition("=")
            opts[k] = val
        W = Weights(load_tensors(argv[1]), opts["prefix"])
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        x = inp["x"].reshape(inp["x"].shape[-3:])
        ctx = inp["context"].reshape(-1, inp["context"].shape[-1])
        refs = []
        while "ref.%d" % len(refs) in inp:
            r = inp["ref.%d" % len(refs)]
            refs.append(r.reshape(r.shape[-3:]))
        out = predict(W, x, float(inp["timesteps"].reshape(-1)[0]), ctx, refs)
        print("case model out")
        emit_tensor("out", out[None])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
