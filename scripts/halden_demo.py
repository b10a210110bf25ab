#!/usr/bin/env python3
"""The host side of scripts/halden-demo, and what halden's four demos share.

halden-demo loads the fixture writer's "z-image" set (with --family flux3
its "flux3" set, with --family z-image-l2p its "z-image-l2p" set, which has
no autoencoder) into halden on the CPU over the classic road ("load" with the transformer, the text encoder and
the autoencoder), sends one "generate" and writes the picture of its
"result" as a PNG, with the reply's payload (the raw interleaved RGB
bytes) beside it. It prints one line per progress frame ("<phase>
<step>/<steps>"), then "<png path> <bytes>"; an error reply ends it with
the worker's message on standard error and status 1.

With --hub sd15 the picture is a real one instead: Stable Diffusion 1.5's
single-file checkpoint from the model hub (tests/reference/sd15_hub.py;
HALDEN_SD15_CHECKPOINT names a copy of one's own) through the library's
caller sd1_generate, with the LoRA files given (the library road takes
LoRAs; over frames "generate" has no LoRA member). A hub that refuses the
checkpoint ends it with the hub's reason and status 3.

The shared part (`DemoHost`): the parser with the wrapper's hidden
arguments and the output folder given as --out DIR or as the positional
argument the pages show; the --check pass the wrapper runs before its
build, which refuses a mistake and prints the folder asked for and the
build targets the run needs; the fixture set written into a temporary
folder that is removed afterwards (only the outputs stay); a worker that
tells on standard error what each request asks, as the staged roads run
for seconds.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
for _where in (os.path.join(HERE, "lib"), os.path.join(HERE, "..", "tests", "reference")):
    _where = os.path.normpath(_where)
    if _where not in sys.path:
        sys.path.append(_where)

import demo_cli  # noqa: E402
import frame_client as fc  # noqa: E402
import python_env  # noqa: E402
import png_writer  # noqa: E402

HALDEN = os.path.join("packages", "zizor-runtime", "src", "cpp", "halden")
FIXTURE_WRITER = os.path.join("durora-vodizodaz.ara", "fixture_writer")
SD1_GENERATE = os.path.join("durora-vodizodaz.ara", "sd1_generate")

ENVIRONMENT = """environment: BUILD_DIR (default build/), JOBS (default: all processors);
{skip}=1 or DEMO_SKIP_BUILD=1 uses the programs already built."""


class AnnouncingWorker(fc.Worker):
    """A frame client's worker that says on standard error what each request
    asks before it is sent (the staged roads take seconds, the replies say
    nothing until they come)."""

    def __init__(self, argv, name, env=None):
        self.name = name
        super().__init__(argv, env=env)

    def send(self, obj, payload=b""):
        demo_cli.progress(self.name, describe(obj))
        super().send(obj, payload)


def describe(req):
    """One line for a request: the verb in words, its stages and its step."""
    verb = req.get("type", "")
    stages = req.get("stageId") or ", ".join(s["stageId"] for s in req.get("stages", []))
    if verb == "load_stage":
        return "loading stage %s (%s) from %s" % (stages, req.get("role"), os.path.basename(req.get("modelPath", "")))
    words = {"load": "loading the model files", "generate": "generating",
             "encode_prompt": "encoding the prompt", "encode_stages": "encoding the prompt",
             "vae_encode": "encoding the picture", "vae_decode": "decoding the picture", "avae_decode": "decoding the sound",
             "run_stage": "denoising", "run_stages": "denoising"}.get(verb, verb)
    step = " step %d/%d" % (req["step"] + 1, req["steps"]) if "step" in req and "steps" in req else ""
    if verb in ("encode_prompt", "encode_stages") and "prompt" not in req:
        # a stage that takes tensors alone (IDOL's matte, vision tower and decoders)
        return "running %s%s" % (stages, step)
    return "%s%s on %s" % (words, step, stages) if stages else words + step


class DemoHost:
    """One demo's command line and run: `parser` takes the demo's own
    options; `folder_of(args)` is the output folder the user asked for ("" for
    the default), `targets(args)` what the run needs built."""

    def __init__(self, name, description, epilog, skip_variable, default_prompt, out_metavar="OUT_DIR",
                 out_help=None):
        self.name = name
        self.parser = demo_cli.DemoParser(
            "scripts/" + name, description=description, allow_abbrev=False,
            epilog=epilog + "\n\n" + ENVIRONMENT.format(skip=skip_variable))
        p = self.parser
        # the wrapper's: the check before its build, then the build and
        # the folder it made (a test may name the worker and a set instead)
        p.hidden("--check", action="store_true")
        p.hidden("--build")
        p.hidden("--into")
        p.hidden("--halden")
        p.hidden("--set-dir")
        p.add_argument("prompt", nargs="?", default=default_prompt, metavar="PROMPT",
                       help='the prompt (default: "%s")' % default_prompt)
        p.add_argument("out", nargs="?", metavar=out_metavar,
                       help=out_help or "the output folder, as --out gives it")
        p.add_argument("--out", dest="out_dir", metavar="DIR",
                       help="the folder the outputs are written into and kept in (default: a new folder %s-out, "
                            "%s-out-2, ... in the current directory)" % (name, name))
        p.add_argument("--seed", type=int, default=7, metavar="N", help="the starting noise's seed (default: 7)")

    def clip_options(self, steps):
        """The options both clip demos take beside their sizes."""
        self.parser.add_argument("--steps", type=int, default=steps, metavar="N",
                                 help="sampling steps (default: %d)" % steps)
        self.parser.add_argument("--fps", type=float, default=24.0, metavar="F",
                                 help="frames per second (default: 24)")

    def folder_of(self, a):
        if a.out and a.out_dir:
            self.parser.fail("the output is given twice: '%s' and --out '%s'" % (a.out, a.out_dir))
        return a.out_dir or a.out or ""

    def targets(self, a):
        return "halden fixture_writer"

    def parse(self, argv, check_values=None):
        """The arguments; with --check, prints the folder and the targets and
        exits. A refusal is one line and status 2."""
        a = self.parser.parse_args(argv)
        if check_values:
            check_values(self.parser, a)
        folder = self.folder_of(a)
        if a.check:
            print(folder)
            print(self.targets(a))
            sys.exit(0)
        if a.into is None or (a.build is None and (a.halden is None or a.set_dir is None)):
            self.parser.fail("run this demo through its wrapper under scripts/ (--into and --build are missing)")
        demo_cli.check_out_dir(self.parser.demo_name, a.into)
        # (the sets' writers and the inputs' arrays are numpy's)
        python_env.require(["numpy"], self.parser.demo_name)
        return a

    def program(self, a, path):
        return os.path.join(a.build, path)

    def run_on_set(self, a, family, work):
        """work(worker, set_dir) on a worker of halden over the fixture writer's
        set `family` (or the one --set-dir names); its StageError ends the demo
        with the message and status 1."""
        halden = a.halden or self.program(a, HALDEN)
        with tempfile.TemporaryDirectory(prefix=self.name + "-set-") as scratch:
            set_dir = a.set_dir
            if set_dir is None:
                set_dir = self.write_set(a, family, scratch)
            worker = AnnouncingWorker([halden], self.name, env={"ZORV_HALDEN_NO_GPU": ""})
            try:
                return work(worker, set_dir)
            except fc.StageError as e:
                sys.stderr.write("%s: %s\n" % (self.name, e))
                sys.exit(1)
            finally:
                worker.close()

    def write_set(self, a, family, scratch):
        """The fixture writer's set `family` written into scratch (its path);
        a writer that fails ends the demo with its reason and status 1."""
        demo_cli.progress(self.name, "writing the tiny %s set" % family)
        writer = self.program(a, FIXTURE_WRITER)
        try:
            subprocess.run([writer, family, scratch], check=True, stdout=subprocess.DEVNULL)
        except (OSError, subprocess.CalledProcessError) as e:
            # the writer has said why on standard error, if it ran
            sys.stderr.write("%s: the fixture writer %s could not write the %s set: %s\n"
                             % (self.name, writer, family, getattr(e, "strerror", None) or e))
            sys.exit(1)
        return scratch

    def done(self, a):
        print("outputs in %s" % a.into)
        return 0


# -- halden-demo --

FILES = {
    "diffusionModelPath": "z-image-diffusion-model.safetensors",
    "llmPath": "z-image-llm.safetensors",
    "vaePath": "z-image-vae.safetensors",
}
# the fixture sets the classic road can load: each set's files by the load's keys
FAMILIES = {
    "z-image": FILES,
    "flux3": {
        "diffusionModelPath": "flux3-diffusion-model.safetensors",
        "llmPath": "flux3-llm.safetensors",
        "vaePath": "flux3-vae.safetensors",
    },
    "krea2": {
        "diffusionModelPath": "krea2-diffusion-model.safetensors",
        "llmPath": "krea2-llm.safetensors",
        "vaePath": "krea2-vae.safetensors",
    },
    # a pixel-space family: no autoencoder
    "z-image-l2p": {
        "diffusionModelPath": "z-image-l2p-diffusion-model.safetensors",
        "llmPath": "z-image-llm.safetensors",
    },
}
# the sets of single checkpoints, which only the library road loads (over
# frames "load" has no whole-checkpoint member): each set's file
LIBRARY_FAMILIES = {"sd3": "sd3.safetensors", "sensenova": "sensenova.safetensors",
                    "pixart": "pixart.safetensors"}
HUB_MODELS = ("sd15",)
# the request's defaults on each road: (size, steps, guidance)
FRAMES_ROAD, HUB_ROAD = (64, 4, 4.0), (512, 20, 7.5)


def load(worker, set_dir, family="z-image"):
    """The "ready" reply of the classic load of the family's set on the CPU."""
    req = {"type": "load", "requireGpu": False}
    for key, name in FAMILIES[family].items():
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


class HaldenDemo(DemoHost):
    def targets(self, a):
        if a.family in LIBRARY_FAMILIES:
            return "sd1_generate fixture_writer"
        return "sd1_generate" if a.hub else "halden fixture_writer"


def halden_demo():
    d = HaldenDemo(
        "halden-demo",
        "halden's main job: a prompt becomes a picture over frames. Writes the fixture\n"
        "writer's tiny Z-Image set (transformer, Qwen3 text encoder, KL autoencoder),\n"
        "loads it into halden on the CPU (\"load\"), generates one picture (\"generate\",\n"
        "progress frames, the image reply) and writes it as halden-demo.png, with the\n"
        "reply's raw RGB bytes beside it as halden-demo.rgb. --family flux3 writes and\n"
        "loads the tiny FLUX.3 set instead (transformer, Qwen3-VL text encoder,\n"
        "32-channel KL autoencoder); --family z-image-l2p the tiny Z-Image L2P set\n"
        "(the pixel-space transformer with its local decoder and the Qwen3 text\n"
        "encoder, no autoencoder). The weights are tiny and random: the picture is\n"
        "noise-like and shows the road, not a trained model.\n"
        "--family krea2 loads the tiny Krea 2 set (transformer, Qwen3-VL text encoder\n"
        "with its vision tower, WAN autoencoder).\n"
        "With --hub sd15 the picture is a real one: Stable Diffusion 1.5 (4 GB,\n"
        "downloaded once; HALDEN_SD15_CHECKPOINT names a copy of one's own) through\n"
        "the image library. --family sd3 writes the tiny SD3 set, one checkpoint (the\n"
        "MMDiT, CLIP-L, the 16-channel KL autoencoder), and generates through the\n"
        "image library too: over frames \"load\" has no whole-checkpoint member.\n"
        "--family sensenova does the same with the tiny SenseNova U1.5 set (one\n"
        "file: a language model with two weight sets that reads the prompt and the\n"
        "pixels, no text encoder or autoencoder of its own). --family pixart does the\n"
        "same with the tiny PixArt set (one file: the transformer, a two-layer T5, the\n"
        "SDXL-layout KL autoencoder).",
        'example:\n  scripts/halden-demo "a lighthouse at dusk" --out lighthouse',
        "HALDEN_DEMO_SKIP_BUILD", "a lighthouse at dusk")
    p = d.parser
    p.add_argument("--size", type=int, nargs=2, metavar=("W", "H"),
                   help="the picture's width and height, 1 to 4096 (default: %d %d; %d %d with --hub)"
                        % (FRAMES_ROAD[0], FRAMES_ROAD[0], HUB_ROAD[0], HUB_ROAD[0]))
    p.add_argument("--steps", type=int, metavar="N",
                   help="sampling steps, 1 to 200 (default: %d; %d with --hub)" % (FRAMES_ROAD[1], HUB_ROAD[1]))
    p.add_argument("--cfg", type=float, metavar="X",
                   help="the guidance scale (default: %g; %g with --hub)" % (FRAMES_ROAD[2], HUB_ROAD[2]))
    p.add_argument("--negative", default="", metavar="TEXT", help='the negative prompt (default: "")')
    p.add_argument("--family", default="z-image", metavar="NAME",
                   help="the fixture set the classic road loads: %s; the library road: %s (default: z-image)"
                        % (", ".join(FAMILIES), ", ".join(LIBRARY_FAMILIES)))
    p.add_argument("--hub", metavar="MODEL",
                   help="generate with published weights instead: sd15 (default: the tiny set over frames)")
    p.add_argument("--lora", action="append", default=[], metavar="FILE[:MULT]",
                   help="with --hub: a LoRA file the picture is generated with, at strength MULT (default 1); "
                        "may be repeated (default: none)")
    p.hidden("--sd1-generate")
    return d


def check_request(p, a):
    if a.hub is not None and a.hub not in HUB_MODELS:
        p.fail("--hub knows the model %s, not '%s'" % (", ".join(HUB_MODELS), a.hub))
    if a.family not in FAMILIES and a.family not in LIBRARY_FAMILIES:
        p.fail("--family knows the sets %s, not '%s'" % (", ".join(list(FAMILIES) + list(LIBRARY_FAMILIES)),
                                                        a.family))
    if a.hub and a.family != "z-image":
        p.fail("--family names a tiny set of the frames road; --hub generates with published weights instead")
    road = HUB_ROAD if a.hub else FRAMES_ROAD
    a.size = a.size or [road[0], road[0]]
    a.steps = road[1] if a.steps is None else a.steps
    a.cfg = road[2] if a.cfg is None else a.cfg
    for side in a.size:
        if not 1 <= side <= 4096:
            p.fail("--size: '%d' is not between 1 and 4096" % side)
    if not 1 <= a.steps <= 200:
        p.fail("--steps: '%d' is not between 1 and 200" % a.steps)
    if a.lora and not a.hub:
        p.fail('--lora needs the library road (--hub sd15): over frames "generate" has no LoRA member')


def main_hub(d, a):
    import hub_models
    import sd15_hub
    try:
        ckpt = sd15_hub.checkpoint()
    except hub_models.HubUnavailable as e:
        sys.stderr.write("halden-demo: the model hub does not serve %s/%s here: %s\n" % (sd15_hub.REPO, sd15_hub.FILE,
                                                                                       e))
        return 3
    raw = os.path.join(a.into, "halden-demo.rgb")

    def progress(step, steps):
        print("sampling %d/%d" % (step, steps), flush=True)
    try:
        data, (w, h, c), per_step = sd15_hub.generate(a.sd1_generate or d.program(a, SD1_GENERATE), ckpt, a.prompt,
                                                     raw, a.negative, a.seed, a.steps, a.cfg, "euler", a.size[0],
                                                     a.size[1], progress, a.lora)
    except RuntimeError as e:
        sys.stderr.write("halden-demo: %s\n" % e)
        return 1
    png = os.path.join(a.into, "halden-demo.png")
    png_writer.write(png, w, h, c, data)
    print("%.2f s per step" % per_step)
    print("%s %d" % (png, os.path.getsize(png)))
    return d.done(a)


def main_library(d, a):
    """A single-checkpoint set through the library's caller sd1_generate."""
    import sd15_hub
    with tempfile.TemporaryDirectory(prefix=d.name + "-set-") as scratch:
        set_dir = a.set_dir or d.write_set(a, a.family, scratch)
        raw = os.path.join(a.into, "halden-demo.rgb")

        def progress(step, steps):
            print("sampling %d/%d" % (step, steps), flush=True)
        try:
            data, (w, h, c), _ = sd15_hub.generate(a.sd1_generate or d.program(a, SD1_GENERATE),
                                                   os.path.join(set_dir, LIBRARY_FAMILIES[a.family]), a.prompt, raw,
                                                   a.negative, a.seed, a.steps, a.cfg, "euler", a.size[0], a.size[1],
                                                   progress)
        except RuntimeError as e:
            sys.stderr.write("halden-demo: %s\n" % e)
            return 1
    png = os.path.join(a.into, "halden-demo.png")
    png_writer.write(png, w, h, c, data)
    print("%s %d" % (png, os.path.getsize(png)))
    return d.done(a)


def main(argv):
    d = halden_demo()
    a = d.parse(argv, check_request)
    if a.hub:
        return main_hub(d, a)
    if a.family in LIBRARY_FAMILIES:
        return main_library(d, a)

    def work(worker, set_dir):
        load(worker, set_dir, a.family)
        return generate(worker, a.prompt, a.negative, a.seed, a.size[0], a.size[1], a.steps, a.cfg)
    progress, reply, payload = d.run_on_set(a, a.family, work)
    # the worker names the phase after decode_first_stage "vae_decode"; a
    # pixel-space family decodes with its own local decoder, no autoencoder
    pixel_space = "vaePath" not in FAMILIES.get(a.family, FILES)
    for p in progress:
        phase = "decode" if pixel_space and p["phase"] == "vae_decode" else p["phase"]
        print("%s %d/%d" % (phase, p["step"], p["steps"]))
    with open(os.path.join(a.into, "halden-demo.rgb"), "wb") as f:
        f.write(payload)
    png = os.path.join(a.into, "halden-demo.png")
    png_writer.write(png, reply["width"], reply["height"], reply["channels"], payload)
    print("%s %d" % (png, os.path.getsize(png)))
    return d.done(a)


def without_empty_output(status, argv):
    """A run that made its output folder and ends without a picture (the hub
    refusing the model, a refused request) takes the folder away again while
    nothing is in it: a refusal leaves no trace."""
    if status != 0 and os.environ.get("DEMO_OUT_MADE") == "1" and "--into" in argv:
        into = argv[argv.index("--into") + 1]
        try:
            os.rmdir(into)  # only an empty folder goes
        except OSError:
            pass
    return status


if __name__ == "__main__":
    try:
        code = main(sys.argv[1:])
    except SystemExit as e:
        code = e.code if isinstance(e.code, int) else 1
    sys.exit(without_empty_output(code, sys.argv[1:]))
