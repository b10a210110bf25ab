"""corrow answering hostile requests over frames, driven by the shared
standard-library frame client: each case gets a clear error reply or the
answer a sound request would get, every reply text is UTF-8 that a strict
decoder and a JSON parser accept, and the worker goes on serving afterwards.
The model is written at test time by the tiny-model writer (byte-level BPE
vocabulary, whose ids 0 to 255 stand for the bytes 0 to 255).

The worker's standard error is kept, and a sanitizer report in it fails the
test, so under a sanitizer build a fault without a visible effect (a null
pointer handed to memcpy for no bytes) fails too.

usage: corrow_hostile.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
MODEL = None

SANITIZER_REPORTS = (b"runtime error:", b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer")


class Hostile(unittest.TestCase):
    def start(self, init=True):
        err = tempfile.TemporaryFile(dir=TMP)
        w = fc.Worker([CORROW], stderr=err)

        def finish():
            w.close()
            err.seek(0)
            log = err.read()
            err.close()
            for report in SANITIZER_REPORTS:
                self.assertNotIn(report, log, log[-4000:].decode("utf-8", "replace"))

        self.addCleanup(finish)
        if init:
            ready, _ = w.request({"type": "init", "modelPath": MODEL, "isFirstStage": True, "isLastStage": True,
                                  "nCtx": 256})
            self.assertEqual(ready["type"], "ready", ready)
        return w

    def reply(self, w, req, payload=b""):
        """The reply as a dict, after checking that its text is UTF-8 as it
        stands (the client keeps bad bytes as surrogate escapes, which
        strict encoding refuses)."""
        if isinstance(req, (bytes, bytearray)):
            w.send_raw(fc.frame(req, payload))
            reply, data = w.read()
        else:
            reply, data = w.request(req, payload)
        text = reply["_text"]
        try:
            raw = text.encode("utf-8")
        except UnicodeEncodeError as e:
            self.fail("reply is not UTF-8: %r (%s)" % (text[:200], e))
        self.assertEqual(json.loads(raw.decode("utf-8", "strict"))["type"], reply["type"])
        return reply, data

    def serves(self, w):
        reply, _ = self.reply(w, {"type": "tokenize", "text": "ab"})
        self.assertEqual(reply["type"], "tokens", reply)

    def test_reply_texts_are_utf8(self):
        w = self.start(init=False)
        # A request type of bytes that are no UTF-8 is named in the error
        # with each bad sequence replaced.
        reply, _ = self.reply(w, b'{"type":"x\xff\xc3(\xe2\x82"}')
        self.assertEqual(reply["message"], "unknown request type: x\ufffd\ufffd(\ufffd")
        # A bad byte in a model path reaches the error the same way.
        reply, _ = self.reply(w, b'{"type":"init","modelPath":"/nonexistent/\xfe.gguf","isFirstStage":true,'
                                 b'"isLastStage":true}')
        self.assertEqual(reply["type"], "error")
        self.assertIn("/nonexistent/\ufffd.gguf", reply["message"])

        w = self.start()
        # The text of a detokenize reply is JSON text: pieces that are no
        # whole character become U+FFFD, whole characters pass as they are.
        cases = [
            ([0xFF], "\ufffd"),
            ([0xC3], "\ufffd"),
            ([0x61, 0xC3, 0x62], "a\ufffdb"),
            ([0xC3, 0xA9], "\u00e9"),
            ([0xE2, 0x82], "\ufffd"),
            ([0xE2, 0x82, 0xAC, 0x80], "\u20ac\ufffd"),
            ([0xED, 0xA0, 0x80], "\ufffd\ufffd\ufffd"),
        ]
        for ids, text in cases:
            reply, _ = self.reply(w, {"type": "detokenize", "ids": ids})
            self.assertEqual(reply["text"], text, ids)
        self.serves(w)

    def test_tokenize_beyond_the_reply_limit_names_it(self):
        w = self.start()
        # Every 0xFF byte becomes U+FFFD, three byte tokens of this
        # vocabulary: 4 MiB of them need 12,582,912 ids.
        n = 4 << 20
        reply, _ = self.reply(w, b'{"type":"tokenize","text":"' + b"\xff" * n + b'"}')
        self.assertEqual(reply["message"],
                         "tokenize: the text needs 12582912 tokens, more than the 1000000 a reply may carry")
        # Right at the limit the ids come back.
        reply, _ = self.reply(w, b'{"type":"tokenize","text":"' + b"\xff" * 333333 + b'a"}')
        self.assertEqual(reply["n"], 1000000)
        self.assertEqual(len(reply["ids"]), 1000000)
        reply, _ = self.reply(w, b'{"type":"tokenize","text":"' + b"\xff" * 333334 + b'"}')
        self.assertEqual(reply["message"],
                         "tokenize: the text needs 1000002 tokens, more than the 1000000 a reply may carry")
        self.serves(w)

    def test_multimodal_run_without_overrides(self):
        # The run copies no override rows; the reply is that of the same
        # tokens run plainly. (Without a sanitizer build only the answer can
        # be checked; the sanitizer check of the log catches a null copy.)
        w = self.start()
        ids = [5, 9, 2, 7]
        reply, _ = self.reply(w, {"type": "begin"})
        self.assertEqual(reply["type"], "began")
        reply, ref = self.reply(w, {"type": "run", "kind": "tokens", "nTokens": 4}, fc.pack_i32(ids))
        self.assertEqual(reply["type"], "result", reply)
        self.reply(w, {"type": "begin"})
        reply, got = self.reply(w, {"type": "run", "kind": "multimodal", "nTokens": 4, "nOverrides": 0},
                                fc.pack_i32(ids))
        self.assertEqual(reply["type"], "result", reply)
        self.assertEqual(fc.floats(got), fc.floats(ref))
        self.serves(w)


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    MODEL = os.path.join(TMP, "tiny.gguf")
    subprocess.run([WRITER, MODEL, "--vocab", "bpe", "--layers", "2"], check=True, stdout=subprocess.DEVNULL)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
