#!/usr/bin/env python3
"""numpy reference of the Qwen Image transformer with its position ids.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), token streams are (tokens, width) arrays, latents
(N, C, H, W) or, five-dimensional, (N, C, T, H, W). The position ids are
built here from the runner's rules: text at s + j on all three axes with
s = max(h_len, w_len) // 2, the latent's grid centred, references after it
by the index mode.

    qwen_image_reference.py model WEIGHTS INPUTS WORDS...
        "case model out" then the output for the inputs "x", "context",
        "timesteps" and "ref.<i>"

Words are key=value: hidden, head_dim, ctx, in, out, patch, layers, zero
(0 or 1: zero_cond_t), layered (0 or 1: the extra timestep condition and
the decreasing reference index), mode (fixed, increase or decrease).
"""

import sys

import numpy as np

from flux_reference import axes_angles, gelu, layer_norm, load_tensors, patchify, rms, rotate, silu, \
    timestep_embedding, unpatchify, Weights  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

PREFIX = "model.diffusion_model."


def words(argv):
    v = {"zero": "0", "layered": "0", "mode": "fixed"}
    for w in argv:
        k, _, val = w.partition("=")
        v[k] = val
    return v


def grid(h, w, p, index, off_h, off_w, centre):
    """(index, row, column) of an h x w latent's patch grid, row-major."""
    hl, wl = (h + p // 2) // p, (w + p // 2) // p
    r0 = off_h - (hl // 2 if centre else 0)
    c0 = off_w - (wl // 2 if centre else 0)
    return [(index, r0 + i, c0 + j) for i in range(hl) for j in range(wl)]


def positions(n_txt, H, W, frames, p, refs, mode):
    hl, wl = (H + p // 2) // p, (W + p // 2) // p
    s = max(hl, wl) // 2
    pos = [(s + j, s + j, s + j) for j in range(n_txt)]
    pos += [(f, i - hl // 2, j - wl // 2) for f in range(frames) for i in range(hl) for j in range(wl)]
    index = 0 if mode == "decrease" else 1
    h_max = w_max = 0
    for rh, rw in refs:
        oh = ow = 0
        centre = True
        if mode == "decrease":
            index -= 1
        elif mode == "fixed":
            centre = False
            if h_max + rh > w_max + rw:
                ow = w_max
            else:
                oh = h_max
        pos += grid(rh, rw, p, index, oh, ow, centre)
        h_max = max(h_max, oh + rh)
        w_max = max(w_max, ow + rw)
        if mode == "increase":
            index += 1
    return np.array(pos, dtype=np.float32)


def attention(q, k, v):
    """q, k, v (L, H, D) -> (L, H * D): full attention, per head through
    matrix products."""
    qh, kh, vh = (a.transpose(1, 0, 2) for a in (q, k, v))
    s = qh @ kh.transpose(0, 2, 1) / np.sqrt(q.shape[2])
    s = s - s.max(axis=-1, keepdims=True)
    p = np.exp(s)
    p = p / p.sum(axis=-1, keepdims=True)
    return (p @ vh).transpose(1, 0, 2).reshape(q.shape[0], -1)


def model(v, W, inp, positions_of=None, projection=None):
    """The output for the inputs; a family on this trunk may give its own
    position ids (positions_of(n_txt, H, W, ref shapes)) and timestep
    projection (projection(t) -> 256 values)."""
    C = int(v["hidden"])
    d = int(v["head_dim"])
    n = C // d
    p = int(v["patch"])
    zero = v["zero"] == "1"
    layered = v["layered"] == "1"
    mode = "decrease" if layered else v["mode"]

    x = inp["x"]
    video = x.ndim == 5
    frames = x.shape[2] if video else 1
    H, Wd = x.shape[-2], x.shape[-1]
    refs = []
    i = 0
    while "ref.%d" % i in inp:
        refs.append(inp["ref.%d" % i].reshape(-1, *inp["ref.%d" % i].shape[-2:]))
        i += 1

    if video:
        img_tok = np.concatenate([patchify(x[0, :, f], p) for f in range(frames)], axis=0)
    else:
        img_tok = patchify(x[0], p)
    n_img = img_tok.shape[0]
    tokens = np.concatenate([img_tok] + [patchify(r, p) for r in refs], axis=0)
    n_ref = tokens.shape[0] - n_img

    ctx = inp["context"].reshape(-1, int(v["ctx"]))
    n_txt = ctx.shape[0]
    ref_shapes = [r.shape[-2:] for r in refs]
    pos = positions_of(n_txt, H, Wd, ref_shapes) if positions_of else positions(n_txt, H, Wd, frames, p, ref_shapes,
                                                                                 mode)
    assert pos.shape[0] == n_txt + tokens.shape[0]
    ang = axes_angles(pos, (16, 56, 56), 10000.0)

    def temb_of(t):
        e = np.asarray(projection(t))[None] if projection else timestep_embedding([t], 256, 1.0)
        e = W.linear(silu(W.linear(e, "time_text_embed.timestep_embedder.linear_1")),
                     "time_text_embed.timestep_embedder.linear_2")[0]
        if layered:
            e = e + W.get("time_text_embed.addition_t_embedding.weight")[0]
        return e

    t = inp["timesteps"].reshape(-1)[0]
    temb = temb_of(t)
    temb0 = temb_of(0.0)
    sel = np.concatenate([np.zeros(n_img), np.ones(n_ref)])[:, None] if zero else np.zeros((tokens.shape[0], 1))

    img = W.linear(tokens, "img_in")
    txt = W.linear(rms(ctx, W.get("txt_norm.weight")), "txt_in")

    def heads(a, name, norm, pre):
        y = W.linear(a, pre + "attn." + name).reshape(a.shape[0], n, d)
        return rms(y, W.get(pre + "attn." + norm + ".weight")) if norm else y

    def mlp(a, name):
        return W.linear(gelu(W.linear(a, name + ".net.0.proj")), name + ".net.2")

    for b in range(int(v["layers"])):
        pre = "transformer_blocks.%d." % b
        im = W.linear(silu(temb), pre + "img_mod.1")
        im0 = W.linear(silu(temb0), pre + "img_mod.1")
        im = np.where(sel == 1.0, im0[None, :], im[None, :])  # per token
        ic = [im[:, k * C:(k + 1) * C] for k in range(6)]
        tm = W.linear(silu(temb), pre + "txt_mod.1")
        tc = [tm[k * C:(k + 1) * C] for k in range(6)]

        a_img = layer_norm(img, 1e-6) * (1 + ic[1]) + ic[0]
        a_txt = layer_norm(txt, 1e-6) * (1 + tc[1]) + tc[0]
        q = np.concatenate([heads(a_txt, "add_q_proj", "norm_added_q", pre), heads(a_img, "to_q", "norm_q", pre)])
        k = np.concatenate([heads(a_txt, "add_k_proj", "norm_added_k", pre), heads(a_img, "to_k", "norm_k", pre)])
        vv = np.concatenate([heads(a_txt, "add_v_proj", None, pre), heads(a_img, "to_v", None, pre)])
        o = attention(rotate(q, ang), rotate(k, ang), vv)
        img = img + W.linear(o[n_txt:], pre + "attn.to_out.0") * ic[2]
        txt = txt + W.linear(o[:n_txt], pre + "attn.to_add_out") * tc[2]

        img = img + mlp(layer_norm(img, 1e-6) * (1 + ic[4]) + ic[3], pre + "img_mlp") * ic[5]
        txt = txt + mlp(layer_norm(txt, 1e-6) * (1 + tc[4]) + tc[3], pre + "txt_mlp") * tc[5]

    e = W.linear(silu(temb), "norm_out.linear")
    y = layer_norm(img, 1e-6) * (1 + e[:C]) + e[C:]
    out = W.linear(y, "proj_out")[:n_img]
    if video:
        per = n_img // frames
        fr = [unpatchify(out[f * per:(f + 1) * per], H, Wd, p) for f in range(frames)]
        return np.stack(fr, axis=1)[None]
    return unpatchify(out, H, Wd, p)[None]


def main(argv):
    if len(argv) >= 3 and argv[0] == "model":
        v = words(argv[3:])
        W = Weights(load_tensors(argv[1]), PREFIX)
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        print("case model out")
        emit_tensor("out", model(v, W, inp))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
