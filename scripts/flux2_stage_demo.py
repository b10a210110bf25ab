#!/usr/bin/env python3
"""The host side of scripts/flux2-stage-demo: loads the three stages of the
fixture writer's "flux2-klein" set into halden on the CPU, generates one
picture with the frame client's host loop (the prompt encoded, four
transformer steps of the "flux2" schedule, the latent decoded) and writes
it as a PNG: OUT_DIR/flux2-stage-demo.png, or the file the positional
argument names. Prints "<path> <bytes>", then "outputs in DIR"; an error
reply ends it with the worker's message on standard error and status 1.
Each request is told on standard error as it is sent.

The command line and the run around it are halden_demo.DemoHost's.
"""
import os
import sys

import halden_demo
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


def demo():
    d = FluxDemo(
        "flux2-stage-demo",
        "The staged Flux.2 klein road end to end: writes the fixture writer's tiny\n"
        "flux2-klein stage set (text encoder, transformer, decode-only autoencoder),\n"
        "drives halden's stage verbs as a host does (the prompt encoded, four\n"
        "transformer steps of the \"flux2\" schedule, the latent decoded) and writes the\n"
        "picture as a PNG. The weights are tiny and random: the picture is noise-like\n"
        "and shows the road, not a trained model.",
        'example:\n  scripts/flux2-stage-demo "a red fox in fresh snow" --out fox',
        "FLUX2_DEMO_SKIP_BUILD", "a red fox in fresh snow", out_metavar="OUT.png",
        out_help="write the picture to this file instead (its folder is the output folder)")
    d.parser.add_argument("--size", type=int, nargs=2, default=[8, 8], metavar=("W", "H"),
                          help="the latent's width and height; the picture is 16 times each (default: 8 8, a "
                               "128 x 128 picture)")
    return d


class FluxDemo(halden_demo.DemoHost):
    def folder_of(self, a):
        if a.out and a.out_dir:
            self.parser.fail("the output is given twice: '%s' and --out '%s'" % (a.out, a.out_dir))
        if a.out:
            return os.path.dirname(a.out) or "."
        return a.out_dir or ""


def check_size(p, a):
    for side in a.size:
        if side < 1:
            p.fail("--size: '%d' is not a positive whole number" % side)


def main(argv):
    d = demo()
    a = d.parse(argv, check_size)

    def work(worker, set_dir):
        load_stages(worker, set_dir)
        return fc.flux2_stage_picture(worker, "te", "dit", "vae", a.prompt, a.size[0], a.size[1], a.seed)
    pic = d.run_on_set(a, "flux2-klein", work)
    path = a.out or os.path.join(a.into, "flux2-stage-demo.png")
    n = png_writer.write(path, pic["width"], pic["height"], pic["channels"], pic["pixels"])
    print("%s %d" % (path, n))
    return d.done(a)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
