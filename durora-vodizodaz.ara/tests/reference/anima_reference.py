#!/usr/bin/env python3
"""numpy reference of the Anima transformer and its LLM adapter.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), token streams are (tokens, width) arrays of batch 1,
in double precision. The latent (C, H, W) gains one zero channel, is
padded with zeros up to whole 2 x 2 patches and cut into tokens row-major
(feature c * 4 + py * 2 + px); reference latents follow the same way. The
image rotary ids are (0, row, column) for the latent and (1, r + dy, c +
dx) for each reference, a reference going to the right of the earlier
ones when their height plus its own exceeds their width plus its own,
otherwise below (offsets in latent pixels); the axes' head_dim splits are
read from the fixture (44, 42, 42 of 128), the row and column bases are
10000 * 4^(d / (d - 2)) as floats, the image index's 10000. Pairs (i, i +
head_dim / 2) are turned. The timestep's [cos | sin] embedding feeds the
3-wide modulation (through a SiLU MLP) and, RMS-normalised, each
modulation's own two products (SiLU first); shift, scale and gate in that
order, the final layer reading the first two thirds. Queries and keys are
RMS-normalised per head before turning; cross-attention is not turned.

The adapter embeds the ids, runs its pre-norm blocks (self-attention
over the ids turned by positions 0 .. n - 1, cross-attention to the hidden
states whose keys are turned by their own positions, both with heads of
64 at base 10000; a biased GELU MLP), projects and RMS-normalises; the
result is scaled per token by the weights and padded with zero tokens or
cut to 512. Without ids the hidden states are the context as they are.

    anima_reference.py model WEIGHTS INPUTS
        "case model out" then the output for the inputs "x" [W, H, C, 1],
        "timesteps" [1] and, when present, "context" [D, L], "ids" (as
        floats) [n], "weights" [n] and "ref0", "ref1", ... [w, h, C, 1]

    anima_reference.py picture WEIGHTS VAE INPUTS SEED STEPS CFG W H OUT
        one text-to-image pass over the inputs "cond_context", "cond_ids",
        "cond_weights" and the "uncond_" three: the Philox noise of the
        seed [16, H/8, W/8] times the first sigma, the discrete flow
        schedule with shift 3, the model at sigma (its t / 1000), positive
        and negative apart, guided by cfg, euler; the latent times the Wan
        2.1 statistics plus their means, one frame through the WAN decoder
        of VAE (its JSON record beside it); OUT the W x H x 3 bytes,
        interleaved, rows top to bottom, and OUT.latent the sampled latent
        (16, H/8, W/8) as little-endian floats. Every step of the sampler, the
        schedule and the scaling is single precision, as the engine's.

Sizes are read from the weights' shapes.
"""

import json
import math
import sys

import numpy as np

import kl_vae_reference  # noqa: E402
import rng_reference  # noqa: E402
import sampler_reference  # noqa: E402
import schedule_reference  # noqa: E402
import wan_vae_reference  # noqa: E402
from flux_reference import attention, frequencies, gelu, layer_norm, load_tensors, rms, silu, timestep_embedding, \
    Weights  # noqa: E402
from krea2_pipeline_reference import WAN16_MEAN, WAN16_STD  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

f32 = np.float32

PREFIX = "model.diffusion_model.net."
P = 2
AXES = (44, 42, 42)
CONTEXT = 512


def tokens(x):
    """(C, H, W) -> (H'/2 * W'/2, (C + 1) * 4), channel outermost."""
    C, H, W = x.shape
    Hp, Wp = H + (-H) % P, W + (-W) % P
    z = np.zeros((C + 1, Hp, Wp))
    z[:C, :H, :W] = x
    t = z.reshape(C + 1, Hp // P, P, Wp // P, P).transpose(1, 3, 0, 2, 4)
    return t.reshape((Hp // P) * (Wp // P), (C + 1) * P * P)


def untokens(t, H, W, C):
    Hp, Wp = H + (-H) % P, W + (-W) % P
    x = t.reshape(Hp // P, Wp // P, P, P, C).transpose(4, 0, 2, 1, 3).reshape(C, Hp, Wp)
    return x[:, :H, :W]


def image_ids(H, W, refs):
    Hp, Wp = H + (-H) % P, W + (-W) % P
    ids = [(0, r, c) for r in range(Hp // P) for c in range(Wp // P)]
    h_max = w_max = 0
    for ref in refs:
        h, w = ref.shape[1], ref.shape[2]
        dy = dx = 0
        if h_max + h > w_max + w:
            dx = w_max
        else:
            dy = h_max
        rows, cols = (h + P // 2) // P, (w + P // 2) // P
        ids += [(1, dy + r, dx + c) for r in range(rows) for c in range(cols)]
        h_max, w_max = max(h_max, dy + h), max(w_max, dx + w)
    return np.array(ids, dtype=np.float64)


def image_angles(ids):
    """(N, head_dim / 2) angles: each axis's frequencies in turn."""
    parts = []
    for k, d in enumerate(AXES):
        theta = np.float32(10000.0)
        if k > 0:
            theta = np.float32(np.float32(math.pow(4.0, d / (d - 2))) * np.float32(10000.0))
        om = frequencies(d, theta).astype(np.float64)
        parts.append(ids[:, k:k + 1] * om[None, :])
    return np.concatenate(parts, axis=1)


def line_angles(n, dim=64):
    return np.arange(n, dtype=np.float64)[:, None] * frequencies(dim, np.float32(10000.0)).astype(np.float64)[None, :]


def turn(x, ang):
    """x (L, heads, D), ang (L, D / 2): pairs (i, i + D / 2)."""
    h = x.shape[2] // 2
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :h], x[..., h:]
    return np.concatenate([a * c - b * s, a * s + b * c], axis=-1)


def attend(W, p, x, src, hd, ang_q, ang_k, out_name):
    src = x if src is None else src
    q = W.linear(x, p + "q_proj")
    k = W.linear(src, p + "k_proj")
    v = W.linear(src, p + "v_proj")
    heads = q.shape[1] // hd
    q = rms(q.reshape(len(x), heads, hd), W.get(p + "q_norm.weight"))
    k = rms(k.reshape(len(src), heads, hd), W.get(p + "k_norm.weight"))
    if ang_q is not None or ang_k is not None:
        q = turn(q, ang_q if ang_q is not None else ang_k)
        k = turn(k, ang_k if ang_k is not None else ang_q)
    return W.linear(attention(q, k, v.reshape(len(src), heads, hd)), p + out_name)


def adapter(W, source, ids):
    p = "llm_adapter."
    x = W.get(p + "embed.weight")[ids]
    at, asrc = line_angles(len(ids)), line_angles(len(source))
    i = 0
    while W.has(p + "blocks.%d.norm_mlp.weight" % i):
        b = p + "blocks.%d." % i
        x = x + attend(W, b + "self_attn.", rms(x, W.get(b + "norm_self_attn.weight")), None, 64, at, at, "o_proj")
        x = x + attend(W, b + "cross_attn.", rms(x, W.get(b + "norm_cross_attn.weight")), source, 64, at, asrc,
                       "o_proj")
        h = rms(x, W.get(b + "norm_mlp.weight"))
        x = x + W.linear(gelu(W.linear(h, b + "mlp.0")), b + "mlp.2")
        i += 1
    return rms(W.linear(x, p + "out_proj"), W.get(p + "norm.weight"))


def modulation(W, p, emb, temb, parts):
    m = W.linear(W.linear(silu(emb), p + "1"), p + "2")
    D = m.shape[1] // parts
    m = m + temb[:, :parts * D]
    return [m[0, i * D:(i + 1) * D] for i in range(parts)]


def predict(W, x, t, ctx, ids=None, weights=None, refs=()):
    """x (C, H, W), t a float, ctx (L, D) or None, ids a list, weights (n,)
    or None, refs [(C, h, w)] -> (C_out, H, W)."""
    C, H, Wd = x.shape
    D = W.get("t_embedding_norm.weight").shape[0]
    hd = W.get("blocks.0.self_attn.q_norm.weight").shape[0]
    seq = tokens(x)
    n_img = len(seq)
    for r in refs:
        seq = np.concatenate([seq, tokens(r)])
    h = W.linear(seq, "x_embedder.proj.1")
    tf = timestep_embedding(np.array([t]), D, 1.0)
    temb = W.linear(silu(W.linear(tf, "t_embedder.1.linear_1")), "t_embedder.1.linear_2")
    emb = rms(tf, W.get("t_embedding_norm.weight"))
    if ids is not None:
        ctx = adapter(W, ctx, np.array(ids, dtype=np.int64))
        if weights is not None:
            ctx = ctx * weights[:, None]
        if len(ctx) < CONTEXT:
            ctx = np.concatenate([ctx, np.zeros((CONTEXT - len(ctx), ctx.shape[1]))])
        ctx = ctx[:CONTEXT]
    ang = image_angles(image_ids(H, Wd, refs))
    i = 0
    while W.has("blocks.%d.mlp.layer1.weight" % i):
        b = "blocks.%d." % i
        shift, scale, gate = modulation(W, b + "adaln_modulation_self_attn.", emb, temb, 3)
        n = layer_norm(h, 1e-6)
        h = h + attend(W, b + "self_attn.", n + n * scale + shift, None, hd, ang, ang, "output_proj") * gate
        shift, scale, gate = modulation(W, b + "adaln_modulation_cross_attn.", emb, temb, 3)
        n = layer_norm(h, 1e-6)
        h = h + attend(W, b + "cross_attn.", n + n * scale + shift, ctx, hd, None, None, "output_proj") * gate
        shift, scale, gate = modulation(W, b + "adaln_modulation_mlp.", emb, temb, 3)
        n = layer_norm(h, 1e-6)
        m = n + n * scale + shift
        h = h + W.linear(gelu(W.linear(m, b + "mlp.layer1")), b + "mlp.layer2") * gate
        i += 1
    h = h[:n_img]
    shift, scale = modulation(W, "final_layer.adaln_modulation.", emb, temb, 2)
    n = layer_norm(h, 1e-6)
    out = W.linear(n + n * scale + shift, "final_layer.linear")
    return untokens(out, H, Wd, out.shape[1] // (P * P))


def latent(a):
    return a.reshape(a.shape[-3:])


def condition(inp, which):
    ctx = inp[which + "_context"]
    ctx = ctx.reshape(-1, ctx.shape[-1])
    ids = [int(v) for v in inp[which + "_ids"].reshape(-1)]
    return ctx, ids, inp[which + "_weights"].reshape(-1)


def picture(W, vae, inp, seed, steps, cfg, width, height):
    cond, uncond = condition(inp, "cond"), condition(inp, "uncond")
    sigmas = schedule_reference.discrete(steps, None, None, schedule_reference.flow_shift3)
    x = rng_reference.philox_latent(seed, 16, height // 8, width // 8, sigmas[0])

    for i in range(len(sigmas) - 1):
        s, sn = f32(sigmas[i]), f32(sigmas[i + 1])
        t = float(f32(f32(s * f32(1000.0)) / f32(1000.0)))
        xc = x.astype(np.float64)
        ec = predict(W, xc, t, *cond).astype(f32)
        eu = predict(W, xc, t, *uncond).astype(f32)
        x = sampler_reference.guided_flow_euler(x, ec, eu, cfg, s, sn)
    with open(vae + ".json") as f:
        config = json.load(f)
    cfg_vae = wan_vae_reference.Config(config["layout"], config["two_d"], config["dim"], config["dec_dim"])
    w = wan_vae_reference.Weights(vae, config["prefix"], cfg_vae.scale)
    z = ((x * WAN16_STD[:, None, None]).astype(f32) + WAN16_MEAN[:, None, None]).astype(f32)
    video = wan_vae_reference.decode(w, cfg_vae, z[:, None].astype(np.float64))  # (3, 1, H, W)
    return x, kl_vae_reference.picture_bytes(video[:, 0])


def main(argv):
    if len(argv) == 10 and argv[0] == "picture":
        W = Weights(load_tensors(argv[1]), PREFIX)
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[3]).items()}
        x, out = picture(W, argv[2], inp, int(argv[4]), int(argv[5]), f32(float(argv[6])), int(argv[7]),
                         int(argv[8]))
        with open(argv[9], "wb") as f:
            f.write(out)
        with open(argv[9] + ".latent", "wb") as f:
            f.write(x.astype("<f4").tobytes())
        return 0
    if len(argv) >= 3 and argv[0] == "model":
        W = Weights(load_tensors(argv[1]), PREFIX)
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        ctx = inp["context"].reshape(-1, inp["context"].shape[-1]) if "context" in inp else None
        ids = [int(v) for v in inp["ids"].reshape(-1)] if "ids" in inp else None
        weights = inp["weights"].reshape(-1) if "weights" in inp else None
        refs = []
        while "ref%d" % len(refs) in inp:
            refs.append(latent(inp["ref%d" % len(refs)]))
        out = predict(W, latent(inp["x"]), float(inp["timesteps"].reshape(-1)[0]), ctx, ids, weights, refs)
        print("case model out")
        emit_tensor("out", out[None])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
