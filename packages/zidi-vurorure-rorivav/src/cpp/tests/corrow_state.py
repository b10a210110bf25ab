"""corrow's seat state requests over frames, driven by the shared
standard-library frame client, on the kit's ROdIV row (attention only) and
its Qwen3.5 row (delta-net layers beside attention: a hybrid memory).

The reference is the worker's own uninterrupted run: a seat whose state was
exported, imported elsewhere or saved and restored continues with the
logits of a seat that never stopped. Refusals are checked by their texts and
statuses; a refused import must leave a seat that runs like a fresh one.

usage: corrow_state.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import json
import os
import subprocess
import sys
import unittest

import corrow_kit as kit  # beside this file
import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
ROWS = ("rodiv", "qwen35")
PROMPT = [1 + (i * 7) % 30 for i in range(16)]
MAGIC = bytes([0xD8, 0x3C, 0x14, 0xAF])


def model(arch):
    path = os.path.join(TMP, arch + ".gguf")
    if not os.path.exists(path):
        kit.write_row(WRITER, path, arch)
    return path


class State(unittest.TestCase):
    def ok(self, w, req, payload=b""):
        return kit.ok(self, w, req, payload)

    def err(self, w, req, payload=b""):
        reply, _ = w.request(req, payload)
        self.assertEqual(reply["type"], "error", (req, reply))
        return reply

    def status(self, w, req, payload=b""):
        # the library status and text inside an error message "<type>: {...}"
        msg = self.err(w, req, payload)["message"]
        prefix = req["type"] + ": "
        self.assertTrue(msg.startswith(prefix), msg)
        return json.loads(msg[len(prefix):])

    def run_ids(self, w, seq, ids, pos):
        extra = {"positions": list(range(pos, pos + len(ids)))}
        if seq is not None:
            extra["seq"] = seq
        return fc.floats(kit.tokens(self, w, ids, **extra)[1])

    def near(self, got, want, vocab, what):
        self.assertEqual(len(got), len(want), what)
        kit.expect_rows_near(self, got, want, vocab, 1e-5, what + " ")

    def test_a_seat_moves_and_continues(self):
        for arch in ROWS:
            w, ready = kit.start(self, CORROW, model(arch), nSeqMax=3)
            v = ready["vocabSize"]
            # the uninterrupted runs: 12 then 4 tokens, and 16 at once
            self.ok(w, {"type": "begin", "seq": 0})
            self.run_ids(w, 0, PROMPT[:12], 0)
            want = self.run_ids(w, 0, PROMPT[12:], 12)
            self.ok(w, {"type": "begin", "seq": 0})
            whole = self.run_ids(w, 0, PROMPT, 0)
            self.near(want, whole[12 * v:], v, arch + " 12 + 4 against 16")

            # seat 1 exported, reset, imported into seat 0
            self.ok(w, {"type": "begin", "seq": 1})
            self.run_ids(w, 1, PROMPT[:12], 0)
            reply, image = self.ok(w, {"type": "state_export", "seq": 1})
            self.assertEqual(reply["_text"], '{"seq":1,"type":"state_exported","bytes":%d}' % len(image))
            self.assertEqual(image[:4], MAGIC)
            self.assertEqual(image[4:8], bytes([1, 0, 0, 0]))
            self.ok(w, {"type": "reset", "seq": 1})
            self.ok(w, {"type": "begin", "seq": 0})
            reply, _ = self.ok(w, {"type": "state_import", "seq": 0}, image)
            self.assertEqual(reply["_text"], '{"seq":0,"type":"state_imported"}')
            self.near(self.run_ids(w, 0, PROMPT[12:], 12), want, v, arch + " imported")

            # saved into slot 3, run on, restored
            self.ok(w, {"type": "begin", "seq": 1})
            self.run_ids(w, 1, PROMPT[:12], 0)
            self.assertEqual(self.ok(w, {"type": "state_save", "seq": 1, "slot": 3})[0]["_text"],
                             '{"seq":1,"type":"state_saved"}')
            self.run_ids(w, 1, [5, 6, 7], 12)
            self.assertEqual(self.ok(w, {"type": "state_restore", "seq": 1, "slot": 3})[0]["_text"],
                             '{"seq":1,"type":"state_restored"}')
            self.near(self.run_ids(w, 1, PROMPT[12:], 12), want, v, arch + " restored")
            # restored again: the slot keeps its image
            self.ok(w, {"type": "state_restore", "seq": 1, "slot": 3})
            self.near(self.run_ids(w, 1, PROMPT[12:], 12), want, v, arch + " restored twice")

            # seat 2's image carries its sequence word; seat 0 ignores it
            self.ok(w, {"type": "begin", "seq": 2})
            self.run_ids(w, 2, PROMPT[:12], 0)
            _, image2 = self.ok(w, {"type": "state_export", "seq": 2})
            self.assertEqual(image2[4:8], bytes([2, 0, 0, 0]))
            self.ok(w, {"type": "begin", "seq": 0})
            self.ok(w, {"type": "state_import", "seq": 0}, image2)
            self.near(self.run_ids(w, 0, PROMPT[12:], 12), want, v, arch + " from seat 2")

    def test_refusals(self):
        w = fc.Worker([CORROW])
        self.addCleanup(w.close)
        for t in ("state_save", "state_restore", "state_drop", "state_export", "state_import"):
            self.assertEqual(self.err(w, {"type": t})["message"], t + ": stage not initialized")
        w.close()

        w, ready = kit.start(self, CORROW, model("rodiv"))
        v = ready["vocabSize"]
        self.ok(w, {"type": "begin"})
        fresh = self.run_ids(w, None, PROMPT[:4], 0)
        self.ok(w, {"type": "begin"})
        self.run_ids(w, None, PROMPT[:12], 0)
        _, image = self.ok(w, {"type": "state_export"})
        n = len(image)
        for limit in (n, str(n), n + 1, 0):
            reply, data = self.ok(w, {"type": "state_export", "maxBytes": limit})
            self.assertEqual((reply["bytes"], data), (n, image), limit)
        for limit in (n - 1, str(n - 1)):
            reply = self.err(w, {"type": "state_export", "maxBytes": limit})
            self.assertEqual(reply["_text"], '{"type":"error","message":"state_export: %d bytes is past the '
                                             'receiver\'s %d-byte limit","replyBytes":%d}' % (n, n - 1, n))

        # defaults: slot 0, epoch 1
        self.assertEqual(self.ok(w, {"type": "state_save"})[0]["_text"], '{"type":"state_saved"}')
        self.ok(w, {"type": "state_restore", "slot": 0, "epoch": 1})
        self.assertEqual(self.status(w, {"type": "state_restore", "slot": 4}),
                         {"status": 1, "error": "state_restore: unknown slot"})
        self.assertEqual(self.ok(w, {"type": "state_drop", "slot": 9})[0]["_text"], '{"type":"state_dropped"}')
        self.assertEqual(self.status(w, {"type": "state_save", "slot": -1}),
                         {"status": 1, "error": "state_save: slot must be >= 0"})
        for t in ("state_save", "state_export", "state_import"):
            self.assertEqual(self.status(w, {"type": t, "epoch": 2}, image),
                             {"status": 4, "error": "eval: session epoch mismatch"}, t)
        self.assertEqual(self.err(w, {"type": "state_import"})["message"],
                         "state_import: portable sequence state cannot be empty")

        # a foreign image, a short one, a long one: refused, the seat left
        # as a fresh one
        for name, bad in (("foreign", b"\x00" * 4 + image[4:]), ("short", image[:-1]), ("long", image + b"\x00")):
            self.ok(w, {"type": "state_import"}, image)
            self.assertEqual(self.status(w, {"type": "state_import"}, bad),
                             {"status": 6, "error": "state_import: rodiv_state_seq_set_data_ext failed"}, name)
            self.near(self.run_ids(w, None, PROMPT[:4], 0), fresh, v, name)

        # a begin forgets the slots; no session, no state
        self.ok(w, {"type": "begin"})
        self.assertEqual(self.status(w, {"type": "state_restore"}),
                         {"status": 1, "error": "state_restore: unknown slot"})
        self.ok(w, {"type": "reset"})
        self.assertEqual(self.status(w, {"type": "state_export"}),
                         {"status": 3, "error": "eval: no active session"})

    def test_an_image_past_memory_is_refused_and_serving_goes_on(self):
        # 2 layers of 512 keys and values, 2,048 tokens: an 8 MiB image, with
        # the worker's address space capped 2 MiB above what it maps
        path = os.path.join(TMP, "wide.gguf")
        if not os.path.exists(path):
            subprocess.run([WRITER, path, "--layers", "2", "--embd", "512", "--heads", "8", "--heads-kv", "8",
                            "--ff", "64", "--weight-scale", "0.3"], check=True, stdout=subprocess.DEVNULL)
        w, ready = kit.start(self, CORROW, path, nCtx=2048)
        self.ok(w, {"type": "begin"})
        ids = [1 + i % 30 for i in range(2048)]
        kit.tokens(self, w, ids, logitsToKeep=1)
        size = self.err(w, {"type": "state_export", "maxBytes": 1})["replyBytes"]
        self.assertGreater(size, 8 << 20)
        fc.cap_address_space(w.proc.pid, 2 << 20)
        self.assertEqual(self.err(w, {"type": "state_export"})["message"], "state_export: out of memory")
        self.assertEqual(self.ok(w, {"type": "state_drop"})[0]["type"], "state_dropped")
        self.assertEqual(self.ok(w, {"type": "tokenize", "text": "t1"})[0]["type"], "tokens")


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
