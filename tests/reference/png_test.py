#!/usr/bin/env python3
"""The PNG writer and reader of tests/reference against each other and
against hand-made files.

The hand-made file is assembled here byte by byte (chunk layout, CRC-32
from zlib, rows filtered by hand-worked values), so the reader is checked
on bytes no writer of ours produced: one row per filter over a 2 x 5 RGB
picture whose filtered bytes were worked out on paper. Then every filter
and every sample count round-trips through the writer, the heuristic's
file reads back too, and a flipped byte, a cut file, a wrong signature, an
unknown filter, a missing IEND and a short image stream are each refused
with their own message.
"""
import struct
import unittest
import zlib

import png_reader
import png_writer

# A 2 x 5 RGB picture, rows from the top.
PIXELS = [
    [(10, 20, 30), (40, 50, 60)],
    [(15, 25, 35), (45, 55, 65)],
    [(200, 100, 0), (210, 90, 5)],
    [(100, 100, 100), (255, 0, 128)],
    [(1, 2, 3), (250, 251, 252)],
]

# Each row's filter and its filtered bytes, worked by hand:
#   row 0 None: the samples;
#   row 1 Sub: the first pixel as it is, the second minus the first (30 30 30);
#   row 2 Up: minus row 1: 185 75 -35 -> 221, 165 35 -60 -> 196;
#   row 3 Average: minus floor((left + up) / 2) with left 0 for the first
#     pixel: 100 - 100 = 0, 100 - 50 = 50, 100 - 0 = 100; then with left
#     (100, 100, 100) and up (210, 90, 5):
#     255 - (100 + 210) // 2 = 100, 0 - (100 + 90) // 2 = -95 -> 161,
#     128 - (100 + 5) // 2 = 76;
#   row 4 Paeth: first pixel a = c = 0, predictor b (the pixel above):
#     1 - 100 -> 157, 2 - 100 -> 158, 3 - 100 -> 159; second pixel with
#     a = (1, 2, 3), b = (255, 0, 128), c = (100, 100, 100): p = a + b - c
#     = (156, -98, 31), nearest of a, b, c (ties to a, then b): c (100),
#     b (0), a (3): 250 - 100 = 150, 251 - 0 = 251, 252 - 3 = 249.
FILTERED = [
    (0, [10, 20, 30, 40, 50, 60]),
    (1, [15, 25, 35, 30, 30, 30]),
    (2, [185, 75, 221, 165, 35, 196]),
    (3, [0, 50, 100, 100, 161, 76]),
    (4, [157, 158, 159, 150, 251, 249]),
]


def flat(rows):
    return bytes(v for row in rows for px in row for v in px)


def raw_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def hand_made(filtered=FILTERED, extra=b""):
    ihdr = struct.pack(">IIBBBBB", 2, 5, 8, 2, 0, 0, 0)
    stream = b"".join(bytes([k]) + bytes(row) for k, row in filtered)
    return (b"\x89PNG\r\n\x1a\n" + raw_chunk(b"IHDR", ihdr) + extra + raw_chunk(b"IDAT", zlib.compress(stream)[:9]) +
            raw_chunk(b"IDAT", zlib.compress(stream)[9:]) + raw_chunk(b"IEND", b""))


class Reader(unittest.TestCase):
    def test_hand_made_file_with_every_filter(self):
        w, h, c, px = png_reader.decode(hand_made())
        self.assertEqual((w, h, c), (2, 5, 3))
        self.assertEqual(px, flat(PIXELS))

    def test_ancillary_chunks_are_skipped(self):
        text = raw_chunk(b"tEXt", b"Comment\0tiny")
        self.assertEqual(png_reader.decode(hand_made(extra=text))[3], flat(PIXELS))

    def test_refusals(self):
        good = hand_made()
        ihdr_crc_at = 8 + 8 + 13
        cases = [
            ("signature", b"\x89PNG\r\n\x1b\n" + good[8:], "signature"),
            ("flipped pixel byte", good[:-25] + bytes([good[-25] ^ 1]) + good[-24:], "fails its CRC"),
            ("flipped CRC", good[:ihdr_crc_at] + bytes([good[ihdr_crc_at] ^ 0x80]) + good[ihdr_crc_at + 1:],
             "fails its CRC"),
            ("cut inside a chunk", good[:-14], "runs past the end"),
            ("cut inside a header", good[:-6], "header is cut off"),
            ("no IEND", good[:-12], "last chunk is not IEND"),
            ("filter 5", hand_made([(5, r) if i == 2 else (k, r) for i, (k, r) in enumerate(FILTERED)]),
             "row filter 5"),
            ("short stream", hand_made(FILTERED[:4]), "holds 28 bytes"),
            ("critical chunk", hand_made(extra=raw_chunk(b"PLTE", b"\0\0\0")), "critical chunk"),
        ]
        for name, data, says in cases:
            with self.subTest(name):
                with self.assertRaises(png_reader.PNGError) as e:
                    png_reader.decode(data)
                self.assertIn(says, str(e.exception))


class RoundTrip(unittest.TestCase):
    def picture(self, w, h, c, seed):
        state = seed
        out = bytearray()
        for _ in range(w * h * c):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            out.append(state >> 23)
        return bytes(out)

    def test_every_filter_and_sample_count(self):
        for c in (1, 3, 4):
            px = self.picture(7, 4, c, c)
            for kind in range(5):
                with self.subTest(channels=c, filter=kind):
                    data = png_writer.encode(7, 4, c, px, kind)
                    w, h, got_c, got = png_reader.decode(data)
                    self.assertEqual((w, h, got_c, got), (7, 4, c, px))
                    # the stream holds the named filter on every row
                    raw = zlib.decompress(png_reader.chunks(data)[1][1])
                    self.assertEqual([raw[y * (7 * c + 1)] for y in range(4)], [kind] * 4)

    def test_the_heuristic_picks_filters_that_read_back(self):
        px = flat(PIXELS)
        data = png_writer.encode(2, 5, 3, px)
        self.assertEqual(png_reader.decode(data)[3], px)
        # a smooth ramp is cheapest as Sub
        ramp = bytes(range(48))
        raw = zlib.decompress(png_reader.chunks(png_writer.encode(16, 1, 3, ramp))[1][1])
        self.assertEqual(raw[0], 1)

    def test_writer_refuses_what_it_cannot_write(self):
        for args, says in (((2, 2, 2, bytes(8)), "1, 3 or 4"), ((0, 2, 3, b""), "at least 1 x 1"),
                           ((2, 2, 3, bytes(11)), "needs 12 bytes")):
            with self.subTest(says):
                with self.assertRaises(ValueError) as e:
                    png_writer.encode(*args)
                self.assertIn(says, str(e.exception))


if __name__ == "__main__":
    unittest.main(verbosity=2)
