"""A clip that clip_writer wrote, read back for a test: each frame's PNG
through png_reader and the WAV through `wave`, as numpy integers.
"""
import os
import wave

import numpy as np

import png_reader


def read_clip(out_dir, names, width, height):
    """names: the frames' PNGs, then the WAV. (frames (F, H, W, 3) as
    integers, sound (channels, S) as integers, the WAV's (channels, sample
    width, rate, frames)); a frame of other sides or channels raises."""
    frames = []
    for name in names[:-1]:
        w, h, channels, pixels = png_reader.read(os.path.join(out_dir, name))
        if (w, h, channels) != (width, height, 3):
            raise ValueError("%s is %d x %d with %d channels, not %d x %d RGB" % (name, w, h, channels, width,
                                                                                  height))
        frames.append(np.frombuffer(pixels, np.uint8).reshape(height, width, 3))
    with wave.open(os.path.join(out_dir, names[-1]), "rb") as f:
        form = (f.getnchannels(), f.getsampwidth(), f.getframerate(), f.getnframes())
        sound = np.frombuffer(f.readframes(f.getnframes()), "<i2").reshape(-1, form[0]).T.astype(np.int64)
    return np.stack(frames).astype(np.int64), sound, form


def clip_bytes(out_dir):
    """Every file of the folder by name: its bytes."""
    out = {}
    for name in sorted(os.listdir(out_dir)):
        with open(os.path.join(out_dir, name), "rb") as f:
            out[name] = f.read()
    return out
