#!/usr/bin/env python3
"""A numpy PhotoMaker identity encoder for the PhotoMaker parity tests.

    photomaker_reference.py WEIGHTS VERSION HEADS LAYERS HEAD_WIDTH DEPTH INPUTS N L POSITIONS

WEIGHTS is a safetensors file (the shared reader) with the encoder under
"pmid.": the CLIP vision tower ("vision_model.", clip_vision_ref's layout,
GELU, no mask) with "visual_projection", "visual_projection_2" and
"fuse_module"; version 2 also "qformer_perceiver". INPUTS is a directory of
raw little-endian float32 files written by the test: "pixels" (N images of
3 x 224 x 224, channel planes), "prompt" (L rows of the prompt embedding)
and, for version 2, "id" (N rows of the face embedding). POSITIONS are the
comma-separated class-word positions.

Version 1: each image's class token after post_layernorm through both
projections, joined (the first projection's values first): one identity row
per image. Version 2: the face embedding through "token_proj" (fc1, GELU,
fc2) cut into two tokens of the fusion width, layer-normed ("token_norm"),
then the perceiver: the tower's last-layer tokens through "proj_in"; per
layer the latents attend ("layers.<i>.0": norm1 on the tokens, norm2 on the
latents, to_q from the latents, to_kv from the tokens joined by the
latents, keys then values, heads of HEAD_WIDTH, softmax(q k / sqrt(head
width))) and add to_out, then add the feed-forward "layers.<i>.1" (norm
"0", "1.fc1", GELU, "1.fc2", no biases); "proj_out", "norm_out"; the
normalised tokens added back: two identity rows per image. The fusion per
class-word row p and identity row d: x = [p, d]; mlp1 (layernorm, fc1,
GELU, fc2) plus p; mlp2 (the same plus its input); layer_norm. Prints one
case with "out" [E, L, 1]: the prompt with the class-word rows replaced.
"""

import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import clip_text_ref  # noqa: E402
import clip_vision_ref  # noqa: E402
from tensor_emit import emit_tensor as emit  # noqa: E402

P = "pmid."
gelu = clip_text_ref.gelu_as_the_library
ln = clip_text_ref.layer_norm


class Renamed:
    """The tower's names under clip_vision_ref's root."""

    def __init__(self, w):
        self.w = w

    def __getitem__(self, name):
        return self.w[name.replace("cond_stage_model.transformer.", P, 1)]


def get(w, name):
    return w[P + name][0]


def linear(w, name, x, bias=True):
    y = x @ get(w, name + ".weight").T
    return y + get(w, name + ".bias") if bias else y


def norm(w, name, x):
    return ln(x, get(w, name + ".weight"), get(w, name + ".bias"))


def fuse_block(w, name, x, residual):
    r = x
    x = linear(w, name + ".fc2", gelu(linear(w, name + ".fc1", norm(w, name + ".layernorm", x))))
    return x + r if residual else x


def fuse(w, p, d):
    x = fuse_block(w, "fuse_module.mlp1", np.concatenate([p, d], axis=-1), False) + p
    x = fuse_block(w, "fuse_module.mlp2", x, True)
    return norm(w, "fuse_module.layer_norm", x)


def attention(w, name, x, latents, head_width):
    x = norm(w, name + ".norm1", x)
    lat = norm(w, name + ".norm2", latents)
    q = linear(w, name + ".to_q", lat, False)
    kv = linear(w, name + ".to_kv", np.concatenate([x, lat], axis=0), False)
    D = q.shape[-1]
    k, v = kv[:, :D], kv[:, D:]
    out = np.zeros_like(q)
    for h in range(D // head_width):
        s = slice(h * head_width, (h + 1) * head_width)
        scores = q[:, s] @ k[:, s].T / math.sqrt(head_width)
        scores = np.exp(scores - scores.max(axis=1, keepdims=True))
        scores /= scores.sum(axis=1, keepdims=True)
        out[:, s] = scores @ v[:, s]
    return linear(w, name + ".to_out", out, False)


def perceiver(w, ids, tokens, head_width, depth):
    """ids (idw,), tokens (T, hidden) -> (2, C) for one image."""
    q = "qformer_perceiver."
    x = linear(w, q + "token_proj.fc2", gelu(linear(w, q + "token_proj.fc1", ids)))
    C = get(w, q + "token_norm.weight").shape[0]
    x = norm(w, q + "token_norm", x.reshape(-1, C))
    r = q + "perceiver_resampler."
    feats = linear(w, r + "proj_in", tokens)
    lat = x
    for i in range(depth):
        lat = attention(w, r + "layers.%d.0" % i, feats, lat, head_width) + lat
        f = norm(w, r + "layers.%d.1.0" % i, lat)
        f = linear(w, r + "layers.%d.1.1.fc2" % i, gelu(linear(w, r + "layers.%d.1.1.fc1" % i, f, False)), False)
        lat = f + lat
    out = norm(w, r + "norm_out", linear(w, r + "proj_out", lat))
    return x + out


def main():
    path, version, heads, layers, head_width, depth, inputs, n, length, positions = sys.argv[1:11]
    n, length, layers = int(n), int(length), int(layers)
    w = clip_text_ref.load(path)
    tower = Renamed(w)
    cfg = {"prefix": "cond_stage_model.transformer.vision_model", "num_heads": int(heads), "num_layers": layers,
           "fused_qkv": False, "version": "clip_h", "causal": False}
    enc = clip_text_ref.Encoder(cfg, tower)
    read = lambda name: np.fromfile(os.path.join(inputs, name), dtype="<f4").astype(np.float64)  # noqa: E731
    pixels = read("pixels").reshape(n, 3, 224, 224)
    prompt = read("prompt").reshape(length, -1)
    last = clip_vision_ref.states(enc, tower, pixels, layers)[layers]  # (N, T, hidden)
    if version == "1":
        s = ln(last[:, 0], enc.get("post_layernorm.weight"), enc.get("post_layernorm.bias"))
        rows = np.concatenate([s @ get(w, "visual_projection.weight").T, s @ get(w, "visual_projection_2.weight").T],
                              axis=-1)
    else:
        ids = read("id").reshape(n, -1)
        rows = np.concatenate([perceiver(w, ids[i], last[i], int(head_width), int(depth)) for i in range(n)])
    pos = [int(p) for p in positions.split(",")]
    out = prompt.copy()
    out[pos] = fuse(w, prompt[pos], rows)
    print("case photomaker v%s" % version)
    emit("out", out.reshape(1, length, -1))


if __name__ == "__main__":
    main()
