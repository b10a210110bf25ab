#!/usr/bin/env python3
"""frame_client's reads of a payload into a caller's buffer against the
plain reads of the same frames: a payload the buffer holds comes back as a
view of it with the same bytes (a payload exactly the buffer's size too),
one longer than the buffer is read as bytes, an empty one is empty; the
frames after each are read whole, whatever the reads before them were; a
payload cut short by the end of the output is no payload either way. The
worker is a script writing the frames the test names in its order."""
import os
import sys
import unittest

import frame_client as fc

HERE = os.path.dirname(os.path.abspath(__file__))
# writes a hello frame, then for each size on its command line a frame whose
# payload is that many bytes counting up from the size
WORKER = r'''
import sys
sys.path.insert(0, sys.argv[1])
import frame_client as fc
out = sys.stdout.buffer
out.write(fc.frame({"type": "hello"}))
for n in map(int, sys.argv[2:]):
    out.write(fc.frame({"type": "result", "n": n}, bytes((n + i) % 256 for i in range(n))))
out.flush()
'''
SIZES = [1000, 0, 3000, 2000, 7, 1999]


def payload(n):
    return bytes((n + i) % 256 for i in range(n))


class ReadInto(unittest.TestCase):
    def worker(self):
        w = fc.Worker([sys.executable, "-c", WORKER, HERE] + [str(n) for n in SIZES])
        self.addCleanup(w.close)
        self.assertEqual(w.hello[0]["type"], "hello")
        return w

    def test_payloads_into_a_buffer_equal_the_plain_reads(self):
        plain = self.worker()
        into = self.worker()
        buf = bytearray(2000)
        for n in SIZES:
            a, pa = plain.read()
            b, pb = into.read(into=buf)
            self.assertEqual((a["n"], b["n"]), (n, n))
            self.assertEqual(bytes(pa), payload(n), n)
            self.assertEqual(bytes(pb), payload(n), n)
            # held: a view of the buffer; longer: bytes of its own
            if 0 < n <= len(buf):
                self.assertIsInstance(pb, memoryview, n)
                self.assertEqual(bytes(buf[:n]), payload(n), n)
            else:
                self.assertIsInstance(pb, bytes, n)
        self.assertIsNone(into.read(into=buf))  # the end of the output

    def test_a_payload_cut_short_reads_as_the_plain_read_does(self):
        # the output ends inside the payload: no payload (None), either way
        cut = ("import sys; sys.path.insert(0, sys.argv[1]); import frame_client as fc; "
               "sys.stdout.buffer.write(fc.frame({'type': 'hello'}) + fc.frame({'type': 'x'}, b'ab', payload_len=100))")
        got = []
        for into in (None, bytearray(1000)):
            w = fc.Worker([sys.executable, "-c", cut, HERE])
            self.addCleanup(w.close)
            reply, data = w.read(into=into)
            got.append((reply["type"], data))
        self.assertEqual(got, [("x", None), ("x", None)])

if __name__ == "__main__":
    unittest.main()
