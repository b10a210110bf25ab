"""The staged Flux.2 klein road in numpy: what the host and halden's stages
compute together, from the stage files alone.

  sigmas        the "flux2" schedule of n steps for a latent of L tokens
                (the numpy schedules, schedule_reference.py)
  velocity      the numpy Flux (flux_reference.py) of the whole transformer
  euler         the host's loop: x <- x + (sigma_next - sigma) * velocity,
                the timestep of each step its sigma
  decode        the numpy KL decoder (kl_vae_reference.py) of the diffusion
                latent, (x + 1) / 2 and the autoencoder verbs' byte rule:
                0 at or below 0, 255 at or above 1, else the integer part of
                v * 255 + 0.5 in single precision; rows from the top, the
                samples of a pixel together

The text context is the chain's input: the prompt's encoding by the te
stage (its numpy counterpart is the language-model encoder's reference).
Arrays are numpy's, outermost first: a latent (128, H, W), a context
(tokens, width), a picture (H, W, 3) of uint8.
"""

import os
import sys

import numpy as np

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "..", "durora-vodizodaz.ara", "tests", "reference"))

import flux_reference as fref  # noqa: E402
import kl_vae_reference as klref  # noqa: E402
import schedule_reference as sref  # noqa: E402

# Flux.2 klein's switches at the fixture's transformer sizes (hidden 256, 2
# heads, 2 + 2 blocks, context 192), as the numpy Flux reads them.
KLEIN_WORDS = ("hidden=256 heads=2 ctx=192 in=128 out=128 vec=0 ratio=3 depth=2 single=2 db=0 de=2 sb=0 se=2 "
               "emb=1 mod=1 head=1 chroma=0 radiance=0 dual=0 shared=1 qkv_bias=0 bias=0 yak=0 silu=1 "
               "txt_norm=0 guidance=0 pulid=0 patch=1 fake_x2=0 x0=0 theta=2000 ref_scale=10 axes=32,32,32,32 "
               "txt_axes=3 ref_mode=1").split()


def sigmas(steps, tokens):
    return [float(s) for s in sref.flux2(tokens)(steps, None, None, None)]


class Chain:
    def __init__(self, dit_path, vae_path, words=KLEIN_WORDS):
        self.dit = fref.Weights(fref.load_tensors(dit_path), fref.PREFIX + ".")
        self.vae = klref.Weights(vae_path, "stage")
        self.vae.prefix = ""  # a stage file holds the component's own names
        self.words = list(words)

    def velocity(self, x, context, t):
        c = fref.Config(self.words + ["n_txt=%d" % context.shape[0]])
        inp = {"x": x[None].astype(np.float64), "context": context[None].astype(np.float64),
               "timesteps": np.array([np.float32(t)], np.float64)}
        return fref.model(c, self.dit, inp)[0]

    def euler(self, x, context, steps):
        """(final latent, the velocity of every step), x the initial noise."""
        _, h, w = x.shape
        s = sigmas(steps, h * w)
        x = x.astype(np.float64)
        vs = []
        for i in range(steps):
            v = self.velocity(x, context, s[i])
            vs.append(v)
            x = x + (s[i + 1] - s[i]) * v
        return x, vs

    def decode(self, latent):
        img = klref.decode(self.vae, "flux2", klref.from_diffusion_latent(latent[None].astype(np.float64)))[0]
        return to_bytes((img + 1.0) / 2.0)


def to_bytes(img):
    """(3, H, W) floats in [0, 1] -> (H, W, 3) uint8 by the byte rule."""
    v = np.asarray(img, np.float32)
    b = np.floor(v * np.float32(255.0) + np.float32(0.5)).astype(np.int64)
    b = np.where(v <= 0, 0, np.where(v >= 1, 255, b))
    return b.astype(np.uint8).transpose(1, 2, 0)
