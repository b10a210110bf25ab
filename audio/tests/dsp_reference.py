#!/usr/bin/env python3
"""Independent references of the audio signal processing tests.

Written from the behaviour the tests check, with numpy and the standard
library only; nothing here is shared with the C++ it checks. Arrays travel
as raw little-endian files (float32 unless a command says otherwise).

  wav-cases DIR                   edge-case WAV files and DIR/manifest.txt
  g711                            the 256 mu-law then 256 A-law values
  sox-fixtures DIR                WAV files made by sox and their decoded values
  dither IN CH SEED BITS OUT      integer samples of the dithered writer (int32)
  limiter IN CH RATE CEIL LOOK OUT
  sinc IN SRC DST WIDTH ROLLOFF PREC ACC OUT     (OUT float32)
  sinc-kernel SRC DST WIDTH ROLLOFF PREC OUT     (OUT float64, rows x taps)
  rfft IN A B C AXIS OUT          complex64 rfft along AXIS of an (A,B,C) array
  irfft IN A B C AXIS OUT         irfft (length from the shape) of complex64 input
  window N KIND OUT
  stft IN WIN BATCH SAMPLES NFFT HOP CENTER PAD OUT    complex64 [b][k][f]
  istft IN WIN BATCH BINS FRAMES LENGTH NFFT HOP OUT
  mel SR NFFT NMELS FMIN FMAX NORM OUT
  whisper IN SR NFFT HOP NMELS KIND OUT            float32 [n_mels][frames]
  trim IN FRAME HOP TOPDB AMIN OUT
  activity IN CH RATE START COUNT DB WIN PAD      prints found start end
  mix SPEC OUT                    the mix a JSON SPEC describes (see mix_from_spec)
"""
import json
import math
import os
import struct
import subprocess
import sys

import numpy as np

f32 = np.float32


def load(path, dtype=np.float32):
    return np.fromfile(path, dtype=dtype)


# ---------------------------------------------------------------- WAV reader

def chunk(cid, body, pad=True):
    out = cid + struct.pack('<I', len(body)) + body
    if pad and len(body) % 2:
        out += b'\0'
    return out


def fmt_body(tag, ch, rate, bits):
    block = ch * max(bits // 8, 1)
    return struct.pack('<HHIIHH', tag, ch, rate, rate * block, block, bits)


KS_TAIL = bytes([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])


def ext_fmt_body(sub, ch, rate, bits, cb=22, tail=KS_TAIL):
    return fmt_body(0xFFFE, ch, rate, bits) + struct.pack('<HHI', cb, bits, 0) + struct.pack('<H', sub) + tail


def riff(*chunks, size=None):
    body = b'WAVE' + b''.join(chunks)
    return b'RIFF' + struct.pack('<I', len(body) if size is None else size) + body


HINT = '`ffmpeg -i input -ac 1 -ar 44100 -c:a pcm_s16le output.wav`'


def unsupported(desc):
    return ('unsupported WAV encoding (' + desc + '); supported: PCM 8/16/24/32-bit, float 32/64-bit, '
            'A-law and mu-law. Convert with ' + HINT)


def wav_cases(out_dir):
    cases = []  # name, bytes, expectation for memory, for file (None: same)

    def ok(values, rate=16000, ch=1):
        return ('ok', rate, ch, np.asarray(values, dtype=np.float32))

    def err(msg):
        return ('err', msg)

    pcm16 = struct.pack('<4h', -32768, 32767, 1, -1)
    cases.append(('pcm16_stereo', riff(chunk(b'fmt ', fmt_body(1, 2, 16000, 16)), chunk(b'data', pcm16)),
                  ok(np.array([-32768, 32767, 1, -1]) / 32768.0, ch=2), None))
    cases.append(('pcm8', riff(chunk(b'fmt ', fmt_body(1, 1, 8000, 8)), chunk(b'data', bytes([0x80, 0x00, 0xFF]))),
                  ok([0.0, -1.0, 0.9921875], rate=8000), None))
    cases.append(('pcm24', riff(chunk(b'fmt ', fmt_body(1, 1, 16000, 24)),
                                chunk(b'data', bytes([0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80]))),
                  ok([8388607 / 8388608.0, -1.0]), None))
    cases.append(('pcm32', riff(chunk(b'fmt ', fmt_body(1, 1, 16000, 32)),
                                chunk(b'data', struct.pack('<3i', 2147483647, -2147483648, 12345))),
                  ok([np.float32(2147483647) * np.float32(2.0 ** -31), -1.0, np.float32(12345) * np.float32(2.0 ** -31)]),
                  None))
    cases.append(('float64', riff(chunk(b'fmt ', fmt_body(3, 1, 16000, 64)), chunk(b'data', struct.pack('<2d', 0.1, -2.5))),
                  ok([np.float32(0.1), -2.5]), None))
    cases.append(('float32_trailing', riff(chunk(b'fmt ', fmt_body(3, 1, 16000, 32)),
                                           chunk(b'data', struct.pack('<2f', 0.25, 1.5) + b'\1\2\3')),
                  ok([0.25, 1.5]), None))
    cases.append(('mulaw', riff(chunk(b'fmt ', fmt_body(7, 1, 8000, 8)), chunk(b'data', bytes([0xFF, 0x7F, 0x00]))),
                  ok([0.0, 0.0, -32124 / 32768.0], rate=8000), None))
    cases.append(('alaw', riff(chunk(b'fmt ', fmt_body(6, 1, 8000, 8)), chunk(b'data', bytes([0xD5, 0x55]))),
                  ok([8 / 32768.0, -8 / 32768.0], rate=8000), None))
    cases.append(('extensible_float', riff(chunk(b'fmt ', ext_fmt_body(3, 1, 48000, 32)),
                                           chunk(b'data', struct.pack('<2f', 0.5, -0.75))),
                  ok([0.5, -0.75], rate=48000), None))
    cases.append(('extensible_bad_guid', riff(chunk(b'fmt ', ext_fmt_body(1, 1, 48000, 16, tail=b'\1' * 14)),
                                              chunk(b'data', b'\0\0')),
                  err('unsupported WAV encoding (extensible SubFormat is not a KSDATAFORMAT_SUBTYPE_* GUID); '
                      'convert with ' + HINT), None))
    cases.append(('extensible_short', riff(chunk(b'fmt ', fmt_body(0xFFFE, 1, 48000, 16) + b'\0' * 8),
                                           chunk(b'data', b'\0\0')),
                  err('malformed WAVEFORMATEXTENSIBLE fmt chunk (needs 40 bytes, got 24)'), None))
    cases.append(('extensible_cbsize', riff(chunk(b'fmt ', ext_fmt_body(1, 1, 48000, 16, cb=20)), chunk(b'data', b'\0\0')),
                  err('malformed WAVEFORMATEXTENSIBLE fmt chunk (cbSize 20, needs at least 22)'), None))
    cases.append(('fmt_short', riff(chunk(b'fmt ', b'\1\0\1\0' + b'\0' * 10), chunk(b'data', b'\0\0')),
                  err('malformed WAV fmt chunk (needs 16 bytes, got 14)'), None))
    cases.append(('data_before_fmt_odd_unknown',
                  riff(chunk(b'data', struct.pack('<2h', 16384, -16384)), chunk(b'junk', b'abc'),
                       chunk(b'fmt ', fmt_body(1, 1, 22050, 16) + b'\0\0')),
                  ok([0.5, -0.5], rate=22050), None))
    # A later fmt chunk with another encoding decides how the data decodes.
    cases.append(('fmt_changes_after_data',
                  riff(chunk(b'fmt ', fmt_body(1, 1, 16000, 16)), chunk(b'data', struct.pack('<2f', 0.5, -3.0)),
                       chunk(b'fmt ', fmt_body(3, 2, 24000, 32))),
                  ok([0.5, -3.0], rate=24000, ch=2), None))
    cases.append(('fmt_changes_to_bad_length',
                  riff(chunk(b'fmt ', fmt_body(1, 1, 16000, 16)), chunk(b'data', b'\0' * 6),
                       chunk(b'fmt ', fmt_body(3, 1, 16000, 64))),
                  err('malformed float64 WAV data chunk'), None))
    cases.append(('two_data_chunks', riff(chunk(b'fmt ', fmt_body(1, 1, 16000, 16)), chunk(b'data', struct.pack('<h', 1)),
                                          chunk(b'data', struct.pack('<2h', 2, 3))),
                  ok([2 / 32768.0, 3 / 32768.0]), None))
    cases.append(('pcm16_odd_bytes', riff(chunk(b'fmt ', fmt_body(1, 1, 16000, 16)), chunk(b'data', b'\0\x40\0\xc0\x7f')),
                  ok([0.5, -0.5]), None))
    cases.append(('pcm24_five_bytes', riff(chunk(b'fmt ', fmt_body(1, 1, 16000, 24)), chunk(b'data', b'\0' * 5)),
                  err('malformed PCM24 WAV data chunk'), None))
    cases.append(('pcm32_six_bytes', riff(chunk(b'fmt ', fmt_body(1, 1, 16000, 32)), chunk(b'data', b'\0' * 6)),
                  err('malformed PCM32 WAV data chunk'), None))
    cases.append(('float64_twelve_bytes', riff(chunk(b'fmt ', fmt_body(3, 1, 16000, 64)), chunk(b'data', b'\0' * 12)),
                  err('malformed float64 WAV data chunk'), None))
    data_claim = riff(chunk(b'fmt ', fmt_body(1, 1, 16000, 16))) + b'data' + struct.pack('<I', 100) + b'\0' * 10
    cases.append(('data_claims_more', data_claim, err('failed to read WAV data chunk'), None))
    cases.append(('flac', b'fLaC' + b'\0' * 40, err('input is FLAC, not WAV; convert it first, e.g. ' + HINT), None))
    cases.append(('rf64', b'RF64' + b'\xff' * 4 + b'WAVE' + b'\0' * 20,
                  err('input is RF64, not WAV; convert it first, e.g. ' + HINT), None))
    cases.append(('mp3_sync', b'\xff\xfb\x90\x00', err('input is MP3, not WAV; convert it first, e.g. ' + HINT), None))
    cases.append(('short_header', b'RIFF\0\0', err('invalid WAV RIFF header'), None))
    cases.append(('empty', b'', err('invalid WAV RIFF header'), None))
    base = riff(chunk(b'fmt ', fmt_body(1, 1, 16000, 16)), chunk(b'data', struct.pack('<h', 8192)))
    cases.append(('stray_3', base + b'xyz', ok([0.25]), None))
    cases.append(('stray_5', base + b'xyzwv', err('failed to read WAV scalar'), None))
    cases.append(('pcm12', riff(chunk(b'fmt ', fmt_body(1, 1, 16000, 12)), chunk(b'data', b'\0\0')),
                  err(unsupported('PCM, 12-bit')), None))
    cases.append(('float16', riff(chunk(b'fmt ', fmt_body(3, 1, 16000, 16)), chunk(b'data', b'\0\0')),
                  err(unsupported('IEEE float, 16-bit')), None))
    cases.append(('tag2', riff(chunk(b'fmt ', fmt_body(2, 1, 16000, 4)), chunk(b'data', b'\0\0')),
                  err(unsupported('format tag 2, 4-bit')), None))
    cases.append(('no_fmt', riff(chunk(b'data', b'\0\0')), err('incomplete WAV file'), None))
    cases.append(('empty_data', riff(chunk(b'fmt ', fmt_body(1, 1, 16000, 16)), chunk(b'data', b'')),
                  err('incomplete WAV file'), None))
    # A chunk whose size runs past the end: memory refuses the seek, a file
    # ends the walk at the next read.
    overrun_tail = b'junk' + struct.pack('<I', 1000) + b'\0' * 4
    cases.append(('overrun_no_data', riff(chunk(b'fmt ', fmt_body(1, 1, 16000, 16))) + overrun_tail,
                  err('failed to seek inside WAV file'), err('incomplete WAV file')))
    cases.append(('overrun_after_data', base + overrun_tail, err('failed to seek inside WAV file'), ok([0.25])))

    lines = []
    for name, data, mem, fil in cases:
        with open(os.path.join(out_dir, name + '.wav'), 'wb') as f:
            f.write(data)
        for mode, exp in (('mem', mem), ('file', fil if fil is not None else mem)):
            if exp[0] == 'ok':
                exp[3].astype('<f4').tofile(os.path.join(out_dir, name + '.' + mode + '.f32'))
                lines.append('|'.join([name, mode, 'ok', str(exp[1]), str(exp[2])]))
            else:
                lines.append('|'.join([name, mode, 'err', exp[1]]))
    with open(os.path.join(out_dir, 'manifest.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


def mulaw(b):
    u = (~b) & 0xFF
    t = ((u & 0x0F) << 3) + 0x84
    t <<= (u & 0x70) >> 4
    return 0x84 - t if u & 0x80 else t - 0x84


def alaw(b):
    a = b ^ 0x55
    t = (a & 0x0F) << 4
    seg = (a & 0x70) >> 4
    if seg == 0:
        t += 8
    elif seg == 1:
        t += 0x108
    else:
        t = (t + 0x108) << (seg - 1)
    return t if a & 0x80 else -t


def sox_fixtures(out_dir):
    encodings = [('u8', ['-e', 'unsigned-integer', '-b', '8']), ('s16', ['-e', 'signed-integer', '-b', '16']),
                 ('s24', ['-e', 'signed-integer', '-b', '24']), ('s32', ['-e', 'signed-integer', '-b', '32']),
                 ('f32', ['-e', 'floating-point', '-b', '32']), ('f64', ['-e', 'floating-point', '-b', '64']),
                 ('alaw', ['-e', 'a-law']), ('mulaw', ['-e', 'mu-law'])]
    lines = []
    for name, enc in encodings:
        for ch in (1, 2, 3):
            for kind in ('wav', 'wavpcm'):
                path = os.path.join(out_dir, '%s_%d_%s.wav' % (name, ch, kind))
                subprocess.run(['sox', '-V1', '-n', '-r', '11025', '-c', str(ch)] + enc +
                               ['-t', kind, path, 'synth', '0.05', 'sine', '440', 'sine', '1000', 'sine', '3000',
                                'vol', '0.9'], check=True)
                raw = subprocess.run(['sox', '-V1', path, '-t', 'f64', '-'], check=True, stdout=subprocess.PIPE).stdout
                expected = np.frombuffer(raw, dtype='<f8').astype(np.float32)
                expected.astype('<f4').tofile(path + '.f32')
                lines.append('|'.join([os.path.basename(path), str(ch), '11025']))
    with open(os.path.join(out_dir, 'manifest.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


# ---------------------------------------------------------------- WAV writer

def splitmix(state):
    M = (1 << 64) - 1
    while True:
        state = (state + 0x9e3779b97f4a7c15) & M
        z = state
        z = ((z ^ (z >> 30)) * 0xbf58476d1ce4e5b9) & M
        z = ((z ^ (z >> 27)) * 0x94d049bb133111eb) & M
        yield z ^ (z >> 31)


def dither(x, seed, bits):
    scale = f32(32767.0) if bits == 16 else f32(8388607.0)
    lo, hi = (-32768, 32767) if bits == 16 else (-8388608, 8388607)
    gen = splitmix(seed if seed != 0 else 0x9e3779b97f4a7c15)
    out = np.empty(len(x), dtype=np.int32)
    for i, v in enumerate(x):
        v = f32(0.0) if np.isnan(v) else f32(min(max(v, f32(-1.0)), f32(1.0)))
        v = f32(v * scale)
        u1 = f32(next(gen) >> 40) * f32(2.0 ** -24)
        u2 = f32(next(gen) >> 40) * f32(2.0 ** -24)
        v = f32(v + f32(u1 - u2))
        out[i] = int(min(max(np.rint(v), lo), hi))
    return out


def limiter(x, ch, rate, ceiling, look):
    x = x.reshape(-1, ch).copy()
    n = x.shape[0]
    ceiling = f32(ceiling)
    peak = np.nanmax(np.abs(x), axis=1)
    gain = np.where(peak > ceiling, ceiling / np.where(peak > ceiling, peak, 1).astype(np.float32), 1).astype(np.float32)
    if not np.any(gain < 1):
        return x.reshape(-1), 0.0
    r = int(math.floor(rate * look + 0.5))
    r = 1 if r < 2 else r
    s = max(1, r // 2)
    held = np.array([gain[max(0, f - r):min(n, f + r + 1)].min() for f in range(n)], dtype=np.float32)

    def box(v):
        p = np.concatenate([[0.0], np.cumsum(v.astype(np.float64))])
        idx = np.arange(n)
        lo = np.maximum(0, idx - s)
        hi = np.minimum(n - 1, idx + s)
        return ((p[hi + 1] - p[lo]) / (hi - lo + 1)).astype(np.float32)

    final = np.clip(np.minimum(gain, box(box(held))), 0, 1).astype(np.float32)
    y = np.clip((x * final[:, None]).astype(np.float32), -ceiling, ceiling)
    return y.reshape(-1), float(final.min())


# ---------------------------------------------------------------- resampling

def sinc_kernel(src, dst, lpw, rolloff, prec):
    g = math.gcd(src, dst)
    orig, new = src // g, dst // g
    base = min(orig, new) * rolloff
    width = int(math.ceil(lpw * orig / base))
    taps = orig + 2 * width
    k = np.arange(taps)
    rows = []
    for j in range(new):
        if prec == 1:
            t = ((k - width).astype(np.float32) / f32(orig) + f32(-j) / f32(new)) * f32(base)
            t = np.clip(t, f32(-lpw), f32(lpw)).astype(np.float32)
            a = (f32(math.pi) * t).astype(np.float32)
            c = np.cos(a / f32(lpw) * f32(0.5)).astype(np.float32)
            with np.errstate(invalid='ignore', divide='ignore'):
                sinc = np.where(a == 0, f32(1), np.sin(a) / a).astype(np.float32)
            rows.append((sinc * c * c * f32(base / orig)).astype(np.float64))
        else:
            t = ((k - width) / orig - j / new) * base
            t = np.clip(t, -lpw, lpw)
            pi = np.longdouble('3.141592653589793238462643383279502884')
            a = (pi * t.astype(np.longdouble)).astype(np.float64)
            c = np.cos(a.astype(np.longdouble) / np.longdouble(lpw) * np.longdouble(0.5))
            window = (c * c).astype(np.float64)
            with np.errstate(invalid='ignore', divide='ignore'):
                sinc = np.where(a == 0, 1.0, np.sin(a) / a)
            coef = sinc * window * (base / orig)
            if prec == 0:
                coef = coef.astype(np.float32).astype(np.float64)
            rows.append(coef)
    return orig, new, width, np.array(rows)


def sinc_apply(x, src, dst, lpw, rolloff, prec, acc):
    orig, new, width, kern = sinc_kernel(src, dst, lpw, rolloff, prec)
    n = len(x)
    total = int(math.ceil(n * new / orig))
    xp = np.concatenate([np.zeros(width), x.astype(np.float64), np.zeros(width + orig)])
    out = np.empty(total, dtype=np.float32)
    kf = kern.astype(np.float32)
    for o in range(total):
        b, i = divmod(o, new)
        seg = xp[b * orig: b * orig + kern.shape[1]]
        if acc == 0:
            s = f32(0)
            for cval, xv in zip(kf[i], seg.astype(np.float32)):
                s = f32(s + f32(cval * xv))
            out[o] = s
        else:
            out[o] = f32(np.dot(kern[i], seg))
    return out


# ---------------------------------------------------------------- spectra

def hann(n, kind):
    if n == 0:
        return np.zeros(0, np.float32)
    if n == 1:
        return np.ones(1, np.float32)
    d = np.longdouble(np.float32(n if kind == 1 else n - 1))
    j = np.arange(n).astype(np.float32).astype(np.longdouble)
    two_pi = np.longdouble('6.283185307179586476925286766559005768')
    return (np.longdouble(0.5) - np.longdouble(0.5) * np.cos(two_pi * j / d)).astype(np.float32)


def stft(x, win, batch, samples, n_fft, hop, center, pad_mode):
    x = x.reshape(batch, samples)
    pad = n_fft // 2 if center else 0
    frames = 1 + int((samples + 2 * pad - n_fft) / hop)
    wl = len(win)
    off = (n_fft - wl) // 2
    bins = n_fft // 2 + 1
    out = np.zeros((batch, bins, frames), np.complex64)
    for b in range(batch):
        for f in range(frames):
            frame = np.zeros(n_fft, np.float32)
            for j in range(wl):
                s = f * hop - pad + off + j
                if 0 <= s < samples:
                    v = x[b, s]
                elif pad_mode == 0:
                    while s < 0 or s >= samples:
                        if s < 0:
                            s = -s
                        if s >= samples:
                            s = 2 * samples - 2 - s
                    v = x[b, s]
                else:
                    v = 0.0
                frame[off + j] = f32(v) * win[j]
            out[b, :, f] = np.fft.rfft(frame.astype(np.float64))
    return out


def istft(spec, win, batch, bins, frames, length, n_fft, hop):
    spec = spec.reshape(batch, bins, frames)
    half = n_fft // 2
    L = min(n_fft, len(win))
    out = np.zeros((batch, length), np.float32)
    for b in range(batch):
        acc = np.zeros(length + 2 * half)
        wt = np.zeros(length + 2 * half)
        for f in range(frames):
            y = np.fft.irfft(spec[b, :, f].astype(np.complex128), n_fft)
            acc[f * hop:f * hop + L] += y[:L] * win[:L]
            wt[f * hop:f * hop + L] += win[:L].astype(np.float64) ** 2
        seg = acc[half:half + length]
        w = wt[half:half + length]
        out[b] = seg / np.where(w > 1e-8, w, 1)
    return out


def mel_bank(sr, n_fft, n_mels, fmin, fmax, norm):
    sr, fmin, fmax = f32(sr), f32(fmin), f32(fmax)

    def to_mel(f):
        return f32(15.000001) + f32(math.log(float(f32(f / f32(1000))))) / f32(0.068751775) if f >= 1000 else f32(f / f32(66.666664))

    def to_hz(m):
        return f32(1000) * f32(math.exp(float(f32((m - f32(15.000001)) * f32(0.068751775))))) if m >= f32(15.000001) \
            else f32(m * f32(66.666664))

    f_hi = fmax if fmax > 0 else f32(sr * f32(0.5))
    lo, hi = to_mel(fmin), to_mel(f_hi)
    edges = [to_hz(f32(f32(f32(j) * f32(hi - lo)) / f32(n_mels + 1)) + lo) for j in range(n_mels + 2)]
    half = n_fft // 2
    freq = [f32(0) if half == 0 else f32(f32(f32(i) * f32(sr * f32(0.5))) / f32(half)) for i in range(half + 1)]
    w = np.zeros((n_mels, half + 1), np.float32)
    for r in range(n_mels):
        lower, centre, upper = edges[r], edges[r + 1], edges[r + 2]
        down = max(f32(centre - lower), f32(1e-12))
        up = max(f32(upper - centre), f32(1e-12))
        for i, fr in enumerate(freq):
            w[r, i] = max(f32(0), min(f32(f32(fr - lower) / down), f32(f32(upper - fr) / up)))
        if norm:
            w[r] = (w[r] * f32(f32(2) / max(f32(upper - lower), f32(1e-12)))).astype(np.float32)
    return w


def whisper(x, sr, n_fft, hop, n_mels, kind):
    """Whisper-style features: centred, reflect-padded STFT, the last frame
    dropped, Slaney mel power, log10 with a floor, 8 decades of range below
    the largest value and (x + 4) / 4."""
    pad = n_fft // 2
    xp = np.pad(x.astype(np.float32), pad, mode='reflect')
    frames = 1 + (len(x) + 2 * pad - n_fft) // hop
    idx = np.arange(frames)[:, None] * hop + np.arange(n_fft)[None, :]
    win = hann(n_fft, kind)
    spec = np.fft.rfft((xp[idx] * win).astype(np.float64), axis=1)
    mag = np.abs(spec).astype(np.float32)
    power = (mag * mag).astype(np.float64).T[:, :frames - 1]
    bank = mel_bank(sr, n_fft, n_mels, 0.0, sr * 0.5, 1).astype(np.float64)
    mel = (bank @ power).astype(np.float32)
    logs = np.log10(np.maximum(mel, f32(1e-10))).astype(np.float32)
    top = logs.max()
    return ((np.maximum(logs, f32(top - f32(8))) + f32(4)) * f32(0.25)).astype(np.float32)


def trim(x, frame, hop, top_db, amin):
    n = len(x)
    frames = n // hop + 1
    half = frame // 2
    rms = []
    for i in range(frames):
        lo, hi = max(0, i * hop - half), min(n, i * hop - half + frame)
        s = float(np.sum(x[lo:hi].astype(np.float64) ** 2))
        rms.append(f32(np.sqrt(f32(s / frame))))
    if not max(rms) > f32(amin):
        return np.zeros(0, np.float32)
    ref = max(f32(amin), max(rms))
    thr = f32(ref * f32(10.0 ** f32(-f32(top_db) / f32(20))))
    sound = [i for i in range(frames) if max(f32(amin), rms[i]) > thr]
    if not sound:
        return np.zeros(0, np.float32)
    return x[min(sound[0] * hop, n):min((sound[-1] + 1) * hop, n)]


def activity(x, ch, rate, start, count, db, win, pad):
    x = x.reshape(-1, ch).astype(np.float64)
    if count == 0:
        return (0, start, start)
    W = int(math.floor(win * rate + 0.5))
    W = 1 if W < 2 else W
    P = max(0, int(math.floor(pad * rate + 0.5)))
    L = start + count
    T = (10.0 ** (db / 20.0)) ** 2
    first = last = None
    for ws in range(start, L, W):
        we = min(L, ws + W)
        p = np.sum(x[ws:we] ** 2) / ((we - ws) * ch)
        if T < p:
            first = ws if first is None else first
            last = we
    if first is None:
        return (0, start, start)
    return (1, max(start, first - P), min(last + P, L))


# ---------------------------------------------------------------- mixing

def round_half_away(x):
    return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)


def linear_resample(x, src, dst):
    """Linear interpolation at positions i * src / dst, clamped at the end."""
    if src == dst or len(x) == 0:
        return x.copy()
    ratio = dst / src
    n = len(x)
    out = np.empty(round_half_away(n * ratio), dtype=f32)
    for i in range(len(out)):
        p = i / ratio
        k = min(int(math.floor(p)), n - 1)
        frac = f32(p - k)
        out[i] = (f32(1) - frac) * x[k] + frac * x[min(k + 1, n - 1)]
    return out


def adapt(x, ch, rate, to_rate, to_ch, frames):
    """An input brought to the mix's rate, channel count and length."""
    x = np.asarray(x, dtype=f32).reshape(-1, ch)
    if rate != to_rate:
        x = np.stack([linear_resample(x[:, c].copy(), rate, to_rate) for c in range(ch)], axis=1)
    if ch != to_ch:
        mono = x[:, 0].copy()
        for c in range(1, ch):
            mono = mono + x[:, c]
        mono = (mono / f32(ch)).astype(f32) if ch > 1 else mono
        x = np.repeat(mono[:, None], to_ch, axis=1)
    out = np.zeros((frames, to_ch), dtype=f32)
    n = min(frames, x.shape[0])
    out[:n] = x[:n]
    return out


def gate_factors(g, rate, threshold_db, window, margin, fade):
    """One factor per frame: 1 in active spans, a linear fade beside them."""
    frames, ch = g.shape
    W = round_half_away(window * rate)
    W = 1 if W < 2 else W
    M = round_half_away(margin * rate)
    M = 0 if M < 1 else M
    F = max(round_half_away(fade * rate), 0)
    T = (10.0 ** (threshold_db / 20.0)) ** 2
    active = np.zeros(frames, dtype=bool)
    g64 = g.astype(np.float64)
    for start in range(0, frames, W):
        end = min(frames, start + W)
        if T < np.sum(g64[start:end] ** 2) / ((end - start) * ch):
            active[max(0, start - M):min(end + M, frames)] = True
    on = np.flatnonzero(active)
    factors = np.zeros(frames, dtype=f32)
    for j in range(frames):
        if active[j]:
            factors[j] = 1
            continue
        if F <= 0:
            continue
        after = on[on > j]
        before = on[on < j]
        d = min(after[0] - j if len(after) else F + 1, j - before[-1] if len(before) else F + 1)
        factors[j] = f32(1.0 - d / (F + 1)) if d <= F else 0
    return factors


def mix_from_spec(spec):
    """spec: {"normalize": bool, "inputs": [{"samples": [...], "rate", "channels",
    "gain", optional "ref": {"samples", "rate", "channels"}, "threshold",
    "window", "margin", "fade"}]}; returns the interleaved float32 mix."""
    first = spec["inputs"][0]
    rate, ch = first["rate"], first["channels"]
    frames = len(first["samples"]) // ch
    out = np.zeros((frames, ch), dtype=f32)
    for item in spec["inputs"]:
        x = adapt(item["samples"], item["channels"], item["rate"], rate, ch, frames)
        ref = item.get("ref")
        if ref is not None:
            g = adapt(ref["samples"], ref["channels"], ref["rate"], rate, ch, frames)
            x = x * gate_factors(g, rate, item.get("threshold", -40.0), item.get("window", 0.1),
                                 item.get("margin", 0.35), item.get("fade", 0.03))[:, None]
        out = (f32(item.get("gain", 1.0)) * x + out).astype(f32)
    out = out.reshape(-1)
    if spec["normalize"]:
        peak = np.max(np.abs(out))
        if peak > 1:
            out = (out / peak).astype(f32)
    return np.clip(out, -1, 1).astype(f32)


def main(argv):
    cmd, a = argv[1], argv[2:]
    if cmd == 'wav-cases':
        wav_cases(a[0])
    elif cmd == 'g711':
        print(' '.join(str(mulaw(b)) for b in range(256)))
        print(' '.join(str(alaw(b)) for b in range(256)))
    elif cmd == 'sox-fixtures':
        sox_fixtures(a[0])
    elif cmd == 'dither':
        dither(load(a[0]), int(a[2]), int(a[3])).astype('<i4').tofile(a[4])
    elif cmd == 'limiter':
        y, g = limiter(load(a[0]), int(a[1]), int(a[2]), float(a[3]), float(a[4]))
        y.astype('<f4').tofile(a[5])
        print(repr(g))
    elif cmd == 'sinc':
        sinc_apply(load(a[0]), int(a[1]), int(a[2]), int(a[3]), float(a[4]), int(a[5]), int(a[6])).tofile(a[7])
    elif cmd == 'sinc-kernel':
        sinc_kernel(int(a[0]), int(a[1]), int(a[2]), float(a[3]), int(a[4]))[3].astype('<f8').tofile(a[5])
    elif cmd in ('rfft', 'irfft'):
        shape = (int(a[1]), int(a[2]), int(a[3]))
        axis = int(a[4])
        if cmd == 'rfft':
            x = load(a[0]).reshape(shape).astype(np.float64)
            np.fft.rfft(x, axis=axis).astype(np.complex64).tofile(a[5])
        else:
            cshape = list(shape)
            cshape[axis] = shape[axis] // 2 + 1
            x = load(a[0], np.complex64).reshape(cshape).astype(np.complex128)
            np.fft.irfft(x, n=shape[axis], axis=axis).astype(np.float32).tofile(a[5])
    elif cmd == 'window':
        hann(int(a[0]), int(a[1])).tofile(a[2])
    elif cmd == 'stft':
        stft(load(a[0]), load(a[1]), int(a[2]), int(a[3]), int(a[4]), int(a[5]), int(a[6]), int(a[7])).tofile(a[8])
    elif cmd == 'istft':
        istft(load(a[0], np.complex64), load(a[1]), int(a[2]), int(a[3]), int(a[4]), int(a[5]), int(a[6]),
              int(a[7])).tofile(a[8])
    elif cmd == 'mel':
        mel_bank(int(a[0]), int(a[1]), int(a[2]), float(a[3]), float(a[4]), int(a[5])).tofile(a[6])
    elif cmd == 'whisper':
        whisper(load(a[0]), int(a[1]), int(a[2]), int(a[3]), int(a[4]), int(a[5])).tofile(a[6])
    elif cmd == 'trim':
        trim(load(a[0]), int(a[1]), int(a[2]), float(a[3]), float(a[4])).astype(np.float32).tofile(a[5])
    elif cmd == 'activity':
        print(*activity(load(a[0]), int(a[1]), int(a[2]), int(a[3]), int(a[4]), float(a[5]), float(a[6]),
                        float(a[7])))
    elif cmd == 'mix':
        mix_from_spec(json.load(open(a[0]))).astype('<f4').tofile(a[1])
    else:
        sys.exit('unknown command ' + cmd)


if __name__ == '__main__':
    main(sys.argv)
