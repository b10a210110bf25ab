#!/usr/bin/env python3
"""The Python half of scripts/halden-video-demo: checks the command line
(--check: prints the output folder and the program to build), then runs
the test tree's dv_video_tool on the set folder, which makes a context with
new_dv_ctx, generates one clip with generate_video and writes
OUT/frame-000.png ... and, for a model with sound, OUT/sound.wav. The
tool's lines ("frames N W H C FPS", "audio RATE CHANNELS SAMPLES") are
passed on, then "outputs in DIR"; a refusal of the library ends it with
the tool's message and status 1.

Standard library only.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "lib"))
import demo_cli  # noqa: E402

NAME = "halden-video-demo"
TOOL = "dv_video_tool"


def parser():
    p = demo_cli.DemoParser(
        NAME,
        description=(
            "The library's video road end to end: loads the model set in SET_DIR through\n"
            "new_dv_ctx (its files named as the fixture writer names a set's parts:\n"
            "NAME-diffusion-model, NAME-vae, NAME-umt5 or NAME-t5xxl, NAME-llm,\n"
            "NAME-clip-vision, NAME-audio-vae, NAME-high-noise-diffusion-model,\n"
            "NAME-motion-module .safetensors; or one whole checkpoint), generates one clip\n"
            "with generate_video and writes each frame as frame-000.png ... and the sound,\n"
            "for a model that makes one, as sound.wav (16-bit PCM)."),
        epilog='example:\n  scripts/halden-video-demo ~/models/wan-t2v "a red fox in the snow" --out fox-clip')
    p.add_argument("set_dir", metavar="SET_DIR", help="the model set's folder")
    p.add_argument("prompt", metavar="PROMPT", help="what the clip shows")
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
ARITY = {"--out": 1, "--frames": 1, "--size": 2, "--steps": 1, "--seed": 1, "--build": 1, "--into": 1, "--check": 0,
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
    if not os.path.isdir(a.set_dir):
        p.fail(f"the set folder '{a.set_dir}' does not exist")
    return p, a


def find_tool(build):
    for root, _, files in os.walk(build):
        if TOOL in files and os.access(os.path.join(root, TOOL), os.X_OK):
            return os.path.join(root, TOOL)
    return None


def main(argv):
    p, a = parse(argv)
    if a.check:
        print(a.out or "")
        print(TOOL)
        return 0
    if a.build is None or a.into is None:
        p.fail("--build and --into are missing: run this demo through its wrapper under scripts/")
    tool = find_tool(a.build)
    if tool is None:
        sys.stderr.write(f"{NAME}: {TOOL} is not in the build folder '{a.build}'\n")
        return 1
    demo_cli.progress(NAME, f"generating {a.frames} frames at {a.size[0]} x {a.size[1]} from '{a.set_dir}'")
    r = subprocess.run([tool, a.set_dir, a.prompt, a.into, "--frames", str(a.frames), "--size", str(a.size[0]),
                        str(a.size[1]), "--steps", str(a.steps), "--seed", str(a.seed)], stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        return 1
    print(f"outputs in {a.into}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
