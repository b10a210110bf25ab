#!/usr/bin/env python3
"""numpy reference of the Ruza transformer.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), token streams are (tokens, width) arrays of batch 1,
in double precision. Every latent pixel is one image token; the context
holds one 2,880-wide slice per selected text-encoder layer, each RMS-normed
by its own weight before the joined slices are projected. Image token
(i, j) sits at (0, i - H // 2, j - W // 2); the L text tokens sit at s, s +
L / (L - 1), ... s + L on all three axes, s = max(H // 2, W // 2). Each
axis a of width d_a turns adjacent feature pairs by position * 10000^(-2k /
d_a). Both streams carry their own modulation, norms, projections and
feed-forward; one attention runs over [image, text]; the text stream is
dropped after the last block.

    ruza_reference.py model WEIGHTS INPUTS [prefix=P]
        "case model out" then the output for the inputs "x" [W, H, C, 1],
        "timesteps" [1] and "context" [2880 k, L]

Sizes are read from the weights' shapes. `predict(W, x, t, ctx)` serves a
pipeline reference.
"""

import sys

import numpy as np

from flux_reference import attention, axes_angles, layer_norm, load_tensors, rms, rotate, silu, \
    timestep_embedding, Weights  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

THETA = 10000.0
AXES = (8, 28, 28)
TEXT = 2880


def position_ids(H, W, L):
    img = [(0.0, i - H // 2, j - W // 2) for i in range(H) for j in range(W)]
    s = np.float32(max(H // 2, W // 2))
    txt = []
    for t in range(L):
        p = s if L == 1 else np.float32(s + np.float32(np.float32(t) * np.float32(L)) / np.float32(L - 1))
        txt.append((p, p, p))
    return np.array(img + txt, dtype=np.float32).reshape(-1, 3)


def mods(W, name, sv):
    return np.split(W.linear(sv, name), 6, axis=1)


def block(W, b, img, txt, temb, ang, heads):
    sv = silu(temb)
    im, tm = mods(W, b + "img_mod.1", sv), mods(W, b + "txt_mod.1", sv)

    def pre(x, norm, m, i):
        n = rms(x, W.get(b + norm + ".weight"), 1e-6)
        return n + n * m[i + 1] + m[i]

    def qkv(x, proj, nq, nk):
        Ln = x.shape[0]
        q, k, v = np.split(W.linear(x, b + "attn." + proj), 3, axis=1)
        q = rms(q.reshape(Ln, heads, -1), W.get(b + "attn." + nq + ".weight"), 1e-5)
        k = rms(k.reshape(Ln, heads, -1), W.get(b + "attn." + nk + ".weight"), 1e-5)
        return q, k, v.reshape(Ln, heads, -1)

    iq, ik, iv = qkv(pre(img, "img_norm1", im, 0), "img_qkv", "norm_q", "norm_k")
    tq, tk, tv = qkv(pre(txt, "txt_norm1", tm, 0), "txt_qkv", "norm_added_q", "norm_added_k")
    q = rotate(np.concatenate([iq, tq]), ang)
    k = rotate(np.concatenate([ik, tk]), ang)
    o = attention(q, k, np.concatenate([iv, tv]))
    Ni = img.shape[0]
    img = img + W.linear(o[:Ni], b + "attn.to_out.0") * im[2]
    txt = txt + W.linear(o[Ni:], b + "attn.to_add_out") * tm[2]

    def mlp(x, s):
        return W.linear(silu(W.linear(x, b + s + ".w1")) * W.linear(x, b + s + ".w3"), b + s + ".w2")

    img = img + mlp(pre(img, "img_norm2", im, 3), "img_mlp") * im[5]
    txt = txt + mlp(pre(txt, "txt_norm2", tm, 3), "txt_mlp") * tm[5]
    return img, txt


def count_blocks(W):
    n = 0
    marker = W.prefix + "transformer_blocks."
    for name in W.t:
        if name.startswith(marker):
            n = max(n, int(name[len(marker):].split(".")[0]) + 1)
    return n


def predict(W, x, t, ctx):
    """x (C, H, W), t a float, ctx (L, 2880 k) -> (C_out, H, W)."""
    C, H, Wd = x.shape
    heads = W.get("img_in.weight").shape[0] // W.get("transformer_blocks.0.attn.norm_q.weight").shape[0]
    k = ctx.shape[1] // TEXT
    temb = timestep_embedding(np.array([t]), 256, 1000.0)
    temb = W.linear(silu(W.linear(temb, "time_text_embed.timestep_embedder.linear_1")),
                    "time_text_embed.timestep_embedder.linear_2")
    img = W.linear(x.reshape(C, H * Wd).T, "img_in")
    slices = [rms(ctx[:, i * TEXT:(i + 1) * TEXT], W.get("txt_norm.%d.weight" % i), 1e-5) for i in range(k)]
    txt = W.linear(np.concatenate(slices, axis=1), "txt_in")
    ang = axes_angles(position_ids(H, Wd, ctx.shape[0]), AXES, THETA)
    for i in range(count_blocks(W)):
        img, txt = block(W, "transformer_blocks.%d." % i, img, txt, temb, ang, heads)
    ss = W.linear(silu(temb), "norm_out.linear")
    hidden = img.shape[1]
    n = layer_norm(img, 1e-6)
    out = W.linear(n + n * ss[:, :hidden] + ss[:, hidden:], "proj_out")  # (H W, C_out)
    return out.T.reshape(-1, H, Wd)


def main(argv):
    if len(argv) >= 3 and argv[0] == "model":
        opts = {"prefix": "model.diffusion_model."}
        for a in argv[3:]:
            key, _, val = a.partition("=")
            opts[key] = val
        W = Weights(load_tensors(argv[1]), opts["prefix"])
        inp = {key: a.astype(np.float64) for key, a in load_tensors(argv[2]).items()}
        x = inp["x"].reshape(inp["x"].shape[-3:])
        ctx = inp["context"].reshape(-1, inp["context"].shape[-1])
        out = predict(W, x, float(inp["timesteps"].reshape(-1)[0]), ctx)
        print("case model out")
        emit_tensor("out", out[None])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
