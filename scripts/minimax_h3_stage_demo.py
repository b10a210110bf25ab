#!/usr/bin/env python3
"""The host side of scripts/minimax-h3-stage-demo: loads the fixture
writer's tiny "minimax-h3-clip" set into halden on the CPU as seven stages
(text-encoder layers [0, 25) with the token table and [25, 50) with the
final norm; the token refiner; transformer blocks [0, 1) with the
embedders and [1, 3) with the final layer; the video decoder; the audio
decoder), generates one clip with its sound through the frame client's
host loop and writes OUT_DIR/frame-000.png ... and OUT_DIR/sound.wav
(16-bit stereo at 32000 Hz).

--size is the clip's width and height in pixels (64 x 64 by default, whole
multiples of 32), --latent-frames its length in latent frames (2: five
frames), --sound-latents the sound's length in latents of 800 samples (4:
3,200 samples a channel). Prints each file's name and size in bytes, then
"outputs in DIR"; the first error reply, or a reply that does not fit its
request, ends it with the message (naming the verb) on standard error and
status 1, before any file is written. Each request is told on standard
error as it is sent.

The command line and the run around it are halden_demo.DemoHost's.
"""
import os
import sys

import halden_demo
import clip_writer
import frame_client as fc


def _range(name, begin, end, total):
    return [{"list": name, "begin": begin, "end": end, "total": total}]


# the transformer's widths are the file's; the stage declares the one the
# published model fixes beside them, the curve table's 8-wide time embedding
TIME_EMBED = [{"name": "time_embed_dim", "value": 8}]
STAGES = [  # stage id, role, file, extra request members
    ("te0", "te", "minimax-h3-clip-te.safetensors", {"ranges": _range("layers", 0, 25, 50), "owns": ["embed"]}),
    ("te1", "te", "minimax-h3-clip-te.safetensors",
     {"ranges": _range("layers", 25, 50, 50), "owns": ["norm", "context"]}),
    ("tr", "tr", "minimax-h3-clip-dit.safetensors",
     {"ranges": _range("refiner_blocks", 0, 2, 2), "owns": ["condition_proj", "final_norm"]}),
    ("dit0", "dit", "minimax-h3-clip-dit.safetensors",
     {"ranges": _range("blocks", 0, 1, 50), "owns": ["embedders"], "dims": TIME_EMBED}),
    ("dit1", "dit", "minimax-h3-clip-dit.safetensors",
     {"ranges": _range("blocks", 1, 3, 50), "owns": ["final_layer"], "dims": TIME_EMBED}),
    ("vae", "vae", "minimax-h3-clip-vae.safetensors", {}),
    ("avae", "avae", "minimax-h3-clip-avae.safetensors", {}),
]
TEXT_STAGES = ["te0", "te1"]
REFINER = "tr"
DIT_STAGES = ["dit0", "dit1"]


def load_stages(worker, stage_dir):
    """The "stage_ready" replies, in stage order; an error reply raises
    StageError with its message."""
    return fc.load_stages(worker, stage_dir, "minimax-h3", STAGES)


def generate(worker, stage_dir, a):
    load_stages(worker, stage_dir)
    return fc.minimax_h3_stage_clip(worker, TEXT_STAGES, REFINER, DIT_STAGES, "vae", "avae", a.prompt, a.size[0],
                                    a.size[1], a.latent_frames, a.sound_latents, a.seed, steps=a.steps)


def check_values(parser, a):
    if a.size[0] < 32 or a.size[1] < 32 or a.size[0] % 32 or a.size[1] % 32:
        parser.fail("--size %d %d: the sides are whole multiples of 32 pixels (the transformer's 2 x 2 patch of "
                    "16-pixel latent cells)" % tuple(a.size))
    for name, v in (("--latent-frames", a.latent_frames), ("--sound-latents", a.sound_latents), ("--steps", a.steps)):
        if v < 1:
            parser.fail("%s %d: at least 1" % (name, v))


def demo():
    d = halden_demo.DemoHost(
        "minimax-h3-stage-demo",
        "The staged MiniMax-H3 road end to end: writes the fixture writer's tiny\n"
        "\"minimax-h3-clip\" stage set (the Qwen3-VL text encoder as two layer ranges, the\n"
        "token refiner, the transformer as two block ranges, the video decoder, the\n"
        "full-size audio decoder), drives halden's stage verbs as a host does (the\n"
        "prompt through the text stages and the refiner, the flow schedule over the\n"
        "two transformer stages for video and sound, the video decoded in frames, the\n"
        "sound decoded) and writes the clip as frame-000.png ... and sound.wav (16-bit\n"
        "stereo, 32000 Hz). The weights are tiny and random: the clip is noise-like\n"
        "and shows the road, not a trained model.",
        'example:\n  scripts/minimax-h3-stage-demo "a red fox trots through fresh snow." fox-h3',
        "MINIMAX_H3_DEMO_SKIP_BUILD", "a red fox trots through fresh snow.")
    p = d.parser
    p.add_argument("--size", type=int, nargs=2, default=[64, 64], metavar=("W", "H"),
                   help="the clip's width and height in pixels, whole multiples of 32 (default: 64 64)")
    p.add_argument("--latent-frames", type=int, default=2, metavar="T",
                   help="the clip's length in latent frames (default: 2, five frames)")
    p.add_argument("--sound-latents", type=int, default=4, metavar="S",
                   help="the sound's length in latents of 800 samples (default: 4, 3200 samples)")
    p.add_argument("--steps", type=int, default=3, metavar="N", help="sampling steps (default: 3)")
    return d


def main(argv):
    d = demo()
    a = d.parse(argv, check_values)
    clip = d.run_on_set(a, "minimax-h3-clip", lambda worker, set_dir: generate(worker, set_dir, a))
    for path in clip_writer.write_clip(a.into, clip):
        print("%s %d" % (os.path.basename(path), os.path.getsize(path)))
    return d.done(a)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
