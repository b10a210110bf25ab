#!/usr/bin/env python3
"""The SenseNova U1.5 text-to-image pipeline in numpy over the fixture
writer's "sensenova" set (one file, the model at the root of its names):
the chat query "<|im_start|>system\\n" + the family's system message +
"<|im_end|>\\n<|im_start|>user\\n" + prompt + "<|im_end|>\\n<|im_start|>
assistant\\n<think>\\n\\n</think>\\n\\n<img>" for the prompt and for the
negative prompt alike, tokenized by the Qwen2 byte-level BPE
(bpe_tokenizer_ref, the library's Qwen2 rules) with SenseNova-U1's special
tokens (Qwen2's first 26, then "<IMG_CONTEXT>", "<img>", "</img>"); the
Philox generator (rng_reference) for the pixel noise [3, H, W] times
min(sqrt((H/32)(W/32)/64), 16); the schedule sigma_i = 3 s / (2 s + 1),
s = 1 - i/n, the last 0; the denoiser (sensenova_reference) evaluated at
t = 1 - sigma, positive and negative apart, guided by the cfg scale, the
clean image x + sigma * output; euler; pixels (x + 1) / 2, then 0 at or
below 0, 255 at or above 1, otherwise x * 255 rounded half up.

Every step of the sampler, the schedule and the noise scale is a single
precision operation, as the engine's; the network runs in double.

usage: sensenova_pipeline_reference.py SET_DIR DATA_DIR PROMPT NEGATIVE SEED STEPS CFG W H OUT
Writes OUT: the W x H x 3 image bytes, interleaved, rows top to bottom.
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bpe_tokenizer_ref  # noqa: E402
import kl_vae_reference  # noqa: E402
import rng_reference  # noqa: E402
import sensenova_reference  # noqa: E402

f32 = np.float32
SHIFT = f32(3.0)
SPECIALS = tuple(bpe_tokenizer_ref.QWEN2_SPECIALS[:26]) + ("<IMG_CONTEXT>", "<img>", "</img>")
SYSTEM = (
    "You are an image generation and editing assistant that accurately understands and executes user intent.\n\n"
    "You support two modes:\n\n"
    "1. Think Mode:\nIf the task requires reasoning, you MUST start with a <think></think> block. Put all "
    "reasoning inside the block using plain text. DO NOT include any image tags. Keep it reasonable and directly "
    "useful for producing the final image.\n\n"
    "2. Non-Think Mode:\nIf no reasoning is needed, directly produce the final image.\n\n"
    "Task Types:\n\n"
    "A. Text-to-Image Generation:\n- Generate a high-quality image based on the user's description.\n- Ensure "
    "visual clarity, semantic consistency, and completeness.\n- DO NOT introduce elements that contradict or "
    "override the user's intent.\n\n"
    "B. Image Editing:\n- Use the provided image(s) as input or reference for modification or transformation.\n"
    "- The result can be an edited image or a new image based on the reference(s).\n- Preserve all unspecified "
    "attributes unless explicitly changed.\n\n"
    "General Rules:\n- For any visible text in the image, follow the language specified for the rendered text in "
    "the user's description, not the language of the prompt. If no language is specified, use the user's input "
    "language.")


def query(prompt):
    return ("<|im_start|>system\n" + SYSTEM + "<|im_end|>\n<|im_start|>user\n" + prompt +
            "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n<img>")


def sigmas(n):
    out = []
    for i in range(n + 1):
        s = f32(f32(1.0) - f32(f32(i) / f32(n)))
        out.append(f32(f32(SHIFT * s) / f32(f32(f32(SHIFT - f32(1.0)) * s) + f32(1.0))))
    out[-1] = f32(0.0)
    return out


def noise_factor(width, height):
    v = f32(f32(f32(height) * f32(0.03125)) * f32(f32(width) * f32(0.03125)))
    return min(f32(np.sqrt(f32(v * f32(0.015625)))), f32(16.0))


def final_image(set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height):
    """The sampled image (3, H, W) in single precision."""
    seed, steps, width, height, cfg = int(seed), int(steps), int(width), int(height), f32(float(cfg))
    encode = bpe_tokenizer_ref.qwen2_encoder(data_dir, SPECIALS)
    cond, uncond = encode(query(prompt)), encode(query(negative))
    W = sensenova_reference.Weights(os.path.join(set_dir, "sensenova.safetensors"))
    s = sigmas(steps)
    x = rng_reference.philox_latent(seed, 3, height, width, noise_factor(width, height))

    def predict(x, sigma, ids):
        t = float(f32(f32(1.0) - sigma))
        return sensenova_reference.predict(W, x.astype(np.float64), t, ids).astype(f32)

    for i in range(steps):
        sg, sn = s[i], s[i + 1]
        ec, eu = predict(x, sg, cond), predict(x, sg, uncond)
        guided = (eu + ((ec - eu) * cfg)).astype(f32)
        d = ((guided * sg) + x).astype(f32)
        x = (x + ((x - d) / sg) * f32(sn - sg)).astype(f32)
    return x


def main():
    (set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height, out) = sys.argv[1:11]
    x = final_image(set_dir, data_dir, prompt, negative, seed, steps, cfg, width, height)
    with open(out, "wb") as f:
        f.write(kl_vae_reference.picture_bytes(x))


if __name__ == "__main__":
    main()
