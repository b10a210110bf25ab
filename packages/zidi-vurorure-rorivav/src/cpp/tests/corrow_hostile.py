"""corrow answering hostile requests over frames, driven by the shared
standard-library frame client: each case gets a clear error reply or the
answer a sound request would get, every reply text is UTF-8 that a strict
decoder and a JSON parser accept, and the worker goes on serving afterwards.
Integer members beyond their type's range are refused by name and value,
and a request of millions of array entries costs the worker a small
multiple of its size (its peak resident memory, read from /proc). The model
is written at test time by the tiny-model writer (byte-level BPE
vocabulary, whose ids 0 to 255 stand for the bytes 0 to 255).

The worker's standard error is kept, and a sanitizer report in it fails the
test, so under a sanitizer build a fault without a visible effect (a null
pointer handed to memcpy for no bytes) fails too.

usage: corrow_hostile.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import json
import os
import re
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
            ready, _ = w.request({"type": "init", "requireGpu": False,
                                  "modelPath": MODEL, "isFirstStage": True, "isLastStage": True,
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

    def test_failed_calls_name_their_status_and_reason(self):
        # the message keeps the status text after the command; the status
        # and the reason are members of their own beside it, and a decode
        # refused for its positions says which sequence and which positions
        w = self.start()
        reply, _ = self.reply(w, {"type": "run", "kind": "tokens", "nTokens": 1}, fc.pack_i32([3]))
        self.assertEqual(reply["_text"], '{"type":"error","message":"run: {\\"status\\":3,\\"error\\":'
                                         '\\"eval: no active session\\"}","status":3,'
                                         '"reason":"eval: no active session"}')
        self.assertEqual(self.reply(w, {"type": "begin"})[0]["type"], "began")
        ids = [5, 6, 7, 8]
        self.assertEqual(self.reply(w, {"type": "run", "kind": "tokens", "nTokens": 4}, fc.pack_i32(ids))[0]["type"],
                         "result")
        reply, _ = self.reply(w, {"type": "run", "kind": "tokens", "nTokens": 1, "positions": [1]}, fc.pack_i32([9]))
        reason = ("eval_tokens: rodiv_decode failed rc=-1 (the seat as before): the tokens of sequence 0 in the "
                  "input batch have inconsistent sequence positions: - the last position stored in the memory "
                  "module of the context (i.e. the KV cache) for sequence 0 is X = 3 - the tokens for sequence 0 in "
                  "the input batch have a starting position of Y = 1 it is required that the sequence positions "
                  "remain consecutive: Y = X + 1")
        self.assertEqual((reply["status"], reply["reason"]), (6, reason), reply)
        self.assertEqual(json.loads(reply["message"][len("run: "):]), {"status": 6, "error": reason})
        # the seat as before: the next position is taken
        self.assertEqual(self.reply(w, {"type": "run", "kind": "tokens", "nTokens": 1, "positions": [4]},
                                    fc.pack_i32([9]))[0]["type"], "result")
        self.serves(w)

    def test_unknown_members_are_refused_naming_the_member_meant(self):
        # a guessed "nTokens" used to rewind to nothing ("kept":0); now no
        # member nobody reads changes anything
        w = self.start()
        self.assertEqual(self.reply(w, {"type": "begin"})[0]["type"], "began")
        self.assertEqual(self.reply(w, {"type": "run", "kind": "tokens", "nTokens": 4},
                                    fc.pack_i32([5, 6, 7, 8]))[0]["type"], "result")
        cases = [
            ({"type": "rewind", "nTokens": 2},
             "rewind: unknown member 'nTokens' (rewind reads 'nKeep', 'epoch' and 'toCheckpoint')"),
            ({"type": "rewind", "nkeep": 2}, "rewind: unknown member 'nkeep' (did you mean 'nKeep'?)"),
            ({"type": "run", "kind": "tokens", "nTokens": 1, "logitToKeep": 1},
             "run: unknown member 'logitToKeep' (did you mean 'logitsToKeep'?)"),
            ({"type": "reset", "all": True}, "reset: unknown member 'all' (reset takes no members)"),
            ({"type": "tokenize", "text": "a", "sqe": 1}, "tokenize: unknown member 'sqe' (did you mean 'seq'?)"),
            ({"type": "init", "modelPath": MODEL, "nCtxx": 64}, "init: unknown member 'nCtxx' (did you mean 'nCtx'?)"),
        ]
        for req, message in cases:
            reply, _ = self.reply(w, req, fc.pack_i32([9]) if req["type"] == "run" else b"")
            self.assertEqual((reply["type"], reply["message"]), ("error", message), req)
        # nested members and members named inside texts are no members
        reply, _ = self.reply(w, {"type": "tokenize", "text": "{\"x\": 1}"})
        self.assertEqual(reply["type"], "tokens", reply)
        # nothing was dropped: the next position is still 4
        self.assertEqual(self.reply(w, {"type": "rewind", "nKeep": 4})[0]["kept"], 4)
        self.assertEqual(self.reply(w, {"type": "run", "kind": "tokens", "nTokens": 1, "positions": [4]},
                                    fc.pack_i32([9]))[0]["type"], "result")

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

    def test_integer_members_outside_their_range(self):
        # Whichever handler reads it, an integer member beyond its type's
        # range is refused with its name and its value as sent; a refused
        # "seq" is answered without "seq", as no seat was named. The next
        # request is answered as it was before.
        r32 = " is outside the range of a 32-bit integer"
        u64 = " is outside the range of a 64-bit unsigned integer"
        hundred = "9" * 100
        cases = [
            ('{"type":"tokenize","text":"a","seq":4294967297}', "seq: seq 4294967297" + r32),
            ('{"type":"tokenize","text":"a","seq":2147483648}', "seq: seq 2147483648" + r32),
            ('{"type":"reset","seq":18446744073709551617}', "seq: seq 18446744073709551617" + r32),
            ('{"type":"run","seq":-2147483649}', "seq: seq -2147483649" + r32),
            ('{"type":"run","seq":%s}' % hundred, "seq: seq %s... (100 characters)%s" % (hundred[:40], r32)),
            ('{"type":"run","kind":"tokens","nTokens":4294967297}', "run: nTokens 4294967297" + r32),
            ('{"type":"run","kind":"tokens","nTokens":1,"epoch":4294967297}', "run: epoch 4294967297" + r32),
            ('{"type":"run","kind":"tokens","nTokens":1,"positions":[0],"positionAxes":4294967297}',
             "run: positionAxes 4294967297" + r32),
            ('{"type":"run","kind":"tokens","nTokens":1,"positions":[4294967296]}', "run: positions 4294967296" + r32),
            ('{"type":"run","kind":"tokens","nTokens":1,"logitsToKeep":-4294967295}',
             "run: logitsToKeep -4294967295" + r32),
            ('{"type":"run","kind":"tokens","nTokens":1,"sampleTopK":4294967297}', "run: sampleTopK 4294967297" + r32),
            ('{"type":"run","kind":"multimodal","nTokens":1,"nOverrides":4294967296}',
             "run: nOverrides 4294967296" + r32),
            ('{"type":"run","kind":"multimodal","nTokens":1,"overrideWidth":4294967360}',
             "run: overrideWidth 4294967360" + r32),
            ('{"type":"run","kind":"soft","nTokens":1,"nMix":2147483648}', "run: nMix 2147483648" + r32),
            ('{"type":"begin","epoch":4294967297}', "begin: epoch 4294967297" + r32),
            ('{"type":"begin","seatCtx":4294967552}', "begin: seatCtx 4294967552" + r32),
            ('{"type":"begin","gpuKeepWarmMs":2147483648}', "begin: gpuKeepWarmMs 2147483648" + r32),
            ('{"type":"begin","sessionId":"18446744073709551616"}', "begin: sessionId 18446744073709551616" + u64),
            ('{"type":"rewind","nKeep":4294967296}', "rewind: nKeep 4294967296" + r32),
            ('{"type":"detokenize","ids":[97,4294967393]}', "detokenize: ids 4294967393" + r32),
        ]
        w = self.start()
        after = {"type": "tokenize", "text": "ab", "seq": 0}
        want = self.reply(w, after)[0]["_text"]
        self.assertTrue(want.startswith('{"seq":0,"type":"tokens",'), want)
        for text, message in cases:
            with self.subTest(text[:80]):
                reply, _ = self.reply(w, text.encode())
                self.assertEqual(reply["_text"], json.dumps({"type": "error", "message": message},
                                                             separators=(",", ":")))
                self.assertEqual(self.reply(w, after)[0]["_text"], want)

        # The init members: refused before a stage is created, so that none
        # is left half set up; a member of the attention-profile checks is
        # refused before the old stage is torn down, which then serves on.
        h = "sha256:" + "a" * 64
        cases = [
            ({"nSeqMax": 4294967297}, "init: nSeqMax 4294967297" + r32, False),
            ({"nCtx": 2147483648}, "init: nCtx 2147483648" + r32, False),
            ({"recurrentCheckpoints": 4294967297}, "init: recurrentCheckpoints 4294967297" + r32, False),
            ({"mergePaths": [], "nMergePaths": 4294967296}, "init: nMergePaths 4294967296" + r32, False),
            ({"mtpPath": "m", "mtpDraftMax": 1, "mtpMaxStageBytes": "18446744073709551616"},
             "init: mtpMaxStageBytes 18446744073709551616" + u64, False),
            ({"attentionProfileId": h, "attentionProfilePath": "p", "attentionModelFingerprint": h,
              "attentionBundleFingerprint": h, "expertWindow": 2147483648},
             "init: expertWindow 2147483648" + r32, True),
        ]
        init = {"type": "init", "requireGpu": False,
                "modelPath": MODEL, "isFirstStage": True, "isLastStage": True, "nCtx": 256}
        plain = {"type": "tokenize", "text": "ab"}
        want = self.reply(w, plain)[0]["_text"]
        for extra, message, keeps_stage in cases:
            with self.subTest(extra):
                self.assertEqual(self.reply(w, dict(init, **extra))[0]["message"], message)
                if not keeps_stage:
                    self.assertEqual(self.reply(w, plain)[0]["message"], "tokenize: not ready")
                    ready, _ = self.reply(w, init)
                    self.assertEqual(ready["type"], "ready", ready)
                self.assertEqual(self.reply(w, plain)[0]["_text"], want)

    def test_request_memory_stays_near_its_size(self):
        # A request of 8 million array entries (16 MB of JSON) costs the
        # worker a small multiple of its size while it is read and answered:
        # the numbers go straight into their typed arrays. The peak is the
        # worker's own (VmHWM, reset to the resident size just before the
        # request through clear_refs). Each bound, in request sizes, counts
        # what the case must hold beside the request: 32 MB of numbers, the
        # stage library's copy of them where it keeps one, and a reply's
        # room.
        n = 8000001
        array = "[" + ",".join(["9"] * n) + "]"
        missing = os.path.join(TMP, "missing.gguf")
        cases = [
            ("detokenize ids", '{"type":"detokenize","ids":%s}',
             "detokenize: the text needs 8000001 bytes, more than the 8000000 a reply may carry", 6.0),
            ("run positions", '{"type":"run","kind":"tokens","nTokens":1,"positions":%s}',
             "run tokens: payload too small", 3.5),
            ("run ngramIds", '{"type":"run","kind":"tokens","nTokens":1,"ngramIds":%s}',
             "run: ngramIds needs 3 int32 per token", 3.5),
            ("init warmupBatches", '{"type":"init","modelPath":"' + missing + '","warmupBatches":%s}',
             "init: cannot open model file '" + missing + "': No such file or directory", 3.5),
            # (a model that is there, so that the stage library sees the split)
            ("init tensorSplit", '{"type":"init","modelPath":"' + MODEL + '","tensorSplit":%s}',
             "dudavo_create failed: dudavo_create: tensor_split has 8000001 entries", 5.5),
        ]
        for name, pattern, message, bound in cases:
            with self.subTest(name):
                w = self.start()
                self.reply(w, {"type": "begin"})
                want = self.reply(w, {"type": "tokenize", "text": "ab"})[0]["_text"]
                text = (pattern % array).encode()
                with open("/proc/%d/clear_refs" % w.proc.pid, "w") as f:
                    f.write("5")
                base = self.peak_resident(w)
                reply, _ = self.reply(w, text)
                grown = self.peak_resident(w) - base
                self.assertTrue(reply["message"].startswith(message), reply["message"][:200])
                if not self.sanitized(w):
                    self.assertLess(grown, bound * len(text), "%s: the peak grew by %.1f request sizes"
                                    % (name, grown / len(text)))
                if name.startswith("init"):
                    ready, _ = self.reply(w, {"type": "init", "requireGpu": False,
                                              "modelPath": MODEL, "isFirstStage": True,
                                              "isLastStage": True, "nCtx": 256})
                    self.assertEqual(ready["type"], "ready", ready)
                self.assertEqual(self.reply(w, {"type": "tokenize", "text": "ab"})[0]["_text"], want)

    @staticmethod
    def sanitized(w):
        # A sanitizer's allocator keeps freed blocks and shadow memory of its
        # own, which no bound on the worker's own use can allow for; its
        # runtime is a library in the map, or shows as shadow reserved by
        # the terabyte.
        with open("/proc/%d/maps" % w.proc.pid) as f:
            if re.search(r"lib[at]san", f.read()):
                return True
        with open("/proc/%d/status" % w.proc.pid) as f:
            return int(re.search(r"^VmSize:\s+(\d+) kB", f.read(), re.M).group(1)) > 1 << 30

    @staticmethod
    def peak_resident(w):
        with open("/proc/%d/status" % w.proc.pid) as f:
            return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1)) * 1024


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    MODEL = os.path.join(TMP, "tiny.gguf")
    subprocess.run([WRITER, MODEL, "--vocab", "bpe", "--layers", "2"], check=True, stdout=subprocess.DEVNULL)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
