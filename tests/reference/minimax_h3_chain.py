"""The staged MiniMax-H3 road in numpy: what the host and halden's stages
compute together, from the stage files alone.

  prompt        the independent Qwen2 tokenizer's ids (bpe_tokenizer_ref)
                of the prompt as it stands (a prompt without media items
                takes no template)
  text          the numpy Qwen3-VL decoder (llm_decoder_ref) over all 50
                layers under the causal mask, the hidden state after the
                last layer, before the final norm
  refiner       the condition projection, the two refiner blocks and the
                final norm (minimax_h3_refiner_reference.py)
  sigmas        the flow schedule under the video shift, a step's timestep
                1000 times its sigma in single precision
  velocity      the numpy transformer step (minimax_h3_reference.py) over
                all the blocks, its sound output on the video's noise level
  euler         the host's loop on both latents: x <- x + (sigma_next -
                sigma) * velocity, rounded to single precision
  decode        the numpy video decoder's chunked walk
                (minimax_h3_vae_reference.py) and the picture road's byte
                rule; the numpy audio decoder and vocoder
                (minimax_h3_audio_reference.py), 16-bit samples rounded to
                the nearest, clamped

Arrays are numpy's, outermost first: a video latent (24, T, H, W), a sound
latent (32, 2, S), a context (tokens, width), frames (F, H, W, 3) of uint8,
sound (2, 800 S) of 16-bit samples.
"""

import json
import os
import sys

import numpy as np

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "..", "durora-vodizodaz.ara", "tests", "reference"))
sys.path.insert(0, _HERE)

import bpe_tokenizer_ref  # noqa: E402
import flux_reference as fref  # noqa: E402
import llm_decoder_ref  # noqa: E402
import ltx_chain  # noqa: E402
import minimax_h3_audio_reference as aref  # noqa: E402
import minimax_h3_reference as h3  # noqa: E402
import minimax_h3_refiner_reference as rref  # noqa: E402
import minimax_h3_vae_reference as vref  # noqa: E402

F32 = np.float32
TEXT_LAYERS = 50
VIDEO_SHIFT, AUDIO_SHIFT = 12.0, 3.0


def sigmas(steps, shift=VIDEO_SHIFT):
    """steps + 1 sigmas shift s / ((shift - 1) s + 1), s = 1 - i / steps,
    in single precision, the last 0; and the steps' timesteps."""
    k = F32(shift)
    s = [F32(1) - F32(i) / F32(steps) for i in range(steps)]
    out = [float(k * v / ((k - F32(1)) * v + F32(1))) for v in s] + [0.0]
    return out, [float(F32(v) * F32(1000)) for v in out[:steps]]


class Chain:
    """The road over one stage directory holding the fixture writer's
    "minimax-h3-clip" set."""

    def __init__(self, stage_dir, data_dir):
        self.dir, self.data_dir = stage_dir, data_dir

    def path(self, name):
        return os.path.join(self.dir, "minimax-h3-clip-" + name + ".safetensors")

    def prompt_ids(self, prompt):
        return bpe_tokenizer_ref.qwen2_encoder(self.data_dir)(prompt)

    def hidden(self, ids):
        """The text chain's hidden state (tokens, text width)."""
        with open(self.path("te") + ".json") as f:
            fixture = json.load(f)
        if fixture["num_layers"] != TEXT_LAYERS:
            raise ValueError("the text encoder holds %d layers; MiniMax-H3's reads %d" %
                             (fixture["num_layers"], TEXT_LAYERS))
        cfg = llm_decoder_ref.qwen3_config(fixture, fixture["prefix"], fixture["hidden_size"], TEXT_LAYERS, 0,
                                           TEXT_LAYERS, True, True)
        cfg["arch"] = "qwen3vl"
        model = llm_decoder_ref.Model(cfg, llm_decoder_ref.read_safetensors(self.path("te")))
        return llm_decoder_ref.run(model, cfg, {"name": "h3", "ids": ids, "out_layers": [TEXT_LAYERS],
                                                "all": False})

    def context(self, prompt):
        """(ids, the text hidden state, the refined context (tokens, 64))."""
        ids = self.prompt_ids(prompt)
        hidden = self.hidden(ids)
        t = {k: v.astype(np.float64) for k, v in fref.load_tensors(self.path("dit")).items()}
        return ids, hidden, rref.refine(t, hidden.astype(F32).astype(np.float64))

    def euler(self, x, snd, context, steps):
        """The latents after the loop, from the starting noise."""
        model = h3.Model(fref.load_tensors(self.path("dit")))
        blocks = 0
        while model.p + "blocks.%d.norm1.weight" % blocks in model.t:
            blocks += 1
        _, T, H, W = x.shape
        s, ts = sigmas(steps)
        ctx = context.astype(F32)
        for i in range(steps):
            g = {"W": W, "H": H, "T": T, "S": snd.shape[2], "N": ctx.shape[0], "X": VIDEO_SHIFT, "Y": AUDIO_SHIFT,
                 "timestep": ts[i]}
            v, vs = h3.step(model, 0, blocks, True, True, g, x=x, sound=snd, context=ctx)
            d = s[i + 1] - s[i]
            x = (x.astype(np.float64) + d * v).astype(F32)
            snd = (snd.astype(np.float64) + d * vs).astype(F32)
        return x, snd

    def decode(self, x):
        w = vref.WanWeights(self.path("vae"), "")
        return ltx_chain.to_bytes(vref.chunked(w, x.astype(np.float64)))

    def sound(self, snd):
        return ltx_chain.pcm16(aref.decode(aref.Weights(self.path("avae")), snd.astype(np.float64)))
