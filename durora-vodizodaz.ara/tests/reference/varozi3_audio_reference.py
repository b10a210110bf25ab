#!/usr/bin/env python3
"""The Varozi3-Nano audio decoder in numpy, from the model's description.

Sound latents (64, T) (channel, time) become a stereo waveform (2, T * 1920):
an input convolution 64 -> 16 base, five upsampling blocks (Snake, a
transposed convolution of kernel 2s and stride s cropped to T * s samples,
three residual units of dilation 1, 3 and 9), a final Snake and an output
convolution base -> 2, clamped to [-1, 1]. Snake is x + inv_beta *
sin(alpha * x)^2 per channel. Convolutions and transposed convolutions are
written as explicit sums over their taps (a product over the channels per
tap), in float64; the channel base comes from the stored input convolution.

Weights are read with the independent safetensors reader
(tests/reference/safetensors_ref.py): arrays in the files' order, outermost
first, so a convolution weight is (out, in, kernel) and a transposed one
(in, out, kernel).

    import varozi3_audio_reference as ref
    w = ref.load("varozi3-avae.safetensors")       # names without a prefix
    wave = ref.decode(w, latents)                  # latents (64, T)
"""
import numpy as np

import safetensors_ref  # tests/reference

STRIDES = (8, 6, 5, 4, 2)
MULTIPLIERS = (1, 1, 2, 4, 8, 16)
HOP = 1920
SAMPLE_RATE = 48000


def load(path, prefix=""):
    """{name without prefix: float64 array} of the file's tensors under
    prefix (F32, F16 and BF16)."""
    _, _, tensors = safetensors_ref.read_file(path)
    out = {}
    for raw, (dtype, dims, _, _, data) in tensors.items():
        name = raw.decode()
        if not name.startswith(prefix):
            continue
        if dtype == "F32":
            a = np.frombuffer(data, "<f4")
        elif dtype == "F16":
            a = np.frombuffer(data, "<f2").astype(np.float32)
        elif dtype == "BF16":
            a = (np.frombuffer(data, "<u2").astype(np.uint32) << 16).view(np.float32)
        else:
            raise ValueError("%s: dtype %s" % (name, dtype))
        out[name[len(prefix):]] = a.astype(np.float64).reshape(dims)
    return out


def channel_base(w):
    return w["decoder.conv1.weight"].shape[0] // 16


def snake(w, name, x):
    alpha = w[name + ".alpha"].reshape(-1, 1)
    inv_beta = w[name + ".inv_beta"].reshape(-1, 1)
    return x + inv_beta * np.sin(alpha * x) ** 2


def conv1d(w, name, x, pad, dilation=1, bias=True):
    """y[o, t] = b[o] + sum over i, k of W[o, i, k] * x[i, t + k * dilation - pad]
    (zeros outside x)."""
    weight = w[name + ".weight"]
    cout, cin, k = weight.shape
    length = x.shape[1]
    xp = np.zeros((cin, length + 2 * pad))
    xp[:, pad:pad + length] = x
    out_len = length + 2 * pad - dilation * (k - 1)
    y = np.zeros((cout, out_len))
    for tap in range(k):
        y += weight[:, :, tap] @ xp[:, tap * dilation:tap * dilation + out_len]
    if bias:
        y += w[name + ".bias"].reshape(-1, 1)
    return y


def conv_transpose1d(w, name, x, stride):
    """Input sample t adds W[i, o, k] * x[i, t] to output position t * s + k;
    the full (T - 1) * s + 2s samples are cropped from (s + 1) // 2 on to
    T * s (output padding s mod 2 included)."""
    weight = w[name + ".weight"]
    cin, cout, k = weight.shape
    T = x.shape[1]
    full = np.zeros((cout, (T - 1) * stride + k))
    for tap in range(k):
        # every input sample t at once: output positions t * s + tap
        full[:, tap:tap + (T - 1) * stride + 1:stride] += weight[:, :, tap].T @ x
    pad, out_pad = (stride + 1) // 2, stride % 2
    length = (T - 1) * stride + k + out_pad - 2 * pad
    return full[:, pad:pad + length] + w[name + ".bias"].reshape(-1, 1)


def residual_unit(w, name, x, dilation):
    y = snake(w, name + ".snake1", x)
    y = conv1d(w, name + ".conv1", y, 3 * dilation, dilation)
    y = snake(w, name + ".snake2", y)
    y = conv1d(w, name + ".conv2", y, 0)
    return x + y


def decode(w, latents):
    """latents (64, T) -> waveform (2, T * 1920) in [-1, 1]."""
    x = conv1d(w, "decoder.conv1", np.asarray(latents, np.float64), 3)
    for i, s in enumerate(STRIDES):
        b = "decoder.block.%d" % i
        x = snake(w, b + ".snake1", x)
        x = conv_transpose1d(w, b + ".conv_t1", x, s)
        for u, d in ((1, 1), (2, 3), (3, 9)):
            x = residual_unit(w, "%s.res_unit%d" % (b, u), x, d)
    x = snake(w, "decoder.snake1", x)
    x = conv1d(w, "decoder.conv2", x, 3, bias=False)
    return np.clip(x, -1.0, 1.0)
