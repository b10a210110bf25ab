#!/usr/bin/env python3
"""numpy reference of the Z-Image transformer.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), token streams are (tokens, width) arrays of batch 1,
in double precision. It builds its own patch tokens (2 x 2 patches,
channel fastest, the latent zero-padded to whole patches), the padded text
and image runs (learned pad tokens up to multiples of 32), their position
ids (text 1, 2, ... counting through its padding; the image grid at index
P + 1; zero rows for the image padding) and rotary angles over the axes
32, 48, 48 with base 256, the refiners, the main blocks and the final
layer; the output is cropped back to the latent and negated.

    z_image_reference.py model WEIGHTS INPUTS [prefix=model.diffusion_model.]
        "case model out" then the output for the inputs "x" [W, H, C, 1],
        "timesteps" [1] and "context" [cap_feat_dim, L]

Sizes are read from the weights' shapes. `predict(W, x, t, ctx)` serves
the pipeline reference.
"""

import sys

import numpy as np

from flux_reference import attention, axes_angles, layer_norm, load_tensors, rms, rotate, silu, \
    timestep_embedding, Weights  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

PATCH = 2
AXES = (32, 48, 48)
THETA = 256
MULTIPLE = 32
HEAD_DIM = 128


def pad_count(n):
    return (MULTIPLE - n % MULTIPLE) % MULTIPLE


def position_ids(n_txt, hp, wp):
    P = n_txt + pad_count(n_txt)
    txt = np.zeros((P, 3), dtype=np.float32)
    txt[:, 0] = np.arange(1, P + 1)
    n = hp * wp
    img = np.zeros((n + pad_count(n), 3), dtype=np.float32)
    img[:n, 0] = P + 1
    img[:n, 1] = np.repeat(np.arange(hp), wp)
    img[:n, 2] = np.tile(np.arange(wp), hp)
    return np.concatenate([txt, img], axis=0)


def attend(W, b, x, ang, heads, kv, qk_eps=1e-6):
    if W.has(b + "attention.to_q.weight"):  # split projections
        q, k, v = (W.linear(x, b + "attention.to_" + n).reshape(x.shape[0], -1, HEAD_DIM) for n in "qkv")
        out = b + "attention.to_out.0"
    else:
        qkv = W.linear(x, b + "attention.qkv").reshape(x.shape[0], heads + 2 * kv, HEAD_DIM)
        q, k, v = qkv[:, :heads], qkv[:, heads:heads + kv], qkv[:, heads + kv:]
        out = b + "attention.out"
    q = rms(q, W.get(b + "attention.q_norm.weight"), qk_eps)
    k = rms(k, W.get(b + "attention.k_norm.weight"), qk_eps)
    q, k = rotate(q, ang), rotate(k, ang)
    group = heads // kv
    k, v = np.repeat(k, group, axis=1), np.repeat(v, group, axis=1)
    return W.linear(attention(q, k, v), out)


def feed_forward(W, b, x):
    return W.linear(silu(W.linear(x, b + "feed_forward.w1")) * W.linear(x, b + "feed_forward.w3"),
                    b + "feed_forward.w2")


def block(W, b, x, ang, heads, kv, t_emb, qk_eps=1e-6):
    norm = lambda v, n: rms(v, W.get(b + n + ".weight"), 1e-5)  # noqa: E731
    if t_emb is None:
        x = x + norm(attend(W, b, norm(x, "attention_norm1"), ang, heads, kv, qk_eps), "attention_norm2")
        return x + norm(feed_forward(W, b, norm(x, "ffn_norm1")), "ffn_norm2")
    m = W.linear(t_emb, b + "adaLN_modulation.0")[0]
    s_a, g_a, s_f, g_f = np.split(m, 4)
    h = norm(x, "attention_norm1") * (1.0 + s_a)
    x = x + np.tanh(g_a) * norm(attend(W, b, h, ang, heads, kv, qk_eps), "attention_norm2")
    h = norm(x, "ffn_norm1") * (1.0 + s_f)
    return x + np.tanh(g_f) * norm(feed_forward(W, b, h), "ffn_norm2")


def count(W, marker):
    n = 0
    for name in W.t:
        if name.startswith(W.prefix + marker):
            n = max(n, int(name[len(W.prefix + marker):].split(".")[0]) + 1)
    return n


def predict(W, x, t, ctx):
    """x (C, H, W), t a float, ctx (L, cap) -> (C_out, H, W)."""
    C, H, Wd = x.shape
    hidden = W.get("x_embedder.weight").shape[0]
    heads = hidden // HEAD_DIM
    kv = (W.get("layers.0.attention.qkv.weight").shape[0] // HEAD_DIM - heads) // 2
    kv = kv if kv >= 2 else 1
    ph, pw = (PATCH - H % PATCH) % PATCH, (PATCH - Wd % PATCH) % PATCH
    img = np.pad(x, ((0, 0), (0, ph), (0, pw)))
    hp, wp = img.shape[1] // PATCH, img.shape[2] // PATCH
    tokens = img.reshape(C, hp, PATCH, wp, PATCH).transpose(1, 3, 2, 4, 0).reshape(hp * wp, PATCH * PATCH * C)

    e = timestep_embedding(np.array([t]), 256, 1.0)
    t_emb = W.linear(silu(W.linear(e, "t_embedder.mlp.0")), "t_embedder.mlp.2")
    txt = W.linear(rms(ctx, W.get("cap_embedder.0.weight"), 1e-5), "cap_embedder.1")
    im = W.linear(tokens, "x_embedder")
    L, n = txt.shape[0], im.shape[0]
    txt = np.concatenate([txt, np.repeat(W.get("cap_pad_token")[None], pad_count(L), axis=0)])
    im = np.concatenate([im, np.repeat(W.get("x_pad_token")[None], pad_count(n), axis=0)])
    ang = axes_angles(position_ids(L, hp, wp), AXES, THETA)
    Lt = txt.shape[0]
    for i in range(count(W, "context_refiner.")):
        txt = block(W, "context_refiner.%d." % i, txt, ang[:Lt], heads, kv, None)
    for i in range(count(W, "noise_refiner.")):
        im = block(W, "noise_refiner.%d." % i, im, ang[Lt:], heads, kv, t_emb)
    u = np.concatenate([txt, im])
    for i in range(count(W, "layers.")):
        u = block(W, "layers.%d." % i, u, ang, heads, kv, t_emb)
    s = W.linear(silu(t_emb), "final_layer.adaLN_modulation.1")[0]
    out = W.linear(layer_norm(u, 1e-6) * (1.0 + s), "final_layer.linear")[Lt:Lt + n]
    Co = out.shape[1] // (PATCH * PATCH)
    out = out.reshape(hp, wp, PATCH, PATCH, Co).transpose(4, 0, 2, 1, 3).reshape(Co, hp * PATCH, wp * PATCH)
    return -out[:, :H, :Wd]


def run_model(argv, model, extra=None):
    """The "model WEIGHTS INPUTS [prefix=...]" command of this reference and
    of the families on its trunk: model(W, x, t, ctx) on the inputs file,
    followed by the arguments extra(inputs) gives (a family's own inputs)."""
    prefix = "model.diffusion_model."
    for w in argv[3:]:
        k, _, val = w.partition("=")
        if k == "prefix":
            prefix = val
    W = Weights(load_tensors(argv[1]), prefix)
    inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
    x = inp["x"].reshape(inp["x"].shape[-3:])
    ctx = inp["context"].reshape(-1, inp["context"].shape[-1])
    out = model(W, x, float(inp["timesteps"].reshape(-1)[0]), ctx, *(extra(inp) if extra else ()))
    print("case model out")
    emit_tensor("out", out[None])
    return 0


def main(argv):
    if len(argv) >= 3 and argv[0] == "model":
        return run_model(argv, predict)
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
