#!/usr/bin/env python3
"""The host side of scripts/varozi3-stage-demo: loads the fixture writer's
tiny "varozi3-nano" set into halden on the CPU as seven stages (text
stages [0, 12) with the embedding, [12, 24) and [24, 36); generation stages
[0, 18) with the embedders and [18, 36) with the final layer; the WAN 2.2
TI2V decoder; the audio decoder), generates one clip with its sound through
the frame client's host loop and writes OUT_DIR/frame-000.png ... and
OUT_DIR/sound.wav (16-bit stereo at the decoder's sample rate).

--size is the latent's width and height (4 x 2 by default: frames of 64 x
32 pixels), --latent-frames its length (5: 17 frames and 5 x 1920 sound
samples). Prints "<OUT_DIR> <frames> frames <samples> samples", then
"outputs in DIR"; the first error reply ends it with the worker's message
on standard error and status 1, before any file is written. Each request
is told on standard error as it is sent.

The command line and the run around it are halden_demo.DemoHost's.
"""
import sys

import halden_demo
import clip_writer
import frame_client as fc

HIDDEN = 256  # the fixture's width: the generation stages' hop
STAGES = [  # stage id, role, file, extra request members
    ("te0", "te", "varozi3-nano-te.safetensors",
     {"owns": ["embed"], "ranges": [{"list": "und_layers", "begin": 0, "end": 12, "total": 36}]}),
    ("te1", "te", "varozi3-nano-te.safetensors",
     {"ranges": [{"list": "und_layers", "begin": 12, "end": 24, "total": 36}]}),
    ("te2", "te", "varozi3-nano-te.safetensors",
     {"ranges": [{"list": "und_layers", "begin": 24, "end": 36, "total": 36}]}),
    ("dit0", "dit", "varozi3-nano-dit.safetensors",
     {"owns": ["embedders"], "ranges": [{"list": "gen_layers", "begin": 0, "end": 18, "total": 36}],
      "dims": [{"name": "hidden_size", "value": HIDDEN}]}),
    ("dit1", "dit", "varozi3-nano-dit.safetensors",
     {"owns": ["final_layer"], "ranges": [{"list": "gen_layers", "begin": 18, "end": 36, "total": 36}],
      "dims": [{"name": "hidden_size", "value": HIDDEN}]}),
    ("vae", "vae", "varozi3-nano-vae.safetensors", {}),
    ("avae", "avae", "varozi3-nano-avae.safetensors", {}),
]
TEXT_STAGES = ["te0", "te1", "te2"]
DIT_STAGES = [("dit0", 0, 18), ("dit1", 18, 36)]


def load_stages(worker, stage_dir):
    """The "stage_ready" replies, in stage order; an error reply raises
    StageError with its message."""
    return fc.load_stages(worker, stage_dir, "varozi3-nano", STAGES)


def demo():
    d = halden_demo.DemoHost(
        "varozi3-stage-demo",
        "The staged Varozi3-Nano road end to end: writes the fixture writer's tiny\n"
        "varozi3-nano stage set (text and generation stages, the WAN 2.2 TI2V decoder,\n"
        "the audio decoder), drives halden's stage verbs as a host does (the prompt\n"
        "through three text stages, the family's schedule over two generation stages\n"
        "for video and sound, the video decoded in frames, the sound decoded) and\n"
        "writes the clip as frame-000.png ... and sound.wav (16-bit stereo, 48000 Hz).\n"
        "The weights are tiny and random: the clip is noise-like and shows the road,\n"
        "not a trained model.",
        'example:\n  scripts/varozi3-stage-demo "a red fox trots through fresh snow" --out fox-varozi3',
        "VAROZI3_DEMO_SKIP_BUILD", "a red fox trots through fresh snow")
    d.parser.add_argument("--size", type=int, nargs=2, default=[4, 2], metavar=("W", "H"),
                          help="the latent's width and height; frames are 16 times each (default: 4 2, 64 x 32 "
                               "frames)")
    d.parser.add_argument("--latent-frames", type=int, default=5, metavar="T",
                          help="the latent's length: 4 T - 3 frames (default: 5, 17 frames)")
    d.clip_options(steps=2)
    return d


def main(argv):
    d = demo()
    a = d.parse(argv)

    def work(worker, set_dir):
        load_stages(worker, set_dir)
        return fc.varozi3_stage_clip(worker, TEXT_STAGES, DIT_STAGES, "vae", "avae", a.prompt, a.size[0], a.size[1],
                                     a.latent_frames, a.seed, steps=a.steps, fps=a.fps)
    clip = d.run_on_set(a, "varozi3-nano", work)
    clip_writer.write_clip(a.into, clip)
    print("%s %d frames %d samples" % (a.into, len(clip["frames"]), len(clip["waveform"][0])))
    return d.done(a)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
