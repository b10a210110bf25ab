#!/usr/bin/env python3
"""numpy reference of the LingBot-Video transformer.

Written from the model's description, in PyTorch's conventions (a Linear
weight is (out, in); an expert tensor (experts, out, in)), in double
precision, batch 1. The latent (C, T, H, W) is cut into pt x ph x pw
patches, tokens frame-major, each patch's values ordered (frame, row,
column, channel) with the channel fastest. The text is RMS-normed, then
linear_1, SiLU, linear_2. The video tokens then the text tokens form one
sequence; video token (f, r, c) sits at (L + 1 + f, r, c), text token k at
(k + 1, 0, 0); each axis of width d turns adjacent feature pairs by
position * theta^(-2j / d) with theta = 1. The timestep's [cos | sin]
embedding (factor 1) runs through the time embedder; its SiLU gives every
token six modulation chunks (plus each block's table): h + h * scale +
shift after the RMS norms, tanh gates on both residuals, RMS norms after the
attention and the feed-forward. A dense feed-forward is
down(SiLU(gate x) * up x); a sparse one routes by sigmoid scores (plus the
correction bias for the choice only) inside the topk_group groups whose two
best scores sum highest, weights the chosen experts by their sigmoid
scores, normalised (sum at least 2^-14) and times the route scale, and adds
the shared expert. The output is layer-normed without parameters and
modulated by the final shift and scale; the text tokens are dropped.

    lingbot_video_reference.py model WEIGHTS INPUTS [prefix=P] [heads=N]
        [per_tok=K] [n_group=G] [topk_group=K] [route_scale=S] [patch=T,H,W]
        "case model out" then the output for the inputs "x" [W, H, T, C],
        "timesteps" [1] and "context" [text_dim, L]
"""

import sys

import numpy as np

from flux_reference import attention, axes_angles, layer_norm, load_tensors, rms, rotate, silu, \
    timestep_embedding, Weights  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

AXES = (32, 48, 48)
THETA = 1.0
EPS = 1e-6


def position_ids(Tp, Hp, Wp, L):
    vid = [(L + 1 + f, r, c) for f in range(Tp) for r in range(Hp) for c in range(Wp)]
    txt = [(k + 1, 0, 0) for k in range(L)]
    return np.array(vid + txt, dtype=np.float32).reshape(-1, 3)


def mlp(W, p, x):
    return W.linear(silu(W.linear(x, p + "gate_proj")) * W.linear(x, p + "up_proj"), p + "down_proj")


def top(v, k):
    """indices of the k largest values of each row, largest first"""
    return np.argsort(-v, axis=1, kind="stable")[:, :k]


def moe(W, p, x, o):
    s = 1.0 / (1.0 + np.exp(-(x @ W.get(p + "router.weight").T)))  # (T, E)
    choice = s + W.get(p + "router.e_score_correction_bias") if W.has(p + "router.e_score_correction_bias") else s
    E = s.shape[1]
    G, tg, k = o["n_group"], o["topk_group"], o["per_tok"]
    if G > 1 and tg > 0:
        grouped = choice.reshape(-1, G, E // G)
        best2 = np.sort(grouped, axis=2)[:, :, -2:].sum(axis=2)  # (T, G)
        keep = np.zeros_like(best2)
        np.put_along_axis(keep, top(best2, tg), 1.0, axis=1)
        choice = choice + (np.repeat(keep, E // G, axis=1) - 1.0) * 1e9
    chosen = top(choice, k)
    w = np.take_along_axis(s, chosen, axis=1)
    if k > 1:
        w = w / np.maximum(w.sum(axis=1, keepdims=True), 2.0 ** -14)
    w = w * o["route_scale"]
    w1, w2, w3 = (W.get(p + "experts." + n) for n in ("w1", "w2", "w3"))
    out = np.zeros_like(x)
    for t in range(x.shape[0]):
        for j in range(k):
            e = chosen[t, j]
            out[t] += w[t, j] * (w2[e] @ (silu(w1[e] @ x[t]) * (w3[e] @ x[t])))
    if W.has(p + "shared_experts.gate_proj.weight"):
        out = out + mlp(W, p + "shared_experts.", x)
    return out


def block(W, b, x, mod, ang, heads, o):
    m = mod + W.get(b + "scale_shift_table").reshape(-1)
    c = np.split(m, 6, axis=1)

    def norm(name, a):
        return rms(a, W.get(b + name + ".weight"), EPS)

    def attn(a):
        L, D = a.shape
        hd = D // heads

        def qk(name, norm_name):
            t = W.linear(a, b + "attn." + name).reshape(L, heads, hd)
            return rotate(rms(t, W.get(b + "attn." + norm_name + ".weight"), EPS), ang)
        q, k = qk("to_q", "norm_q"), qk("to_k", "norm_k")
        v = W.linear(a, b + "attn.to_v").reshape(L, heads, hd)
        return W.linear(attention(q, k, v), b + "attn.to_out")

    h = norm("norm1", x)
    h = h + h * c[1] + c[0]
    x1 = x + np.tanh(c[2]) * norm("norm_post_attn", attn(h))
    h2 = norm("norm2", x1)
    h2 = h2 + h2 * c[4] + c[3]
    f = moe(W, b + "ffn.", h2, o) if W.has(b + "ffn.experts.w1") else mlp(W, b + "ffn.", h2)
    return x1 + np.tanh(c[5]) * norm("norm_post_ffn", f)


def predict(W, x, t, ctx, o):
    C, T, H, Wd = x.shape
    pt, ph, pw = o["patch"]
    Tp, Hp, Wp = T // pt, H // ph, Wd // pw
    patches = x.reshape(C, Tp, pt, Hp, ph, Wp, pw).transpose(1, 3, 5, 2, 4, 6, 0).reshape(Tp * Hp * Wp, -1)
    video = W.linear(patches, "patch_embedder")
    text = W.linear(silu(W.linear(rms(ctx, W.get("text_embedder.norm.weight"), EPS), "text_embedder.linear_1")),
                    "text_embedder.linear_2")
    h = np.concatenate([video, text], axis=0)
    freq = W.get("time_embedder.linear_1.weight").shape[1]
    temb = timestep_embedding(np.array([t]), freq, 1.0)
    temb = W.linear(silu(W.linear(temb, "time_embedder.linear_1")), "time_embedder.linear_2")
    mod = W.linear(silu(temb), "time_modulation.1")
    ang = axes_angles(position_ids(Tp, Hp, Wp, ctx.shape[0]), AXES, THETA)
    i = 0
    while W.has("blocks.%d.scale_shift_table" % i):
        h = block(W, "blocks.%d." % i, h, mod, ang, o["heads"], o)
        i += 1
    ss = W.linear(silu(temb), "norm_out_modulation.1")
    D = h.shape[1]
    y = layer_norm(h, EPS)
    y = W.linear(y + y * ss[:, D:] + ss[:, :D], "proj_out")[:Tp * Hp * Wp]
    Co = y.shape[1] // (pt * ph * pw)
    return y.reshape(Tp, Hp, Wp, pt, ph, pw, Co).transpose(6, 0, 3, 1, 4, 2, 5).reshape(Co, T, H, Wd)


def main(argv):
    if len(argv) >= 3 and argv[0] == "model":
        opts = {"prefix": "model.diffusion_model.", "heads": "2", "per_tok": "2", "n_group": "2", "topk_group": "1",
                "route_scale": "2.5", "patch": "1,2,2"}
        for a in argv[3:]:
            key, _, val = a.partition("=")
            opts[key] = val
        o = {"heads": int(opts["heads"]), "per_tok": int(opts["per_tok"]), "n_group": int(opts["n_group"]),
             "topk_group": int(opts["topk_group"]), "route_scale": float(opts["route_scale"]),
             "patch": tuple(int(v) for v in opts["patch"].split(","))}
        W = Weights(load_tensors(argv[1]), opts["prefix"])
        inp = {key: a.astype(np.float64) for key, a in load_tensors(argv[2]).items()}
        x = inp["x"].reshape(inp["x"].shape[-4:])
        ctx = inp["context"].reshape(-1, inp["context"].shape[-1])
        out = predict(W, x, float(inp["timesteps"].reshape(-1)[0]), ctx, o)
        print("case model out")
        emit_tensor("out", out)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
