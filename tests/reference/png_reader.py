"""PNG reader in Python's standard library (zlib, struct), written apart
from png_writer.py.

Reads non-interlaced 8-bit greyscale (colour type 0), RGB (2), grey with
alpha (4) and RGBA (6) pictures: checks the signature and every chunk's
CRC-32, requires IHDR first and IEND last, joins the IDAT chunks, inflates
them and undoes the five row filters (None, Sub, Up, Average, Paeth).
Ancillary chunks are skipped after their CRC is checked. Anything else is
refused with a PNGError that names what is wrong.

    python3 png_reader.py FILE.png    prints "WIDTH HEIGHT CHANNELS SHA256"
"""

import hashlib
import struct
import sys
import zlib

MAGIC = bytes([137, 80, 78, 71, 13, 10, 26, 10])
SAMPLES = {0: 1, 2: 3, 4: 2, 6: 4}  # colour type -> samples per pixel


class PNGError(ValueError):
    pass


def chunks(data):
    """(type, data) of every chunk, each CRC checked."""
    if data[:8] != MAGIC:
        raise PNGError("not a PNG file: the signature is %r" % data[:8])
    pos = 8
    out = []
    while pos < len(data):
        if pos + 8 > len(data):
            raise PNGError("a chunk header is cut off at byte %d" % pos)
        (length,) = struct.unpack_from(">I", data, pos)
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length or pos + 12 + length > len(data):
            raise PNGError("chunk %r at byte %d runs past the end of the file" % (kind, pos))
        (crc,) = struct.unpack_from(">I", data, pos + 8 + length)
        if zlib.crc32(body, zlib.crc32(kind)) & 0xFFFFFFFF != crc:
            raise PNGError("chunk %r at byte %d fails its CRC" % (kind, pos))
        out.append((kind, body))
        pos += 12 + length
    return out


def unfilter(kind, line, above, bpp):
    """Undoes one row's filter; line is the filtered row, above the
    reconstructed row before it (zeros for the first)."""
    row = bytearray(line)
    n = len(row)
    if kind == 0:
        return row
    if kind == 1:
        for i in range(bpp, n):
            row[i] = (row[i] + row[i - bpp]) & 0xFF
    elif kind == 2:
        for i in range(n):
            row[i] = (row[i] + above[i]) & 0xFF
    elif kind == 3:
        for i in range(n):
            left = row[i - bpp] if i >= bpp else 0
            row[i] = (row[i] + ((left + above[i]) >> 1)) & 0xFF
    elif kind == 4:
        for i in range(n):
            a = row[i - bpp] if i >= bpp else 0
            b = above[i]
            c = above[i - bpp] if i >= bpp else 0
            est = a + b - c
            da, db, dc = abs(est - a), abs(est - b), abs(est - c)
            pred = a if (da <= db and da <= dc) else (b if db <= dc else c)
            row[i] = (row[i] + pred) & 0xFF
    else:
        raise PNGError("row filter %d is not one of the five" % kind)
    return row


def decode(data):
    """(width, height, samples per pixel, pixel bytes) of a PNG file's
    bytes, rows from the top."""
    parts = chunks(data)
    if not parts or parts[0][0] != b"IHDR" or len(parts[0][1]) != 13:
        raise PNGError("the first chunk is not a 13-byte IHDR")
    if parts[-1][0] != b"IEND":
        raise PNGError("the last chunk is not IEND")
    width, height, depth, colour, method, filt, interlace = struct.unpack(">IIBBBBB", parts[0][1])
    if width == 0 or height == 0:
        raise PNGError("the picture is %d x %d" % (width, height))
    if depth != 8 or colour not in SAMPLES:
        raise PNGError("only 8-bit greyscale, RGB and alpha pictures are read (depth %d, colour type %d)"
                       % (depth, colour))
    if method != 0 or filt != 0 or interlace != 0:
        raise PNGError("compression %d, filter method %d and interlace %d: only 0, 0, 0 are read"
                       % (method, filt, interlace))
    channels = SAMPLES[colour]
    stream = b"".join(body for kind, body in parts if kind == b"IDAT")
    for kind, _ in parts[1:-1]:
        if kind != b"IDAT" and not (kind[0] & 0x20):
            raise PNGError("critical chunk %r is not read here" % kind)
    try:
        raw = zlib.decompress(stream)
    except zlib.error as e:
        raise PNGError("the image data does not inflate: %s" % e)
    stride = width * channels
    if len(raw) != height * (stride + 1):
        raise PNGError("the image data holds %d bytes, %d x %d needs %d" % (len(raw), width, height,
                                                                           height * (stride + 1)))
    pixels = bytearray()
    above = bytearray(stride)
    for y in range(height):
        at = y * (stride + 1)
        above = unfilter(raw[at], raw[at + 1:at + 1 + stride], above, channels)
        pixels += above
    return width, height, channels, bytes(pixels)


def read(path):
    with open(path, "rb") as f:
        return decode(f.read())


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    try:
        w, h, c, px = read(argv[1])
    except (OSError, PNGError) as e:
        sys.stderr.write("png_reader: %s\n" % e)
        return 1
    print("%d %d %d %s" % (w, h, c, hashlib.sha256(px).hexdigest()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
