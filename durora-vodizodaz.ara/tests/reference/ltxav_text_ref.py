#!/usr/bin/env python3
"""A numpy reference of the LTX audio-video text embedder's host steps:
from a Gemma's hidden states of every layer to the projection's input rows.

    ltxav_text_ref.py

For a few seeded cases (states S, features F, tokens n, valid tokens V,
per-token weights) it weights the tokens with the emphasis rule of
token_weights_ref.py, keeps the last V tokens, normalises every state
either per token by RMS (sum of squares in float64, mean cast to float32,
epsilon 1e-6) or per state by min-max over all its kept values
((x - mean) * 8 / (max - min + 1e-6), sum in float64), and interleaves the
states innermost: row h * S + s holds feature h of state s. It prints

    case ltxav <name> states=S valid=V
    tensor hidden 2 <S*F> <n> ...
    tensor weights 1 <n> ...
    tensor rms 2 <S*F> <V> ...
    tensor minmax 2 <S*F> <V> ...
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import token_weights_ref  # noqa: E402
from tensor_emit import emit_case  # noqa: E402


def kept_states(hidden, weights, states, valid):
    """hidden [n, S*F] (numpy order) -> weighted, kept [V, S, F] float32."""
    n, rows = hidden.shape
    _, y = token_weights_ref.weigh([rows, n], hidden.reshape(-1).tolist(), weights)
    y = np.asarray(y, dtype=np.float64).reshape(n, rows).astype(np.float32)
    return y[n - valid:].reshape(valid, states, rows // states)


def rms_rows(kept):
    ss = (kept.astype(np.float64) ** 2).sum(axis=2) / kept.shape[2]
    inv = np.float32(1.0) / np.sqrt(ss.astype(np.float32) + np.float32(1e-6))
    out = kept * inv[:, :, None]
    # [V, S, F] -> [V, F, S]: the state varies fastest
    return out.transpose(0, 2, 1).reshape(kept.shape[0], -1)


def minmax_rows(kept):
    v, s, f = kept.shape
    out = np.empty_like(kept)
    for k in range(s):
        vals = kept[:, k, :]
        mean = np.float32(vals.astype(np.float64).sum() / (v * f))
        scale = np.float32(8.0) / (vals.max() - vals.min() + np.float32(1e-6))
        out[:, k, :] = (vals - mean) * scale
    return out.transpose(0, 2, 1).reshape(v, -1)


def main():
    cases = [
        # name, S, F, n, V, weights
        ("weighted", 3, 5, 7, 4, [1.0, 1.0, 1.0, 1.5, 1.0, 0.8, 1.0]),
        ("plain", 4, 6, 6, 6, [1.0] * 6),
        ("one-token", 2, 8, 5, 1, [1.0, 1.0, 1.0, 1.0, -0.5]),
    ]
    rng = np.random.default_rng(20260)
    for name, s, f, n, v, weights in cases:
        # each state its own offset and spread, so a per-state rule differs
        # from a per-token one
        base = rng.standard_normal((n, s, f)).astype(np.float32)
        spread = np.array([0.5 + 2.0 * k for k in range(s)], dtype=np.float32)
        hidden = (base * spread[None, :, None] + spread[None, :, None] * 0.3).reshape(n, s * f)
        kept = kept_states(hidden, weights, s, v)
        emit_case("ltxav", name, {"states": s, "valid": v}, {
            "hidden": hidden,
            "weights": np.array(weights, dtype=np.float32),
            "rms": rms_rows(kept),
            "minmax": minmax_rows(kept),
        })


if __name__ == "__main__":
    main()
