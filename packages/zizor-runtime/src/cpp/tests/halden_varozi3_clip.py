#!/usr/bin/env python3
"""The staged Varozi3-Nano road returns a clip and its sound.

scripts/varozi3-stage-demo (the programs already built) writes the fixture
writer's tiny "varozi3-nano" set, runs the frame client's host loop on the
real halden (three text stages chained by "encode_stages", two steps of the
family's UniPC schedule over two generation stages for 5 latent frames of
4 x 2 and 5 sound frames, an Euler step on the host, the video streamed in
frames, the sound decoded) and writes frame-000.png ... and sound.wav. The
test reads every PNG back with png_reader.py and the WAV with `wave`, and
holds both to a numpy chain over the same files, which shares no code
with the worker: the prompt through the independent Qwen2 tokenizer and
the numpy text model (keys and values rounded to half precision, as the
host carries them), the numpy generation model in the same Euler loop on
the same seeded start, the numpy WAN decoder and the numpy audio decoder.
Pictures within 2 levels per sample and 0.25 on average, samples within 2
of 32768 after the 16-bit rounding; the reference picture is neither flat
nor saturated. The demo's first error reply ends it with the worker's
message and status 1 before any file is written. The numpy chain and the
error case read the set the test run shares (frame_client.fixture_set); the
demo writes its own, as it does for a user.

usage: halden_varozi3_clip.py HALDEN FIXTURE_WRITER TOKENIZER_DATA_DIR DEMO BUILD_DIR
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import wave

import numpy as np

HALDEN = WRITER = DATA_DIR = DEMO = BUILD_DIR = None
if __name__ == "__main__":
    HALDEN, WRITER, DATA_DIR, DEMO, BUILD_DIR = sys.argv[1:6]
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(DEMO))))

import bpe_tokenizer_ref  # noqa: E402  on PYTHONPATH: durora-vodizodaz.ara/tests/reference
import frame_client as fc  # noqa: E402  on PYTHONPATH: tests/reference
import png_reader  # noqa: E402
import varozi3_audio_reference as audio_ref  # noqa: E402
import varozi3_reference as v3  # noqa: E402
import wan_vae_reference as wanref  # noqa: E402
import varozi3_stage_demo  # noqa: E402  the demo's host side

PROMPT = "a red fox trots through fresh snow."
SEED = 7
W, H, T, STEPS, FPS = 4, 2, 5, 2, 24.0


def unipc(steps):
    """The family's sigmas (float32, then 0) and timesteps, from the schedule's
    description: sigma / (1 - sigma) = (200^(1/7) + x (0.147^(1/7) -
    200^(1/7)))^7 for x from 0 to 1."""
    x = np.array([0.0]) if steps == 1 else np.linspace(0.0, 1.0, steps)
    r = (200.0 ** (1 / 7) + x * (0.147 ** (1 / 7) - 200.0 ** (1 / 7))) ** 7
    sigma = r / (r + 1.0)
    return np.append(sigma.astype(np.float32), np.float32(0)), np.trunc(sigma * 1000.0)


def numpy_clip(stage_dir):
    """The clip's frames (F, H, W, 3) as integers and its sound (2, S)
    as 16-bit samples, from the numpy chain."""
    width, height, frames = 16 * W, 16 * H, 1 + 4 * (T - 1)
    ids = bpe_tokenizer_ref.qwen2_encoder(DATA_DIR)(v3.prompt_text(PROMPT, width, height, frames, FPS)) + \
        [151645, 151652]
    _, keys, values = v3.text_stage(v3.load(os.path.join(stage_dir, "varozi3-nano-te.safetensors")), 0, 36, ids=ids)
    half = lambda a: [np.asarray(t, np.float16).astype(np.float64) for t in a]
    keys, values = half(keys), half(values)
    gen = v3.load(os.path.join(stage_dir, "varozi3-nano-dit.safetensors"))
    x = np.array(fc.standard_normal(SEED, W * H * T * 48), np.float32).reshape(48, T, H, W)
    snd = np.array(fc.standard_normal(SEED + 1, T * 64), np.float32).reshape(64, T)
    sigmas, timesteps = unipc(STEPS)
    for i in range(STEPS):
        v, vs = v3.gen_stage(gen, 0, 36, True, True, W, H, T, 0, T, len(ids), FPS, keys, values, timesteps[i],
                             x=x, sound=snd)
        d = float(sigmas[i + 1]) - float(sigmas[i])
        x = (x.astype(np.float64) + d * v).astype(np.float32)
        snd = (snd.astype(np.float64) + d * vs).astype(np.float32)
    vae = os.path.join(stage_dir, "varozi3-nano-vae.safetensors")
    with open(vae + ".json") as f:
        c = json.load(f)
    cfg = wanref.Config(c["layout"], c["two_d"], c["dim"], c["dec_dim"])
    z = x * wanref.WAN48_STD[:, None, None, None] + wanref.WAN48_MEAN[:, None, None, None]
    video = wanref.decode(wanref.Weights(vae, c["prefix"], cfg.scale), cfg, z.astype(np.float64))
    pictures = np.floor(np.clip((video + 1.0) / 2.0, 0.0, 1.0) * 255.0 + 0.5).astype(np.int64).transpose(1, 2, 3, 0)
    sound = audio_ref.decode(audio_ref.load(os.path.join(stage_dir, "varozi3-nano-avae.safetensors")), snd)
    samples = np.clip(np.round(sound * 32767.0), -32768, 32767).astype(np.int64)
    return ids, pictures, samples


class Varozi3Clip(unittest.TestCase):
    def demo(self, out_dir, *extra, stage_dir=None):
        env = dict(os.environ, VAROZI3_DEMO_SKIP_BUILD="1", BUILD_DIR=BUILD_DIR)
        if stage_dir is None:
            return subprocess.run([DEMO, PROMPT, out_dir, "--seed", str(SEED)], env=env, capture_output=True,
                                  text=True, timeout=240)
        return subprocess.run([sys.executable, varozi3_stage_demo.__file__, "--halden", HALDEN, "--set-dir", stage_dir,
                               "--into", out_dir, PROMPT, "--seed", str(SEED)] + list(extra), env=env,
                              capture_output=True, text=True, timeout=240)

    def test_the_demo_clip_equals_the_numpy_chain(self):
        self.assertEqual([float(s) for s in unipc(4)[0]],
                         [float(np.float32(s)) for s in (0.995024860, 0.973633111, 0.798596919, 0.128160417, 0)])
        self.assertEqual(list(unipc(4)[1]), [995, 973, 798, 128])
        self.assertEqual(fc.varozi3_schedule(4), ([float(s) for s in unipc(4)[0]], [995.0, 973.0, 798.0, 128.0]))
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "clip")
            r = self.demo(out)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, "%s 17 frames 9600 samples\noutputs in %s\n" % (out, out))
            self.assertEqual(r.stderr.splitlines()[-4:], ["varozi3-stage-demo: " + line for line in [
                "denoising step 1/2 on dit0, dit1", "denoising step 2/2 on dit0, dit1", "decoding the picture on vae",
                "decoding the sound on avae"]])
            names = sorted(os.listdir(out))
            self.assertEqual(names, ["frame-%03d.png" % k for k in range(17)] + ["sound.wav"])
            got = []
            for name in names[:-1]:
                width, height, channels, pixels = png_reader.read(os.path.join(out, name))
                self.assertEqual((width, height, channels), (64, 32, 3))
                got.append(np.frombuffer(pixels, np.uint8).reshape(32, 64, 3))
            got = np.stack(got).astype(np.int64)
            with wave.open(os.path.join(out, "sound.wav"), "rb") as w:
                self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()),
                                 (2, 2, 48000, 5 * 1920))
                sound = np.frombuffer(w.readframes(w.getnframes()), "<i2").reshape(-1, 2).T.astype(np.int64)
            ids, want, want_sound = numpy_clip(fc.fixture_set(WRITER, "varozi3-nano", tmp))
        self.assertEqual(got.shape, want.shape)
        self.assertGreater(want.std(), 8.0)  # not flat
        self.assertLess(float(np.mean((want == 0) | (want == 255))), 0.5)  # not saturated
        diff = np.abs(got - want)
        self.assertLessEqual(int(diff.max()), 2)
        self.assertLessEqual(float(diff.mean()), 0.25)
        self.assertGreater(int(np.abs(want_sound).max()), 1000)  # not silent
        self.assertLessEqual(int(np.abs(sound - want_sound).max()), 2)

    def test_the_first_error_reply_ends_the_demo(self):
        with tempfile.TemporaryDirectory() as tmp:
            empty = os.path.join(tmp, "empty")
            os.mkdir(empty)
            out = os.path.join(tmp, "clip")
            r = self.demo(out, stage_dir=empty)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.splitlines()[-1], "varozi3-stage-demo: load_stage: cannot open model file "
                             "'%s': No such file or directory" % os.path.join(empty, "varozi3-nano-te.safetensors"))
            self.assertEqual(os.listdir(out), [])
            # a step the generation stage refuses, after the text chain answered
            r = self.demo(out, "--fps", "1e39", stage_dir=fc.fixture_set(WRITER, "varozi3-nano", tmp))
            self.assertEqual(r.returncode, 1)
            self.assertRegex(r.stderr.splitlines()[-1], r"^varozi3-stage-demo: run_stage: the stage graph failed: "
                             r"Varozi3 generation stage: 1e\+39 fps places no frame in time$")
            self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
