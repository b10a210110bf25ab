#!/usr/bin/env python3
"""The staged LTX-2.5 road returns a clip with sound.

scripts/ltx-stage-demo (the programs already built) writes the fixture
writer's tiny "ltx-2.5" set, runs the frame client's host loop on the real
halden (three Gemma stages chained by "encode_stages", the video and audio
connectors, three steps of LTX-2's schedule over two transformer stages of
24 blocks each for a 9-frame 64 x 64 clip and its 10 sound frames, an Euler
step on the host, the video streamed in temporal tiles of one latent frame,
the sound decoded) and writes
frame-000.png ... frame-008.png and sound.wav. The test reads every PNG
back with png_reader.py and the WAV with `wave`, and holds both to the
numpy chain of tests/reference/ltx_chain.py over the same set, which shares
no code with the worker (its decoder streams the same tiles, each padded in
front with the tile before): frames within 2 levels per sample and 0.25 on
average, neither flat nor saturated; the WAV as long as the audio decoder
makes the clip's sound latent, its samples close after the 16-bit
rounding. The set holds what the numpy references read, name for name.

The same seed gives the same bytes in a second process, another seed
another clip; each reply of the loop is checked (progress frames before it,
one stage report per link, the velocities' shapes); the demo's host ends
with the worker's message and status 1 on a missing stage file, and with a
message naming the verb on a reply that does not fit its request. The
streamed decode of the clip runs in two temporal tiles within twice the
peak resident size of a one-frame decode.

usage: halden_ltx25_clip.py HALDEN FIXTURE_WRITER TOKENIZER_DATA_DIR DEMO BUILD_DIR
"""
import os
import re
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

import numpy as np

HALDEN = WRITER = DATA_DIR = DEMO = BUILD_DIR = None
if __name__ == "__main__":
    HALDEN, WRITER, DATA_DIR, DEMO, BUILD_DIR = sys.argv[1:6]
    sys.path.insert(0, os.path.dirname(os.path.abspath(DEMO)))

import clip_reader  # noqa: E402  on PYTHONPATH: tests/reference
import frame_client as fc  # noqa: E402
import ltx_chain  # noqa: E402
import ltx_stage_demo  # noqa: E402  the demo's host side

PROMPT = "a red fox trots through fresh snow."
SEED = 7
SIZE, FRAMES, STEPS, FPS = 64, 9, 3, 24.0
LATENT = (SIZE // 32, SIZE // 32, 1 + (FRAMES - 1) // 8)
NAMES = ["frame-%03d.png" % k for k in range(FRAMES)] + ["sound.wav"]
# the extension's inverse basis is in every checkpoint; no decode reads it
UNREAD = {"ltx-2.5-avae.safetensors": {"vocoder.mel_stft.stft_fn.inverse_basis"}}


def read_clip(out_dir):
    """(frames (F, H, W, 3), sound (2, S), the WAV's (channels, sample
    width, rate, frames))."""
    return clip_reader.read_clip(out_dir, NAMES, SIZE, SIZE)


def fake_worker(path, broken):
    """An executable at path that answers like halden over frames (the
    hello, every load_stage ready) until the verb `broken` names, which it
    answers with a reply that does not fit the request."""
    script = textwrap.dedent('''\
        #!%s
        import json, struct, sys
        sys.path.insert(0, %r)
        import frame_client as fc
        BROKEN = %r
        out, src = sys.stdout.buffer, sys.stdin.buffer
        def send(obj, payload=b""):
            out.write(fc.frame(obj, payload)); out.flush()
        def f32(n):
            return struct.pack("<%%df" %% n, *([0.25] * n))
        send({"type": "hello", "stageVerbs": True})
        gemma = 0
        while True:
            head = src.read(12)
            if len(head) < 12:
                break
            jl, pl = struct.unpack("<IQ", head)
            req = json.loads(src.read(jl)); src.read(pl)
            verb = req["type"]
            if verb == "load_stage":
                send({"type": "stage_ready", "stageId": req["stageId"]})
            elif verb == "encode_stages" and "inputs" not in req["stages"][0]:
                send({"type": "stage_result", "name": "context", "shape": [96, 9]},
                     f32(96 * (8 if BROKEN == "short context" else 9)))
            elif verb == "encode_stages":
                width = req["stages"][0]["inputs"][0]["shape"][0]
                send({"type": "stage_result", "name": "context",
                      "shape": [width + (BROKEN == "connector width"), 1024]},
                     f32((width + (BROKEN == "connector width")) * 1024))
            elif verb == "run_stages":
                links = [{"stageId": l["stageId"]} for l in req["stages"]]
                if BROKEN == "one link":
                    links = links[:1]
                video, sound = 2 * 2 * 2 * 128, 16 * 10 * 8
                extras = [] if BROKEN == "no sound" else [
                    {"name": "velocitySound", "dtype": "f32", "shape": [16, 10, 8], "byteOffset": 4 * video}]
                send({"type": "stage_result", "name": "velocity", "shape": [2, 2, 2, 128], "stageResults": links,
                      "extras": extras}, f32(video + (0 if BROKEN == "no sound" else sound)))
            elif verb == "vae_decode":
                frames = 8 if BROKEN == "frames" else 9
                send({"type": "stage_result", "name": "frames", "width": 64, "height": 64, "channels": 3,
                      "frames": frames}, bytes(64 * 64 * 3 * frames))
            elif verb == "avae_decode":
                send({"type": "stage_result", "name": "waveform", "shape": [100, 1 if BROKEN == "mono" else 2],
                      "sampleRate": 48000}, f32(100 * (1 if BROKEN == "mono" else 2)))
        ''') % (sys.executable, os.path.dirname(os.path.abspath(fc.__file__)), broken)
    with open(path, "w") as f:
        f.write(script)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class Ltx25Clip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        os.mkdir(os.path.join(cls.tmp.name, "set"))
        cls.set = fc.fixture_set(WRITER, "ltx-2.5", os.path.join(cls.tmp.name, "set"))
        # the demo as a user runs it, writing its own set: the clip the
        # first two tests read
        cls.out = os.path.join(cls.tmp.name, "clip")
        cls.demo_run = cls.demo(cls, cls.out)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def demo(self, out_dir, *extra, stage_dir=None, halden=None, seed=SEED):
        env = dict(os.environ, LTX_DEMO_SKIP_BUILD="1", BUILD_DIR=BUILD_DIR)
        if stage_dir is None:
            return subprocess.run([DEMO, PROMPT, "--out", out_dir, "--seed", str(seed)], env=env, capture_output=True,
                                  text=True, timeout=240)
        return subprocess.run([sys.executable, ltx_stage_demo.__file__, "--halden", halden or HALDEN, "--set-dir",
                               stage_dir, "--into", out_dir, PROMPT, "--seed", str(seed)] + list(extra),
                              env=env, capture_output=True, text=True, timeout=240)

    def test_the_demo_clip_equals_the_numpy_chain(self):
        # the host's schedule and sound length are the references'
        tokens = LATENT[0] * LATENT[1] * LATENT[2]
        self.assertEqual(fc.ltx_sigmas(STEPS, tokens), ltx_chain.sigmas(STEPS, tokens))
        self.assertEqual(fc.ltx_sigmas(4, 4096), ltx_chain.sigmas(4, 4096))
        for frames, fps, want in ((FRAMES, FPS, 10), (121, 24.0, 127), (97, 25.0, 97), (1, 30.0, 1)):
            self.assertEqual((fc.ltx_sound_frames(frames, fps), ltx_chain.sound_frames(frames, fps)), (want, want))
        out, r = self.out, self.demo_run
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "".join("%s %d\n" % (n, os.path.getsize(os.path.join(out, n))) for n in NAMES) +
                         "outputs in %s\n" % out)
        # the steps told on standard error, one line a request
        told = r.stderr.splitlines()
        self.assertEqual(told[0], "ltx-stage-demo: writing the tiny ltx-2.5 set")
        self.assertEqual(told[-STEPS - 2:], ["ltx-stage-demo: denoising step %d/%d on dit0, dit1" % (i, STEPS)
                                             for i in range(1, STEPS + 1)] +
                         ["ltx-stage-demo: decoding the picture on vae", "ltx-stage-demo: decoding the sound on avae"])
        self.assertEqual(sorted(os.listdir(out)), NAMES)
        got, sound, form = read_clip(out)

        chain = ltx_chain.Chain(self.set, DATA_DIR)
        _, video_ctx, audio_ctx = chain.contexts(PROMPT)
        w, h, t = LATENT
        s = ltx_chain.sound_frames(FRAMES, FPS)
        x = np.array(fc.standard_normal(SEED, w * h * t * 128), np.float32).reshape(128, t, h, w)
        snd = np.array(fc.standard_normal(SEED + 1, 16 * s * 8), np.float32).reshape(8, s, 16)
        x, snd = chain.euler(x, snd, video_ctx, audio_ctx, STEPS, FPS)
        want = chain.decode(x).astype(np.int64)
        want_sound = chain.sound(snd)

        self.assertEqual(want.shape, (FRAMES, SIZE, SIZE, 3))
        self.assertGreaterEqual(len(np.unique(want)), 64)  # not flat
        self.assertLess(float(np.mean((want == 0) | (want == 255))), 0.05)  # not saturated
        diff = np.abs(got - want)
        self.assertLessEqual(int(diff.max()), 2)
        self.assertLessEqual(float(diff.mean()), 0.25)
        # 3 x the vocoder's 160 samples for each of the 4 T - 3 mel frames
        self.assertEqual(form, (2, 2, 48000, 3 * 160 * (4 * s - 3)))
        self.assertEqual(want_sound.shape, (2, form[3]))
        self.assertGreater(int(np.abs(want_sound).max()), 8000)  # not silent
        self.assertLess(float(np.mean(np.abs(want_sound) >= 32767)), 0.05)  # not clamped
        # within 2 levels after 16-bit rounding (the mel decoder's
        # convolutions in half precision left 14)
        self.assertLessEqual(int(np.abs(sound - want_sound).max()), 2)
        self.assertLessEqual(float(np.abs(sound - want_sound).mean()), 0.1)

        # every tensor of the set is one the references read
        for name in sorted(os.listdir(self.set)):
            if name.endswith(".safetensors"):
                held = set(ltx_chain.read_names(os.path.join(self.set, name)))
                self.assertEqual(held - ltx_chain.taken(os.path.join(self.set, name)), UNREAD.get(name, set()), name)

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
        ltx_stage_demo.load_stages(worker, self.set)
        seen = []
        clip = fc.ltx_stage_clip(worker, ltx_stage_demo.GEMMA_STAGES, ltx_stage_demo.CONNECTORS,
                                 ltx_stage_demo.DIT_STAGES, "vae", "avae", PROMPT, SIZE, SIZE, FRAMES, SEED + 10,
                                 ltx_stage_demo.VIDEO, steps=STEPS, fps=FPS, on_frame=seen.append)
        self.assertEqual(worker.close()[0], 0)
        first, sound, _ = read_clip(out)
        other = np.stack([np.frombuffer(f, np.uint8).reshape(SIZE, SIZE, 3) for f in clip["frames"]])
        self.assertGreater(float(np.abs(other.astype(np.int64) - first).mean()), 10.0)
        other_sound = np.array(clip["waveform"])
        self.assertEqual(other_sound.shape, sound.shape)
        self.assertGreater(float(np.abs(other_sound * 32767.0 - sound).mean()), 100.0)

        verbs = [(verb, len(before), obj) for verb, before, obj in clip["replies"]]
        self.assertEqual([v for v, _, _ in verbs], ["encode_stages"] * 3 + ["run_stages"] * STEPS +
                         ["vae_decode", "avae_decode"])
        # one progress frame per link before each reply
        self.assertEqual([n for _, n, _ in verbs], [3, 1, 1] + [2] * STEPS + [1, 1])
        self.assertEqual(len(seen), sum(n + 1 for _, n, _ in verbs))
        for verb, before, obj in clip["replies"]:
            self.assertTrue(all(p["type"] == "progress" for p in before), verb)
        self.assertEqual([(o["stageId"], o["shape"]) for _, _, o in verbs[:3]],
                         [("g2", [96, ltx_chain.prompt_ids(DATA_DIR, PROMPT)[1]]), ("tcv", [64, 1024]),
                          ("tca", [32, 1024])])
        for _, _, obj in verbs[3:3 + STEPS]:
            self.assertEqual([r["stageId"] for r in obj["stageResults"]], ltx_stage_demo.DIT_STAGES)
            self.assertEqual((obj["name"], obj["shape"]), ("velocity", [LATENT[0], LATENT[1], LATENT[2], 128]))
            self.assertEqual([(e["name"], e["shape"]) for e in obj["extras"]], [("velocitySound", [16, 10, 8])])
        self.assertEqual(clip["timesteps"], clip["sigmas"][:STEPS])

    def test_the_demo_ends_on_an_error_reply_or_a_reply_that_does_not_fit(self):
        empty = os.path.join(self.tmp.name, "empty")
        os.makedirs(empty, exist_ok=True)
        out = os.path.join(self.tmp.name, "none")
        r = self.demo(out, stage_dir=empty)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.splitlines()[-1], "ltx-stage-demo: load_stage: cannot open model file '%s': No such "
                         "file or directory" % os.path.join(empty, "ltx-2.5-gemma-0-16.safetensors"))
        self.assertEqual(os.listdir(out), [])
        cases = [
            ("short context", "encode_stages answered a payload its reply does not describe: "),
            ("connector width", "encode_stages answered 'context' of shape [65, 1024] for [64, None]"),
            ("one link", "run_stages answered stageResults [{'stageId': 'dit0'}] for the links ['dit0', 'dit1']"),
            ("no sound", "run_stages answered no 'velocitySound' (got velocity)"),
            ("frames", "vae_decode answered "),
            ("mono", "avae_decode answered 'waveform' of shape [100, 1] for [None, 2]"),
        ]
        for broken, says in cases:
            with self.subTest(broken):
                fake = os.path.join(self.tmp.name, "fake-" + broken.replace(" ", "-"))
                fake_worker(fake, broken)
                r = self.demo(out, stage_dir=empty, halden=fake)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertTrue(r.stderr.splitlines()[-1].startswith("ltx-stage-demo: " + says), r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertEqual(os.listdir(out), [])

    def test_the_streamed_decode_holds_two_tiles_in_the_memory_of_one_frame(self):
        rng = np.random.default_rng(5)
        w, h, t = LATENT

        def peak(latent_t, *tiles):
            err = tempfile.TemporaryFile()
            worker = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""}, stderr=err)
            fc.load_stages(worker, self.set, "ltx-2.5", [s for s in ltx_stage_demo.STAGES if s[0] == "vae"])
            z = rng.standard_normal((128, latent_t, h, w)).astype(np.float32)
            req = {"type": "vae_decode", "stageId": "vae", "shape": [w, h, latent_t, 128], "latentT": latent_t,
                   "vaeTiling": False}
            if tiles:
                req["vaeTemporalTileFrames"] = tiles[0]
            before, obj, data = worker.call(req, z.tobytes())
            with open("/proc/%d/status" % worker.proc.pid) as f:
                hwm = [int(line.split()[1]) for line in f if line.startswith("VmHWM:")][0]
            self.assertEqual(worker.close()[0], 0)
            err.seek(0)
            log = err.read().decode("utf-8", "replace")
            err.close()
            self.assertEqual(obj["type"], "stage_result", obj["_text"])
            self.assertEqual(len(data), obj["frames"] * SIZE * SIZE * 3)
            return obj["frames"], hwm, log

        one, one_hwm, _ = peak(1)
        frames, clip_hwm, log = peak(t, 1)
        self.assertEqual((one, frames), (1, FRAMES))
        self.assertIn("total latent frames=2, resulting in 2 tiles", log)
        self.assertEqual(re.findall(r"LTX VAE temporal tile (\d/\d): latent frames \[(\d), (\d)\)", log),
                         [("1/2", "0", "1"), ("2/2", "1", "2")])
        self.assertLess(clip_hwm, 2 * one_hwm)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
