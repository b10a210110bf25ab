#!/usr/bin/env python3
"""numpy reference of the LLaDA-Image transformer, both graphs.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), token streams are (tokens, width) arrays of batch 1,
in double precision. The blocks are Z-Image's with split projections
(attention.to_q, to_k, to_v, to_out.0), block norms without weights and
query/key norms of epsilon 1e-6; every token of a modulated block (and of
the final layer) takes its own row of modulation input.

Text to image: the caption (ids (k + 1, 0, 0)) then the image grid at index
Lp + 1 (rows and columns from 0), each padded to 32 tokens with learned
pad tokens and zero id rows. Edit: the caption (ids from 1) and the clean
reference (index L + 1) at time 0, a second caption (ids from L + 3) and
the noisy target (index 2L + 3) at the step's time, then the SigVQ tokens
(ids from 2 Lc + 2 Li + 1) at time 0; the captions run the context refiner
together, the images the noise refiner together, the SigVQ tokens their
own refiner.

    llada_image_reference.py model WEIGHTS INPUTS [prefix=model.diffusion_model.]
        "case model out" then the output for "x" [W, H, C, 1], "timesteps"
        [1], "context" [cap, L] and, for an edit, "ref.0" [W, H, C, 1] and
        optionally "sigvq" [semantic, M]
"""

import sys

import numpy as np

from flux_reference import attention, axes_angles, layer_norm, rms, rotate, silu, timestep_embedding
import z_image_reference as zi

HEAD_DIM = 128
AXES = (32, 48, 48)
THETA = 256


def ids_caption(L, first):
    rows = np.zeros((L + zi.pad_count(L), 3), dtype=np.float32)
    rows[:L, 0] = np.arange(first + 1, first + L + 1)
    return rows


def ids_image(hp, wp, index):
    n = hp * wp
    rows = np.zeros((n + zi.pad_count(n), 3), dtype=np.float32)
    rows[:n, 0] = index
    rows[:n, 1] = np.repeat(np.arange(hp), wp)
    rows[:n, 2] = np.tile(np.arange(wp), hp)
    return rows


def norm(v, eps=1e-5):
    return rms(v, 1.0, eps)


def attend(W, b, x, ang, heads, kv):
    q = W.linear(x, b + "attention.to_q").reshape(x.shape[0], heads, HEAD_DIM)
    k = W.linear(x, b + "attention.to_k").reshape(x.shape[0], kv, HEAD_DIM)
    v = W.linear(x, b + "attention.to_v").reshape(x.shape[0], kv, HEAD_DIM)
    q, k = rotate(norm(q, 1e-6), ang), rotate(norm(k, 1e-6), ang)
    group = heads // kv
    k, v = np.repeat(k, group, axis=1), np.repeat(v, group, axis=1)
    return W.linear(attention(q, k, v), b + "attention.to_out.0")


def block(W, b, x, ang, heads, kv, mod):
    """mod None, or (tokens, 256) rows of modulation input."""
    if mod is None:
        x = x + norm(attend(W, b, norm(x), ang, heads, kv))
        return x + norm(zi.feed_forward(W, b, norm(x)))
    m = W.linear(mod, b + "adaLN_modulation.0")
    s_a, g_a, s_f, g_f = np.split(m, 4, axis=1)
    x = x + np.tanh(g_a) * norm(attend(W, b, norm(x) * (1.0 + s_a), ang, heads, kv))
    return x + np.tanh(g_f) * norm(zi.feed_forward(W, b, norm(x) * (1.0 + s_f)))


def final(W, u, mod):
    s = W.linear(silu(mod), "final_layer.adaLN_modulation.1")
    return W.linear(layer_norm(u, 1e-6) * (1.0 + s), "final_layer.linear")


def padded(W, x, token):
    return np.concatenate([x, np.repeat(W.get(token)[None], zi.pad_count(x.shape[0]), axis=0)])


def predict(W, x, t, ctx, ref=None, sigvq=None):
    """x (C, H, W) (patch 1), ctx (L, cap), ref like x or None, sigvq (M,
    semantic) or None -> (C_out, H, W)."""
    C, H, Wd = x.shape
    heads = W.get("layers.0.attention.to_q.weight").shape[0] // HEAD_DIM
    kv = W.get("layers.0.attention.to_k.weight").shape[0] // HEAD_DIM
    refiners = max(zi.count(W, "noise_refiner."), zi.count(W, "context_refiner."))

    def temb(time):
        e = timestep_embedding(np.array([time]), 256, 1.0)
        return W.linear(silu(W.linear(e, "t_embedder.mlp.0")), "t_embedder.mlp.2")  # (1, 256)

    def tokens(img):
        return img.reshape(C, H * Wd).T

    L, n = ctx.shape[0], H * Wd
    cap = padded(W, W.linear(rms(ctx, W.get("cap_embedder.0.weight"), 1e-5), "cap_embedder.1"), "cap_pad_token")
    Lc = cap.shape[0]
    te, t0 = temb(t), temb(0.0)
    if ref is None:
        img = padded(W, W.linear(tokens(x), "x_embedder"), "x_pad_token")
        ids = np.concatenate([ids_caption(L, 0), ids_image(H, Wd, Lc + 1)])
        ang = axes_angles(ids, AXES, THETA)
        for i in range(refiners):
            cap = block(W, "context_refiner.%d." % i, cap, ang[:Lc], heads, kv, None)
        for i in range(refiners):
            img = block(W, "noise_refiner.%d." % i, img, ang[Lc:], heads, kv, np.repeat(te, img.shape[0], axis=0))
        u = np.concatenate([cap, img])
        mod = np.repeat(te, u.shape[0], axis=0)
        for i in range(zi.count(W, "layers.")):
            u = block(W, "layers.%d." % i, u, ang, heads, kv, mod)
        out = final(W, u, mod)[Lc:Lc + n]
    else:
        r = padded(W, W.linear(tokens(ref), "x_embedder"), "x_pad_token")
        g = padded(W, W.linear(tokens(x), "x_embedder"), "x_pad_token")
        Li = g.shape[0]
        caps = np.concatenate([cap, cap])
        img = np.concatenate([r, g])
        ids = [ids_caption(L, 0), ids_caption(L, L + 2), ids_image(H, Wd, L + 1), ids_image(H, Wd, 2 * L + 3)]
        s = None
        if sigvq is not None:
            s = padded(W, W.linear(rms(sigvq, W.get("sigvq_embedder.0.weight"), 1e-5), "sigvq_embedder.1"),
                       "sigvq_pad_token")
            ids.append(ids_caption(sigvq.shape[0], 2 * Lc + 2 * Li))
        ang = axes_angles(np.concatenate(ids), AXES, THETA)
        img_mod = np.concatenate([np.repeat(t0, Li, axis=0), np.repeat(te, Li, axis=0)])
        for i in range(refiners):
            caps = block(W, "context_refiner.%d." % i, caps, ang[:2 * Lc], heads, kv, None)
        for i in range(refiners):
            img = block(W, "noise_refiner.%d." % i, img, ang[2 * Lc:2 * Lc + 2 * Li], heads, kv, img_mod)
        seq = np.concatenate([caps, img])
        mod = np.concatenate([np.repeat(t0, Lc, axis=0), np.repeat(te, Lc, axis=0), img_mod])
        if s is not None:
            for i in range(refiners):
                s = block(W, "sigvq_refiner.%d." % i, s, ang[2 * Lc + 2 * Li:], heads, kv, None)
            seq = np.concatenate([seq, s])
            mod = np.concatenate([mod, np.repeat(t0, s.shape[0], axis=0)])
        for i in range(zi.count(W, "layers.")):
            seq = block(W, "layers.%d." % i, seq, ang, heads, kv, mod)
        out = final(W, seq, mod)[2 * Lc + Li:2 * Lc + Li + n]
    return -out.T.reshape(-1, H, Wd)


def edit_inputs(inp):
    """The reference latent (C, H, W) and the SigVQ tokens (M, semantic) of
    the inputs, each None when absent."""
    ref = inp["ref.0"].reshape(inp["ref.0"].shape[-3:]) if "ref.0" in inp else None
    sigvq = inp["sigvq"].reshape(-1, inp["sigvq"].shape[-1]) if "sigvq" in inp else None
    return ref, sigvq


def main(argv):
    if len(argv) >= 3 and argv[0] == "model":
        return zi.run_model(argv, predict, edit_inputs)
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
