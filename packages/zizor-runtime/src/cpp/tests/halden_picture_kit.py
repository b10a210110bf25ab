"""The checks the frames picture tests of the whole-model families share: a
tiny set written by the fixture writer, the numpy pipeline's picture of it,
the classic road's "load" and its 64 x 64 "generate" against that picture,
and scripts/halden-demo --family writing a PNG of the same picture. Each
test keeps its own set, prompt and tolerances; these are the comparisons,
written once.
"""

import os
import subprocess
import sys
import tempfile

import numpy as np

import png_reader  # on PYTHONPATH: tests/reference


def levels(a, b):
    """The largest and the mean difference of two byte pictures, in levels."""
    d = np.abs(np.frombuffer(a, np.uint8).astype(np.int64) - np.frombuffer(b, np.uint8).astype(np.int64))
    return int(d.max()), float(d.mean())


def numpy_picture(pipeline, set_dir, data_dir, prompt, seed, steps, cfg, size, negative=""):
    """The bytes of the numpy pipeline's size x size picture (no negative
    prompt unless one is given), written beside the set."""
    path = os.path.join(set_dir, "reference.rgb")
    subprocess.run([sys.executable, pipeline, set_dir, data_dir, prompt, negative, str(seed), str(steps), str(cfg),
                    str(size), str(size), path], check=True, timeout=240)
    with open(path, "rb") as f:
        return f.read()


def load(test, worker, set_dir, files):
    """A classic "load" of the set's files ({request key: file name}); the
    "ready" reply."""
    req = {"type": "load", "requireGpu": False}
    req.update({k: os.path.join(set_dir, v) for k, v in files.items()})
    _, ready, _ = worker.call(req)
    test.assertEqual(ready["type"], "ready", ready["_text"])
    return ready


def check_result(test, progress, reply, payload, reference, size, steps, clipped, mean_below):
    """A "generate" sent sampling progress 0 to `steps` and a size x size
    "result" whose bytes are the numpy pipeline's within 2 levels per sample
    and under `mean_below` on average; the reference spans at least 64
    levels with under `clipped` of its samples at 0 or 255, so the
    comparison can fail."""
    test.assertEqual(reply["type"], "result", reply["_text"])
    test.assertEqual((reply["width"], reply["height"], reply["channels"]), (size, size, 3))
    test.assertEqual([(p["phase"], p["step"], p["steps"]) for p in progress if p["phase"] == "sample"],
                     [("sample", i, steps) for i in range(steps + 1)])
    ref = np.frombuffer(reference, np.uint8).astype(np.int64)
    test.assertGreaterEqual(int(ref.max() - ref.min()), 64)
    test.assertLess(float(np.mean((ref == 0) | (ref == 255))), clipped)
    worst, mean = levels(payload, reference)
    test.assertLessEqual(worst, 2)
    test.assertLess(mean, mean_below)


def check_demo(test, demo, build_dir, family, prompt, seed, size, reference, mean_below):
    """scripts/halden-demo --family `family` writes the tiny set, names its
    PNG and writes a size x size picture within 2 levels per sample and
    under `mean_below` on average of the numpy pipeline's."""
    with tempfile.TemporaryDirectory() as out:
        env = dict(os.environ, HALDEN_DEMO_SKIP_BUILD="1", BUILD_DIR=build_dir)
        r = subprocess.run([demo, "--family", family, prompt, out, "--seed", str(seed)], env=env,
                           capture_output=True, text=True, timeout=240)
        test.assertEqual(r.returncode, 0, r.stderr)
        test.assertEqual(r.stderr.splitlines()[0], "halden-demo: writing the tiny %s set" % family)
        png = os.path.join(out, "halden-demo.png")
        test.assertEqual(r.stdout.splitlines()[-2:], ["%s %d" % (png, os.path.getsize(png)), "outputs in " + out])
        test.assertEqual(sorted(os.listdir(out)), ["halden-demo.png", "halden-demo.rgb"])
        w, h, c, pixels = png_reader.read(png)
        test.assertEqual((w, h, c), (size, size, 3))
        worst, mean = levels(pixels, reference)
        test.assertLessEqual(worst, 2)
        test.assertLess(mean, mean_below)
