"""The Whisper-style front end against a numpy reading of the feature
definition with openai/whisper-tiny's own preprocessor configuration.

A 5 s, 16-bit WAV at the configuration's sampling rate (tones, a chirp and
seeded noise at several levels) goes through whisper-features (the
extractor over the file's samples); the reference reads the same file with
the standard library's wave module and computes the features from the
configuration alone: the periodic Hann window of n_fft samples, a centred
reflect-padded short-time transform of hop_length, the last frame dropped,
the power through the configuration's own mel_filters (the recogniser's
published filter bank, not one built here), log10 over a 1e-10 floor, a
range of 8 below the largest value and (x + 4) / 4. The same signal padded
with padding_value to n_samples (the recogniser's 30 s window) must give
nb_max_frames frames. Skipped (code 77) when the hub refuses.

usage: hub_whisper_features.py WHISPER_FEATURES TMPDIR
"""

import json
import os
import subprocess
import sys
import unittest
import wave

import numpy as np

import hub_models

REPO = "openai/whisper-tiny"
TOOL = TMP = None


def write_wav(path, samples, rate):
    pcm = np.clip(np.round(samples * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def read_wav(path):
    with wave.open(path, "rb") as w:
        raw = w.readframes(w.getnframes())
    return np.frombuffer(raw, dtype="<i2").astype(np.float64) / 32768.0


def reference(x, cfg):
    n_fft, hop = cfg["n_fft"], cfg["hop_length"]
    bank = np.asarray(cfg["mel_filters"], dtype=np.float64)
    padded = np.pad(x, n_fft // 2, mode="reflect")
    frames = 1 + (len(padded) - n_fft) // hop
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n_fft) / n_fft)
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)[None, :]
    power = np.abs(np.fft.rfft(padded[idx] * window, axis=1)) ** 2
    mel = bank @ power[:-1].T
    logs = np.log10(np.maximum(mel, 1e-10))
    logs = np.maximum(logs, logs.max() - 8.0)
    return (logs + 4.0) / 4.0


def signal(rate, seconds):
    rng = np.random.default_rng(235)
    t = np.arange(int(rate * seconds)) / rate
    x = 0.3 * np.sin(2 * np.pi * 440.0 * t) + 0.1 * np.sin(2 * np.pi * 3150.0 * t)
    x += 0.2 * np.sin(2 * np.pi * (100.0 + 700.0 * t) * t) * (t > 1.5)
    x += rng.normal(0.0, 0.02, t.size) * (1.0 + 4.0 * (t > 3.5))
    x[int(rate * 2.5):int(rate * 3.0)] = 0.0  # half a second of digital silence, below the range
    return x


class WhisperFeatures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        folder = hub_models.fetch(REPO, ["preprocessor_config.json"])
        with open(os.path.join(folder, "preprocessor_config.json")) as f:
            cls.cfg = json.load(f)

    def features(self, name, x):
        cfg = self.cfg
        wav = os.path.join(TMP, name + ".wav")
        out = os.path.join(TMP, name + ".f32")
        write_wav(wav, x, cfg["sampling_rate"])
        shape = subprocess.run([TOOL, wav, str(cfg["n_fft"]), str(cfg["hop_length"]), str(cfg["feature_size"]), out],
                               check=True, capture_output=True, text=True).stdout.split()
        got = np.fromfile(out, dtype="<f4").astype(np.float64)
        n_mels, frames = int(shape[0]), int(shape[1])
        self.assertEqual(got.size, n_mels * frames)
        return got.reshape(n_mels, frames), reference(read_wav(wav), cfg)

    def compare(self, got, ref):
        self.assertEqual(got.shape, ref.shape)
        worst = np.max(np.abs(got - ref))
        print("%d bins x %d frames: largest difference %.2e, range [%.3f, %.3f]"
              % (got.shape[0], got.shape[1], worst, ref.min(), ref.max()))
        self.assertLess(worst, 1e-4)

    def test_five_seconds_equal_the_published_configuration(self):
        cfg = self.cfg
        got, ref = self.features("five", signal(cfg["sampling_rate"], 5.0))
        self.assertEqual(got.shape, (cfg["feature_size"], 5 * cfg["sampling_rate"] // cfg["hop_length"]))
        self.compare(got, ref)
        # the silent half second lies on the floor 8 below the largest value
        self.assertAlmostEqual(ref.min(), ref.max() - 2.0, places=9)
        self.assertLess(np.max(np.abs(got[:, 260:290] - (ref.max() - 2.0))), 1e-4)

    def test_the_recognisers_window_padded_to_n_samples(self):
        cfg = self.cfg
        x = np.full(cfg["n_samples"], float(cfg["padding_value"]))
        x[:5 * cfg["sampling_rate"]] = signal(cfg["sampling_rate"], 5.0)
        got, ref = self.features("padded", x)
        self.assertEqual(got.shape, (cfg["feature_size"], cfg["nb_max_frames"]))
        self.compare(got, ref)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    TOOL, TMP = sys.argv[1:3]
    os.makedirs(TMP, exist_ok=True)
    hub_models.fetch(REPO, ["preprocessor_config.json"])
    unittest.main(argv=[sys.argv[0]], verbosity=2)
