#!/usr/bin/env python3
"""numpy reference of the FLUX.3 transformer, its stages and its hop.

Written from the model's description (names, shapes, formulas), in
PyTorch's conventions: a Linear weight is (out, in), token streams are
(tokens, width) arrays of batch 1. It reuses flux_reference's arithmetic
(the weights reader, layer and RMS norms, the sinusoidal embedding in
single precision, attention, the interleaved rotation and its per-axis
angles) and builds the FLUX.3 parts on it: the position ids (target, then
each reference at index -k, then the text along the last axis; image rows
and columns at half steps), the three early stacks over their own streams,
the joint stack over the joined segments and the stage step with the hop of
T + 19 rows.

A configuration travels as key=value words: hidden, ctx, channels, mlp,
depth, single, flow_map (0/1) and, for a stage, stage=1 with ib, ie, cb,
ce, tb, te, sb, se (the block ranges), emb and head (the groups owned).

    flux3_reference.py model WEIGHTS INPUTS WORDS...
        the whole model's output for the inputs "x" [W, H, C, 1],
        "context", "timesteps", "target" (flow-map mode) and "ref.<i>";
        INPUTS may list several files with commas, one case each
    flux3_reference.py stage WEIGHTS INPUTS WORDS...
        one stage's step: from "x", "context", "timesteps", "target" and
        "ref.<i>" (emb=1) or "hop" (with "sizes", the reference (w, h)
        pairs, and w=, h=, n_txt= among the words), the hop or the output

Outputs are a line "case model out" or "case stage out", then a record
"tensor out <rank> <e0> .. <ek> <float32 bits hex>", extents fastest first.
"""

import sys

import numpy as np

import flux_reference as fref
from tensor_emit import emit_tensor

PREFIX = "model.diffusion_model."
STREAMS = ("image", "image_cond", "txt")
AXES = [32, 32, 32, 32]
EXTRA_ROWS = 19


class Config:
    INTS = ("hidden", "ctx", "channels", "mlp", "depth", "single", "flow_map", "stage", "ib", "ie", "cb", "ce",
            "tb", "te", "sb", "se", "emb", "head", "w", "h", "n_txt")

    def __init__(self, words):
        # chroma=0: flux_reference's last layer reads its own modulation
        self.v = {"flow_map": 0, "stage": 0, "emb": 1, "head": 1, "chroma": 0}
        for w in words:
            k, _, val = w.partition("=")
            self.v[k] = int(val) if k in self.INTS else val
        self.heads = self.v["hidden"] // 128
        if not self.v["stage"]:
            d, s = self.v["depth"], self.v["single"]
            self.v.update(ib=0, ie=d, cb=0, ce=d, tb=0, te=d, sb=0, se=s, emb=1, head=1)

    def __getattr__(self, k):
        v = self.__dict__["v"]
        if k in v:
            return v[k]
        raise AttributeError(k)

    def early(self, m):
        return [(self.ib, self.ie), (self.cb, self.ce), (self.tb, self.te)][m]


# -- positions --

def position_ids(W, H, sizes, n_txt):
    """(tokens, 4): the target (value 0), reference k = 1, 2, ... (value -k),
    then the text; image rows and columns at half steps."""
    parts = []
    for value, (w, h) in [(0, (W, H))] + [(-(k + 1), s) for k, s in enumerate(sizes)]:
        ids = np.zeros((w * h, 4), np.float32)
        ids[:, 1] = np.repeat(np.float32(0.5) * np.arange(h, dtype=np.float32), w)
        ids[:, 2] = np.tile(np.float32(0.5) * np.arange(w, dtype=np.float32), h)
        ids[:, 3] = value
        parts.append(ids)
    txt = np.zeros((n_txt, 4), np.float32)
    txt[:, 3] = np.arange(n_txt, dtype=np.float32)
    parts.append(txt)
    return np.concatenate(parts, axis=0)


def angles(W, H, sizes, n_txt):
    return fref.axes_angles(position_ids(W, H, sizes, n_txt), AXES, 10000)


# -- layers --

def embedder(Wt, name, x):
    return Wt.linear(fref.silu(Wt.linear(x, name + ".in_layer")), name + ".out_layer")


def embed_time(t):
    return fref.timestep_embedding(np.asarray([t], np.float64), 256, 1000.0)


def conditioning(c, Wt, t, target):
    """vec_t, vec_c and the early and joint records (shift, scale, gate)
    of each stream."""
    vec_t = embedder(Wt, "time_in", embed_time(t))
    vec_c = embedder(Wt, "time_in", embed_time(0.0))
    if c.flow_map:
        r = embedder(Wt, "ref_time_in", embed_time(target))
        vec_t, vec_c = vec_t + r, vec_c + r
    early, joint = [], []
    for m, s in enumerate(STREAMS):
        v = vec_t if m == 0 else vec_c
        early.append(fref.mod_chunks(Wt, "early_stream_modulations.%s.lin" % s, v, 3))
        joint.append(fref.mod_chunks(Wt, "single_stream_modulations.%s.lin" % s, v, 3))
    return vec_t.reshape(-1), early, joint


def block(c, Wt, p, x, ang, mods, counts):
    """x (L, hidden) as consecutive segments of counts, one record each."""
    L = x.shape[0]
    bounds = np.cumsum([0] + list(counts))
    y = np.concatenate([fref.modulate(fref.layer_norm(x[a:b], 1e-6), m[0], m[1])
                        for (a, b), m in zip(zip(bounds[:-1], bounds[1:]), mods)])
    q = Wt.linear(y, p + "q_proj")
    k = Wt.linear(y, p + "k_proj")
    v = Wt.linear(y, p + "v_proj").reshape(L, c.heads, -1)
    q, k = fref.qk_heads(Wt, p, q, k, c.heads)
    att = fref.attention(fref.rotate(q, ang), fref.rotate(k, ang), v)
    h = Wt.linear(y, p + "mlp_in")
    n = h.shape[1] // 2
    o = Wt.linear(att, p + "attn_out") + Wt.linear(fref.silu(h[:, :n]) * h[:, n:], p + "mlp_out")
    return np.concatenate([x[a:b] + o[a:b] * m[2] for (a, b), m in zip(zip(bounds[:-1], bounds[1:]), mods)])


def early_name(m, i):
    return "txt_mode_blocks.%d." % i if m == 2 else "content_mode_blocks.%s.%d." % (STREAMS[m], i)


def final(c, Wt, joined, vec_t, n_img, W, H):
    out = fref.last_layer(c, Wt, "final_layer.image.", joined[:n_img], vec_t)  # (n_img, C)
    return out.T.reshape(-1, H, W)


# -- inputs --

def latent(a):
    """A host latent [W, H, C(, 1)] as (C, H, W)."""
    a = np.asarray(a, np.float64)
    while a.ndim > 3:
        a = a[0]
    return a


def tokens_of(img):
    C = img.shape[0]
    return img.reshape(C, -1).T


def refs_of(inp):
    out, k = [], 0
    while "ref.%d" % k in inp:
        out.append(latent(inp["ref.%d" % k]))
        k += 1
    return out


# -- passes --

def model(c, Wt, inp):
    x = latent(inp["x"])
    C, H, W = x.shape
    text = np.asarray(inp["context"], np.float64).reshape(-1, c.ctx)
    refs = refs_of(inp)
    vec_t, early, joint = conditioning(c, Wt, float(inp["timesteps"].reshape(-1)[0]),
                                       float(inp["target"].reshape(-1)[0]) if c.flow_map else 0.0)
    sizes = [(r.shape[2], r.shape[1]) for r in refs]
    ang = angles(W, H, sizes, text.shape[0])
    streams = [(0, Wt.linear(tokens_of(x), "emb_in.image"))]
    if refs:
        streams.append((1, Wt.linear(np.concatenate([tokens_of(r) for r in refs]), "emb_in.image_cond")))
    streams.append((2, Wt.linear(text, "txt_in")))
    joined, counts, mods, o = [], [], [], 0
    for m, h in streams:
        n = h.shape[0]
        for j in range(c.depth):
            h = block(c, Wt, early_name(m, j), h, ang[o:o + n], [early[m]], [n])
        joined.append(h)
        counts.append(n)
        mods.append(joint[m])
        o += n
    joined = np.concatenate(joined)
    for j in range(c.single):
        joined = block(c, Wt, "single_blocks.%d." % j, joined, ang, mods, counts)
    return final(c, Wt, joined, vec_t, counts[0], W, H)


def stage(c, Wt, inp):
    """(the hop (T + 19, hidden), or the output (C, H, W))."""
    if c.emb:
        x = latent(inp["x"])
        _, H, W = x.shape
        text = np.asarray(inp["context"], np.float64).reshape(-1, c.ctx)
        refs = refs_of(inp)
        sizes = [(r.shape[2], r.shape[1]) for r in refs]
        n_txt = text.shape[0]
        vec_t, early, joint = conditioning(c, Wt, float(inp["timesteps"].reshape(-1)[0]),
                                           float(inp["target"].reshape(-1)[0]))
        parts = [Wt.linear(tokens_of(x), "emb_in.image")]
        if refs:
            parts.append(Wt.linear(np.concatenate([tokens_of(r) for r in refs]), "emb_in.image_cond"))
        parts.append(Wt.linear(text, "txt_in"))
        joined = np.concatenate(parts)
    else:
        W, H, n_txt = c.w, c.h, c.n_txt
        s = np.asarray(inp.get("sizes", np.zeros(0)), np.float64).reshape(-1, 2).astype(int)
        sizes = [(int(a), int(b)) for a, b in s]
        hop = np.asarray(inp["hop"], np.float64).reshape(-1, c.hidden)
        T = hop.shape[0] - EXTRA_ROWS
        joined = hop[:T]
        vec_t = hop[T]
        joint = [[hop[T + 1 + 3 * k + i] for i in range(3)] for k in range(3)]
        early = [[hop[T + 10 + 3 * k + i] for i in range(3)] for k in range(3)]
    counts = [W * H] + ([sum(w * h for w, h in sizes)] if sizes else []) + [n_txt]
    ang = angles(W, H, sizes, n_txt)
    streams = [0, 1, 2] if sizes else [0, 2]
    if any(e > b for b, e in (c.early(m) for m in range(3))):
        out, o = [], 0
        for m, n in zip(streams, counts):
            seg = joined[o:o + n]
            b, e = c.early(m)
            for i in range(b, e):
                seg = block(c, Wt, early_name(m, i), seg, ang[o:o + n], [early[m]], [n])
            out.append(seg)
            o += n
        joined = np.concatenate(out)
    if c.se > c.sb:
        mods = [joint[m] for m in streams]
        for i in range(c.sb, c.se):
            joined = block(c, Wt, "single_blocks.%d." % i, joined, ang, mods, counts)
        if c.head:
            return final(c, Wt, joined, vec_t, counts[0], W, H)
    tail = [vec_t] + [r for rec in joint + early for r in rec]
    return np.concatenate([joined, np.stack([np.asarray(t).reshape(-1) for t in tail])])


def main(argv):
    if len(argv) >= 3 and argv[0] in ("model", "stage"):
        c = Config(argv[3:])
        Wt = fref.Weights(fref.load_tensors(argv[1]), PREFIX)
        run = model if argv[0] == "model" else stage
        for inputs in argv[2].split(","):
            inp = {k: v.astype(np.float64) for k, v in fref.load_tensors(inputs).items()}
            print("case %s out" % argv[0])
            emit_tensor("out", run(c, Wt, inp))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
