"""PNG writer in Python's standard library (zlib, struct).

Writes 8-bit greyscale, RGB or RGBA pictures given as bytes (rows from the
top, pixels from the left, samples of a pixel together): the signature,
IHDR, one IDAT of the zlib stream of filtered rows, and IEND, each chunk
with its CRC-32. Each row takes the filter a caller names (0 None, 1 Sub,
2 Up, 3 Average, 4 Paeth), or by default the one whose filtered bytes have
the smallest sum of absolute values as signed bytes, the usual heuristic.
Shares no code with png_reader.py, which reads what this writes.

    python3 png_writer.py OUT.png WIDTH HEIGHT CHANNELS < raw-bytes
"""

import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
COLOUR_TYPES = {1: 0, 3: 2, 4: 6}  # samples per pixel -> IHDR colour type


def chunk(kind, data):
    """One chunk: length, type, data and the CRC-32 of type and data."""
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_row(kind, row, prev, bpp):
    """The row's bytes filtered with filter kind against the row above."""
    out = bytearray(len(row))
    for i, x in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if kind == 0:
            p = 0
        elif kind == 1:
            p = a
        elif kind == 2:
            p = b
        elif kind == 3:
            p = (a + b) // 2
        else:
            p = _paeth(a, b, c)
        out[i] = (x - p) & 0xFF
    return bytes(out)


def _cost(data):
    return sum(v if v < 128 else 256 - v for v in data)


def encode(width, height, channels, pixels, filters=None):
    """The PNG file's bytes. filters: None (the heuristic per row), one
    filter kind for every row, or a list of one kind per row."""
    if channels not in COLOUR_TYPES:
        raise ValueError("a PNG picture here has 1, 3 or 4 samples per pixel, not %d" % channels)
    if width < 1 or height < 1:
        raise ValueError("a PNG picture is at least 1 x 1, not %d x %d" % (width, height))
    stride = width * channels
    if len(pixels) != stride * height:
        raise ValueError("%d x %d x %d needs %d bytes, got %d" % (width, height, channels, stride * height,
                                                                   len(pixels)))
    raw = bytearray()
    prev = bytes(stride)
    for y in range(height):
        row = bytes(pixels[y * stride:(y + 1) * stride])
        if filters is None:
            kind = min(range(5), key=lambda k: _cost(filter_row(k, row, prev, channels)))
        elif isinstance(filters, int):
            kind = filters
        else:
            kind = filters[y]
        raw.append(kind)
        raw += filter_row(kind, row, prev, channels)
        prev = row
    ihdr = struct.pack(">IIBBBBB", width, height, 8, COLOUR_TYPES[channels], 0, 0, 0)
    return SIGNATURE + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


def write(path, width, height, channels, pixels, filters=None):
    data = encode(width, height, channels, pixels, filters)
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


def main(argv):
    if len(argv) != 5:
        sys.stderr.write(__doc__)
        return 2
    n = write(argv[1], int(argv[2]), int(argv[3]), int(argv[4]), sys.stdin.buffer.read())
    print("%s %d" % (argv[1], n))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
