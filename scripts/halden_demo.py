#!/usr/bin/env python3
"""The host side of scripts/halden-demo: loads the fixture writer's
"z-image" set into halden on the CPU over the classic road ("load" with
the transformer, the text encoder and the autoencoder), sends one
"generate" and writes the picture of its "result" as a PNG, with the
reply's payload (the raw interleaved RGB bytes) beside it.

    halden_demo.py HALDEN SET_DIR PROMPT OUT_DIR [--negative TEXT] [--seed N]
                   [--size W H] [--steps N] [--cfg X]

Writes OUT_DIR/halden-demo.png and OUT_DIR/halden-demo.rgb. Prints one
line per progress frame ("<phase> <step>/<steps>"), then "<png path>
<bytes>"; an error reply ends it with the worker's message on standard
error and status 1.

    halden_demo.py --hub sd15 SD1_GENERATE PROMPT OUT_DIR [the same options] [--lora FILE[:MULT]]...

The real picture instead: Stable Diffusion 1.5's single-file checkpoint
from the model hub (tests/reference/sd15_hub.py; HALDEN_SD15_CHECKPOINT
names a copy of one's own) through the library's caller sd1_generate, 512
x 512 in 20 steps with guidance 7.5 unless the options say otherwise, with
the LoRA files given (the library road takes LoRAs; over frames "generate"
has no LoRA member). A hub that refuses the checkpoint ends it with the
hub's reason and status 3.
"""
import argparse
import os
import sys

import frame_client as fc
import png_writer

FILES = {
    "diffusionModelPath": "z-image-diffusion-model.safetensors",
    "llmPath": "z-image-llm.safetensors",
    "vaePath": "z-image-vae.safetensors",
}


def load(worker, set_dir):
    """The "ready" reply of the classic load on the CPU."""
    req = {"type": "load", "requireGpu": False}
    for key, name in FILES.items():
        req[key] = os.path.join(set_dir, name)
    _, reply, _ = worker.call(req)
    if reply["type"] != "ready":
        raise fc.StageError(reply.get("message", reply["_text"]))
    return reply


def generate(worker, prompt, negative="", seed=7, width=64, height=64, steps=4, cfg=4.0):
    """(progress frames, "result" reply, payload)."""
    progress, reply, payload = worker.call({"type": "generate", "prompt": prompt, "negativePrompt": negative,
                                            "seed": seed, "width": width, "height": height, "steps": steps,
                                            "cfgScale": cfg})
    if reply["type"] != "result":
        raise fc.StageError(reply.get("message", reply["_text"]))
    return progress, reply, payload


HUB_MODELS = ("sd15",)


def parse(argv, first, size, steps, cfg, prog=None, loras=False):
    """The two roads' arguments: their own leading ones, then the prompt,
    the folder and the request's options with the road's defaults (and,
    on the library road, its LoRA files)."""
    ap = argparse.ArgumentParser(prog=prog)
    for name, choices in first:
        ap.add_argument(name, choices=choices)
    ap.add_argument("prompt")
    ap.add_argument("out_dir")
    ap.add_argument("--negative", default="")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--size", type=int, nargs=2, default=[size, size])
    ap.add_argument("--steps", type=int, default=steps)
    ap.add_argument("--cfg", type=float, default=cfg)
    if loras:
        ap.add_argument("--lora", action="append", default=[], metavar="FILE[:MULT]")
    return ap.parse_args(argv)


def main_hub(argv):
    a = parse(argv, [("model", HUB_MODELS), ("generate", None)], 512, 20, 7.5, "halden-demo --hub", loras=True)
    import hub_models
    import sd15_hub
    try:
        ckpt = sd15_hub.checkpoint()
    except hub_models.HubUnavailable as e:
        sys.stderr.write("halden-demo: the model hub does not serve %s/%s here: %s\n" % (sd15_hub.REPO, sd15_hub.FILE,
                                                                                       e))
        return 3
    os.makedirs(a.out_dir, exist_ok=True)
    raw = os.path.join(a.out_dir, "halden-demo.rgb")

    def progress(step, steps):
        print("sampling %d/%d" % (step, steps), flush=True)
    try:
        data, (w, h, c), per_step = sd15_hub.generate(a.generate, ckpt, a.prompt, raw, a.negative, a.seed, a.steps,
                                                     a.cfg, "euler", a.size[0], a.size[1], progress, a.lora)
    except RuntimeError as e:
        sys.stderr.write("halden-demo: %s\n" % e)
        return 1
    png = os.path.join(a.out_dir, "halden-demo.png")
    png_writer.write(png, w, h, c, data)
    print("%.2f s per step" % per_step)
    print("%s %d" % (png, os.path.getsize(png)))
    return 0


def main(argv):
    if argv[:1] == ["--hub"]:
        return main_hub(argv[1:])
    a = parse(argv, [("halden", None), ("set_dir", None)], 64, 4, 4.0)
    w = fc.Worker([a.halden], env={"ZORV_HALDEN_NO_GPU": ""})
    try:
        load(w, a.set_dir)
        progress, reply, payload = generate(w, a.prompt, a.negative, a.seed, a.size[0], a.size[1], a.steps, a.cfg)
    except fc.StageError as e:
        sys.stderr.write("halden-demo: %s\n" % e)
        return 1
    finally:
        w.close()
    for p in progress:
        print("%s %d/%d" % (p["phase"], p["step"], p["steps"]))
    os.makedirs(a.out_dir, exist_ok=True)
    with open(os.path.join(a.out_dir, "halden-demo.rgb"), "wb") as f:
        f.write(payload)
    png = os.path.join(a.out_dir, "halden-demo.png")
    png_writer.write(png, reply["width"], reply["height"], reply["channels"], payload)
    print("%s %d" % (png, os.path.getsize(png)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
