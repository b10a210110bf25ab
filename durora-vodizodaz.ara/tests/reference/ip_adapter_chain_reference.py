#!/usr/bin/env python3
"""The image-prompt tokens of one picture in numpy: the CLIP vision tower of
clip_vision_ref, then the adapter projection of ip_adapter_ref.

    ip_adapter_chain_reference.py TOWER ADAPTER PIXELS HEADS LAYERS

TOWER and ADAPTER are the safetensors files of the reduced CLIP-H tower and
of an adapter; PIXELS a raw little-endian float32 file of one preprocessed
picture (3 planes of 224 x 224). The plain adapter reads the pooled,
projected embedding; the resampler (an adapter with stored "latents") the
hidden states before the last layer. Prints one case with the conditional
tokens "cond" and those of a zero embedding of the same shape, "uncond".
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import clip_text_ref  # noqa: E402
import clip_vision_ref  # noqa: E402
import ip_adapter_ref  # noqa: E402
from tensor_emit import emit_tensor as emit  # noqa: E402


def main():
    tower_path, adapter_path, pixels_path, heads, layers = sys.argv[1:6]
    layers = int(layers)
    w = clip_text_ref.load(tower_path)
    a = clip_text_ref.load(adapter_path)
    cfg = {"prefix": "cond_stage_model.transformer.vision_model", "num_heads": int(heads), "num_layers": layers,
           "fused_qkv": False, "version": "clip_h", "causal": False}
    enc = clip_text_ref.Encoder(cfg, w)
    pixels = np.fromfile(pixels_path, dtype="<f4").astype(np.float64).reshape(1, 3, 224, 224)
    ys = clip_vision_ref.states(enc, w, pixels, layers)
    plus = ip_adapter_ref.P + "latents" in a
    if plus:
        x = ys[clip_vision_ref.run_count(layers, 2)]
        project = ip_adapter_ref.resampler
    else:
        x = clip_vision_ref.pooled(enc, w, ys[layers])
        project = ip_adapter_ref.plain
    print("case ip_adapter_chain %s" % ("plus" if plus else "plain"))
    emit("cond", project(a, x))
    emit("uncond", project(a, np.zeros_like(x)))


if __name__ == "__main__":
    main()
