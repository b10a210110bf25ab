#!/usr/bin/env python3
"""The host side of scripts/varozi3-stage-demo: loads the fixture writer's
tiny "varozi3-nano" set into halden on the CPU as seven stages (text
stages [0, 12) with the embedding, [12, 24) and [24, 36); generation stages
[0, 18) with the embedders and [18, 36) with the final layer; the WAN 2.2
TI2V decoder; the audio decoder), generates one clip with its sound through
the frame client's host loop and writes OUT_DIR/frame-000.png ... and
OUT_DIR/sound.wav (16-bit stereo at the decoder's sample rate).

    varozi3_stage_demo.py HALDEN STAGE_DIR PROMPT OUT_DIR [--seed N]
        [--size W H] [--latent-frames T] [--steps N] [--fps F]

--size is the latent's width and height (4 x 2 by default: frames of 64 x
32 pixels), --latent-frames its length (5: 17 frames and 5 x 1920 sound
samples). Prints "<OUT_DIR> <frames> frames <samples> samples"; the first
error reply ends it with the worker's message on standard error and status
1, before any file is written.
"""
import argparse
import sys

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


def main(argv):
    p = argparse.ArgumentParser(description="the staged varozi3-nano road, one clip with its sound")
    p.add_argument("halden")
    p.add_argument("stage_dir")
    p.add_argument("prompt")
    p.add_argument("out_dir")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--size", type=int, nargs=2, default=[4, 2])
    p.add_argument("--latent-frames", type=int, default=5)
    p.add_argument("--steps", type=int, default=2)
    p.add_argument("--fps", type=float, default=24.0)
    a = p.parse_args(argv)
    worker = fc.Worker([a.halden], env={"ZORV_HALDEN_NO_GPU": ""})
    try:
        load_stages(worker, a.stage_dir)
        clip = fc.varozi3_stage_clip(worker, TEXT_STAGES, DIT_STAGES, "vae", "avae", a.prompt, a.size[0], a.size[1],
                                     a.latent_frames, a.seed, steps=a.steps, fps=a.fps)
    except fc.StageError as e:
        sys.stderr.write("varozi3-stage-demo: %s\n" % e)
        worker.close()
        return 1
    worker.close()
    clip_writer.write_clip(a.out_dir, clip)
    print("%s %d frames %d samples" % (a.out_dir, len(clip["frames"]), len(clip["waveform"][0])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
