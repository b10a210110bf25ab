#!/usr/bin/env python3
"""numpy MiniMax-H3 token refiner stage: the condition projection and the
refiner blocks (RMS-normed attention with RMS-normed queries and keys and no
rotation, then the SiLU-gated feed-forward, each a residual) and the final
norm, in float64 over the weights under "model.diffusion_model.".

    minimax_h3_refiner_reference.py <file> <tokens> <seed>
        a seeded hidden state "hidden" (tokens, text width) and its
        refined "context" (tokens, hidden width)
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import flux_reference as fref  # noqa: E402
from minimax_h3_reference import rms, silu  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402


def refine(t, hidden, p="model.diffusion_model."):
    """hidden (tokens, text width) -> the refined context (tokens, hidden
    width), t the file's tensors in float64."""
    def linear(x, name):
        y = x @ t[p + name + ".weight"].T
        return y + t[p + name + ".bias"] if p + name + ".bias" in t else y

    n = hidden.shape[0]
    x = linear(hidden, "condition_proj")
    i = 0
    while p + "token_refiner.blocks.%d.norm1.weight" % i in t:
        b = "token_refiner.blocks.%d." % i
        D = t[p + b + "attn.q_norm.weight"].shape[0]
        h = rms(x, t[p + b + "norm1.weight"])
        qkv = linear(h, b + "attn.qkv_proj")
        H = qkv.shape[1] // (3 * D)
        q, k, v = (qkv[:, j * H * D:(j + 1) * H * D].reshape(n, H, D) for j in range(3))
        q = rms(q, t[p + b + "attn.q_norm.weight"])
        k = rms(k, t[p + b + "attn.k_norm.weight"])
        out = np.zeros((n, H, D))
        for head in range(H):
            s = q[:, head] @ k[:, head].T / np.sqrt(D)
            s = np.exp(s - s.max(axis=1, keepdims=True))
            out[:, head] = (s / s.sum(axis=1, keepdims=True)) @ v[:, head]
        x = x + linear(out.reshape(n, H * D), b + "attn.out_proj")
        m = linear(rms(x, t[p + b + "norm2.weight"]), b + "mlp.fc1")
        half = m.shape[1] // 2
        x = x + linear(silu(m[:, :half]) * m[:, half:], b + "mlp.fc2")
        i += 1
    return rms(x, t[p + "token_refiner.final_norm.weight"])


def main(argv):
    path, n, seed = argv[1], int(argv[2]), int(argv[3])
    t = {k: v.astype(np.float64) for k, v in fref.load_tensors(path).items()}
    text = t["model.diffusion_model.condition_proj.weight"].shape[1]
    rng = np.random.default_rng(seed)
    hidden = rng.uniform(-1, 1, (n, text)).astype(np.float32).astype(np.float64)
    x = refine(t, hidden)
    print("case refiner refiner")
    emit_tensor("hidden", hidden)
    emit_tensor("context", x)


if __name__ == "__main__":
    main(sys.argv)
