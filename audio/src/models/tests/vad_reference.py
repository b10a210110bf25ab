#!/usr/bin/env python3
"""Independent references of the voice-activity families (numpy only).

Weight files are read with the project's independent safetensors reader.

    vad_reference.py silero WEIGHTS AUDIO.f32
        one probability per 512-sample chunk of the raw little-endian f32
        mono AUDIO, from a zero state: the thirteen steps of the network
        (reflect pad, STFT convolution, magnitude, four convolutions with
        ReLU, LSTM cell with gates i, f, g, o, ReLU, projection, sigmoid)
    vad_reference.py silero-segments WEIGHTS AUDIO.f32 [key=value ...]
        the offline segments "start end" of those probabilities
    vad_reference.py silero-stream WEIGHTS AUDIO.f32 [key=value ...]
        the streaming events "start SAMPLE P" and "end SAMPLE P" of those
        probabilities, the final segments "segment START END", then the
        offline segments "offline START END" of the same probabilities
    vad_reference.py decide CASES
        for each case line "offline|stream <opts> <n> <p0> <p1> ...",
        the offline segments or the stream events and final segments
    vad_reference.py marblenet-features WEIGHTS CONFIG AUDIO.f32
    vad_reference.py marblenet-logits WEIGHTS CONFIG AUDIO.f32
        the log-mel features (frames x mels) and the logits (frames x
        classes) of mono audio at the model rate, one row per line
"""

import json
import math
import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tests", "reference"))
import safetensors_ref  # noqa: E402

F32 = np.float32


def load(path):
    _, _, tensors = safetensors_ref.read_file(path)
    out = {}
    for name, (dtype, dims, _b, _e, data) in tensors.items():
        if dtype not in ("F32", "float32"):
            raise SystemExit("reference reads f32 weights only: " + name.decode())
        out[name.decode()] = np.frombuffer(data, dtype="<f4").reshape(dims).astype(F32)
    return out


def read_audio(path):
    return np.fromfile(path, dtype="<f4").astype(F32)


def conv1d(x, w, b, stride, pad, dilation=1, groups=1):
    """x [C, T], w [O, C/groups, K] -> [O, T_out], float64 sums rounded to f32."""
    c, t = x.shape
    o, cg, k = w.shape
    xp = np.zeros((c, t + 2 * pad), dtype=np.float64)
    xp[:, pad:pad + t] = x
    t_out = (t + 2 * pad - dilation * (k - 1) - 1) // stride + 1
    y = np.zeros((o, t_out), dtype=np.float64)
    og = o // groups
    for g in range(groups):
        xs = xp[g * cg:(g + 1) * cg]
        for j in range(k):
            cols = xs[:, j * dilation: j * dilation + stride * (t_out - 1) + 1: stride]
            y[g * og:(g + 1) * og] += w[g * og:(g + 1) * og, :, j].astype(np.float64) @ cols
    if b is not None:
        y += b[:, None]
    return y.astype(F32)


def sigmoid(x):
    return (1.0 / (1.0 + np.exp(-x.astype(np.float64)))).astype(F32)


def silero_chunk(W, x576, h, c):
    x = np.pad(x576, (0, 64), mode="reflect")[None, :]                       # 1 reflect pad
    s = conv1d(x, W["stft_conv.weight"], None, 128, 0)                        # 2 STFT basis
    re, im = s[:129], s[129:]                                                 # 3 slices
    mag = np.sqrt(re * re + im * im).astype(F32)                              # 4 magnitude
    e = np.maximum(conv1d(mag, W["conv1.weight"], W["conv1.bias"], 1, 1), 0)  # 5
    e = np.maximum(conv1d(e, W["conv2.weight"], W["conv2.bias"], 2, 1), 0)    # 6
    e = np.maximum(conv1d(e, W["conv3.weight"], W["conv3.bias"], 2, 1), 0)    # 7
    e = np.maximum(conv1d(e, W["conv4.weight"], W["conv4.bias"], 1, 1), 0)    # 8
    xin = e[:, 0]                                                             # 9 slice, reshape
    g = (W["lstm_cell.weight_ih"].astype(np.float64) @ xin + W["lstm_cell.bias_ih"]
         + W["lstm_cell.weight_hh"].astype(np.float64) @ h + W["lstm_cell.bias_hh"])   # 10 LSTM
    gi, gf, gg, go = g[:128], g[128:256], g[256:384], g[384:]
    c2 = sigmoid(gf) * c + sigmoid(gi) * np.tanh(gg)
    h2 = sigmoid(go) * np.tanh(c2)
    r = np.maximum(h2, 0)                                                     # 11 ReLU, reshape
    z = conv1d(r[:, None].astype(F32), W["final_conv.weight"], W["final_conv.bias"], 1, 0)  # 12
    return float(sigmoid(z)[0, 0]), h2.astype(F32), c2.astype(F32)            # 13 sigmoid


def silero_probs(W, audio):
    n = len(audio)
    chunks = (n + 511) // 512
    padded = np.zeros(chunks * 512, dtype=F32)
    padded[:n] = audio
    h = np.zeros(128, dtype=F32)
    c = np.zeros(128, dtype=F32)
    ctx = np.zeros(64, dtype=F32)
    out = []
    for i in range(chunks):
        chunk = padded[i * 512:(i + 1) * 512]
        p, h, c = silero_chunk(W, np.concatenate([ctx, chunk]), h, c)
        ctx = chunk[-64:]
        out.append(p)
    return out


# ---- decisions -------------------------------------------------------------

DEFAULTS = {"threshold": 0.5, "min_speech_duration_ms": 250, "min_silence_duration_ms": 100,
            "speech_pad_ms": 30, "max_speech_duration_s": 1e9, "neg_threshold": -1.0,
            "min_silence_at_max_speech_ms": 98, "use_max_poss_sil_at_max_speech": True}


def options(pairs):
    o = dict(DEFAULTS)
    for kv in pairs:
        if kv == "-":
            continue
        k, v = kv.split("=", 1)
        if k in ("threshold", "max_speech_duration_s", "neg_threshold"):
            o[k] = float(np.float32(float(v)))
        elif k == "use_max_poss_sil_at_max_speech":
            o[k] = v in ("1", "true", "yes", "on")
        else:
            o[k] = int(v)
    return o


def f32(x):
    return float(np.float32(x))


def neg_of(o):
    if o["neg_threshold"] >= 0:
        return o["neg_threshold"]
    return max(f32(0.01), f32(f32(o["threshold"]) - f32(0.15)))


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def offline(probs, n, rate, o):
    thr = o["threshold"]
    neg = neg_of(o)
    pad = trunc_div(rate * o["speech_pad_ms"], 1000)
    min_speech = trunc_div(rate * o["min_speech_duration_ms"], 1000)
    min_sil = trunc_div(rate * o["min_silence_duration_ms"], 1000)
    min_sil_max = trunc_div(rate * o["min_silence_at_max_speech_ms"], 1000)
    prod = f32(f32(rate) * o["max_speech_duration_s"])
    max_speech = (1 << 63) - 1 if not prod < 9.2e18 else int(prod) - 2 * pad - 512
    trig, start, temp_end, prev_end, next_start = False, 0, 0, 0, 0
    cands, out = [], []

    def clear():
        nonlocal temp_end, prev_end, next_start, cands
        temp_end = prev_end = next_start = 0
        cands = []

    for i, p in enumerate(probs):
        cur = 512 * i
        if p >= thr and temp_end:
            if cur - temp_end > min_sil_max:
                cands.append((temp_end, cur - temp_end))
            if next_start < prev_end:
                next_start = cur
            temp_end = 0
        if p >= thr and not trig:
            trig, start = True, cur
            continue
        if trig and cur - start > max_speech:
            if o["use_max_poss_sil_at_max_speech"] and cands:
                best = cands[0]
                for cd in cands:
                    if cd[1] > best[1]:
                        best = cd
                out.append([start, best[0]])
                if best[1] < cur:
                    start = best[0] + best[1]
                else:
                    trig, start = False, 0
                clear()
            elif prev_end:
                out.append([start, prev_end])
                if next_start < prev_end:
                    trig, start = False, 0
                else:
                    start = next_start
                clear()
            else:
                out.append([start, cur])
                trig, start = False, 0
                clear()
                continue
        if p < neg and trig:
            if not temp_end:
                temp_end = cur
            sil = cur - temp_end
            if not o["use_max_poss_sil_at_max_speech"] and sil > min_sil_max:
                prev_end = temp_end
            if sil < min_sil:
                continue
            if temp_end - start > min_speech:
                out.append([start, temp_end])
            trig, start = False, 0
            clear()
    if trig and n - start > min_speech:
        out.append([start, n])
    if not out:
        return out
    out[0][0] = max(0, out[0][0] - pad)
    for a, b in zip(out, out[1:]):
        gap = b[0] - a[1]
        if gap < 2 * pad:
            a[1] += trunc_div(gap, 2)
            b[0] = max(0, b[0] - trunc_div(gap, 2))
        else:
            a[1] = min(a[1] + pad, n)
            b[0] = max(0, b[0] - pad)
    out[-1][1] = min(out[-1][1] + pad, n)
    return out


def stream(probs, o):
    """Events "start|end sample [s e]" per chunk from sample 0, then the final segments."""
    thr, neg = o["threshold"], neg_of(o)
    pad = o["speech_pad_ms"] * 16
    min_sil = o["min_silence_duration_ms"] * 16
    trig, pending, speech_start, finished, events = False, 0, 0, [], []
    for i, p in enumerate(probs):
        cs = 512 * i
        if p >= thr:
            pending = 0
            if not trig:
                trig, speech_start = True, max(0, cs - pad)
                events.append("start %d %d" % (i, speech_start))
            continue
        if not p < neg or not trig:
            continue
        ce = cs + 512
        if pending == 0:
            pending = ce
        if ce - pending < min_sil:
            continue
        e0 = pending - 512 + pad
        s, e = speech_start, max(speech_start, e0)
        trig, pending, speech_start = False, 0, 0
        finished.append([s, e])
        events.append("end %d %d %d %d" % (i, e0, s, e))
    segs = list(finished)
    nxt = 512 * len(probs)
    if trig and nxt - speech_start > o["min_speech_duration_ms"] * 16:
        segs.append([speech_start, nxt])
    return events, segs


def decide(path):
    for line in open(path):
        parts = line.split()
        if not parts:
            continue
        mode, opts, n = parts[0], parts[1].split(","), int(parts[2])
        probs = [f32(float(x)) for x in parts[3:]]
        o = options(opts)
        if mode == "offline":
            segs = offline(probs, n, 16000, o)
            print("offline" + "".join(" %d:%d" % (a, b) for a, b in segs))
        else:
            events, segs = stream(probs, o)
            print("stream " + ";".join(events) + " |" + "".join(" %d:%d" % (a, b) for a, b in segs))


# ---- MarbleNet ---------------------------------------------------------------

def marblenet_config(path):
    cfg = json.load(open(path))
    rate = cfg["sample_rate"]

    def rnd(x):
        return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)
    return cfg, rate, rnd(cfg["window_stride"] * rate), rnd(cfg["window_size"] * rate)


def marblenet_features(W, cfg_path, audio):
    cfg, rate, hop, win = marblenet_config(cfg_path)
    n_fft, n_mels = cfg["n_fft"], cfg["n_mels"]
    window = W["preprocessor.featurizer.window"].astype(np.float64)
    fb = W["preprocessor.featurizer.fb"].reshape(n_mels, n_fft // 2 + 1).astype(np.float64)
    pad = n_fft // 2
    x = np.concatenate([np.zeros(pad), audio.astype(np.float64), np.zeros(pad)])
    frames = (len(audio) + 2 * pad - n_fft) // hop + 1
    full = np.zeros(n_fft)
    off = (n_fft - win) // 2
    full[off:off + win] = window
    mags = []
    for t in range(frames):
        spec = np.fft.rfft(x[t * hop:t * hop + n_fft] * full)
        mags.append(np.abs(spec).astype(F32).astype(np.float64))
    mags = np.array(mags)                                # frames x bins
    mel = (mags * mags) @ fb.T                           # frames x mels
    feats = np.log(mel.astype(F32) + F32(2.0 ** -24)).astype(F32)
    m = cfg["pad_to"]
    if m >= 2 and frames % m:
        feats = np.concatenate([feats, np.zeros((m - frames % m, n_mels), dtype=F32)])
    return feats


def fold(W, conv, bn):
    w = W[conv + ".weight"].astype(F32)
    g, b, mu, var = (W[bn + s] for s in (".weight", ".bias", ".running_mean", ".running_var"))
    scale = (g / np.sqrt(var + F32(0.001))).astype(F32)
    return (w * scale[:, None, None]).astype(F32), (b - mu * scale).astype(F32)


def marblenet_logits(W, cfg_path, audio):
    cfg, _rate, _hop, _win = marblenet_config(cfg_path)
    x = marblenet_features(W, cfg_path, audio).T        # mels x frames
    for i, blk in enumerate(cfg["jasper"]):
        k = blk.get("kernel", 0)
        st, dil = blk.get("stride", 1), blk.get("dilation", 1)
        pad = dil * (k - 1) // 2
        base = "encoder.encoder.%d" % i
        x_in = x
        for j in range(blk.get("repeat", 0)):
            if blk.get("separable", False):
                dw = W[base + ".mconv.%d.conv.weight" % (5 * j)]
                x = conv1d(x, dw, None, st, pad, dil, groups=x.shape[0])
                pw, pb = fold(W, base + ".mconv.%d.conv" % (5 * j + 1), base + ".mconv.%d" % (5 * j + 2))
                x = conv1d(x, pw, pb, 1, 0)
            else:
                cw, cb = fold(W, base + ".mconv.%d.conv" % (3 * j), base + ".mconv.%d" % (3 * j + 1))
                x = conv1d(x, cw, cb, st, pad, dil)
            if j + 1 < blk.get("repeat", 0):
                x = np.maximum(x, 0)
        if blk.get("residual", False):
            rw, rb = fold(W, base + ".res.0.0.conv", base + ".res.0.1")
            x = (x + conv1d(x_in, rw, rb, 1, 0)).astype(F32)
        x = np.maximum(x, 0)
    cw = W["decoder.layer0.weight"][:, :, None]
    y = conv1d(x, cw, W["decoder.layer0.bias"], 1, 0)
    return y.T


def main(argv):
    cmd = argv[1]
    if cmd == "silero":
        for p in silero_probs(load(argv[2]), read_audio(argv[3])):
            print("%.9g" % p)
    elif cmd == "silero-segments":
        audio = read_audio(argv[3])
        probs = silero_probs(load(argv[2]), audio)
        for a, b in offline(probs, len(audio), 16000, options(argv[4:])):
            print("%d %d" % (a, b))
    elif cmd == "silero-stream":
        audio = read_audio(argv[3])
        probs = silero_probs(load(argv[2]), audio)
        events, segs = stream(probs, options(argv[4:]))
        for e in events:
            kind, i, sample = e.split()[:3]
            print("%s %s %.9g" % (kind, sample, probs[int(i)]))
        for a, b in segs:
            print("segment %d %d" % (a, b))
        for a, b in offline(probs, len(audio), 16000, options(argv[4:])):
            print("offline %d %d" % (a, b))
    elif cmd == "marblenet-segments":
        # WEIGHTS CONFIG AUDIO.f32 INPUT_RATE INPUT_FRAMES [threshold]: runs of
        # frames at or above the threshold at the input rate, clipped to the input.
        cfg, rate, hop, _win = marblenet_config(argv[3])
        logits = marblenet_logits(load(argv[2]), argv[3], read_audio(argv[4]))
        in_rate, in_frames = int(argv[5]), int(argv[6])
        thr = f32(float(argv[7])) if len(argv) > 7 else 0.5
        total_stride = 1
        for blk in cfg["jasper"]:
            total_stride *= blk.get("stride", 1)
        per_frame = hop * total_stride
        probs = []
        for row in logits.astype(np.float64):
            if len(row) == 1:
                probs.append(1.0 / (1.0 + math.exp(-row[0])))
            else:
                m = max(row[0], row[1])
                e0, e1 = math.exp(row[0] - m), math.exp(row[1] - m)
                probs.append(e1 / (e0 + e1))
        t, n = 0, len(probs)
        while t < n:
            if probs[t] >= thr:
                s = t
                while t < n and probs[t] >= thr:
                    t += 1
                a = min(s * per_frame * in_rate // rate, in_frames)
                b = min(t * per_frame * in_rate // rate, in_frames)
                if b > a:
                    print("%d %d" % (a, b))
            else:
                t += 1
    elif cmd == "decide":
        decide(argv[2])
    elif cmd in ("marblenet-features", "marblenet-logits"):
        fn = marblenet_features if cmd == "marblenet-features" else marblenet_logits
        for row in fn(load(argv[2]), argv[3], read_audio(argv[4])):
            print(" ".join("%.9g" % v for v in row))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
