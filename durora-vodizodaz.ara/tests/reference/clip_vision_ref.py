#!/usr/bin/env python3
"""A numpy CLIP vision tower for the image-prompt parity tests.

    clip_vision_ref.py WEIGHTS HIDDEN HEADS LAYERS FUSED SEED

WEIGHTS is a safetensors file (the shared reader) holding the tower under
"cond_stage_model.transformer.", with the names written out here from the
model description:

    vision_model.embeddings.patch_embedding.weight     [hidden, 3, 14, 14]
    vision_model.embeddings.class_embedding            [hidden]
    vision_model.embeddings.position_embedding.weight  [257, hidden]
    vision_model.pre_layernorm.{weight,bias}
    vision_model.encoder.layers.<i>....                (clip_text_ref's layer, no mask)
    vision_model.post_layernorm.{weight,bias}
    visual_projection.weight                           [projection, hidden]

The 224 x 224 image is cut into 16 x 16 patches of 14 x 14 pixels, each
projected by the patch convolution (half-precision weights, the pixels
rounded to half precision as the CPU's convolution reads them); the class
token goes first, the positions are added, the pre-norm applied, and the
layers attend without a mask (GELU, as CLIP-H). Hidden states are the
encoder's output before the final norm; the pooled result is the class
token after post_layernorm, projected. Prints one case with two seeded
images "pixels" [224, 224, 3, 2] and the results "hidden", "hidden_skip2",
"pooled" and "pooled_skip2".
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import clip_text_ref  # noqa: E402
from tensor_emit import emit_tensor as emit  # noqa: E402


def states(enc, w, pixels, layers):
    """pixels (N, 3, 224, 224) -> the hidden states (N, 257, W) after 0, 1,
    ..., layers layers."""
    p = "cond_stage_model.transformer."
    k = w[p + "vision_model.embeddings.patch_embedding.weight"][0]  # (W, 3, 14, 14), half
    n = pixels.shape[0]
    x = pixels.astype(np.float16).astype(np.float64)
    patches = x.reshape(n, 3, 16, 14, 16, 14).transpose(0, 2, 4, 1, 3, 5).reshape(n, 256, 3 * 14 * 14)
    tokens = patches @ k.reshape(k.shape[0], -1).T  # (N, 256, W), row-major patch order
    cls = np.broadcast_to(w[p + "vision_model.embeddings.class_embedding"][0], (n, 1, k.shape[0]))
    h = np.concatenate([cls, tokens], axis=1) + w[p + "vision_model.embeddings.position_embedding.weight"][0]
    h = clip_text_ref.layer_norm(h, enc.get("pre_layernorm.weight"), enc.get("pre_layernorm.bias"))
    out = [h]
    for layer in range(layers):
        out.append(np.stack([enc.layer(out[-1][i], layer) for i in range(n)]))
    return out


def run_count(layers, clip_skip):
    run = layers - clip_skip + 1 if clip_skip > 0 else layers
    return layers if run < 0 or run > layers else run


def pooled(enc, w, y):
    c = clip_text_ref.layer_norm(y[:, 0], enc.get("post_layernorm.weight"), enc.get("post_layernorm.bias"))
    return c @ w["cond_stage_model.transformer.visual_projection.weight"][0].T


def main():
    path, hidden, heads, layers, fused, seed = sys.argv[1:7]
    layers = int(layers)
    w = clip_text_ref.load(path)
    cfg = {"prefix": "cond_stage_model.transformer.vision_model", "num_heads": int(heads), "num_layers": layers,
           "fused_qkv": fused == "1", "version": "clip_h", "causal": False}
    enc = clip_text_ref.Encoder(cfg, w)
    rng = np.random.default_rng(int(seed))
    pixels = rng.uniform(-2, 2, (2, 3, 224, 224)).astype(np.float32)
    print("case clip_vision h width=%s" % hidden)
    emit("pixels", pixels)
    ys = states(enc, w, pixels, layers)
    full, skip2 = ys[run_count(layers, -1)], ys[run_count(layers, 2)]
    emit("hidden", full)
    emit("hidden_skip2", skip2)
    emit("pooled", pooled(enc, w, full))
    emit("pooled_skip2", pooled(enc, w, skip2))


if __name__ == "__main__":
    main()
