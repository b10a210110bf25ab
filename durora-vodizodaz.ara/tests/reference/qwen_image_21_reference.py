#!/usr/bin/env python3
"""numpy reference of the Qwen Image 2.1 transformer, its token layout and
its block-causal mask.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), token streams are (tokens, width) arrays. Where the
C++ attends segment by segment (or reads recorded prefix keys), this
reference builds the whole sequence's mask and runs one full attention
under it. The layout is built here from the slot ids and the sizes.

Words are key=value: hidden, head_dim, mlp, layers, gated, in, out, ctx,
n_txt, ids (comma-separated slot ids, empty for none), sizes (h:w pairs,
references in slot order then the target, comma-separated).

    qwen_image_21_reference.py layout WORDS...
        "case layout <P>" then the tensors "positions" (L, 3) and
        "mask" (L, L): 0 where a query (row) sees a key, -inf elsewhere
    qwen_image_21_reference.py model WEIGHTS INPUTS WORDS...
        "case model out" then the output for the inputs "x", "context",
        "timesteps" and "ref.<i>"
    qwen_image_21_reference.py timestep WEIGHTS INPUTS WORDS...
        one TimestepEmbedding under the prefix "block." for "sample" and,
        when present, "condition"
"""

import math
import sys

import numpy as np

from flux_reference import attention, axes_angles, gelu, layer_norm, load_tensors, rotate, silu, \
    timestep_embedding, Weights  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

PREFIX = "model.diffusion_model."


def words(argv):
    v = {"ids": "", "sizes": "", "gated": "0"}
    for w in argv:
        k, _, val = w.partition("=")
        v[k] = val
    return v


def parse_sizes(text):
    return [tuple(int(a) for a in p.split(":")) for p in text.split(",") if p]


def parse_ids(text):
    return [int(a) for a in text.split(",") if a]


def layout(n_txt, ids, sizes):
    """segments [(start, end, source, slot)], positions (L, 3), prefix count"""
    if not ids:
        ids = [0] * n_txt
    segs, pos = [], []
    p = 0
    g = 0

    def image(k, source):
        nonlocal p
        h, w = sizes[k]
        n = len(pos)
        segs.append((n, n + h * w, source, k))
        for i in range(h):
            for j in range(w):
                pos.append((p, i - (h + 1) // 2, j - (w + 1) // 2))
        p += max(h, w)

    a = 0
    while a < n_txt:
        b = a
        while b < n_txt and ids[b] == ids[a]:
            b += 1
        if ids[a] == 0:
            n = len(pos)
            segs.append((n, n + b - a, a, -1))
            for _ in range(a, b):
                pos.append((p, p, p))
                p += 1
        elif ids[a] == g + 1 and ids[a] < len(sizes) and (b - a) * 4 == sizes[g][0] * sizes[g][1]:
            image(g, a)
            g = ids[a]
        else:
            raise SystemExit("bad layout")
        a = b
    if g + 1 != len(sizes):
        raise SystemExit("missing slots")
    P = len(pos)
    image(len(sizes) - 1, n_txt)
    return segs, np.array(pos, dtype=np.float64), P


def full_mask(segs):
    """A query sees every key before the end of its own segment; a text
    query only keys at or before itself."""
    L = segs[-1][1]
    m = np.full((L, L), -np.inf)
    for start, end, _, slot in segs:
        for q in range(start, end):
            last = q if slot < 0 else end - 1
            m[q, :last + 1] = 0.0
    return m


def modulate(v, pair, P, gate):
    f = np.tanh(pair) if gate else 1.0 + pair
    out = v.copy()
    out[P:] = v[P:] * f[0]
    out[:P] = v[:P] * f[1]
    return out


def latent_tokens(a):
    a = a.reshape(-1, a.shape[-2], a.shape[-1]) if a.ndim >= 3 else a
    C, H, Wd = a.shape[-3], a.shape[-2], a.shape[-1]
    return a.reshape(C, H * Wd).T


def model(v, W, inp):
    h = int(v["hidden"])
    d = int(v["head_dim"])
    m = int(v["mlp"])
    n = h // d
    n_txt = int(v["n_txt"])
    sizes = parse_sizes(v["sizes"])
    segs, pos, P = layout(n_txt, parse_ids(v["ids"]), sizes)

    t = inp["timesteps"].reshape(-1)
    temb = timestep_embedding(np.array([t[0], 0.0]), 256, 1.0)
    temb = W.linear(silu(W.linear(temb, "time_text_embed.timestep_embedder.linear_1")),
                    "time_text_embed.timestep_embedder.linear_2")
    e = silu(temb)
    mm = W.linear(e, "modulation.1")
    mods = [mm[:, k * h:(k + 1) * h] for k in range(4)]

    ctx = inp["context"].reshape(n_txt, -1)
    txt = ctx / np.sqrt(np.mean(ctx * ctx, axis=-1, keepdims=True) + 1e-6) * (W.get("txt_in.text_norm.weight") + 1)
    txt = W.linear(gelu(W.linear(txt, "txt_in.in_layer")), "txt_in.out_layer")

    n_refs = len(sizes) - 1
    parts = []
    for start, end, source, slot in segs:
        if slot < 0:
            parts.append(txt[source:source + end - start])
        else:
            lat = inp["x"] if slot == n_refs else inp["ref.%d" % slot]
            parts.append(W.linear(latent_tokens(lat), "img_in"))
    x = np.concatenate(parts, axis=0)
    L = x.shape[0]
    ang = axes_angles(pos, [16, 56, 56], 10000.0)
    mask = full_mask(segs)

    for b in range(int(v["layers"])):
        pre = "transformer_blocks.%d." % b
        a_in = modulate(layer_norm(x, 1e-6), mods[0], P, False)

        def heads(name, norm):
            y = W.linear(a_in, pre + "attn." + name).reshape(L, n, d)
            if norm:
                y = y / np.sqrt(np.mean(y * y, axis=-1, keepdims=True) + 1e-6) * W.get(pre + "attn." + norm + ".weight")
            return y

        q = rotate(heads("to_q", "norm_q"), ang)
        k = rotate(heads("to_k", "norm_k"), ang)
        vv = heads("to_v", None)
        o = W.linear(attention(q, k, vv, mask[None]), pre + "attn.to_out.0")
        x = x + modulate(o, mods[1], P, True)
        g2 = modulate(layer_norm(x, 1e-6), mods[2], P, False)
        if W.has(pre + "img_mlp.gate_up.weight"):
            gu = W.linear(g2, pre + "img_mlp.gate_up")
            gate, up = gu[:, :m], gu[:, m:]
        else:
            gate, up = W.linear(g2, pre + "img_mlp.gate_layer"), W.linear(g2, pre + "img_mlp.proj")
        x = x + modulate(W.linear(up * silu(gate), pre + "img_mlp.out"), mods[3], P, True)

    img = x[P:]
    s = W.linear(e[0:1], "norm_out.linear")
    y = layer_norm(img, 1e-6) * (1.0 + s)
    out = W.linear(y, "proj_out")
    Ht, Wt = sizes[-1]
    return out.T.reshape(1, -1, Ht, Wt)


def timestep(v, W, inp):
    x = inp["sample"].reshape(-1, inp["sample"].shape[-1])
    if "condition" in inp:
        x = x + W.linear(inp["condition"].reshape(x.shape[0], -1), "cond_proj")
    return W.linear(silu(W.linear(x, "linear_1")), "linear_2")


def main(argv):
    if len(argv) >= 1 and argv[0] == "layout":
        v = words(argv[1:])
        segs, pos, P = layout(int(v["n_txt"]), parse_ids(v["ids"]), parse_sizes(v["sizes"]))
        print("case layout %d" % P)
        emit_tensor("positions", pos)
        emit_tensor("mask", full_mask(segs))
        return 0
    if len(argv) >= 3 and argv[0] in ("model", "timestep"):
        v = words(argv[3:])
        prefix = PREFIX if argv[0] == "model" else "block."
        W = Weights(load_tensors(argv[1]), prefix)
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        print("case %s out" % argv[0])
        emit_tensor("out", model(v, W, inp) if argv[0] == "model" else timestep(v, W, inp))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
