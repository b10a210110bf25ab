"""A clip a host loop returns, written as files, in Python's standard
library only: each frame as frame-NNN.png (png_writer.py) and the sound as
sound.wav, 16-bit PCM with the channels interleaved at the clip's sample
rate, each sample x * 32767 rounded to the nearest and clamped.

A clip is the frame client's dict: "width", "height", "channels",
"frames" (one bytes object per frame, rows from the top), "sampleRate" and
"waveform" (one list of floats per channel).
"""

import os
import wave

import png_writer


def pcm16(x):
    """A sample in [-1, 1] as a signed 16-bit one."""
    return max(-32768, min(32767, int(round(x * 32767.0))))


def write_wav(path, channels, rate):
    """channels: equal-length lists of floats, written interleaved."""
    data = bytearray()
    for frame in zip(*channels):
        for x in frame:
            data += pcm16(x).to_bytes(2, "little", signed=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(len(channels))
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(data))


def write_clip(out_dir, clip):
    """The frames and the sound in out_dir (made when missing); the paths
    written, frames first."""
    os.makedirs(out_dir, exist_ok=True)
    paths = []
    for k, pixels in enumerate(clip["frames"]):
        paths.append(os.path.join(out_dir, "frame-%03d.png" % k))
        png_writer.write(paths[-1], clip["width"], clip["height"], clip["channels"], pixels)
    paths.append(os.path.join(out_dir, "sound.wav"))
    write_wav(paths[-1], clip["waveform"], clip["sampleRate"])
    return paths
