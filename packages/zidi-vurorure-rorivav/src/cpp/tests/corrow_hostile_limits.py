"""corrow against requests whose numbers the worker must not trust: cache
type ids without blocks, a context longer than the machine can hold or than
a model's learned position table (refused with the reason), runs
that announce far more tokens than their payload carries, and more threads
than the system will start. Each is answered with an error reply (or served
with what there is) and the worker goes on serving. The requests that would
allocate run under a capped address space, so that an allocation made
before the check shows as a different answer rather than as memory used.

The model is the tiny-model writer's four-layer model (and its GPT-2 row
for the position table); the client is the shared standard-library frame
client.

usage: corrow_hostile_limits.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import os
import re
import subprocess
import sys
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
MODEL = GPT2 = None


class HostileLimits(unittest.TestCase):
    def worker(self):
        w = fc.Worker([CORROW])
        self.addCleanup(w.close)
        return w

    def init(self, **extra):
        req = {"type": "init", "requireGpu": False,
               "modelPath": MODEL, "isFirstStage": True, "isLastStage": True, "nCtx": 256}
        req.update(extra)
        return req

    def reply(self, w, req, payload=b""):
        answer = w.request(req, payload)
        self.assertIsNotNone(answer, "the worker ended on %r" % (req,))
        return answer[0]

    def ready(self, w, **extra):
        r = self.reply(w, self.init(**extra))
        self.assertEqual(r["type"], "ready", r)
        return r

    def serving(self, w):
        self.assertEqual(self.reply(w, {"type": "tokenize", "text": "ab"})["type"], "tokens")

    def test_cache_type_ids_without_blocks_are_refused(self):
        w = self.worker()
        for key in ("typeK", "typeV"):
            for value in (4, 5, 31, 38, 44, 99, 2147483647):
                r = self.reply(w, self.init(**{key: value}))
                self.assertEqual(r["_text"], '{"type":"error","message":"init: %s %d is not a cache element type"}'
                                 % (key, value))
                self.assertEqual(self.reply(w, {"type": "tokenize", "text": "a"})["message"], "tokenize: not ready")
        # A negative id keeps the default type.
        self.ready(w, typeK=-5, typeV=-2147483648)
        self.serving(w)

    def test_context_longer_than_memory_is_refused_before_allocating(self):
        w = self.worker()
        fc.cap_address_space(w.proc.pid, 256 << 20)
        r = self.reply(w, self.init(nCtx=2147483647))
        self.assertEqual(r["type"], "error", r)
        self.assertRegex(r["message"], r"^dudavo_create failed: dudavo_create: nCtx 2147483647 needs at least "
                                       r"[0-9]+ MiB of KV cache, more than the [0-9]+ MiB of physical memory$")
        need, have = map(int, re.findall(r"([0-9]+) MiB", r["message"]))
        self.assertGreater(need, have)
        self.ready(w)
        self.serving(w)

    def test_context_longer_than_a_position_table_is_refused_with_the_reason(self):
        # the reply says why the context could not be made, not only that
        w = self.worker()
        r = self.reply(w, self.init(modelPath=GPT2, nCtx=512))
        self.assertEqual(r["_text"], '{"type":"error","message":"dudavo_create failed: dudavo_create: failed to '
                         'create rodiv_context: rodiv_init_from_model: failed to initialize the context: gpt2: a '
                         'context of 512 positions per sequence is longer than the 256 rows of its position table '
                         '(n_ctx_train)"}')
        self.ready(w, modelPath=GPT2, nCtx=256)
        self.serving(w)

    def test_runs_without_their_payload_allocate_no_output(self):
        # 262,144 rows of the vocabulary would take far more than the cap.
        w = self.worker()
        vocab = self.ready(w)["vocabSize"]
        self.assertEqual(self.reply(w, {"type": "begin"})["type"], "began")
        fc.cap_address_space(w.proc.pid, 128 << 20)
        n = 262144
        self.assertGreater(4 * n * vocab, 2 * (128 << 20))
        cases = [
            ("tokens", "run tokens: payload too small"),
            ("multimodal", "run multimodal: payload size mismatch, expected %d bytes" % (4 * n)),
            ("soft", "run soft: payload too small"),
            ("hidden", "run hidden: payload too small"),
        ]
        for kind, message in cases:
            r = self.reply(w, {"type": "run", "kind": kind, "nTokens": n})
            self.assertEqual((r["type"], r.get("message")), ("error", message), kind)
        r = self.reply(w, {"type": "run", "kind": "tokens", "nTokens": 2}, fc.pack_i32([1, 2]))
        self.assertEqual((r["type"], r["rows"], r["width"]), ("result", 2, vocab))

    def test_threads_the_system_will_not_start_are_done_without(self):
        ids = [5, 9, 14, 2]
        one = self.worker()
        self.ready(one)
        self.reply(one, {"type": "begin"})
        want = one.request({"type": "run", "kind": "tokens", "nTokens": len(ids)}, fc.pack_i32(ids))[1]

        # The address space leaves room for a few of the 411 thread stacks.
        w = self.worker()
        self.ready(w, nThreads=411)
        self.reply(w, {"type": "begin"})
        fc.cap_address_space(w.proc.pid, 96 << 20)
        answer = w.request({"type": "run", "kind": "tokens", "nTokens": len(ids)}, fc.pack_i32(ids))
        self.assertIsNotNone(answer, "the worker ended")
        self.assertEqual(answer[0]["type"], "result", answer[0])
        got = fc.floats(answer[1])
        self.assertEqual(len(got), len(fc.floats(want)))
        for a, b in zip(got, fc.floats(want)):
            self.assertAlmostEqual(a, b, delta=1e-4 * max(1.0, abs(b)))
        self.serving(w)


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    MODEL = os.path.join(TMP, "tiny.gguf")
    subprocess.run([WRITER, MODEL, "--vocab", "bpe", "--layers", "4", "--weight-scale", "0.5"],
                   check=True, stdout=subprocess.DEVNULL)
    # a learned position table of 256 rows
    GPT2 = os.path.join(TMP, "gpt2.gguf")
    subprocess.run([WRITER, GPT2, "--arch", "gpt2", "--vocab", "bpe"], check=True, stdout=subprocess.DEVNULL)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
