#!/usr/bin/env python3
"""numpy reference of the Ming-Image transformer.

Written from the model's description, in PyTorch's conventions, in double
precision: z_image_reference's blocks (fused or split attention
projections as the file holds them, query/key norms of epsilon 1e-5) over
one unpadded sequence: the query condition through the caption embedder,
then the direct condition unchanged, then the image's 2 x 2 patches (the
latent zero-padded to whole patches). Text token t has the id (t + 1, 0, 0)
and every image token the index P + 1, P the text length rounded up to 32
(the rows of the padded layout with the padding left out); the final layer
takes the image tokens, which are unpatchified, cropped and negated.

    ming_image_reference.py model WEIGHTS INPUTS [prefix=model.diffusion_model.]
        "case model out" then the output for "x" [W, H, C, 1], "timesteps"
        [1], "context" (the query) [cap, Lq] and "direct" [hidden, Ld]
"""

import sys

import numpy as np

from flux_reference import axes_angles, layer_norm, rms, silu, timestep_embedding
import z_image_reference as zi

QK_EPS = 1e-5


def predict(W, x, t, query, direct):
    C, H, Wd = x.shape
    P2 = zi.PATCH
    hidden = W.get("x_embedder.weight").shape[0]
    heads = hidden // zi.HEAD_DIM
    if W.has("layers.0.attention.to_k.weight"):
        kv = W.get("layers.0.attention.to_k.weight").shape[0] // zi.HEAD_DIM
    else:
        kv = (W.get("layers.0.attention.qkv.weight").shape[0] // zi.HEAD_DIM - heads) // 2
    ph, pw = (P2 - H % P2) % P2, (P2 - Wd % P2) % P2
    img = np.pad(x, ((0, 0), (0, ph), (0, pw)))
    hp, wp = img.shape[1] // P2, img.shape[2] // P2
    tokens = img.reshape(C, hp, P2, wp, P2).transpose(1, 3, 2, 4, 0).reshape(hp * wp, P2 * P2 * C)

    e = timestep_embedding(np.array([t]), 256, 1.0)
    t_emb = W.linear(silu(W.linear(e, "t_embedder.mlp.0")), "t_embedder.mlp.2")
    txt = np.concatenate([W.linear(rms(query, W.get("cap_embedder.0.weight"), 1e-5), "cap_embedder.1"), direct])
    im = W.linear(tokens, "x_embedder")
    L, n = txt.shape[0], im.shape[0]
    ids = zi.position_ids(L, hp, wp)
    P = L + zi.pad_count(L)
    ang = axes_angles(np.concatenate([ids[:L], ids[P:P + n]]), zi.AXES, zi.THETA)
    refiners = max(zi.count(W, "noise_refiner."), zi.count(W, "context_refiner."))
    for i in range(refiners):
        txt = zi.block(W, "context_refiner.%d." % i, txt, ang[:L], heads, kv, None, QK_EPS)
    for i in range(refiners):
        im = zi.block(W, "noise_refiner.%d." % i, im, ang[L:], heads, kv, t_emb, QK_EPS)
    u = np.concatenate([txt, im])
    for i in range(zi.count(W, "layers.")):
        u = zi.block(W, "layers.%d." % i, u, ang, heads, kv, t_emb, QK_EPS)
    s = W.linear(silu(t_emb), "final_layer.adaLN_modulation.1")[0]
    out = W.linear(layer_norm(u[L:], 1e-6) * (1.0 + s), "final_layer.linear")
    Co = out.shape[1] // (P2 * P2)
    out = out.reshape(hp, wp, P2, P2, Co).transpose(4, 0, 2, 1, 3).reshape(Co, hp * P2, wp * P2)
    return -out[:, :H, :Wd]


def main(argv):
    if len(argv) >= 3 and argv[0] == "model":
        return zi.run_model(argv, predict, lambda inp: (inp["direct"].reshape(-1, inp["direct"].shape[-1]),))
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
