#!/usr/bin/env python3
"""The Ruza text-to-image pipeline in numpy, composed from the component
references over the fixture writer's "ruza" set (files without component
prefixes): the byte-level BPE of the set's tokenizer file (its merges and
added tokens read from the JSON document, the Qwen2 split pattern it
names, bpe_tokenizer_ref's merge loop) over the family's template (the
GPT-OSS chat head, the prompt and the assistant's tail, each part
tokenized alone), the first 97 tokens cut; the GPT-OSS decoder
(llm_decoder_ref: two query heads of 64, attention sinks, windows {128, 0},
YaRN over a factor 32, 8 experts of which 4 serve a token) under a causal
mask, the states after layers 6, 12, 18 and 24 side by side as the
context; the Ruza transformer (ruza_reference); the Philox generator
(rng_reference) for the latent noise [128, H/16, W/16], scaled by the
first sigma; the Flux flow schedule with shift e^1.83; the model evaluated
at the sigma, positive and negative apart, guided by the cfg scale; euler;
the latent times the 32-channel autoencoder's statistics, unfolded and
decoded by the KL decoder (kl_vae_reference); the byte rule.

Every step of the sampler, the schedule and the latent scaling is a single
precision operation, as the engine's; the networks run in double.

usage: ruza_pipeline_reference.py SET_DIR PROMPT NEGATIVE SEED STEPS CFG W H OUT
Writes OUT: the W x H x 3 image bytes, interleaved, rows top to bottom.
"""

import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bpe_tokenizer_ref  # noqa: E402
import flux_reference  # noqa: E402
import kl_vae_reference  # noqa: E402
import llm_decoder_ref  # noqa: E402
import rng_reference  # noqa: E402
import ruza_reference  # noqa: E402
import sampler_reference  # noqa: E402
import schedule_reference  # noqa: E402

f32 = np.float32
HEAD = ("<|start|>system<|message|>You are ChatGPT, a large language model trained by OpenAI.\n"
        "Knowledge cutoff: 2024-06\nCurrent date: 2026-05-26\n\nReasoning: medium\n\n"
        "# Valid channels: analysis, commentary, final. Channel must be included for every message.<|end|>"
        "<|start|>developer<|message|># Instructions\n\nDescribe the image by detailing the color, shape, size, "
        "texture, quantity, text, spatial relationships of the objects and background.\n\n<|end|>"
        "<|start|>user<|message|>")
TAIL = ("<|end|><|start|>assistant<|channel|>analysis<|message|>Need to generate one image according to the "
        "description.<|end|><|start|>assistant<|channel|>final<|message|>")
CUT = 97
LAYERS = [6, 12, 18, 24]
MASK_PENALTY = np.float64(np.finfo(np.float32).max) / 4


def tokenizer(path):
    """encode(text) -> ids by the tokenizer file's vocabulary, merges and
    added tokens."""
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    vocab = dict(doc["model"]["vocab"])
    ranks = {}
    for i, rule in enumerate(doc["model"]["merges"]):
        left, _, right = rule.partition(" ")
        ranks.setdefault((left, right), i)
    specials = [t["content"] for t in doc["added_tokens"]]
    for t in doc["added_tokens"]:
        vocab[t["content"]] = t["id"]
    pattern = bpe_tokenizer_ref.qwen2_pattern()
    byte_chars = bpe_tokenizer_ref.bytes_to_unicode()

    def encode(text):
        ids = []
        for seg, special in bpe_tokenizer_ref.split_specials(text, specials):
            if special:
                ids.append(vocab[seg])
                continue
            for m in pattern.finditer(seg):
                if m.group(0):
                    word = "".join(byte_chars[b] for b in m.group(0).encode("utf-8"))
                    ids += [vocab[s] for s in bpe_tokenizer_ref.bpe(word, ranks, "")]
        return ids
    return encode


def text_encoder(set_dir):
    path = os.path.join(set_dir, "ruza-llm.safetensors")
    with open(path + ".json") as f:
        fixture = json.load(f)
    model, cfg = llm_decoder_ref.whole_fixture_model(path, fixture, "gpt_oss_20b")
    # the model reads its configuration as it runs: GPT-OSS's own
    cfg.update({"qk_norm": False, "rms_norm_eps": 1e-5, "sliding_windows": fixture["sliding_windows"],
                "rope_thetas": [150000.0], "rope_scales": [32.0], "num_experts": fixture["num_experts"],
                "num_experts_per_tok": 4})
    encode = tokenizer(os.path.join(set_dir, "ruza-tokenizer.json"))

    def condition(text):
        ids = encode(HEAD) + encode(text) + encode(TAIL)
        T = len(ids)
        after = np.arange(T)[None, :] > np.arange(T)[:, None]
        run = {"name": "ruza", "ids": ids, "out_layers": LAYERS, "all": False, "mask": -MASK_PENALTY * after}
        return llm_decoder_ref.run(model, cfg, run)[CUT:]  # (T - 97, 4 x 2880)
    return condition


def flux_shift(t):
    e = schedule_reference.fexp(f32(1.83))
    x = schedule_reference.fdiv(f32(t) + f32(1), f32(1000))
    return schedule_reference.shifted(e, x)


def final_latent(set_dir, prompt, negative, seed, steps, cfg, width, height):
    """The sampled latent (128, H/16, W/16) before the autoencoder."""
    seed, steps, width, height, cfg = int(seed), int(steps), int(width), int(height), f32(float(cfg))
    condition = text_encoder(set_dir)
    cond, uncond = condition(prompt), condition(negative)
    W = flux_reference.Weights(flux_reference.load_tensors(os.path.join(set_dir, "ruza-diffusion-model.safetensors")),
                               "")
    sigmas = schedule_reference.discrete(steps, None, None, flux_shift)
    x = rng_reference.philox_latent(seed, 128, height // 16, width // 16, sigmas[0])
    return sampler_reference.guided_flow_sampling(lambda z, t, c: ruza_reference.predict(W, z, t, c), x, sigmas, cfg,
                                                  cond, uncond, float)


def picture_of(vae_path, latent):
    """The bytes of a 128-channel latent through the 32-channel KL decoder
    of the file: the statistics applied in single precision, unfolded."""
    w = kl_vae_reference.Weights(vae_path, "")
    w.prefix = ""
    std = kl_vae_reference.FLUX2_STD[:, None, None]
    mean = kl_vae_reference.FLUX2_MEAN[:, None, None]
    z = ((latent * std).astype(f32) + mean).astype(f32)
    return kl_vae_reference.picture_bytes(kl_vae_reference.decode(w, "flux2", z[None].astype(np.float64))[0])


def main():
    (set_dir, prompt, negative, seed, steps, cfg, width, height, out) = sys.argv[1:10]
    x = final_latent(set_dir, prompt, negative, seed, steps, cfg, width, height)
    with open(out, "wb") as f:
        f.write(picture_of(os.path.join(set_dir, "ruza-vae.safetensors"), x))


if __name__ == "__main__":
    main()
