#!/usr/bin/env python3
"""HiDream-O1's denoiser step in numpy (double precision), over the fixture
writer's "hidream-o1-mini" weights: the prompt's token rows (image
embeddings written over the rows from their positions on), the timestep
token (the 256-frequency [cos | sin] embedding of t * 1000, two linear maps
with SiLU between) in place of the last prompt token, the 32 x 32 patch
tokens of the noisy image and of each reference (zero padding to 32, each
token channel-major over its 1024 pixels) through the two-matrix bottleneck;
the Qwen3-VL decoder of llm_decoder_ref over that sequence with the given
positions and the mask of the token types (a type-0 row causal, a type-1
row over the whole sequence; the rotary angles in single precision as the
tensor library accumulates them, pos * s * s * ... with s = base^(-2/d),
since the generated block sits at 4,096 where that rounding shows); the
final linear map; the generated image's
patch tokens from the first non-zero image-token-mask entry (n without a
mask) back to pixels, cropped; the output (x - x0) / max(1 - t, 1e-6).

    hidream_o1_reference.py model WEIGHTS INPUTS
        INPUTS (safetensors, F32): x [W, H, 3, 1], timesteps [1], ids,
        pos (4 L), types (L), optionally mask (L), "ref.<i>" images,
        "embed.<i>" [D, m] with "embed_at.<i>" [1]. Prints "case model out"
        and "tensor out ...".
"""

import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import llm_decoder_ref  # noqa: E402
from flux_reference import load_tensors, timestep_embedding  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402

f32 = np.float32
P = 32


class Decoder(llm_decoder_ref.Model):
    def rotate(self, x, pos, rule):
        mode, n_dims, base, fscale, ff, sections = rule
        assert mode == "imrope" and ff is None and fscale == 1.0
        T = x.shape[0]
        npairs = n_dims // 2
        step = f32(np.power(f32(base), f32(-2.0) / f32(n_dims)))
        chain = np.empty((4, T, npairs), dtype=f32)
        theta = np.asarray(pos, dtype=np.int64).reshape(4, T).astype(f32)
        for q in range(npairs):
            chain[:, :, q] = theta
            theta = (theta * step).astype(f32)
        sector = np.arange(npairs) % sum(sections)
        which = np.full(npairs, 3)
        which[(sector % 3 == 1) & (sector < 3 * sections[1])] = 1
        which[(sector % 3 == 2) & (sector < 3 * sections[2])] = 2
        which[(sector % 3 == 0) & (sector < 3 * sections[0])] = 0
        ang = chain[which, :, np.arange(npairs)].T.astype(np.float64)  # [T, pairs]
        cos, sin = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
        out = x.copy()
        a, b = x[..., :npairs], x[..., npairs:n_dims]
        out[..., :npairs] = a * cos - b * sin
        out[..., npairs:n_dims] = a * sin + b * cos
        return out


class Weights:
    def __init__(self, path):
        self.t = load_tensors(path)

    def get(self, name):
        a = self.t.get(name)
        return None if a is None else np.asarray(a, dtype=np.float64)


def linear(W, name, x):
    y = x @ W.get(name + ".weight").T
    b = W.get(name + ".bias")
    return y + b if b is not None else y


def patches(img):
    """(3, H, W) -> (tokens, 3 * 32 * 32), zero-padded to 32, tokens row-major"""
    C, H, Wd = img.shape
    Hp, Wp = -(-H // P) * P, -(-Wd // P) * P
    x = np.zeros((C, Hp, Wp))
    x[:, :H, :Wd] = img
    return x.reshape(C, Hp // P, P, Wp // P, P).transpose(1, 3, 0, 2, 4).reshape(-1, C * P * P), Hp // P, Wp // P


def predict(path, inp):
    W = Weights(path)
    with open(path + ".json") as f:
        fixture = json.load(f)
    cfg = llm_decoder_ref.qwen3_config(fixture, "model.language_model", fixture["hidden_size"],
                                       fixture["num_layers"], 0, fixture["num_layers"], True, True)
    cfg["arch"] = "qwen3vl"
    model = Decoder(cfg, W)
    model.p = "model.language_model."
    x = inp["x"].reshape(inp["x"].shape[-3:])
    t = float(inp["timesteps"].reshape(-1)[0])
    ids = inp["ids"].reshape(-1).astype(np.int64)
    n = len(ids)
    e = model.get("embed_tokens.weight")[ids].copy()
    i = 0
    while "embed.%d" % i in inp:
        at = int(inp["embed_at.%d" % i].reshape(-1)[0])
        emb = inp["embed.%d" % i].reshape(-1, e.shape[1])
        e[at:at + emb.shape[0]] = emb
        i += 1
    temb = linear(W, "model.t_embedder1.mlp.2",
                  (lambda h: h / (1.0 + np.exp(-h)))(linear(W, "model.t_embedder1.mlp.0",
                                                            timestep_embedding([t], 256, 1000.0))))
    seq = [e[:n - 1], temb] if n >= 2 else [temb]
    tok, h, w = patches(x)
    toks = [tok]
    i = 0
    while "ref.%d" % i in inp:
        r = inp["ref.%d" % i]
        toks.append(patches(r.reshape(r.shape[-3:]))[0])
        i += 1
    pt = np.concatenate(toks, axis=0)
    seq.append(linear(W, "model.x_embedder.proj2", linear(W, "model.x_embedder.proj1", pt)))
    seq = np.concatenate(seq, axis=0)
    types = inp["types"].reshape(-1)
    L = len(types)
    assert seq.shape[0] == L
    mask = np.zeros((L, L))
    for r in range(L):
        if types[r] <= 0:
            mask[r, r + 1:] = -np.inf
    run = {"hidden_in": {"shape": [seq.shape[1], L], "values": seq.reshape(-1)},
           "position_ids": [int(v) for v in inp["pos"].reshape(-1)], "mask": mask}
    hid = llm_decoder_ref.run(model, cfg, run)
    out = linear(W, "model.final_layer2.linear", hid)
    start = n
    if "mask" in inp:
        m = inp["mask"].reshape(-1)
        nz = np.nonzero(m)[0]
        start = int(nz[0]) if len(nz) else L
    gen = out[start:start + h * w].reshape(h, w, 3, P, P).transpose(2, 0, 3, 1, 4).reshape(3, h * P, w * P)
    x0 = gen[:, :x.shape[1], :x.shape[2]]
    factor = f32(f32(1.0) / max(f32(f32(1.0) - f32(t)), f32(1e-6)))
    return (x - x0) * float(factor)


def main(argv):
    if len(argv) == 3 and argv[0] == "model":
        inp = {k: np.asarray(a, dtype=np.float64) for k, a in load_tensors(argv[2]).items()}
        out = predict(argv[1], inp)
        print("case model out")
        emit_tensor("out", out[None])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
