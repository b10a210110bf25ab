#!/usr/bin/env python3
"""The host side of scripts/flux2-stage-demo: loads the three stages of a
flux2-klein stage set into halden on the CPU, generates one picture with
the frame client's host loop and writes it as a PNG.

    flux2_stage_demo.py HALDEN STAGE_DIR PROMPT OUT.png [--seed N] [--size W H]

STAGE_DIR holds the fixture writer's "flux2-klein" set. --size is the
latent's width and height (8 x 8 by default: a 128 x 128 picture). Prints
"<path> <bytes>"; an error reply ends it with the worker's message on
standard error and status 1.
"""
import argparse
import sys

import frame_client as fc
import png_writer

STAGES = [  # stage id, role, file, extra request members
    ("te", "te", "llm-flux2-klein.safetensors", {}),
    ("dit", "dit", "flux2-klein-dit.safetensors",
     {"ranges": [{"list": "double", "begin": 0, "end": 2, "total": 2},
                 {"list": "single", "begin": 0, "end": 2, "total": 2}],
      "owns": ["embedders", "modulation", "final_layer"],
      "dims": [{"name": "hidden_size", "value": 256}, {"name": "context_in_dim", "value": 192}]}),
    ("vae", "vae", "flux2-klein-vae.safetensors", {}),
]


def load_stages(worker, stage_dir):
    """The "stage_ready" replies, in stage order."""
    return fc.load_stages(worker, stage_dir, "flux2-klein", STAGES)


def main(argv):
    p = argparse.ArgumentParser(description="the staged flux2-klein road, one picture")
    p.add_argument("halden")
    p.add_argument("stage_dir")
    p.add_argument("prompt")
    p.add_argument("out")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--size", type=int, nargs=2, default=[8, 8])
    a = p.parse_args(argv)
    worker = fc.Worker([a.halden], env={"ZORV_HALDEN_NO_GPU": ""})
    try:
        load_stages(worker, a.stage_dir)
        pic = fc.flux2_stage_picture(worker, "te", "dit", "vae", a.prompt, a.size[0], a.size[1], a.seed)
    except fc.StageError as e:
        sys.stderr.write("flux2-stage-demo: %s\n" % e)
        worker.close()
        return 1
    worker.close()
    n = png_writer.write(a.out, pic["width"], pic["height"], pic["channels"], pic["pixels"])
    print("%s %d" % (a.out, n))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
