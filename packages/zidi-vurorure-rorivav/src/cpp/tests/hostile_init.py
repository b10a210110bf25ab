"""corrow given hostile model files and layer ranges at init: a layer end
past the file's blocks, a file whose block count is below the blocks its
tensors hold, norm epsilons that are negative or not finite, a FIFO, a
directory, a device or nothing at all as the model, as a merged file or as
the drafter, a WordPiece vocabulary with byte tokens, and files that do not
load. Each is answered at once with one
error reply that names the file and the reason (init's own, "cannot open
... : No such file or directory", for a file it cannot open; the loader's
for one that does not load; for the layer end, a stage that serves the
last layer), and the worker goes on serving: it answers the next request,
loads a good model and ends on "dispose".

Every reply is awaited with a time limit, so a worker that blocks on a FIFO
fails the test instead of hanging it. The models are written at test time
by the tiny-model writer.

usage: hostile_init.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import os
import subprocess
import sys
import threading
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
REPLY_SECONDS = 60


def write_model(name, *args):
    path = os.path.join(TMP, name)
    subprocess.run([WRITER, path, "--layers", "4"] + list(args), check=True, stdout=subprocess.DEVNULL)
    return path


class HostileInit(unittest.TestCase):
    def start(self):
        w = fc.Worker([CORROW])
        self.addCleanup(lambda: w.proc.poll() is None and w.proc.kill())
        return w

    def answer(self, w, req, payload=b""):
        """The reply to one request, or a failure when none comes in time."""
        got = []
        t = threading.Thread(target=lambda: got.append(w.request(req, payload)), daemon=True)
        t.start()
        t.join(REPLY_SECONDS)
        if t.is_alive():
            w.proc.kill()
            self.fail("no reply within %d s to %s" % (REPLY_SECONDS, req))
        self.assertIsNotNone(got[0], "the worker ended on %s" % req)
        return got[0]

    def init(self, w, **keys):
        req = {"type": "init", "requireGpu": False, "isFirstStage": True, "isLastStage": True, "nCtx": 64}
        req.update(keys)
        return self.answer(w, req)[0]

    def logits(self, w, ids):
        self.assertEqual(self.answer(w, {"type": "begin"})[0]["type"], "began")
        reply, data = self.answer(w, {"type": "run", "kind": "tokens", "nTokens": len(ids)}, fc.pack_i32(ids))
        self.assertEqual(reply["type"], "result", reply)
        return fc.floats(data)

    def end_with_dispose(self, w):
        w.send({"type": "dispose"})
        code, rest = w.close(timeout=REPLY_SECONDS)
        self.assertEqual((code, rest), (0, b""))

    def test_layer_end_past_the_blocks_serves_the_last_layer(self):
        ok = write_model("ok.gguf")
        ids = [3, 1, 4, 1, 5]
        w = self.start()
        stages = [({}, 4), ({"layerEnd": 100}, 4), ({"layerStart": 2, "layerEnd": 100, "isFirstStage": False}, 2)]
        for keys, layers in stages:
            ready = self.init(w, modelPath=ok, **keys)
            self.assertEqual(ready["type"], "ready", (keys, ready))
            self.assertEqual(ready["layerCount"], layers, keys)
            if not keys:
                ref = self.logits(w, ids)
            elif "layerStart" not in keys:
                self.assertEqual(self.logits(w, ids), ref)
        self.end_with_dispose(w)

    def test_hostile_files_are_refused_and_the_worker_serves_on(self):
        ok = write_model("good.gguf")
        liar = write_model("liar.gguf", "--block-count", "2")
        eps = {v: write_model("eps-%s.gguf" % v, "--rms-eps", v) for v in ("-1e-05", "nan", "inf")}
        fifo = os.path.join(TMP, "fifo.gguf")
        if os.path.exists(fifo):
            os.unlink(fifo)
        os.mkfifo(fifo)
        directory = os.path.join(TMP, "a-directory.gguf")
        os.makedirs(directory, exist_ok=True)
        text = os.path.join(TMP, "text.gguf")
        with open(text, "w") as f:
            f.write("not a model\n")
        missing = os.path.join(TMP, "missing.gguf")
        # a WordPiece vocabulary has no byte tokens: rendering one ended the
        # process when the vocabulary built its pieces
        wpm_bytes = write_model("wpm-bytes.gguf", "--arch", "bert", "--vocab", "wpm-bytes")

        def failed(path, reason):
            return "dudavo_create failed: dudavo_create: failed to load GGUF: %s: %s" % (path, reason)

        # a file that cannot be opened is refused by init itself, naming the
        # member's file and the reason, before the stage library is called
        def unopened(path, reason, what="model file", key=""):
            return "init: cannot open %s '%s'%s: %s" % (what, path, " (%s)" % key if key else "", reason)

        lie = "tensor 'blk.2.attn_k.weight' belongs to a block past the 2 blocks that rodiv.block_count declares"
        eps_text = ("error loading model hyperparameters: rodiv.attention.layer_norm_rms_epsilon is %s: "
                    "a norm epsilon must be finite and not negative")
        cases = [
            ({"modelPath": liar, "layerEnd": 100}, failed(liar, lie)),
            ({"modelPath": liar, "layerStart": 1, "isFirstStage": False, "isLastStage": False}, failed(liar, lie)),
            ({"modelPath": eps["-1e-05"]}, failed(eps["-1e-05"], eps_text % "-1e-05")),
            ({"modelPath": eps["nan"]}, failed(eps["nan"], eps_text % "nan")),
            ({"modelPath": eps["inf"]}, failed(eps["inf"], eps_text % "inf")),
            # none of these is opened (a FIFO would block the worker)
            ({"modelPath": fifo}, unopened(fifo, "not a regular file")),
            ({"modelPath": directory}, unopened(directory, "Is a directory")),
            ({"modelPath": "/dev/null"}, unopened("/dev/null", "not a regular file")),
            ({"modelPath": ok, "mergePaths": [fifo]}, unopened(fifo, "not a regular file", "merged model file",
                                                              "mergePaths")),
            ({"modelPath": ok, "mergePaths": [missing]}, unopened(missing, "No such file or directory",
                                                                 "merged model file", "mergePaths")),
            ({"modelPath": fifo, "nCpuMoe": 1}, unopened(fifo, "not a regular file")),
            ({"modelPath": missing}, unopened(missing, "No such file or directory")),
            # the drafter's file only when a drafter is asked for
            ({"modelPath": ok, "mtpPath": missing, "mtpDraftMax": 2},
             unopened(missing, "No such file or directory", "drafter file", "mtpPath")),
            ({"modelPath": wpm_bytes},
             failed(wpm_bytes, "error loading model vocabulary: token 6 'a' has the byte type, but a WPM (WordPiece) "
                               "vocabulary has no byte tokens: its pieces are whole texts")),
            ({"modelPath": text},
             failed(text, "gguf_init_from_reader: invalid magic characters: 'not ', expected 'GGUF'; "
                          "rodiv_model_loader: failed to load model from " + text)),
        ]
        w = self.start()
        for keys, message in cases:
            reply = self.init(w, **keys)
            self.assertEqual(reply, {"type": "error", "message": message, "_text": reply["_text"]}, keys)
            reply, _ = self.answer(w, {"type": "tokenize", "text": "a"})
            self.assertEqual(reply["message"], "tokenize: not ready", keys)
        ready = self.init(w, modelPath=ok)
        self.assertEqual(ready["type"], "ready", ready)
        self.assertEqual(len(self.logits(w, [1, 2])), 2 * ready["vocabSize"])
        self.end_with_dispose(w)

    def test_integer_members_of_another_json_type_are_refused(self):
        # "typeK": "f32" used to keep the default cache type without a word;
        # a refused init keeps the stage that was serving
        ok = write_model("typed.gguf")
        w = self.start()
        ready = self.init(w, modelPath=ok)
        self.assertEqual(ready["type"], "ready", ready)
        ref = self.logits(w, [2, 7])
        for raw, message in (
                ('"typeK": "f32"', 'typeK takes an integer, not a string ("f32")'),
                ('"typeV": "1"', 'typeV takes an integer, not a string ("1")'),
                ('"nCtx": true', "nCtx takes an integer, not a boolean (true)"),
                ('"nThreads": {"n": 4}', "nThreads takes an integer, not an object"),
                ('"flashAttnType": [1]', "flashAttnType takes an integer, not an array")):
            text = '{"type":"init","requireGpu":false,"isFirstStage":true,"isLastStage":true,' \
                   '"modelPath":"%s",%s}' % (ok, raw)
            reply = self.answer(w, text)[0]
            self.assertEqual(reply["message"], "init: " + message, raw)
            self.assertEqual(self.logits(w, [2, 7]), ref, raw + ": the stage before")
        # null is "not given", and numbers are read as before
        for extra in ({"typeK": None}, {"typeK": 0, "typeV": 0}):
            self.assertEqual(self.init(w, modelPath=ok, **extra)["type"], "ready", extra)
        self.end_with_dispose(w)


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
