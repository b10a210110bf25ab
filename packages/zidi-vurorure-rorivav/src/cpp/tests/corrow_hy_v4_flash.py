"""corrow serving the kit's hy_v4_flash row with its Engram table mounted
from part files, driven by the shared standard-library frame client.

The reference is the same row written with the table inside the model file
and served whole: the model written without it, its table read from the
part files in tier 0 (files) and tier 1 (RAM), gives the same logits served
whole and split at every boundary over two chained workers (the first
handing n_hc x n_embd floats per token to the second), every run carrying
three n-gram ids per token. Around it: init refusals for missing parts, a
mount that fails and a re-init that then mounts in the other tier, a run
without ids refused with the seat unchanged, a run whose row reads fail
answered with the read error and its replay equal to the reference, and
"prefetch" frames that get no reply but post read-ahead on a tier-0
consumer stage (counted from the stage library's trace on standard error),
also after an init refused before it tore that stage down;
and no expert window on its latent experts.

usage: corrow_hy_v4_flash.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import os
import shutil
import subprocess
import sys
import unittest

import corrow_kit as kit  # beside this file
import frame_client as fc  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
N_LAYER, HC, N_EMBD = 4, 2, 64
HEADS = 8  # (3 - 1) x 2 heads in each of the two Engram layers (1 and 2)
PROMPT, STEPS = [1, 5, 9, 13, 17, 21, 25], [3, 7, 11, 2, 30]


def write(name, *extra):
    # the model file and, with --engram-parts, its part files in head order
    path = os.path.join(TMP, name)
    out = subprocess.run([WRITER, path, "--arch", "hy_v4_flash", "--weight-scale", "0.3"] + list(extra),
                         check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    return out[0], out[1:]


WHOLE = PARTED = PARTS = None


def ngram_ids(history, ids):
    # three ids per token: the token and the two before it in the sequence
    # (-1 before its start)
    out, seq = [], list(history)
    for t in ids:
        seq.append(t)
        out += [seq[-1], seq[-2] if len(seq) >= 2 else -1, seq[-3] if len(seq) >= 3 else -1]
    return out


class HyV4Flash(unittest.TestCase):
    def start(self, path, env=None, stderr=None, **init):
        return kit.start(self, CORROW, path, env=env, stderr=stderr, **init)

    def init_error(self, **init):
        w = fc.Worker([CORROW])
        self.addCleanup(w.close)
        req = {"type": "init", "requireGpu": False, "isFirstStage": True, "isLastStage": True, "nCtx": 256}
        req.update(init)
        reply, _ = w.request(req)
        self.assertEqual(reply["type"], "error", reply)
        return w, reply["message"]

    def run_tokens(self, w, ids, pos, history, with_ids=True):
        req = {"type": "run", "kind": "tokens", "nTokens": len(ids), "positions": list(range(pos, pos + len(ids)))}
        if with_ids:
            req["ngramIds"] = ngram_ids(history, ids)
        return w.request(req, fc.pack_i32(ids))

    def calls(self):
        return [PROMPT] + [[t] for t in STEPS]

    def reference(self):
        w, ready = self.start(WHOLE)
        kit.ok(self, w, {"type": "begin"})
        want, pos, history = [], 0, []
        for call in self.calls():
            # the table is in the model: no ids are needed
            reply, data = self.run_tokens(w, call, pos, history, with_ids=False)
            self.assertEqual(reply["type"], "result", reply)
            want += fc.floats(data)
            pos += len(call)
            history += call
        return want, ready["vocabSize"]

    def expect_near(self, got, want, v, what):
        self.assertEqual(len(got), len(want), what)
        kit.expect_rows_near(self, got, want, v, 1e-4, what + ", ")

    def test_parts_in_either_tier_equal_the_in_model_table_whole_and_split(self):
        want, v = self.reference()
        for tier in (0, 1):
            w, ready = self.start(PARTED, plePaths=PARTS, engramTier=tier)
            kit.ok(self, w, {"type": "begin"})
            got, pos, history = [], 0, []
            for call in self.calls():
                reply, data = self.run_tokens(w, call, pos, history)
                self.assertEqual(reply["type"], "result", reply)
                self.assertEqual(reply["ngramIdsAck"], len(call))
                got += fc.floats(data)
                pos += len(call)
                history += call
            self.expect_near(got, want, v, "tier %d whole" % tier)

            for k in range(1, N_LAYER):
                first, ready_a = self.start(PARTED, plePaths=PARTS, engramTier=tier, layerStart=0, layerEnd=k,
                                            isLastStage=False)
                second, _ = self.start(PARTED, plePaths=PARTS, engramTier=tier, layerStart=k, layerEnd=0,
                                       isFirstStage=False)
                self.assertEqual(ready_a["hiddenSize"], HC * N_EMBD, k)
                kit.ok(self, first, {"type": "begin"})
                kit.ok(self, second, {"type": "begin"})
                got, pos, history = [], 0, []
                for call in self.calls():
                    hidden, data = self.run_tokens(first, call, pos, history)
                    self.assertEqual(hidden["type"], "result", (k, hidden))
                    self.assertEqual((hidden["width"], hidden["rows"]), (HC * N_EMBD, len(call)), k)
                    out, logits = kit.ok(self, second, {"type": "run", "kind": "hidden", "nTokens": len(call),
                                                         "positions": list(range(pos, pos + len(call))),
                                                         "ngramIds": ngram_ids(history, call)}, data)
                    self.assertEqual(out["rows"], len(call))
                    got += fc.floats(logits)
                    pos += len(call)
                    history += call
                self.expect_near(got, want, v, "tier %d split at %d" % (tier, k))

    def test_init_mounts_or_refuses(self):
        # no parts, or a head missing: refused naming the first short layer
        _, msg = self.init_error(modelPath=PARTED)
        self.assertEqual(msg, "dudavo_create failed: dudavo_create: hyflash-engram-parts-missing: layer 1 "
                              "(module 0) has 0/4 head parts, missing heads 0,1,2,3")
        _, msg = self.init_error(modelPath=PARTED, plePaths=PARTS[:2] + PARTS[3:])
        self.assertEqual(msg, "dudavo_create failed: dudavo_create: hyflash-engram-parts-missing: layer 1 "
                              "(module 0) has 3/4 head parts, missing heads 2")
        # latent grouped experts take no expert window
        _, msg = self.init_error(modelPath=WHOLE, expertWindow=2)
        self.assertEqual(msg, "dudavo_create failed: dudavo_create: an expert window (LES) cannot serve a latent "
                              "grouped-MoE model (<arch>.expert_latent_length); the latent graph bypasses "
                              "build_moe_ffn, where the window maps expert ids to slots")
        # a stage whose layers hold no Engram layer needs no parts
        w, _ = self.start(PARTED, layerStart=0, layerEnd=1, isLastStage=False)
        kit.ok(self, w, {"type": "begin"})
        reply, _ = self.run_tokens(w, PROMPT, 0, [], with_ids=False)
        self.assertEqual(reply["type"], "result", reply)

        # a mount that fails on its third path, then the same worker mounts
        # all of them in the other tier
        bad = os.path.join(TMP, "not-a-part.gguf")
        with open(bad, "wb") as f:
            f.write(b"not gguf")
        w, msg = self.init_error(modelPath=PARTED, plePaths=PARTS[:2] + [bad] + PARTS[2:], engramTier=0)
        self.assertEqual(msg, "dudavo_create failed: dudavo_create: hyflash-engram-part-not-gguf: " + bad)
        req = {"type": "init", "requireGpu": False,
               "modelPath": PARTED, "isFirstStage": True, "isLastStage": True, "nCtx": 256,
               "plePaths": PARTS, "engramTier": 1}
        ready, _ = w.request(req)
        self.assertEqual(ready["type"], "ready", ready)

    def test_runs_without_ids_or_with_failed_reads(self):
        want, v = self.reference()
        # direct reads go through positioned reads, so a part cut after the
        # mount makes the gather fail instead of faulting on a mapping
        own = [os.path.join(TMP, "cut-%d.gguf" % g) for g in range(HEADS)]
        for src, dst in zip(PARTS, own):
            shutil.copyfile(src, dst)
        w, _ = self.start(PARTED, env={"RODIV_HYF_ENGRAM_DIRECT": "1"}, plePaths=own, engramTier=0)
        kit.ok(self, w, {"type": "begin"})

        reply, _ = self.run_tokens(w, PROMPT, 0, [], with_ids=False)
        self.assertEqual(reply["type"], "error", reply)
        self.assertEqual(reply["message"],
                         'run: {"status":1,"error":"eval_tokens: hyflash-engram-ids-missing: this stage runs an '
                         'Engram layer and needs %d token ids (ngramIds), got 0"}' % (3 * len(PROMPT)))

        # the refused run left the seat as it was: the prompt runs now
        reply, data = self.run_tokens(w, PROMPT, 0, [])
        self.assertEqual(reply["type"], "result", reply)
        got = fc.floats(data)

        # the next step's reads fail: the run fails with the read error
        for path in own:
            with open(path, "r+b") as f:
                f.truncate(0)
        reply, _ = self.run_tokens(w, [STEPS[0]], len(PROMPT), PROMPT)
        self.assertEqual(reply["type"], "error", reply)
        self.assertTrue(reply["message"].startswith('run: {"status":6,"error":"eval_tokens: '
                                                    'hyflash-engram-read-failed: head '), reply["message"])

        # the failed step was taken out of the seat: with the parts back its
        # replay and the steps after it equal the reference
        for src, dst in zip(PARTS, own):
            shutil.copyfile(src, dst)
        pos, history = len(PROMPT), list(PROMPT)
        for call in self.calls()[1:]:
            reply, data = self.run_tokens(w, call, pos, history)
            self.assertEqual(reply["type"], "result", reply)
            got += fc.floats(data)
            pos += len(call)
            history += call
        self.expect_near(got, want, v, "replayed")

    def test_prefetch_frames(self):
        ids = ngram_ids([], PROMPT[:2])
        frame = {"type": "prefetch", "nTokens": 2, "ngramIds": ids}
        # an init refused before it tears the stage down keeps it, for the
        # reader's prefetches too
        refused = {"type": "init", "requireGpu": False, "modelPath": PARTED, "attentionProfilePath": "p"}
        for case, (tier, stage, posted, before) in enumerate((
                (0, {}, True, None), (1, {}, False, None),
                (0, {"layerStart": 0, "layerEnd": 1, "isLastStage": False}, None, None),
                (0, {}, True, refused))):
            with self.subTest(tier=tier, stage=stage, before=before):
                log = os.path.join(TMP, "prefetch-%d.log" % case)
                with open(log, "wb") as err:
                    w, _ = self.start(PARTED, env={"RODIV_HYF_ENGRAM_TRACE": "1"}, stderr=err, plePaths=PARTS,
                                      engramTier=tier, **stage)
                    if before:
                        self.assertEqual(w.request(before)[0]["message"],
                                         "stage_feature_unsupported:attention_profile: artifacts require an "
                                         "explicit profile identity")
                    # no reply to the prefetch: the next reply answers "begin"
                    w.send(frame)
                    self.assertEqual(kit.ok(self, w, {"type": "begin", "seq": 0})[0]["_text"],
                                     '{"seq":0,"type":"began"}')
                    w.close()
                with open(log, errors="replace") as f:
                    lines = [l for l in f.read().splitlines() if l.startswith("dudavo: engram prefetch")]
                if posted is None:
                    # a stage without Engram layers reads no table
                    self.assertEqual(lines, [])
                    continue
                self.assertEqual(len(lines), 1, lines)
                ranges = int(lines[0].split("ranges=")[1])
                self.assertTrue(lines[0].startswith("dudavo: engram prefetch tokens=2 "), lines[0])
                if posted:
                    self.assertGreater(ranges, 0)
                else:
                    self.assertEqual(ranges, 0)


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    WHOLE, _ = write("hyf-whole.gguf")
    PARTED, PARTS = write("hyf-parts.gguf", "--engram-parts", "--engram-table", "0")
    assert len(PARTS) == HEADS, PARTS
    unittest.main(argv=[sys.argv[0]], verbosity=2)
