"""corrow drafting with the NextN block of the qwen35 and deepseek2 rows of
the tiny-model kit, over frames, driven by the shared standard-library
frame client.

Each row serves as a model in two files whose second holds the NextN block
("mtpPath" names the model's own first file), and as a trunk in two files
with the block in an "mtpPath" sidecar. The reference is the independent
numpy pass (tests/reference/lm_forward.py, "draft"): the trunk over the
seat's tokens, the NextN block following them as a drafter does, and its
greedy steps from the sampled token, ties to the lower id. A draft after a
prompt, a draft after two of three drafted tokens were accepted (the
third rewound and replaced), and a draft after a stop, a rejoin and the
evaluation that restarts the drafter each give the reference's tokens.

usage: corrow_mtp.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import json
import os
import subprocess
import sys
import unittest

import corrow_kit as kit  # beside this file
import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
ROWS = ("qwen35", "deepseek2")
PROMPT = [1, 5, 9, 13, 17, 21]
DRAFT_MAX = 3


def write(arch, name, *extra):
    out = subprocess.run([WRITER, os.path.join(TMP, name), "--arch", arch, "--weight-scale", "0.3"] + list(extra),
                         check=True, stdout=subprocess.PIPE).stdout.decode().split()
    return out


def variants(arch):
    # (name, init members) of the two ways the drafter comes
    whole = write(arch, arch, "--splits", "--nextn", "1")
    trunk = write(arch, arch + "-trunk", "--splits", "--nextn", "0")
    sidecar = write(arch, arch + "-mtp.gguf", "--mtp-sidecar", "--nextn", "1")[0]
    return [("model file", {"modelPath": whole[0], "mergePaths": whole[1:], "mtpPath": whole[0]}),
            ("sidecar", {"modelPath": trunk[0], "mergePaths": trunk[1:], "mtpPath": sidecar})]


def argmax(row):
    return max(range(len(row)), key=lambda j: (row[j], -j))


class Drafting(unittest.TestCase):
    def start(self, **init):
        init.setdefault("nCtx", 256)
        return kit.start(self, CORROW, init.pop("modelPath"), **init)

    def ok(self, w, req, payload=b""):
        return kit.ok(self, w, req, payload)

    def err(self, w, req, payload=b""):
        reply, _ = w.request(req, payload)
        self.assertEqual(reply["type"], "error", (req, reply))
        return reply["message"]

    def run_ids(self, w, ids, pos):
        reply, data = kit.tokens(self, w, ids, positions=list(range(pos, pos + len(ids))))
        return fc.floats(data), reply["width"]

    def reference(self, model, tokens, token, n, first=0):
        rows = kit.reference(TMP, {"model": model, "calls": [tokens], "kv_f16": True,
                                   "draft": {"token": token, "n": n, "from": first}})
        width = len(rows) // n
        return [argmax(rows[i * width:(i + 1) * width]) for i in range(n)], rows

    def draft(self, w, token, n_past, n_max=DRAFT_MAX, **extra):
        req = {"type": "mtp_draft", "token": token, "nPast": n_past, "nMax": n_max}
        req.update(extra)
        return self.ok(w, req)[0]["tokens"]

    def check_variant(self, arch, name, init):
        what = "%s, %s" % (arch, name)
        w, ready = self.start(mtpDraftMax=DRAFT_MAX, **init)
        self.assertEqual(ready["mtpDraftMax"], DRAFT_MAX, what)
        self.assertTrue(ready["mtpStop"] and ready["mtpRejoin"], what)
        self.assertGreaterEqual(ready["rewindWindow"], DRAFT_MAX, what)
        # the numpy pass reads the whole model in one file
        model = os.path.join(TMP, arch + "-whole.gguf")
        if not os.path.exists(model):
            write(arch, arch + "-whole.gguf", "--nextn", "1")
        self.ok(w, {"type": "begin"})
        logits, vocab = self.run_ids(w, PROMPT, 0)
        seat = list(PROMPT)
        s = argmax(logits[-vocab:])
        got = self.draft(w, s, len(seat))
        want, _ = self.reference(model, seat, s, DRAFT_MAX)
        self.assertEqual(got, want, what + ": after the prompt")

        # the same draft once more: drafting leaves the drafter as it was
        self.assertEqual(self.draft(w, s, len(seat)), want, what)
        # no budget, a wrong count of held tokens, a certainty never reached
        self.assertEqual(self.draft(w, s, len(seat), n_max=0), [], what)
        self.assertEqual(self.draft(w, s, len(seat) - 1), [], what)
        self.assertEqual(self.draft(w, s, len(seat), pMin=1), [], what)
        self.assertEqual(self.draft(w, s, len(seat)), want, what + ": still in step")

        # verify: the sampled token and the three drafts in one run; the
        # first two accepted, the third rewound and replaced
        n = len(seat)
        self.run_ids(w, [s] + got, n)
        self.ok(w, {"type": "rewind", "nKeep": n + 3})
        c = (got[2] + 1) % vocab
        logits, _ = self.run_ids(w, [c], n + 3)
        seat += [s, got[0], got[1], c]
        s2 = argmax(logits)
        want, _ = self.reference(model, seat, s2, DRAFT_MAX)
        self.assertEqual(self.draft(w, s2, len(seat)), want, what + ": after two of three accepted")

        # stop: nothing drafts; rejoin reports the drafter out of step, and
        # the next evaluation restarts it from its own positions
        self.assertEqual(self.ok(w, {"type": "mtp_stop"})[0]["_text"], '{"type":"mtp_stopped"}')
        self.assertEqual(self.draft(w, s2, len(seat)), [], what)
        self.assertEqual(self.ok(w, {"type": "mtp_rejoin"})[0]["_text"], '{"type":"mtp_rejoined","inStep":false}')
        restart = len(seat)
        logits, _ = self.run_ids(w, [s2], restart)
        seat.append(s2)
        s3 = argmax(logits)
        want, _ = self.reference(model, seat, s3, DRAFT_MAX, first=restart)
        self.assertEqual(self.draft(w, s3, len(seat)), want, what + ": after the rejoin")
        self.assertEqual(self.ok(w, {"type": "mtp_rejoin"})[0]["inStep"], True, what)

        # a stage with a drafter follows one sequence: every batch is refused
        msg = self.err(w, {"type": "run_batch", "kind": "tokens", "seqs": [0], "epochs": [1], "nTokens": [1],
                           "keeps": [1], "positions": [len(seat)]}, fc.pack_i32([1]))
        self.assertEqual(json.loads(msg[len("run_batch: "):]),
                         {"status": 1, "error": "eval_batch: a stage with an MTP drafter follows one sequence"})

    def test_drafts_equal_the_numpy_nextn_block(self):
        for arch in ROWS:
            for name, init in variants(arch):
                self.check_variant(arch, name, init)

    def test_memory_limit_drops_the_drafter(self):
        # below what the stage holds with the drafter the worker comes up
        # without it and says why; a limit far above keeps it
        _, init = variants("qwen35")[1]
        w, ready = self.start(mtpDraftMax=DRAFT_MAX, mtpMaxStageBytes="4096", **dict(init))
        self.assertEqual(ready["mtpDraftMax"], 0, ready)
        self.assertNotIn("mtpStop", ready)
        self.assertRegex(ready["mtpUnavailable"],
                         r"^mtp_headroom: the stage holds \d+ MiB with the drafter \(\d+ MiB of it the drafter's; "
                         r"\d+ MiB of mapped weights not counted\), over the 0 MiB free past the reserve$")
        self.ok(w, {"type": "begin"})
        self.assertEqual(self.err(w, {"type": "mtp_draft", "token": 1, "nPast": 1, "nMax": 3}),
                         'mtp_draft: {"status":1,"error":"mtp_draft: this stage has no MTP drafter"}')
        w, ready = self.start(mtpDraftMax=DRAFT_MAX, mtpMaxStageBytes=1 << 40, **dict(init))
        self.assertEqual(ready["mtpDraftMax"], DRAFT_MAX, ready)
        self.assertNotIn("mtpUnavailable", ready)

    def test_without_a_drafter(self):
        path = os.path.join(TMP, "rodiv.gguf")
        kit.write_row(WRITER, path, "rodiv")
        w, ready = self.start(modelPath=path)
        self.assertEqual(ready["mtpDraftMax"], 0)
        self.assertNotIn("mtpStop", ready)
        self.ok(w, {"type": "begin"})
        for req, text in (({"type": "mtp_draft", "token": 1, "nPast": 1, "nMax": 3},
                           "mtp_draft: this stage has no MTP drafter"),
                          ({"type": "mtp_stop"}, "mtp_stop: this stage has no MTP drafter"),
                          ({"type": "mtp_rejoin"}, "mtp_rejoin: this stage has no MTP drafter")):
            msg = self.err(w, req)
            prefix = req["type"] + ": "
            self.assertEqual(json.loads(msg[len(prefix):]), {"status": 1, "error": text})
        for n_max in (-1, 262145):
            self.assertEqual(self.err(w, {"type": "mtp_draft", "token": 1, "nPast": 1, "nMax": n_max}),
                             "mtp_draft: nMax out of range")


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    unittest.main(argv=[sys.argv[0]], verbosity=2)
