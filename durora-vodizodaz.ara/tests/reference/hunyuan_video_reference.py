#!/usr/bin/env python3
"""numpy reference of the Hunyuan video transformer and of a guided flow
pass over it.

Written from the model's description, in PyTorch's conventions: a Linear
weight is (out, in), a latent video is (C, T, H, W), token streams are
(tokens, width) arrays of batch 1, in double precision. The latent's
channels are completed with the concat latent and then zeros up to the
input channels, padded up to whole patches and cut into patch tokens
(frame outermost, column fastest). The text tokens pass the refiner: a
projection, then two blocks of gated self-attention (no rotation) and a
SiLU MLP, both gates from the timestep's embedding plus an MLP of the
tokens' mean. The vector is the timestep's embedding through "time_in",
plus the second timestep's (times 1000) through "time_r_in", halved when
the model has no vision input, plus the guidance's. ByT5 tokens (three
GELU linears) go before the text when the model has a condition-type table,
after it otherwise, vision tokens (the normalised GELU projection) before
everything; each kind gets its table row. The Flux double- and single-
stream blocks of flux_reference.py run over text-then-image with every
text position (0, 0, 0) and the image's (frame, row, column) at base 256
over axes of 16, 56 and 56; the last layer's patches unfold channel
fastest, then column, row and frame.

    hunyuan_video_reference.py model WEIGHTS INPUTS CONFIG
        "case model out" then the prediction [W, H, T, C] for "x",
        "timesteps", "context" and, when present, "concat", "guidance",
        "byt5", "vision" and "timestep_r"; CONFIG the JSON of the
        configuration

    hunyuan_video_reference.py pass WEIGHTS INPUTS CONFIG CFG SIGMAS OUT
        the latent "noise" times the first of the comma-separated sigmas,
        then for each sigma s the model at t = s * 1000 (the sigma two
        places on as the second timestep, none at the last step; "guidance"
        as given) with the "cond_" and
        "uncond_" context, ByT5 and vision tokens, guided by CFG, one euler
        step in single precision as the engine's; OUT the latent (C, T, H,
        W) as little-endian floats.
"""

import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import flux_reference as fr  # noqa: E402
import wan_reference  # noqa: E402
from flux_reference import attention, axes_angles, gelu, layer_norm, load_tensors, silu, timestep_embedding  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

PREFIX = "model.diffusion_model."


def mlp_embedder(W, name, x):
    return W.linear(silu(W.linear(x, name + ".in_layer")), name + ".out_layer")


def ln(W, x, name, eps):
    return layer_norm(x, eps, W.get(name + ".weight"), W.get(name + ".bias"))


def refiner(W, c, x, t):
    H, heads = c["hidden"], c["heads"]
    temb = mlp_embedder(W, "txt_in.t_embedder", timestep_embedding(t, 256, 1.0))
    cvec = temb + mlp_embedder(W, "txt_in.c_embedder", x.mean(axis=0, keepdims=True))
    h = W.linear(x, "txt_in.input_embedder")
    for i in range(2):
        p = "txt_in.individual_token_refiner.blocks.%d." % i
        qkv = W.linear(ln(W, h, p + "norm1", 1e-6), p + "self_attn.qkv")
        q, k, v = (qkv[:, j * H:(j + 1) * H].reshape(len(h), heads, -1) for j in range(3))
        attn = W.linear(attention(q, k, v), p + "self_attn.proj")
        m = W.linear(silu(cvec), p + "adaLN_modulation.1")
        h = h + attn * m[:, :H]
        f = W.linear(silu(W.linear(ln(W, h, p + "norm2", 1e-6), p + "mlp.0")), p + "mlp.2")
        h = h + f * m[:, H:]
    return h


def cond_type(W, c, x, k):
    if not c["cond_type"]:
        return x
    return x + W.get("cond_type_embedding.weight").reshape(3, -1)[k]


def predict(W, c, x, t, ctx, concat=None, guidance=None, byt5=None, vision=None, timestep_r=None):
    """x (C, T, H, W) -> (out, T, H, W)."""
    pt, ph, pw = c["patch"]
    if concat is not None:
        x = np.concatenate([x, concat], axis=0)
    C, T, H, Wd = x.shape
    x = np.concatenate([x, np.zeros((c["in"] - C, T, H, Wd))], axis=0)
    x = np.pad(x, ((0, 0), (0, -T % pt), (0, -H % ph), (0, -Wd % pw)))
    _, Tp, Hp, Wp = x.shape
    tl, hl, wl = Tp // pt, Hp // ph, Wp // pw
    b = W.get("img_in.proj.bias")
    w = W.get("img_in.proj.weight").reshape(b.shape[0], -1)
    patches = x.reshape(c["in"], tl, pt, hl, ph, wl, pw).transpose(1, 3, 5, 0, 2, 4, 6).reshape(tl * hl * wl, -1)
    img = patches @ w.T + b
    txt = refiner(W, c, ctx, t)
    vec = mlp_embedder(W, "time_in", timestep_embedding(t, 256, 1.0))
    if timestep_r is not None and c["time_r"]:
        vec = vec + mlp_embedder(W, "time_r_in", timestep_embedding(timestep_r, 256, 1000.0))
        if not c["vision"]:
            vec = vec * 0.5
    if guidance is not None and c["guidance"]:
        vec = vec + mlp_embedder(W, "guidance_in", timestep_embedding(guidance, 256, 1.0))
    txt = cond_type(W, c, txt, 0)
    if byt5 is not None and c["byt5"]:
        m = W.linear(ln(W, byt5, "byt5_in.layernorm", 1e-5), "byt5_in.fc1")
        m = W.linear(gelu(W.linear(gelu(m), "byt5_in.fc2")), "byt5_in.fc3")
        m = cond_type(W, c, m, 1)
        txt = np.concatenate([m, txt] if c["cond_type"] else [txt, m], axis=0)
    if vision is not None and c["vision"]:
        z = ln(W, vision, "vision_in.proj.0", 1e-5)
        z = W.linear(gelu(W.linear(z, "vision_in.proj.1")), "vision_in.proj.3")
        z = cond_type(W, c, ln(W, z, "vision_in.proj.4", 1e-5), 2)
        txt = np.concatenate([z, txt], axis=0)
    f, r, k = np.meshgrid(np.arange(tl), np.arange(hl), np.arange(wl), indexing="ij")
    ids = np.concatenate([np.zeros((len(txt), 3)),
                          np.stack([f.reshape(-1), r.reshape(-1), k.reshape(-1)], axis=1)]).astype(np.float32)
    ang = axes_angles(ids, [16, 56, 56], 256.0)
    fc = fr.Config(["hidden=%d" % c["hidden"], "heads=%d" % c["heads"], "chroma=0", "yak=0", "silu=0",
                    "ratio=%r" % c["ratio"]])
    for i in range(c["depth"]):
        img, txt = fr.double_block(fc, W, "double_blocks.%d." % i, img, txt, vec, ang, None, None, None, i)
    if c["single"] > 0:
        s = np.concatenate([txt, img], axis=0)
        for i in range(c["single"]):
            s = fr.single_block(fc, W, "single_blocks.%d." % i, s, vec, ang, None, None, i)
        img = s[len(txt):]
    y = fr.last_layer(fc, W, "final_layer.", img, vec)
    C = y.shape[1] // (pt * ph * pw)
    y = y.reshape(tl, hl, wl, pt, ph, pw, C).transpose(6, 0, 3, 1, 4, 2, 5).reshape(C, Tp, Hp, Wp)
    return y[:, :T, :H, :Wd]


def video(a):
    return a.reshape(a.shape[-4:])


def tokens(a):
    return a.reshape(-1, a.shape[-1])


def inputs(inp, which=""):
    out = {"ctx": tokens(inp[which + "context"])}
    for k in ("byt5", "vision"):
        if which + k in inp:
            out[k] = tokens(inp[which + k])
    if "concat" in inp:
        out["concat"] = video(inp["concat"])
    if "guidance" in inp:
        out["guidance"] = inp["guidance"].reshape(-1)
    return out


def main(argv):
    if len(argv) == 4 and argv[0] == "model":
        W = fr.Weights(load_tensors(argv[1]), PREFIX)
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        with open(argv[3]) as f:
            c = json.load(f)
        more = inputs(inp)
        if "timestep_r" in inp:
            more["timestep_r"] = inp["timestep_r"].reshape(-1)
        out = predict(W, c, video(inp["x"]), inp["timesteps"].reshape(-1), **more)
        print("case model out")
        emit_tensor("out", out)
        return 0
    if len(argv) == 7 and argv[0] == "pass":
        W = fr.Weights(load_tensors(argv[1]), PREFIX)
        inp = {k: a.astype(np.float64) for k, a in load_tensors(argv[2]).items()}
        with open(argv[3]) as f:
            c = json.load(f)
        cond, uncond = inputs(inp, "cond_"), inputs(inp, "uncond_")

        def evaluate(x, t, i, sigmas):
            # the engine hands the sigma two places on (none at the last step)
            r = np.array([sigmas[i + 2]], dtype=np.float64) if i + 2 < len(sigmas) else None
            return predict(W, c, x, t, timestep_r=r, **cond), predict(W, c, x, t, timestep_r=r, **uncond)

        wan_reference.flow_pass(video(inp["noise"]), argv[4], argv[5], argv[6], evaluate)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
