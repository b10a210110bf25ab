#!/usr/bin/env python3
"""numpy reference of the Ernie-Image transformer.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), token streams are (tokens, width) arrays of batch 1,
in double precision. The latent becomes p x p patch tokens through the
stride-p convolution, the context is projected when the file has a
"text_proj", and the sequence is the image tokens followed by the text
tokens. Image token (i, j) sits at (L, i, j), text token j at (j, 0, 0);
each axis a of width d_a turns by position * 256^(-2k/d_a), every angle
written to two adjacent columns, and the rotation pairs feature i with
i + rot_dim / 2 (split halves), the features past rot_dim unturned. One
modulation of six vectors, from SiLU of the timestep embedding (its sine
half first), serves every layer; the output norm takes the embedding
without SiLU; only the image tokens are projected out.

    ernie_image_reference.py model WEIGHTS INPUTS [prefix=P] [axes=a,b,c]
        "case model out" then the output for the inputs "x" [W, H, C, 1],
        "timesteps" [1] and "context" [text width, L]

Sizes are read from the weights' shapes. `predict(W, x, t, ctx, axes)`
serves the pipeline reference.
"""

import sys

import numpy as np

from flux_reference import attention, conv_patches, gelu, layer_norm, load_tensors, rms, silu, \
    timestep_embedding, Weights  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

THETA = 256.0
EPS = 1e-6
AXES = (32, 48, 48)


def angles(ids, axes):
    """(tokens, rot_dim): axis after axis, each angle twice side by side."""
    cols = []
    for a, d in enumerate(axes):
        om = (np.float32(THETA) ** (-(2.0 * np.arange(d // 2, dtype=np.float32)) / np.float32(d))).astype(np.float32)
        ang = (ids[:, a:a + 1].astype(np.float32) * om[None, :]).astype(np.float32)
        cols.append(np.repeat(ang, 2, axis=1))
    return np.concatenate(cols, axis=1).astype(np.float64)


def rotate_halves(x, ang):
    """x (S, H, D) turned by ang (S, R): x1 = [0, R/2), x2 = [R/2, R)."""
    R = ang.shape[1]
    xr = x[:, :, :R]
    rot = np.concatenate([-xr[:, :, R // 2:], xr[:, :, :R // 2]], axis=2)
    out = xr * np.cos(ang)[:, None, :] + rot * np.sin(ang)[:, None, :]
    return np.concatenate([out, x[:, :, R:]], axis=2)


def layer(W, b, x, m, heads, ang):
    S, hidden = x.shape
    hd = hidden // heads
    a = rms(x, W.get(b + ".adaLN_sa_ln.weight"), EPS)
    a = a + a * m[1] + m[0]
    q = W.linear(a, b + ".self_attention.to_q").reshape(S, heads, hd)
    k = W.linear(a, b + ".self_attention.to_k").reshape(S, heads, hd)
    v = W.linear(a, b + ".self_attention.to_v").reshape(S, heads, hd)
    q = rotate_halves(rms(q, W.get(b + ".self_attention.norm_q.weight"), EPS), ang)
    k = rotate_halves(rms(k, W.get(b + ".self_attention.norm_k.weight"), EPS), ang)
    x = x + W.linear(attention(q, k, v), b + ".self_attention.to_out.0") * m[2]
    n = rms(x, W.get(b + ".adaLN_mlp_ln.weight"), EPS)
    n = n + n * m[4] + m[3]
    f = W.linear(W.linear(n, b + ".mlp.up_proj") * gelu(W.linear(n, b + ".mlp.gate_proj")), b + ".mlp.linear_fc2")
    return x + f * m[5]


def count_layers(W):
    n = 0
    marker = W.prefix + "layers."
    for name in W.t:
        if name.startswith(marker):
            n = max(n, int(name[len(marker):].split(".")[0]) + 1)
    return n


def predict(W, x, t, ctx, axes=AXES):
    """x (C, H, W), t a float, ctx (L, text width) -> (C_out, H, W)."""
    wx = W.get("x_embedder.proj.weight")  # (hidden, C, p, p)
    hidden, p = wx.shape[0], wx.shape[2]
    C, H, Wd = x.shape
    h, w = H // p, Wd // p
    heads = hidden // W.get("layers.0.self_attention.norm_q.weight").shape[0]
    img = conv_patches(W, "x_embedder.proj", x, p)
    txt = W.linear(ctx, "text_proj") if W.has("text_proj.weight") else ctx
    L = txt.shape[0]
    seq = np.concatenate([img, txt])
    ids = np.array([(L, i, j) for i in range(h) for j in range(w)] + [(j, 0, 0) for j in range(L)], dtype=np.float64)
    ang = angles(ids, axes)

    e = timestep_embedding(np.array([t]), hidden, 1.0)
    e = np.concatenate([e[:, hidden // 2:], e[:, :hidden // 2]], axis=1)  # the sine half first
    temb = W.linear(silu(W.linear(e, "time_embedding.linear_1")), "time_embedding.linear_2")
    m = np.split(W.linear(silu(temb), "adaLN_modulation.1"), 6, axis=1)
    for i in range(count_layers(W)):
        seq = layer(W, "layers.%d" % i, seq, m, heads, ang)
    ss = W.linear(temb, "final_norm.linear")
    scale, shift = ss[:, :hidden], ss[:, hidden:]
    n = layer_norm(seq, EPS)
    out = W.linear(n + n * scale + shift, "final_linear")[:h * w]  # (h * w, C_out * p * p)
    # each token's features are (row in patch, column in patch, channel)
    Co = out.shape[1] // (p * p)
    return out.reshape(h, w, p, p, Co).transpose(4, 0, 2, 1, 3).reshape(Co, H, Wd)


def main(argv):
    if len(argv) >= 3 and argv[0] == "model":
        opts = {"prefix": "model.diffusion_model.", "axes": ",".join(str(a) for a in AXES)}
        for a in argv[3:]:
            k, _, val = a.partition("=")
            opts[k] = val
        W = Weights(load_tensors(argv[1]), opts["prefix"])
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        x = inp["x"].reshape(inp["x"].shape[-3:])
        ctx = inp["context"].reshape(-1, inp["context"].shape[-1])
        axes = tuple(int(v) for v in opts["axes"].split(","))
        out = predict(W, x, float(inp["timesteps"].reshape(-1)[0]), ctx, axes)
        print("case model out")
        emit_tensor("out", out[None])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
