#!/usr/bin/env python3
"""The SD 1.x text-to-image pipeline in numpy, composed from the component
references: the CLIP byte-level BPE (bpe_tokenizer_ref's merge loop over the
library's CLIP merge list), the CLIP-L text encoder (clip_text_ref), the UNet
(unet_reference), the KL decoder (kl_vae_reference), the Philox generator
(rng_reference) and the discrete schedule over the scaled-linear sigmas
(schedule_reference, engine_reference), with text guidance and the euler or
euler_a step as engine_reference writes them.

usage: sd1_pipeline_reference.py CHECKPOINT MERGES PROMPT NEGATIVE SEED STEPS CFG METHOD W H OUT
                                 [--control CONTROL_NET CONTROL_IMAGE STRENGTH] [LORA MULT]...
Writes OUT: the W x H x 3 image bytes, interleaved, rows top to bottom.
With a control network (unet_reference's control_net_forward over its file)
and a control image (W x H x 3 interleaved bytes, the edge map as the
network reads it), every evaluation adds the residuals the network gives
for its own condition, times STRENGTH. (The library also encodes the
control image with the autoencoder, drawing from the generator before the
generator is seeded for the picture: the noise is unchanged.)
LoRA files given after OUT (LORA MULT pairs) are merged into the UNet's
weights before anything runs, W + s·m·up·down by lora_merge_reference's
rules (their tensors under "model.diffusion_model." or "diffusion_model.").
METHOD and OUT may be lists with commas ("euler,euler_a a.bin,b.bin"): one
picture per method, each from its own freshly seeded generator, on weights
and conditioning computed once.

Conventions written here from the model description: 77-token chunks of
49406, the ids, 49407, padded with 49407; the hidden states of the last
layer after the final layer norm; the latent noise drawn first, [1, 4, H/8,
W/8], scaled by the first sigma; euler_a's draws continue the same Philox
stream (the sampler's generator follows rng_type when sampler_rng_type is
left automatic, and both are seeded with the seed); the model evaluated at t = the inverse of
the log-sigma interpolation; the latent divided by 0.18215 before decoding;
pixels (x + 1) / 2, then 0 at or below 0, 255 at or above 1, otherwise
x * 255 rounded half up.
"""

import ctypes
import ctypes.util
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bpe_tokenizer_ref  # noqa: E402
import clip_text_ref  # noqa: E402
import engine_reference  # noqa: E402
import kl_vae_reference  # noqa: E402
import lora_merge_reference  # noqa: E402
import rng_reference  # noqa: E402
import schedule_reference  # noqa: E402
import unet_reference  # noqa: E402

f32 = np.float32
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]


def clip_vocab(merges_path):
    with open(merges_path, encoding="utf-8") as f:
        lines = f.read().split("\n")[1:]
    merges = [tuple(l.split()) for l in lines if l.strip()][:49152 - 256 - 2]
    base = list(bpe_tokenizer_ref.bytes_to_unicode().values())
    vocab = base + [v + "</w>" for v in base] + ["".join(m) for m in merges]
    vocab += ["<|startoftext|>", "<|endoftext|>"]
    ranks = {m: i for i, m in enumerate(merges)}
    return {v: i for i, v in enumerate(vocab)}, ranks


def tokenize(text, vocab, ranks):
    """Lower-case words of letters only: enough for the prompts used here."""
    table = bpe_tokenizer_ref.bytes_to_unicode()
    ids = []
    for word in text.lower().split():
        if not word.isalpha():
            raise SystemExit("the reference tokenizes plain words only: " + word)
        chars = "".join(table[b] for b in word.encode("utf-8"))
        for sym in bpe_tokenizer_ref.bpe(chars, ranks, "</w>"):
            ids.append(vocab[sym])
    return [49406] + ids[:75] + [49407] * (76 - min(len(ids), 75))


def prefixed(all_t, prefix):
    return [k for k in all_t if k.startswith(prefix)]


def sigma_tables():
    a = engine_reference.alphas("scaled_linear")
    sig = np.sqrt(((f32(1.0) - a) / a).astype(f32)).astype(f32)
    logs = np.array([_libm.logf(float(v)) for v in sig], dtype=f32)
    return sig, logs


def t_to_sigma(t, logs):
    t = f32(t)
    lo = int(math.floor(float(t)))
    hi = min(lo + 1, 999)
    w = f32(t - f32(lo))
    ls = f32(f32(f32(1.0) - w) * logs[lo] + f32(w * logs[hi]))
    return f32(_libm.expf(float(ls)))


def sigma_to_t(sigma, logs):
    ls = f32(_libm.logf(float(sigma)))
    dists = (ls - logs).astype(f32)
    lo = int(np.nonzero(dists >= 0)[0].max()) if np.any(dists >= 0) else 0
    lo = min(lo, 998)
    hi = lo + 1
    w = f32(f32(logs[lo] - ls) / f32(logs[lo] - logs[hi]))
    w = f32(min(max(w, f32(0.0)), f32(1.0)))
    return f32(f32(f32(1.0) - w) * f32(lo) + f32(w * f32(hi)))


def main():
    (ckpt, merges, prompt, negative, seed, steps, cfg, method, width, height, out) = sys.argv[1:12]
    extra = sys.argv[12:]
    control_path, hint, strength = None, None, f32(0.0)
    if extra[:1] == ["--control"]:
        control_path, image_path, strength = extra[1], extra[2], f32(float(extra[3]))
        extra = extra[4:]
    loras = [(extra[i], float(extra[i + 1])) for i in range(0, len(extra) - 1, 2)]
    seed, steps, width, height, cfg = int(seed), int(steps), int(width), int(height), f32(float(cfg))
    vocab, ranks = clip_vocab(merges)

    # the checkpoint read once for the text encoder, the UNet and the decoder
    all_t = clip_text_ref.load(ckpt)
    clip_prefix = "cond_stage_model.transformer.text_model"
    enc = clip_text_ref.Encoder({"prefix": clip_prefix, "num_heads": 12, "num_layers": 12, "fused_qkv": False,
                                 "version": "clip_l"}, all_t)

    def condition(text):
        h = enc.chunk(tokenize(text, vocab, ranks), None, False, 0, -1, True)  # [77, 768]
        return h.astype(np.float32)[None]

    cond, uncond = condition(prompt), condition(negative)

    spec = unet_reference.UNetSpec("sd1", 32, 768)
    uw = unet_reference.Weights(None)
    for k in prefixed(all_t, "model.diffusion_model."):
        uw.values[k[len("model.diffusion_model."):]] = all_t.values_of(k).astype(np.float32)
    for path, mult in loras:
        tensors, meta_alpha = lora_merge_reference.load(path)
        for base in sorted({b for (b, _k, _r) in tensors}):
            got = lora_merge_reference.part_delta(tensors, base, 0, meta_alpha)
            if got is not None:
                s, delta = got
                name = base + ".weight"
                uw.values[name] = (uw.values[name].astype(np.float64) + s * mult * delta).astype(np.float32)

    sig_table, logs = sigma_tables()
    sigmas = schedule_reference.discrete(steps, None, None, lambda t: t_to_sigma(t, logs))

    lw, lh = width // 8, height // 8
    cw = None
    if control_path is not None:
        cw = unet_reference.read_control_net(control_path)
        with open(image_path, "rb") as f:
            pixels = np.frombuffer(f.read(), dtype=np.uint8).reshape(height, width, 3)
        hint = (pixels.transpose(2, 0, 1)[None].astype(f32) / f32(255)).astype(f32)

    def evaluate(x_in, t, ctx):
        controls = None
        if cw is not None:
            controls = [c.astype(f32) for c in unet_reference.control_net_forward(cw, spec, x_in, hint, t, ctx)]
        return unet_reference.unet_forward(uw, spec, x_in, t, ctx, controls=controls, strength=strength).astype(f32)

    def denoise(x, s):
        c_in = f32(f32(1.0) / np.sqrt(f32(f32(s * s) + f32(1.0))))
        x_in = (x * c_in).astype(f32)
        t = np.array([sigma_to_t(s, logs)], dtype=f32)
        ec = evaluate(x_in, t, cond)
        eu = evaluate(x_in, t, uncond)
        guided = (eu + ((ec - eu) * cfg)).astype(f32)
        return ((guided * f32(-s)) + x).astype(f32)

    kw = kl_vae_reference.Weights(ckpt, "first_stage_model", all_t)
    methods, outs = method.split(","), out.split(",")
    if len(methods) != len(outs):
        raise SystemExit("%d methods and %d output files" % (len(methods), len(outs)))
    for method, out in zip(methods, outs):
        gen = rng_reference.Philox()
        gen.manual_seed(seed)
        noise = np.array(gen.randn(4 * lh * lw), dtype=f32).reshape(1, 4, lh, lw)
        x = (noise * sigmas[0]).astype(f32)
        x = engine_reference.sample(method, [f32(v) for v in sigmas[:steps + 1]], x, denoise, gen)
        img = kl_vae_reference.decode(kw, "sd1", (x / f32(0.18215)).astype(np.float64))[0]  # (3, H, W)
        with open(out, "wb") as f:
            f.write(kl_vae_reference.picture_bytes(img))


if __name__ == "__main__":
    main()
