#!/usr/bin/env python3
"""The host side of scripts/ltx-stage-demo: loads the fixture writer's tiny
"ltx-2.5" set into halden on the CPU as nine stages (Gemma ranges [0, 16)
with the token table, [16, 32) and [32, 48) with the final norm and the
projection's biases; the video and audio connectors; transformer blocks
[0, 24) with the embedders and [24, 48) with the final layer; the video
decoder; the audio decoder), generates one clip with its sound through the
frame client's host loop and writes OUT_DIR/frame-000.png ... and
OUT_DIR/sound.wav (16-bit stereo at the decoder's sample rate).

--size is the clip's width and height in pixels (64 x 64 by default),
--frames its length (9: two latent frames), --tile-frames the latent
frames of one temporal tile of the streamed video decode (1 by default; 0
decodes the clip in one graph). Prints each file's name and size in bytes,
then "outputs in DIR"; the first error reply, or a reply that does not fit
its request, ends it with the message (naming the verb) on standard error
and status 1, before any file is written. Each request is told on
standard error as it is sent.

The command line and the run around it are halden_demo.DemoHost's.
"""
import os
import sys

import halden_demo
import clip_writer
import frame_client as fc

VIDEO, AUDIO = 64, 32  # the fixture's stream and text-context widths
DIMS = [{"name": n, "value": v} for n, v in (("hidden_size", VIDEO), ("audio_hidden_size", AUDIO), ("heads", 2),
                                             ("audio_heads", 2), ("cross_dim", VIDEO), ("audio_cross_dim", AUDIO))]


def _range(name, begin, end, total):
    return [{"list": name, "begin": begin, "end": end, "total": total}]


STAGES = [  # stage id, role, file, extra request members
    ("g0", "te", "ltx-2.5-gemma-0-16.safetensors", {"ranges": _range("gemma_layers", 0, 16, 48), "owns": ["embed"]}),
    ("g1", "te", "ltx-2.5-gemma-16-32.safetensors", {"ranges": _range("gemma_layers", 16, 32, 48)}),
    ("g2", "te", "ltx-2.5-gemma-32-48.safetensors",
     {"ranges": _range("gemma_layers", 32, 48, 48), "owns": ["norm", "proj_bias"]}),
    ("tcv", "tcv", "ltx-2.5-video-connector.safetensors",
     {"ranges": _range("video_connector", 0, 8, 8), "owns": ["registers"]}),
    ("tca", "tca", "ltx-2.5-audio-connector.safetensors",
     {"ranges": _range("audio_connector", 0, 8, 8), "owns": ["registers"]}),
    ("dit0", "dit", "ltx-2.5-dit-0-24.safetensors",
     {"ranges": _range("blocks", 0, 24, 48), "owns": ["embedders"], "dims": DIMS}),
    ("dit1", "dit", "ltx-2.5-dit-24-48.safetensors",
     {"ranges": _range("blocks", 24, 48, 48), "owns": ["final_layer"], "dims": DIMS}),
    ("vae", "vae", "ltx-2.5-vae.safetensors", {"vaeDecodeOnly": True}),
    ("avae", "avae", "ltx-2.5-avae.safetensors", {}),
]
GEMMA_STAGES = ["g0", "g1", "g2"]
CONNECTORS = ["tcv", "tca"]
DIT_STAGES = ["dit0", "dit1"]


def load_stages(worker, stage_dir):
    """The "stage_ready" replies, in stage order; an error reply raises
    StageError with its message."""
    return fc.load_stages(worker, stage_dir, "ltx-2.5", STAGES)


def generate(worker, stage_dir, a):
    load_stages(worker, stage_dir)
    return fc.ltx_stage_clip(worker, GEMMA_STAGES, CONNECTORS, DIT_STAGES, "vae", "avae", a.prompt, a.size[0],
                             a.size[1], a.frames, a.seed, VIDEO, steps=a.steps, fps=a.fps,
                             tile_frames=a.tile_frames)


def demo():
    d = halden_demo.DemoHost(
        "ltx-stage-demo",
        "The staged LTX-2.5 road end to end: writes the fixture writer's tiny \"ltx-2.5\"\n"
        "stage set (three Gemma ranges, the two connectors, the transformer as two\n"
        "block ranges, the video and audio decoders), drives halden's stage verbs as a\n"
        "host does (the prompt through the Gemma chain and the connectors, LTX-2's\n"
        "schedule over the two transformer stages for video and sound, the video\n"
        "decoded in temporal tiles, the sound decoded) and writes the clip as\n"
        "frame-000.png ... and sound.wav (16-bit stereo). The weights are tiny and\n"
        "random: the clip is noise-like and shows the road, not a trained model.",
        'example:\n  scripts/ltx-stage-demo "a red fox trots through fresh snow." --out fox-ltx',
        "LTX_DEMO_SKIP_BUILD", "a red fox trots through fresh snow.")
    p = d.parser
    p.add_argument("--size", type=int, nargs=2, default=[64, 64], metavar=("W", "H"),
                   help="the clip's width and height in pixels (default: 64 64)")
    p.add_argument("--frames", type=int, default=9, metavar="F",
                   help="the clip's length in frames (default: 9, two latent frames)")
    d.clip_options(steps=3)
    p.add_argument("--tile-frames", type=int, default=1, metavar="N",
                   help="latent frames per temporal tile of the video decode; 0 decodes the clip in one graph "
                        "(default: 1)")
    return d


def main(argv):
    d = demo()
    a = d.parse(argv)
    clip = d.run_on_set(a, "ltx-2.5", lambda worker, set_dir: generate(worker, set_dir, a))
    for path in clip_writer.write_clip(a.into, clip):
        print("%s %d" % (os.path.basename(path), os.path.getsize(path)))
    return d.done(a)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
