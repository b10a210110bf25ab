#!/usr/bin/env python3
"""The staged MiniMax-H3 road returns a clip with its sound.

scripts/minimax-h3-stage-demo (the programs already built) writes the
fixture writer's "minimax-h3-clip" set, runs the frame client's host loop
on the real halden (the prompt through two text stages of the 50-layer
Qwen3-VL chained by "encode_stages", the token refiner, three steps of the
flow schedule over two transformer stages for a 2-latent-frame 64 x 64 clip
and its 4 sound latents, an Euler step on the host for both latents, the
video decoded in frames, the sound decoded) and writes frame-000.png ...
frame-004.png and sound.wav. The test reads every PNG back with
png_reader.py and the WAV with `wave`, and holds both to the numpy chain
of tests/reference/minimax_h3_chain.py over the same set, which shares no
code with the worker: frames within 2 levels per sample and 0.25 on
average, neither flat nor saturated; the WAV 3,200 frames of 2 channels at
32000 Hz within 2 / 32768 of numpy's, neither silent nor clamped.

The same seed gives the same bytes in a second process, another seed
another clip; each reply of the loop is checked (the text chain's and the
refiner's widths and token count against the independent tokenizer's ids,
one stage report per link, the velocities' shapes); the demo ends with the
worker's message and status 1 on a missing stage file, and refuses a size
off the patch grid before any work.

usage: halden_minimax_h3_clip.py HALDEN FIXTURE_WRITER TOKENIZER_DATA_DIR DEMO BUILD_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HALDEN = WRITER = DATA_DIR = DEMO = BUILD_DIR = None
if __name__ == "__main__":
    HALDEN, WRITER, DATA_DIR, DEMO, BUILD_DIR = sys.argv[1:6]
    sys.path.insert(0, os.path.dirname(os.path.abspath(DEMO)))

import clip_reader  # noqa: E402  on PYTHONPATH: tests/reference
import frame_client as fc  # noqa: E402
import minimax_h3_chain  # noqa: E402
import minimax_h3_client  # noqa: E402
import minimax_h3_stage_demo as demo_host  # noqa: E402  the demo's host side

PROMPT = "a red fox trots through fresh snow."
SEED = 7
SIZE, LATENT_T, SOUND, STEPS = 64, 2, 4, 3
FRAMES = 5  # the decoder's frames of two latent frames
NAMES = ["frame-%03d.png" % k for k in range(FRAMES)] + ["sound.wav"]


def read_clip(out_dir):
    """(frames (F, H, W, 3), sound (2, S), the WAV's (channels, sample
    width, rate, frames))."""
    return clip_reader.read_clip(out_dir, NAMES, SIZE, SIZE)


class MiniMaxH3Clip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        os.mkdir(os.path.join(cls.tmp.name, "set"))
        cls.set = fc.fixture_set(WRITER, "minimax-h3-clip", os.path.join(cls.tmp.name, "set"))
        # the demo as a user runs it, writing its own set: the clip the
        # first two tests read
        cls.out = os.path.join(cls.tmp.name, "clip")
        cls.demo_run = cls.demo(cls, cls.out)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def demo(self, out_dir, *extra, stage_dir=None, seed=SEED):
        env = dict(os.environ, MINIMAX_H3_DEMO_SKIP_BUILD="1", BUILD_DIR=BUILD_DIR)
        if stage_dir is None:
            return subprocess.run([DEMO, PROMPT, out_dir, "--seed", str(seed)] + list(extra), env=env,
                                  capture_output=True, text=True, timeout=240)
        return subprocess.run([sys.executable, demo_host.__file__, "--halden", HALDEN, "--set-dir", stage_dir,
                               "--into", out_dir, PROMPT, "--seed", str(seed)] + list(extra),
                              env=env, capture_output=True, text=True, timeout=240)

    def test_the_demo_clip_equals_the_numpy_chain(self):
        # the host's schedule is the reference's
        for steps in (1, STEPS, 8):
            sigmas, timesteps = minimax_h3_chain.sigmas(steps)
            self.assertEqual(minimax_h3_client.minimax_h3_sigmas(steps), sigmas)
            self.assertEqual(len(timesteps), steps)
        self.assertEqual(minimax_h3_chain.sigmas(2)[0], [1.0, float(np.float32(6.0) / np.float32(6.5)), 0.0])
        out, r = self.out, self.demo_run
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "".join("%s %d\n" % (n, os.path.getsize(os.path.join(out, n))) for n in NAMES) +
                         "outputs in %s\n" % out)
        told = r.stderr.splitlines()
        self.assertEqual(told[0], "minimax-h3-stage-demo: writing the tiny minimax-h3-clip set")
        self.assertEqual(told[-STEPS - 4:], ["minimax-h3-stage-demo: encoding the prompt on te0, te1",
                                             "minimax-h3-stage-demo: encoding the prompt on tr"] +
                         ["minimax-h3-stage-demo: denoising step %d/%d on dit0, dit1" % (i, STEPS)
                          for i in range(1, STEPS + 1)] +
                         ["minimax-h3-stage-demo: decoding the picture on vae",
                          "minimax-h3-stage-demo: decoding the sound on avae"])
        self.assertEqual(sorted(os.listdir(out)), NAMES)
        got, sound, form = read_clip(out)

        chain = minimax_h3_chain.Chain(self.set, DATA_DIR)
        _, _, context = chain.context(PROMPT)
        w = SIZE // 16
        x = np.array(fc.standard_normal(SEED, w * w * LATENT_T * 24), np.float32).reshape(24, LATENT_T, w, w)
        snd = np.array(fc.standard_normal(SEED + 1, SOUND * 2 * 32), np.float32).reshape(32, 2, SOUND)
        x, snd = chain.euler(x, snd, context, STEPS)
        want = chain.decode(x).astype(np.int64)
        want_sound = chain.sound(snd)

        self.assertEqual(want.shape, (FRAMES, SIZE, SIZE, 3))
        self.assertGreaterEqual(len(np.unique(want)), 64)  # not flat
        self.assertLess(float(np.mean((want == 0) | (want == 255))), 0.05)  # not saturated
        self.assertGreater(float(np.abs(want[1:] - want[:-1]).mean()), 1.0)  # the frames differ
        diff = np.abs(got - want)
        self.assertLessEqual(int(diff.max()), 2)
        self.assertLessEqual(float(diff.mean()), 0.25)
        self.assertEqual(form, (2, 2, 32000, 800 * SOUND))
        self.assertEqual(want_sound.shape, (2, 3200))
        self.assertGreater(int(np.abs(want_sound).max()), 2000)  # not silent
        self.assertLess(float(np.mean(np.abs(want_sound) >= 32767)), 0.05)  # not clamped
        self.assertGreater(float(np.abs(want_sound[0] - want_sound[1]).mean()), 10.0)  # two channels
        self.assertLessEqual(int(np.abs(sound - want_sound).max()), 2)

    def test_a_seed_gives_its_clip_in_every_process(self):
        # the demo wrote its own set; a second process over the shared set
        out = self.out
        self.assertEqual(self.demo_run.returncode, 0, self.demo_run.stderr)
        again = os.path.join(self.tmp.name, "again")
        r = self.demo(again, stage_dir=self.set)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(clip_reader.clip_bytes(again), clip_reader.clip_bytes(out))

        # another seed, in this process, every reply checked on the way
        worker = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
        demo_host.load_stages(worker, self.set)
        seen = []
        clip = fc.minimax_h3_stage_clip(worker, demo_host.TEXT_STAGES, demo_host.REFINER, demo_host.DIT_STAGES,
                                        "vae", "avae", PROMPT, SIZE, SIZE, LATENT_T, SOUND, SEED + 10, steps=STEPS,
                                        on_frame=seen.append)
        self.assertEqual(worker.close()[0], 0)
        first, sound, _ = read_clip(out)
        other = np.stack([np.frombuffer(f, np.uint8).reshape(SIZE, SIZE, 3) for f in clip["frames"]])
        self.assertGreater(float(np.abs(other.astype(np.int64) - first).mean()), 5.0)
        other_sound = np.array(clip["waveform"])
        self.assertEqual(other_sound.shape, sound.shape)
        self.assertGreater(float(np.abs(other_sound * 32767.0 - sound).mean()), 100.0)

        verbs = [(verb, len(before), obj) for verb, before, obj in clip["replies"]]
        self.assertEqual([v for v, _, _ in verbs], ["encode_stages"] * 2 + ["run_stages"] * STEPS +
                         ["vae_decode", "avae_decode"])
        # one progress frame per link before each reply, the decode's per tile
        self.assertEqual([n for _, n, _ in verbs[:2 + STEPS]], [2, 1] + [2] * STEPS)
        self.assertEqual(len(seen), sum(n + 1 for _, n, _ in verbs))
        for verb, before, obj in clip["replies"]:
            self.assertTrue(all(p["type"] == "progress" for p in before), verb)
        tokens = len(minimax_h3_chain.Chain(self.set, DATA_DIR).prompt_ids(PROMPT))
        self.assertEqual([(o["stageId"], o["name"], o["shape"]) for _, _, o in verbs[:2]],
                         [("te1", "context", [32, tokens]), ("tr", "context", [64, tokens])])
        self.assertEqual([r["stageId"] for r in verbs[0][2]["stageResults"]], demo_host.TEXT_STAGES)
        for _, _, obj in verbs[2:2 + STEPS]:
            self.assertEqual([r["stageId"] for r in obj["stageResults"]], demo_host.DIT_STAGES)
            self.assertEqual((obj["name"], obj["shape"]), ("velocity", [SIZE // 16, SIZE // 16, LATENT_T, 24]))
            self.assertEqual([(e["name"], e["shape"]) for e in obj["extras"]], [("velocitySound", [SOUND, 2, 32])])
        self.assertEqual(clip["timesteps"], minimax_h3_chain.sigmas(STEPS)[1])
        self.assertEqual((verbs[-1][2]["shape"], verbs[-1][2]["sampleRate"]), ([3200, 2], 32000))

    def test_the_demo_ends_on_an_error_reply_or_a_size_off_the_grid(self):
        empty = os.path.join(self.tmp.name, "empty")
        os.makedirs(empty, exist_ok=True)
        out = os.path.join(self.tmp.name, "none")
        r = self.demo(out, stage_dir=empty)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.splitlines()[-1], "minimax-h3-stage-demo: load_stage: cannot open model file '%s': "
                         "No such file or directory" % os.path.join(empty, "minimax-h3-clip-te.safetensors"))
        self.assertNotIn("Traceback", r.stderr)
        self.assertEqual(os.listdir(out), [])
        for extra, says in ((["--size", "48", "64"], "--size 48 64: the sides are whole multiples of 32 pixels"),
                            (["--sound-latents", "0"], "--sound-latents 0: at least 1")):
            with self.subTest(extra[0]):
                folder = os.path.join(self.tmp.name, "refused")
                r = self.demo(folder, *extra)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("minimax-h3-stage-demo: " + says, r.stderr)
                self.assertNotIn("writing the tiny", r.stderr)
                self.assertFalse(os.path.exists(folder))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
