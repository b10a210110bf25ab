#!/usr/bin/env python3
"""A numpy image-prompt adapter projection for the IP-Adapter parity tests.

    ip_adapter_ref.py WEIGHTS SEED

WEIGHTS is a safetensors file (the shared reader) with the adapter under
"ip_adapter.image_proj.", names written out here from the model
description. Without "latents" it is the plain projection: the pooled
image embedding through "proj" (a linear map), cut into tokens of the
width of "norm", each layer-normalised. With "latents" it is the perceiver
resampler: the image's token embeddings through "proj_in"; the stored
query latents, the same for every image, attend in each layer
"layers.<i>.0" to the image tokens joined by themselves (norm1 on the
image, norm2 on the latents, to_q from the latents, to_kv the keys then the
values, heads of 64, scale 1/8) and add to_out of the result, then add the
feed-forward "layers.<i>.1" (norm ".0", ".1", exact GELU, ".3"); last
"proj_out" and "norm_out". Prints one case: a batch of two seeded
embeddings "embeds" ([width, 2] plain, [width, 5, 2] plus) and the tokens
"tokens" [token width, tokens, 2].
"""

import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import clip_text_ref  # noqa: E402
from tensor_emit import emit_tensor as emit  # noqa: E402

P = "ip_adapter.image_proj."


def get(w, name):
    return w[P + name][0]


def linear(w, name, x, bias=True):
    y = x @ get(w, name + ".weight").T
    return y + get(w, name + ".bias") if bias else y


def norm(w, name, x):
    return clip_text_ref.layer_norm(x, get(w, name + ".weight"), get(w, name + ".bias"))


erf = np.vectorize(math.erf)


def plain(w, x):
    """x (N, embed) -> (N, tokens, width)."""
    width = get(w, "norm.weight").shape[0]
    y = linear(w, "proj", x)
    return norm(w, "norm", y.reshape(x.shape[0], -1, width))


def resampler(w, x):
    """x (N, T, embed) -> (N, queries, output)."""
    latents0 = get(w, "latents").reshape(-1, get(w, "latents").shape[-1])  # (Q, dim)
    dim = latents0.shape[1]
    heads = dim // 64
    out = []
    for img in x:
        h = linear(w, "proj_in", img)
        lat = latents0.copy()
        i = 0
        while P + "layers.%d.0.to_q.weight" % i in w:
            l = "layers.%d." % i
            a = norm(w, l + "0.norm1", h)
            n = norm(w, l + "0.norm2", lat)
            q = linear(w, l + "0.to_q", n, False)
            kv = linear(w, l + "0.to_kv", np.concatenate([a, n], axis=0), False)
            k, v = kv[:, :dim], kv[:, dim:]
            o = np.zeros_like(q)
            for hd in range(heads):
                s = slice(hd * 64, (hd + 1) * 64)
                sc = q[:, s] @ k[:, s].T / 8.0
                sc = np.exp(sc - sc.max(axis=1, keepdims=True))
                sc /= sc.sum(axis=1, keepdims=True)
                o[:, s] = sc @ v[:, s]
            lat = lat + linear(w, l + "0.to_out", o, False)
            f = linear(w, l + "1.1", norm(w, l + "1.0", lat), False)
            f = 0.5 * f * (1.0 + erf(f / math.sqrt(2.0)))
            lat = lat + linear(w, l + "1.3", f, False)
            i += 1
        out.append(norm(w, "norm_out", linear(w, "proj_out", lat)))
    return np.stack(out)


def main():
    w = clip_text_ref.load(sys.argv[1])
    rng = np.random.default_rng(int(sys.argv[2]))
    plus = P + "latents" in w
    print("case ip_adapter %s" % ("plus" if plus else "plain"))
    if plus:
        embed = get(w, "proj_in.weight").shape[1]
        x = rng.uniform(-1, 1, (2, 5, embed)).astype(np.float32).astype(np.float64)
        emit("embeds", x)
        emit("tokens", resampler(w, x))
    else:
        embed = get(w, "proj.weight").shape[1]
        x = rng.uniform(-1, 1, (2, embed)).astype(np.float32).astype(np.float64)
        emit("embeds", x)
        emit("tokens", plain(w, x))


if __name__ == "__main__":
    main()
