#!/usr/bin/env python3
"""The Python half of scripts/halden-video-demo: checks the command line
(--check: prints the output folder and the programs to build), then runs
the test tree's dv_video_tool on a set folder, which makes a context with
new_dv_ctx, generates one clip with generate_video and writes
OUT/frame-000.png ... and, for a model with sound, OUT/sound.wav. Without
a SET_DIR the set is the fixture writer's tiny one of --family, written to
a temporary folder and removed afterwards. The tool's lines ("frames N W H
C FPS", "audio RATE CHANNELS SAMPLES") are passed on, then "outputs in
DIR"; a refusal of the library ends it with the tool's message and status 1.

Standard library only.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "lib"))
import demo_cli  # noqa: E402

NAME = "halden-video-demo"
TOOL = "dv_video_tool"
WRITER = "fixture_writer"
# The families whose tiny sets the library's own road loads, each the
# fixture writer's set of that name. The tiny AnimateDiff set is not among
# them: motion modules need the UNet's published level widths, so it runs
# only in the tests; a published AnimateDiff set is a SET_DIR of the user's
# own.
FAMILIES = {"lingbot-video": "LingBot Video, text to video", "wan-t2v": "Wan 2.x, text to video"}
DEFAULT_FAMILY = "lingbot-video"


def parser():
    families = "\n".join("  %-14s %s" % (k, v) for k, v in FAMILIES.items())
    p = demo_cli.DemoParser(
        NAME,
        usage="%(prog)s [SET_DIR] PROMPT [--family NAME] [--out DIR] [--frames N] [--size W H] [--steps N] "
              "[--seed N]",
        description=(
            "The library's video road end to end: loads a model set through new_dv_ctx,\n"
            "generates one clip with generate_video and writes each frame as frame-000.png\n"
            "... and the sound, for a model that makes one, as sound.wav (16-bit PCM).\n"
            "Without SET_DIR the set is the fixture writer's tiny one of --family (small\n"
            "random weights: the clip shows the road, not a trained model), written to a\n"
            "temporary folder and removed. SET_DIR is a folder of your own, its files named\n"
            "as the fixture writer names a set's parts (NAME-diffusion-model, NAME-vae,\n"
            "NAME-umt5 or NAME-t5xxl, NAME-llm, NAME-clip-vision, NAME-audio-vae,\n"
            "NAME-high-noise-diffusion-model, NAME-motion-module .safetensors) or one whole\n"
            "checkpoint: a Wan 2.x or AnimateDiff set at its published sizes.\n\n"
            "families with a tiny set (--family):\n" + families),
        epilog=('examples:\n  scripts/halden-video-demo "a red fox in the snow" --out fox-clip\n'
                '  scripts/halden-video-demo ~/models/wan-t2v "a red fox in the snow" --out fox-clip'))
    p.add_argument("first", metavar="SET_DIR", help="the model set's folder (optional)")
    p.add_argument("second", metavar="PROMPT", nargs="?", help="what the clip shows")
    p.add_argument("--family", metavar="NAME", help="the tiny set to write when no SET_DIR is given (default: %s)"
                   % DEFAULT_FAMILY)
    p.add_argument("--out", metavar="DIR", help="the output folder (default: a new halden-video-demo-out*)")
    p.add_argument("--frames", type=int, default=9, metavar="N", help="the clip's length in frames (default: 9)")
    p.add_argument("--size", type=int, nargs=2, default=[64, 64], metavar=("W", "H"),
                   help="the clip's width and height in pixels (default: 64 64)")
    p.add_argument("--steps", type=int, default=4, metavar="N", help="sampling steps (default: 4)")
    p.add_argument("--seed", type=int, default=42, metavar="N", help="the noise seed (default: 42)")
    p.hidden("--check", action="store_true")
    p.hidden("--build")
    p.hidden("--into")
    return p


# Values each option takes, for finding an unknown option before argparse
# complains about the missing positionals instead.
ARITY = {"--family": 1, "--out": 1, "--frames": 1, "--size": 2, "--steps": 1, "--seed": 1, "--build": 1, "--into": 1, "--check": 0,
         "--help": 0, "-h": 0}


def parse(argv):
    p = parser()
    i = 0
    while i < len(argv):
        word = argv[i]
        if word == "--":
            break
        if word.startswith("-") and len(word) > 1 and not word.lstrip("-").isdigit():
            key = word.split("=")[0]
            if key not in ARITY:
                p.error(f"unrecognized arguments: {word}")
            i += 1 + (ARITY[key] if "=" not in word else 0)
            continue
        i += 1
    a = p.parse_args(argv)
    if a.frames < 1 or a.frames > 4096:
        p.fail(f"--frames: {a.frames} is not from 1 to 4096")
    if min(a.size) < 1 or max(a.size) > 16384:
        p.fail(f"--size: {a.size[0]} {a.size[1]} is not two sides from 1 to 16384")
    if a.steps < 1:
        p.fail(f"--steps: {a.steps} is not 1 or more")
    if a.seed < 0:
        p.fail(f"--seed: {a.seed} is not 0 or more")
    a.set_dir, a.prompt = (a.first, a.second) if a.second is not None else (None, a.first)
    if a.set_dir is None:
        a.family = a.family or DEFAULT_FAMILY
        if a.family not in FAMILIES:
            near = demo_cli.closest_option(a.family, list(FAMILIES))
            p.fail(f"--family: no tiny set of '{a.family}'"
                   + (f" (did you mean '{near}'?)" if near else "")
                   + "; the families: " + ", ".join(FAMILIES)
                   + "; a set folder of your own is the first argument")
    else:
        if a.family is not None:
            p.fail("--family names the tiny set to write; with a SET_DIR of your own there is none to write")
        if not os.path.isdir(a.set_dir):
            p.fail(f"the set folder '{a.set_dir}' does not exist")
    return p, a


def find_program(build, name):
    for root, _, files in os.walk(build):
        if name in files and os.access(os.path.join(root, name), os.X_OK):
            return os.path.join(root, name)
    return None


def main(argv):
    p, a = parse(argv)
    if a.check:
        print(a.out or "")
        print(TOOL if a.set_dir else TOOL + " " + WRITER)
        return 0
    if a.build is None or a.into is None:
        p.fail("--build and --into are missing: run this demo through its wrapper under scripts/")
    programs = {}
    for name in [TOOL] + ([] if a.set_dir else [WRITER]):
        programs[name] = find_program(a.build, name)
        if programs[name] is None:
            sys.stderr.write(f"{NAME}: {name} is not in the build folder '{a.build}'\n")
            return 1
    scratch = None
    try:
        set_dir = a.set_dir
        if set_dir is None:
            scratch = tempfile.mkdtemp(prefix=NAME + "-set-")
            set_dir = os.path.join(scratch, a.family)
            demo_cli.progress(NAME, f"writing the tiny {a.family} set")
            w = subprocess.run([programs[WRITER], a.family, set_dir], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if w.returncode != 0:
                sys.stderr.write(f"{NAME}: the fixture writer could not write the {a.family} set: "
                                 f"{w.stderr.strip()}\n")
                return 1
        shown = a.set_dir or f"the tiny {a.family} set"
        demo_cli.progress(NAME, f"generating {a.frames} frames at {a.size[0]} x {a.size[1]} from {shown}")
        r = subprocess.run([programs[TOOL], set_dir, a.prompt, a.into, "--frames", str(a.frames), "--size",
                            str(a.size[0]), str(a.size[1]), "--steps", str(a.steps), "--seed", str(a.seed)],
                           stdin=subprocess.DEVNULL)
    finally:
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)
    if r.returncode != 0:
        return 1
    print(f"outputs in {a.into}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
