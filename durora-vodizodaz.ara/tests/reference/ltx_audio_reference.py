#!/usr/bin/env python3
"""numpy LTX audio decoder: the oracle of the LTX audio decoder's tests.

It reads the fixture writer's safetensors file (through the independent
reader tests/reference/safetensors_ref.py) and runs the path in PyTorch's
layout, in float64: a latent (8, T, 16) de-normalised channel-major, the
decoder over the (time, frequency) plane with two zero rows in front of
every 3x3 convolution and none behind, nearest x2 upsamplings that drop
their first row, the vocoder (transposed convolutions and the anti-aliased
Snake-beta as explicit sums over taps), and the bandwidth extension: a
causal windowed-DFT analysis by the stored basis (432 zeros in front, hop
80), the generator, and the waveform resampled x3 by the 43-tap windowed
sinc. Weights are taken as stored (the decoder's in float16).

    ltx_audio_reference.py model <file> <T> <seed>
        case model: a seeded latent z, its mel, the vocoder's waveform and,
        with the extension tensors, the 48 kHz output
    ltx_audio_reference.py logmel <file> <S> <seed>
        case logmel: a seeded stereo waveform of S samples, its log-mel and
        its bandwidth extension

Records: "case <kind> <name>", then "tensor <label> <rank> <e0> .. <ek>
<float32 bits in hex>" with extents innermost first.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "reference"))
import safetensors_ref  # noqa: E402
from tensor_emit import emit_tensor  # noqa: E402


def load(path):
    _, _, tensors = safetensors_ref.read_file(path)
    out = {}
    for raw, (dtype, dims, _b, _e, data) in tensors.items():
        np_type = {"F16": np.float16, "F32": np.float32}[dtype]
        out[raw.decode()] = np.frombuffer(data, dtype=np_type).astype(np.float64).reshape(dims)
    return out


# -- decoder --------------------------------------------------------------

def hconv(w, name, x):
    """x (C, T, F); weight (out, in, kh, kw)."""
    k = w[name + ".conv.weight"]
    kh, kw = k.shape[2], k.shape[3]
    C, T, F = x.shape
    front = (kw - 1) // 2
    xp = np.zeros((C, T + kh - 1, F + kw - 1))
    xp[:, kh - 1:, front:front + F] = x
    y = np.zeros((k.shape[0], T, F))
    for a in range(kh):
        for b in range(kw):
            y += np.tensordot(k[:, :, a, b], xp[:, a:a + T, b:b + F], axes=(1, 0))
    return y + w[name + ".conv.bias"][:, None, None]


def pixel_norm(x):
    return x / np.sqrt(np.mean(x * x, axis=0, keepdims=True) + 1e-6)


def silu(x):
    return x / (1.0 + np.exp(-x))


def resnet(w, name, x):
    h = hconv(w, name + ".conv1", silu(pixel_norm(x)))
    h = hconv(w, name + ".conv2", silu(pixel_norm(h)))
    s = hconv(w, name + ".nin_shortcut", x) if name + ".nin_shortcut.conv.weight" in w else x
    return s + h


def decoder(w, z):
    d = "audio_vae.decoder."
    C, T, F = z.shape
    mean = w["audio_vae.per_channel_statistics.mean-of-means"].reshape(C, 1, F)
    std = w["audio_vae.per_channel_statistics.std-of-means"].reshape(C, 1, F)
    x = z * std + mean
    x = hconv(w, d + "conv_in", x)
    x = resnet(w, d + "mid.block_1", x)
    x = resnet(w, d + "mid.block_2", x)
    levels = sorted({int(n[len(d + "up."):].split(".")[0]) for n in w if n.startswith(d + "up.")})
    for level in reversed(levels):
        i = 0
        while "%sup.%d.block.%d.conv1.conv.weight" % (d, level, i) in w:
            x = resnet(w, "%sup.%d.block.%d" % (d, level, i), x)
            i += 1
        if level != 0:
            x = np.repeat(np.repeat(x, 2, axis=1), 2, axis=2)
            x = hconv(w, "%sup.%d.upsample.conv" % (d, level), x)[:, 1:, :]
    x = hconv(w, d + "conv_out", silu(pixel_norm(x)))
    return x[:, :4 * T - 3, :4 * F]


# -- vocoder --------------------------------------------------------------

def conv1d(x, k, bias, pad, dil=1):
    """x (in, L); k (out, in, K); stride 1."""
    L = x.shape[1]
    xp = np.pad(x, ((0, 0), (pad, pad)))
    out_len = L + 2 * pad - dil * (k.shape[2] - 1)
    # the taps' shifted inputs stacked (in, K, L): one product over in · K
    cols = np.stack([xp[:, t * dil:t * dil + out_len] for t in range(k.shape[2])], axis=1)
    y = k.reshape(k.shape[0], -1) @ cols.reshape(-1, out_len)
    return y if bias is None else y + bias[:, None]


def conv_transpose(x, k, bias, stride, pad):
    """x (in, L); k (in, out, K): y[o, t·s + j] += k[i, o, j] x[i, t]."""
    L = x.shape[1]
    K = k.shape[2]
    y = np.zeros((k.shape[1], (L - 1) * stride + K))
    for j in range(K):
        y[:, j:j + (L - 1) * stride + 1:stride] += np.ascontiguousarray(k[:, :, j].T) @ x
    if pad > 0:
        y = y[:, pad:y.shape[1] - pad]
    return y + bias[:, None]


def replicate(x, left, right):
    return np.concatenate([np.repeat(x[:, :1], left, axis=1), x, np.repeat(x[:, -1:], right, axis=1)], axis=1)


def upsample_by(x, taps, s):
    """s · Σ_t x[t] taps[n - s·t] for every channel.

    Output phase p (n = p + s·m) takes the taps j ≡ p (mod s), each over a
    contiguous run of its row, added in j's order from zero as a sum over
    every n would be. The rows lie end to end in one flat array of M = the
    longest phase's length each, x's zero-padded to M: a tap's product over
    every row is then one contiguous add (a 2-D slice's is about three times
    slower), and what it adds past a row's L values is a zero, which leaves
    every sum as it was (a sum that starts from +0 is never -0)."""
    C, L = x.shape
    K = len(taps)
    n = (L - 1) * s + K
    M = (n + s - 1) // s
    span = C * M - (M - L)
    padded = np.zeros((C, M))
    padded[:, :L] = x
    padded = padded.reshape(-1)
    y = np.empty((C, n))
    term = np.empty(C * M)
    for p in range(s):
        phase = np.zeros(C * M)
        for j in range(p, K, s):
            np.multiply(taps[j], padded, out=term)
            phase[j // s:j // s + span] += term[:span]
        y[:, p::s] = phase.reshape(C, M)[:, :(n - p + s - 1) // s]
    y *= s
    return y


def activation(w, name, x):
    """Every channel on its own: the rows taken in blocks of about 32 K
    values, so that the dozen temporaries of each block stay in the cache
    (the wide extension's rows were tens of megabytes a pass). Each value
    gets the same operations in the same order as over all rows at once."""
    C, L = x.shape
    up = w[name + ".upsample.filter"].reshape(-1)
    down = w[name + ".downsample.lowpass.filter"].reshape(-1)
    alpha, beta = w[name + ".act.alpha"], w[name + ".act.beta"]
    out = np.empty((C, L))
    step = max(1, 32768 // L)
    for r in range(0, C, step):
        out[r:r + step] = activation_rows(x[r:r + step], up, alpha[r:r + step], beta[r:r + step], down)
    return out


def activation_rows(x, up, alpha, beta, g):
    L = x.shape[1]
    y = upsample_by(replicate(x, 5, 5), up, 2)[:, 15:15 + 2 * L]
    a = np.exp(alpha)[:, None]
    b = np.exp(beta)[:, None]
    # y + sin(y a)² / (b + 1e-9), in place
    t = y * a
    np.sin(t, out=t)
    np.square(t, out=t)
    t /= b + 1e-9
    y += t
    y = replicate(y, 5, 6)
    # tap j reads every second sample from j: the even and odd samples as
    # rows of M values end to end in flat arrays (as in upsample_by), the
    # taps added in order from zero; a row's sums past its L values read the
    # next row and are dropped
    C, M = x.shape[0], L + 6
    span = C * M - (M - L)
    phases = (np.zeros((C, M)), np.zeros((C, M)))
    phases[0][:] = y[:, 0::2]
    phases[1][:, :M - 1] = y[:, 1::2]
    phases = [ph.reshape(-1) for ph in phases]
    out = np.zeros(C * M)
    term = np.empty(span)
    for j in range(12):
        np.multiply(g[j], phases[j % 2][j // 2:j // 2 + span], out=term)
        out[:span] += term
    return out.reshape(C, M)[:, :L]


def amp(w, name, x, kernel):
    for b, d in enumerate((1, 3, 5)):
        h = activation(w, "%s.acts1.%d" % (name, b), x)
        h = conv1d(h, w["%s.convs1.%d.weight" % (name, b)], w["%s.convs1.%d.bias" % (name, b)], d * (kernel - 1) // 2, d)
        h = activation(w, "%s.acts2.%d" % (name, b), h)
        h = conv1d(h, w["%s.convs2.%d.weight" % (name, b)], w["%s.convs2.%d.bias" % (name, b)], kernel // 2)
        x = x + h
    return x


def vocoder(w, p, mel, rates, clamp):
    """mel (2, F, M) -> (2, F · Π rates)."""
    x = mel.transpose(0, 2, 1).reshape(-1, mel.shape[1])
    x = conv1d(x, w[p + "conv_pre.weight"], w[p + "conv_pre.bias"], 3)
    for i, r in enumerate(rates):
        k = w["%sups.%d.weight" % (p, i)]
        x = conv_transpose(x, k, w["%sups.%d.bias" % (p, i)], r, (k.shape[2] - r) // 2)
        s = 0
        for j, kernel in enumerate((3, 7, 11)):
            s = s + amp(w, "%sresblocks.%d" % (p, 3 * i + j), x, kernel)
        x = s / 3.0
    x = activation(w, p + "act_post", x)
    x = conv1d(x, w[p + "conv_post.weight"], None, 3)
    return np.clip(x, -1, 1) if clamp else x


# -- bandwidth extension --------------------------------------------------

def log_mel(w, wave):
    basis = w["vocoder.mel_stft.stft_fn.forward_basis"][:, 0, :]   # (514, 512)
    mel_basis = w["vocoder.mel_stft.mel_basis"]                     # (64, 257)
    out = []
    for x in wave:
        xp = np.concatenate([np.zeros(432), x])
        n = (len(xp) - 512) // 80 + 1
        frames = np.stack([xp[i * 80:i * 80 + 512] for i in range(n)])
        X = frames @ basis.T
        mag = np.sqrt(X[:, :257] ** 2 + X[:, 257:] ** 2)
        out.append(np.log(np.maximum(mag @ mel_basis.T, 1e-5)))      # (N, 64)
    return np.stack(out)


def sinc_taps(R=3):
    taps = []
    for i in range(14 * R + 1):
        t = (i / R - 7) * 0.99
        win = math.cos(math.pi / 12 * min(max(t, -6), 6)) ** 2
        s = 1.0 if t == 0 else math.sin(math.pi * t) / (math.pi * t)
        taps.append(win * s * 0.99 / R)
    return np.array(taps, dtype=np.float32).astype(np.float64)


def extend(w, wave):
    S = wave.shape[1]
    h = np.pad(wave, ((0, 0), (0, (-S) % 80)))
    r = vocoder(w, "vocoder.bwe_generator.", log_mel(w, h), (6, 5, 2, 2, 2), False)
    y = upsample_by(replicate(h, 7, 7), sinc_taps(), 3)
    skip = y[:, 42:y.shape[1] - 40]
    return np.clip(r + skip, -1, 1)[:, :3 * S]


def main(argv):
    mode, path, n, seed = argv[1], argv[2], int(argv[3]), int(argv[4])
    w = load(path)
    rng = np.random.default_rng(seed)
    if mode == "model":
        z = rng.standard_normal((8, n, 16)).astype(np.float32).astype(np.float64)
        mel = decoder(w, z)
        wave = vocoder(w, "vocoder.vocoder.", mel, (5, 2, 2, 2, 2, 2), True)
        print("case model model")
        emit_tensor("z", z)
        emit_tensor("mel", mel)
        emit_tensor("wave", wave)
        if "vocoder.bwe_generator.conv_pre.weight" in w:
            emit_tensor("out", extend(w, wave))
    elif mode == "logmel":
        x = (0.5 * rng.standard_normal((2, n))).astype(np.float32).astype(np.float64)
        print("case logmel logmel")
        emit_tensor("x", x)
        emit_tensor("logmel", log_mel(w, x))
        emit_tensor("extended", extend(w, x))


if __name__ == "__main__":
    main(sys.argv)
