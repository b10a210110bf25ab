#!/usr/bin/env python3
"""The speech encoder on a published Wav2Vec2 checkpoint against numpy, and
the command that writes its hidden states.

    hub_wav2vec2.py hub REPO STATES   every hidden state of REPO's checkpoint
                                      within 2e-3 of numpy's
    hub_wav2vec2.py cli STATES        the command's usage, refusals and
                                      error messages (no checkpoint needed)

STATES is the wav2vec2_states program of the test tree: it loads the
checkpoint as the engine loads its audio encoder, applies the checkpoint's
config.json (its hidden_act chooses the feed-forward's activation) and
writes the stacked hidden states of a WAV as a .npy array (layers + 1,
frames, hidden). Here a two-second voice-like WAV (16 kHz, 16-bit) goes
through it and through tests/reference/wav2vec2_reference.py, the numpy
encoder written from the architecture, configured from the same
config.json; every hidden state must agree within 2e-3 of its largest
reference value. A hub that refuses the model or cannot be reached ends the
test as skipped (tests/reference/hub_models.py).
"""

import json
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "reference"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "reference"))

TOLERANCE = 2e-3
RATE = 16000


def voice(seconds=2.0):
    """A deterministic voice-like signal: a gliding harmonic tone with a
    syllable envelope, a noise burst, a little offset from zero."""
    t = np.arange(int(seconds * RATE)) / RATE
    f0 = 140.0 + 30.0 * np.sin(2 * np.pi * 1.3 * t)
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    tone = sum(np.sin(k * phase) / k for k in range(1, 9))
    envelope = 0.5 + 0.5 * np.sin(2 * np.pi * 3.0 * t) ** 2
    noise = np.random.default_rng(7).standard_normal(t.size) * (np.abs(t - 1.2) < 0.08)
    return 0.3 * tone * envelope + 0.05 * noise + 0.01


def write_wav16(path, samples):
    pcm = np.clip(np.round(samples * 32767.0), -32768, 32767).astype("<i2")
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + pcm.nbytes) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, RATE, RATE * 2, 2, 16))
        f.write(b"data" + struct.pack("<I", pcm.nbytes) + pcm.tobytes())
    return pcm.astype(np.float64) / 32768.0


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True)


def reference_options(config):
    """What the numpy encoder is told, from the configuration; a layout it
    does not implement fails the test rather than comparing another model."""
    fixed = {"conv_kernel": [10, 3, 3, 3, 3, 2, 2], "conv_stride": [5, 2, 2, 2, 2, 2, 2],
             "num_conv_pos_embeddings": 128, "num_conv_pos_embedding_groups": 16,
             "feat_extract_activation": "gelu", "layer_norm_eps": 1e-5}
    for key, value in fixed.items():
        if key in config and config[key] != value:
            sys.exit("the reference implements %s %r; the configuration names %r" % (key, value, config[key]))
    large = bool(config.get("do_stable_layer_norm", False))
    if (config.get("feat_extract_norm", "group") == "layer") != large:
        sys.exit("the reference pairs feat_extract_norm with do_stable_layer_norm; the configuration does not")
    return large, int(config["num_attention_heads"]), config.get("hidden_act", "gelu")


def hub(repo, states):
    import hub_models
    import wav2vec2_reference as ref
    from flux_reference import load_tensors, Weights

    folder = hub_models.fetch(repo, ["config.json", "model.safetensors"])
    config_path = os.path.join(folder, "config.json")
    weights = os.path.join(folder, "model.safetensors")
    with open(config_path, encoding="utf-8") as f:
        config = json.load(f)
    large, heads, act = reference_options(config)
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "voice.wav")
        out = os.path.join(tmp, "states.npy")
        wave = write_wav16(wav, voice())
        r = run([states, "--config", config_path, "--threads", "4", weights, wav, out])
        if r.returncode != 0:
            sys.exit("wav2vec2_states failed (%d): %s" % (r.returncode, r.stderr[-2000:]))
        got = np.load(out).astype(np.float64)
    want = ref.encode(Weights(load_tensors(weights), "wav2vec2."), wave, large, heads, act)
    print("%s: hidden_act %s, %d states of %d frames x %d" % (repo, act, want.shape[0], want.shape[1], want.shape[2]))
    if got.shape != want.shape:
        sys.exit("states of shape %s, numpy's %s" % (got.shape, want.shape))
    worst = 0.0
    failed = False
    for i in range(want.shape[0]):
        rel = np.abs(got[i] - want[i]).max() / np.abs(want[i]).max()
        worst = max(worst, rel)
        bad = not rel <= TOLERANCE
        failed = failed or bad
        print("%s state %2d: %.2e of its largest value" % ("FAIL" if bad else "ok  ", i, rel))
    print("largest: %.2e (tolerance %.0e)" % (worst, TOLERANCE))
    return 1 if failed else 0


def cli(states):
    """--help, unknown options and each kind of bad input, by status and by
    the words of the message."""
    failures = []

    def expect(label, args, status, stream, words):
        r = run([states] + args)
        text = r.stdout if stream == "out" else r.stderr
        if r.returncode != status or not all(w in text for w in words):
            failures.append("%s: status %d, %s: %r" % (label, r.returncode, stream, text[-400:]))
        else:
            print("ok   %s" % label)

    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "voice.wav")
        write_wav16(wav, voice(0.5))
        short = os.path.join(tmp, "short.wav")
        write_wav16(short, voice(0.02))
        text = os.path.join(tmp, "notes.wav")
        with open(text, "w") as f:
            f.write("not audio")
        odd = os.path.join(tmp, "alaw.wav")
        with open(odd, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", 36 + 4) + b"WAVE")
            f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 6, 1, 8000, 8000, 1, 8))
            f.write(b"data" + struct.pack("<I", 4) + b"\x00\x01\x02\x03")
        weights = os.path.join(tmp, "missing.safetensors")
        config = os.path.join(tmp, "config.json")
        with open(config, "w") as f:
            json.dump({"hidden_act": "gelu_fast"}, f)
        out = os.path.join(tmp, "states.npy")
        expect("--help", ["--help"], 0, "out", ["usage: wav2vec2_states", "--config FILE"])
        expect("unknown option", ["--frobnicate", "a", "b", "c"], 2, "err", ["unknown option '--frobnicate'", "usage"])
        expect("a value missing", ["--config"], 2, "err", ["--config needs a value"])
        expect("threads", ["--threads", "0", "a", "b", "c"], 2, "err", ["--threads '0' is not a count"])
        expect("two files", ["a", "b"], 2, "err", ["2 files named, 3 expected"])
        expect("no WAV", [weights, os.path.join(tmp, "none.wav"), out], 1, "err", ["none.wav", "cannot be opened"])
        expect("not a WAV", [weights, text, out], 1, "err", ["notes.wav", "is not a RIFF/WAVE file"])
        expect("A-law", [weights, odd, out], 1, "err", ["alaw.wav", "holds format 6 of 8 bits"])
        expect("too short", [weights, short, out], 1, "err", ["short.wav", "400 are needed for one feature frame"])
        expect("no weights", [weights, wav, out], 1, "err", ["missing.safetensors", "cannot be read"])
        # a file of the base model's final norm alone: the configuration is
        # read before any tensor is
        norm = os.path.join(tmp, "norm.safetensors")
        head = json.dumps({"wav2vec2.encoder.layer_norm.bias": {"dtype": "F32", "shape": [768],
                                                                "data_offsets": [0, 3072]}}).encode()
        with open(norm, "wb") as f:
            f.write(struct.pack("<Q", len(head)) + head + bytes(3072))
        expect("activation refused", ["--config", config, norm, wav, out], 1, "err",
               ["config.json", "hidden_act \"gelu_fast\" names no activation"])
        expect("no configuration", ["--config", os.path.join(tmp, "nope.json"), norm, wav, out], 1, "err",
               ["nope.json", "cannot be opened"])
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


def main(argv):
    if argv[:1] == ["--help"]:
        print(__doc__)
        return 0
    if len(argv) == 3 and argv[0] == "hub":
        return hub(argv[1], argv[2])
    if len(argv) == 2 and argv[0] == "cli":
        return cli(argv[1])
    if argv and argv[0].startswith("-"):
        sys.stderr.write("hub_wav2vec2.py: unknown option '%s'\n" % argv[0])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
