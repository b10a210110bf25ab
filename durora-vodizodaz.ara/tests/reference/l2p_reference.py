#!/usr/bin/env python3
"""numpy reference of Z-Image L2P: the Z-Image trunk over 16 x 16 patches of
the RGB image and the convolutional local decoder that replaces its final
layer, and the family's text-to-image pipeline.

Written from the model's description, in PyTorch's conventions (Linear
weights (out, in), convolution kernels (out, in, kh, kw), images (C, H, W)),
in double precision; a product with a half-precision weight first rounds
its input to half precision, as the tensor library does. The trunk's
blocks are z_image_reference's with query/key norms of epsilon 1e-5; the
image tokens are not padded spatially (the size is a multiple of 16), only
up to a multiple of 32 tokens with the learned pad token. The decoder
encodes the pixels in four levels (3x3 convolution, SiLU, 2 x 2 max
pooling), joins the trunk's image tokens as a 16x smaller feature map at
the bottleneck (1x1 convolution, SiLU), decodes each level (nearest 2x
upscale, 3x3 convolution, the skip joined, 3x3 convolution, SiLU) and
ends in a 1x1 convolution; the output is negated.

    l2p_reference.py model WEIGHTS INPUTS [prefix=model.diffusion_model.]
        "case model out" then the output for the inputs "x" [W, H, 3, 1],
        "timesteps" [1] and "context" [cap_feat_dim, L]
    l2p_reference.py pipeline SET_DIR DATA_DIR PROMPT NEGATIVE SEED STEPS CFG W H OUT
        the fixture writer's "z-image-l2p" set through the Z-Image road
        (z_image_pipeline_reference: template, Qwen3 hidden state 35, the
        flow schedule with shift 3, 1000 - t, separate guided evaluations,
        euler) over the noisy image [3, H, W] itself; OUT gets the W x H x 3
        bytes of (x + 1) / 2 by the byte rule, interleaved, rows top to
        bottom.
"""

import sys

import numpy as np

import flux_reference
import kl_vae_reference
import z_image_reference as zi
from flux_reference import rms, silu, timestep_embedding

PATCH = 16
QK_EPS = 1e-5
LEVELS = 4
DIT_FILE = "z-image-l2p-diffusion-model.safetensors"


def convolver(W):
    """kl_vae_reference.conv2d's view of the weights: (type, array)."""
    def get(name):
        return ("F16" if W.prefix + name in flux_reference.HALF else "F32", W.get(name))
    return get


def local_decoder(W, x, cond):
    """x (3, H, W), cond (D, H/16, W/16) -> (3, H, W)."""
    w = convolver(W)

    def conv(name, h, k=3):
        return kl_vae_reference.conv2d(w, "local_decoder." + name, h, pad=k // 2)

    h, skips = x[None], []
    for i in range(1, LEVELS + 1):
        h = silu(conv("enc%d.0" % i, h))
        skips.append(h)
        n, c, hh, ww = h.shape
        h = h.reshape(n, c, hh // 2, 2, ww // 2, 2).max(axis=(3, 5))
    h = silu(conv("bottleneck.0", np.concatenate([h, cond[None]], axis=1), 1))
    for j in range(LEVELS, 0, -1):
        h = conv("up%d.1" % j, h.repeat(2, axis=2).repeat(2, axis=3))
        h = silu(conv("dec%d.0" % j, np.concatenate([h, skips[j - 1]], axis=1)))
    return conv("out_conv", h, 1)[0]


def predict(W, x, t, ctx):
    """x (3, H, W) with H and W multiples of 16, t a float, ctx (L, cap) ->
    (3, H, W)."""
    C, H, Wd = x.shape
    hidden = W.get("x_embedder.weight").shape[0]
    heads = hidden // zi.HEAD_DIM
    kv = (W.get("layers.0.attention.qkv.weight").shape[0] // zi.HEAD_DIM - heads) // 2
    kv = kv if kv >= 2 else 1
    hp, wp = H // PATCH, Wd // PATCH
    tokens = x.reshape(C, hp, PATCH, wp, PATCH).transpose(1, 3, 2, 4, 0).reshape(hp * wp, PATCH * PATCH * C)

    e = timestep_embedding(np.array([t]), 256, 1.0)
    t_emb = W.linear(silu(W.linear(e, "t_embedder.mlp.0")), "t_embedder.mlp.2")
    txt = W.linear(rms(ctx, W.get("cap_embedder.0.weight"), 1e-5), "cap_embedder.1")
    im = W.linear(tokens, "x_embedder")
    L, n = txt.shape[0], im.shape[0]
    txt = np.concatenate([txt, np.repeat(W.get("cap_pad_token")[None], zi.pad_count(L), axis=0)])
    im = np.concatenate([im, np.repeat(W.get("x_pad_token")[None], zi.pad_count(n), axis=0)])
    ang = flux_reference.axes_angles(zi.position_ids(L, hp, wp), zi.AXES, zi.THETA)
    Lt = txt.shape[0]
    for i in range(zi.count(W, "context_refiner.")):
        txt = zi.block(W, "context_refiner.%d." % i, txt, ang[:Lt], heads, kv, None, QK_EPS)
    for i in range(zi.count(W, "noise_refiner.")):
        im = zi.block(W, "noise_refiner.%d." % i, im, ang[Lt:], heads, kv, t_emb, QK_EPS)
    u = np.concatenate([txt, im])
    for i in range(zi.count(W, "layers.")):
        u = zi.block(W, "layers.%d." % i, u, ang, heads, kv, t_emb, QK_EPS)
    cond = u[Lt:Lt + n].reshape(hp, wp, hidden).transpose(2, 0, 1)
    return -local_decoder(W, x, cond)


def main(argv):
    if len(argv) >= 3 and argv[0] == "model":
        return zi.run_model(argv, predict)
    if len(argv) == 11 and argv[0] == "pipeline":
        import z_image_pipeline_reference as pipeline
        set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height, out = argv[1:]
        x = pipeline.final_latent(set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height,
                                  dit_file=DIT_FILE, predict=predict, channels=3, down=1)
        with open(out, "wb") as f:
            f.write(kl_vae_reference.picture_bytes(x.astype(np.float64)))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
