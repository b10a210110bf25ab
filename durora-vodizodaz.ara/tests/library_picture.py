"""The checks the library-road picture tests share: a set run through
sd1_generate (new_dv_ctx with the set's paths, generate_image), its report
of the version and the sampling steps, its picture against a numpy
pipeline's, scripts/halden-demo writing that same picture, and over frames
the refusal of a "load" naming a whole checkpoint ("load" has no
whole-checkpoint member). Each test keeps its own set, prompts and
tolerances; these are the comparisons, written once.
"""

import os
import subprocess
import tempfile

import numpy as np


def generate(binary, model, prompt, negative, seed, steps, cfg, size, out):
    """sd1_generate over `model` (one file, or "key=path,..." components);
    the run and, when it succeeded, the picture's samples."""
    run = subprocess.run([binary, model, prompt, negative, seed, steps, cfg, "euler", size, size, out],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    return run, np.fromfile(out, dtype=np.uint8).astype(np.int32) if run.returncode == 0 else None


def check_version_and_steps(test, call, version):
    """The run loaded the set as `version`, made a 64 x 64 picture and
    reported sampling progress 0 to 4 of 4, in order, among the loader's
    and the decoder's reports."""
    test.assertEqual(call.returncode, 0, call.stderr)
    lines = call.stdout.split("\n")
    test.assertIn("version " + version, lines)
    test.assertIn("image 64 64 3", lines)
    sampling = [l for l in lines if l.startswith("progress ") and l.endswith(" 4")]
    test.assertEqual(sampling, ["progress %d 4" % i for i in range(5)])


def check_picture(test, call, lib, ref, clipped):
    """The library's 64 x 64 picture is the numpy pipeline's within 2 levels
    per sample and 0.25 on average; the reference spans at least 64 levels
    with under `clipped` of its samples at 0 or 255, so the comparison can
    fail."""
    test.assertIsNotNone(lib, call.stderr)
    test.assertEqual(lib.size, 64 * 64 * 3)
    test.assertEqual(ref.size, lib.size)
    test.assertGreaterEqual(len(np.unique(ref)), 64)
    test.assertLess(np.mean((ref == 0) | (ref == 255)), clipped)
    diff = np.abs(lib - ref)
    test.assertLessEqual(diff.max(), 2)
    test.assertLessEqual(diff.mean(), 0.25)


def check_other_picture(test, run, other, lib):
    """Another prompt (or negative prompt) moved the picture."""
    test.assertEqual(run.returncode, 0, run.stderr)
    test.assertGreater(np.abs(other - lib).max(), 8)


def check_demo(test, demo, build_dir, family, args, lib):
    """scripts/halden-demo --family `family` `args` writes the tiny set,
    reports sampling 0 to 4 of 4, names its PNG and writes the library's
    picture byte for byte."""
    with tempfile.TemporaryDirectory() as out:
        env = dict(os.environ, HALDEN_DEMO_SKIP_BUILD="1", BUILD_DIR=build_dir)
        r = subprocess.run([demo, "--family", family, args[0], out] + list(args[1:]), env=env,
                           capture_output=True, text=True, timeout=240)
        test.assertEqual(r.returncode, 0, r.stderr)
        test.assertEqual(r.stderr.splitlines()[0], "halden-demo: writing the tiny %s set" % family)
        test.assertEqual(r.stdout.splitlines()[:5], ["sampling %d/4" % i for i in range(5)])
        png = os.path.join(out, "halden-demo.png")
        test.assertEqual(r.stdout.splitlines()[-2:], ["%s %d" % (png, os.path.getsize(png)), "outputs in " + out])
        test.assertEqual(sorted(os.listdir(out)), ["halden-demo.png", "halden-demo.rgb"])
        with open(os.path.join(out, "halden-demo.rgb"), "rb") as f:
            test.assertEqual(np.frombuffer(f.read(), np.uint8).astype(np.int32).tolist(), lib.tolist())


def check_frames_refuse_the_checkpoint(test, halden, path):
    """Over frames a "load" naming `path` as "modelPath" is refused with
    today's text."""
    import frame_client as fc  # on PYTHONPATH: tests/reference; only the frames check needs it

    w = fc.Worker([halden], env={"ZORV_HALDEN_NO_GPU": ""})
    try:
        _, reply, _ = w.call({"type": "load", "modelPath": path, "requireGpu": False})
    finally:
        w.close()
    test.assertEqual(reply["type"], "error", reply["_text"])
    test.assertEqual(reply["message"], "load: diffusionModelPath is required")
