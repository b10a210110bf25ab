"""corrow serving a tiny ROdIV model over frames, driven by the shared
standard-library frame client. The model is written at test time by the
tiny-model writer (byte-level BPE vocabulary, four layers).

The references are the worker's own answers taken another way: a top-K
reply against a full sort of the row that logits_fetch returns, a rewound
seat against its first run, two chained stages against the whole model,
two files against one, four interleaved seats against single-seat runs, a
soft token against its plain token, and embedding overrides against the
token embedding rows read from the file by the independent GGUF reader.
An idle worker's processor time, read from the system's per-thread
counters, is held against the gap it sleeps through.

usage: corrow_serving.py CORROW TINY_MODEL_WRITER TMPDIR
"""

import json
import math
import os
import re
import struct
import subprocess
import sys
import time
import unittest

import corrow_kit as kit  # beside this file
import frame_client as fc  # on PYTHONPATH: tests/reference
import gguf_reader  # on PYTHONPATH: tests/reference

CORROW = WRITER = TMP = None
MODEL = SPLITS = None
N_LAYER = 4
# The kit's rows that return hidden rows instead of logits.
ENCODER_ROWS = ("gemma-embedding", "bert", "modern-bert")
ENCODER_ROWS += ("gemma-embedding2",)
# a model without memory whose rows depend on absolute positions
ENCODER_ROWS += ("kokoro",)
# lfm3 without causal attention: no memory, each run one batch from zeros
ENCODER_ROWS += ("lfm3-noncausal",)
# the BERT kin: rotated heads, experts on every second layer, a final encoder norm
ENCODER_ROWS += ("neo-bert", "nomic-bert", "nomic-bert-moe")
# Jina BERT: ALiBi distances without positions (v2), NEOX-rotated heads (v3)
ENCODER_ROWS += ("jina-bert-v2", "jina-bert-v3")
# the WavTokenizer decoder: one row of spectral features per code
ENCODER_ROWS += ("wavtokenizer-dec",)
# decoders that keep nothing between runs (each run one bidirectional batch)
NO_CACHE_ROWS = ("llada", "llada-moe")
# RND1 (bidirectional experts) and tiny-voca (its convolution over the batch's
# neighbours): each run one batch, with logits
NO_CACHE_ROWS += ("rnd1", "tiny-voca")
# Dream, bidirectional whatever its file says
NO_CACHE_ROWS += ("dream",)
# EuroBERT: rotated heads and a SwiGLU block, its normed rows the output
ENCODER_ROWS += ("eurobert",)


def cpu_ns(pid):
    # the processor time of all the worker's threads so far
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
            total += int(f.read().split()[0])
    return total


def workers_env():
    return {"CORROW_TEST_COMMANDS": "1"}


class Serving(unittest.TestCase):
    def start(self, **init):
        return kit.start(self, CORROW, init.pop("modelPath", MODEL), env=workers_env(), **init)

    def ok(self, w, req, payload=b""):
        return kit.ok(self, w, req, payload)

    def err(self, w, req, payload=b""):
        reply, _ = w.request(req, payload)
        self.assertEqual(reply["type"], "error", (req, reply))
        return reply["message"]

    def tokens(self, w, ids, seq=None, **extra):
        if seq is not None:
            extra = {"seq": seq, **extra}
        return kit.tokens(self, w, ids, **extra)

    def test_hello_ready_runs_topk_and_text(self):
        w, ready = self.start()
        self.assertEqual(w.hello[0]["_text"],
                         '{"type":"hello","runtimeClass":"gguf-native-vulkan","backend":"cpu",'
                         '"stageRuntimeVersion":"0.0.108","engramPrefetch":true}')
        vocab = ready["vocabSize"]
        self.assertGreater(vocab, 100)
        self.assertEqual(ready["layerCount"], N_LAYER)
        self.assertEqual(ready["seats"], 1)
        self.assertEqual(ready["stateCaps"], ["rewind", "snapshot", "portable"])
        self.assertTrue(ready["partialRewind"])
        self.assertEqual(list(ready)[:-1], [
            "type", "hiddenSize", "attentionProfileId", "attentionMemory", "vocabSize", "nPosPerEmbd",
            "supportsMultimodalPrefill", "logitsToKeep", "sampleTopK", "layerCount", "expertResidency", "buffers",
            "hostFootprintBytes", "hostPeakFootprintBytes", "hostFootprintSource", "backend", "stateCaps",
            "stateFile", "stateDelta", "partialRewind", "recurrentCheckpoints", "recurrentCheckpointBudget",
            "rewindWindow", "mtpDraftMax", "seats", "runBatch", "runBatchCorrelation", "gpuKeepWarm", "stateSize",
            "attnInfo", "cpuOps", "loadTimings"])
        self.assertIn('"attentionMemory":{"selector":"none","indexBytes":0.000000,"mapBytes":0.000000}',
                      ready["_text"])

        self.assertEqual(self.ok(w, {"type": "begin"})[0]["_text"], '{"type":"began"}')
        text = "Hello, world: the quick brown fox."
        toks, _ = self.ok(w, {"type": "tokenize", "text": text})
        ids = toks["ids"]
        self.assertEqual(toks["n"], len(ids))
        back, _ = self.ok(w, {"type": "detokenize", "ids": ids})
        self.assertEqual(back["text"], text)

        reply, data = self.tokens(w, ids)
        self.assertEqual((reply["width"], reply["rows"]), (vocab, len(ids)))
        self.assertEqual(len(data), 4 * vocab * len(ids))
        self.assertEqual(list(reply)[:-1], ["type", "width", "rows", "evalMs", "expertResidency", "pleGatherMs",
                                            "phases"])
        # No expert activity since the ready reply: every increase is 0.
        self.assertEqual(reply["expertResidency"]["misses"], 0)
        self.assertIn('"pleGatherMs":0.000', reply["_text"])
        self.assertIn('"phases":{"prepMs":', reply["_text"])

        self.ok(w, {"type": "begin"})
        reply, data = self.tokens(w, ids, logitsToKeep=1)
        self.assertEqual((reply["width"], reply["rows"]), (vocab, 1))
        last = fc.floats(data)

        self.ok(w, {"type": "begin"})
        reply, data = self.tokens(w, ids, logitsToKeep=1, sampleTopK=40)
        self.assertEqual((reply["width"], reply["rows"], reply["topK"], reply["vocab"]), (80, 1, 40, vocab))
        self.assertEqual(list(reply)[:-1], ["type", "width", "rows", "topK", "vocab", "topKToken", "topKMs", "evalMs",
                                            "expertResidency", "pleGatherMs", "phases"])
        self.assertEqual(reply["topKToken"], 1)
        self.assertEqual(len(data), 320)
        values = fc.floats(data[:160])
        top_ids = fc.ints(data[160:])
        fetched, row = self.ok(w, {"type": "logits_fetch", "topKToken": reply["topKToken"]})
        self.assertEqual((fetched["width"], fetched["rows"]), (vocab, 1))
        row = fc.floats(row)
        self.assertTrue(kit.close_all(row, last, 1e-5))
        order = sorted(range(vocab), key=lambda i: (-row[i], i))[:40]
        self.assertEqual(top_ids, order)
        self.assertEqual(values, [row[i] for i in order])
        self.assertEqual(self.err(w, {"type": "logits_fetch", "topKToken": reply["topKToken"]}),
                         "logits_fetch: no retained row for this token (a later run on the seat dropped it)")

        # A later run on the seat drops the kept row, even a failed one.
        self.ok(w, {"type": "begin"})
        reply, _ = self.tokens(w, ids[:2], logitsToKeep=1, sampleTopK=3)
        self.assertEqual(reply["topKToken"], 2)
        self.err(w, {"type": "run", "kind": "tokens", "nTokens": 1}, b"")
        self.assertEqual(self.err(w, {"type": "logits_fetch", "topKToken": 2}),
                         "logits_fetch: no retained row for this token (a later run on the seat dropped it)")

        # "seq" inside a text value is no seat selection.
        reply, _ = self.ok(w, {"type": "tokenize", "text": "seq"})
        self.assertEqual(reply["_text"][:16], '{"type":"tokens"')
        # a member tokenize does not read is refused by its name
        self.assertEqual(self.err(w, {"type": "tokenize", "kind": "text", "text": "ab"}),
                         "tokenize: unknown member 'kind' (tokenize reads 'text', 'addSpecial' and 'parseSpecial')")

    def test_worker_on_one_processor_sleeps_after_a_run(self):
        # After a run the loop watches its queue for the host's next request
        # (a 0.5 ms spin). Confined to one processor that spin would hold the
        # processor the host needs to read the reply, so there it must sleep
        # at once; on two the spin shows where the machine lets it (the control below).
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            self.skipTest("needs two processors")

        def after_runs(allowed):
            w, _ = self.start(nThreads=1)
            self.ok(w, {"type": "begin"})
            for tid in os.listdir("/proc/%d/task" % w.proc.pid):
                os.sched_setaffinity(int(tid), allowed)
            spent = []
            for at in range(5):
                self.tokens(w, [5 + at], positions=[at])
                before = cpu_ns(w.proc.pid)
                time.sleep(0.03)
                spent.append(cpu_ns(w.proc.pid) - before)
            return spent

        # The spin on two processors is the measure's control: on a busy
        # machine the host may read the reply and reach its first sample
        # only after the spin's 0.5 ms, and then no spin can show at all,
        # so the check needs a moment where the control sees one.
        for _ in range(3):
            two = after_runs(set(cpus[:2]))
            if max(two) > 250_000:
                break
        else:
            self.skipTest("the machine too busy for a spin to show: %r" % two)
        one = after_runs({cpus[0]})
        self.assertLess(max(one), 150_000, one)

    def test_idle_worker_sleeps_and_answers_once_after_a_gap(self):
        # Between requests the loop watches for the next one a little, and
        # once asleep it is woken at a request's header and watches for the
        # rest at most 1 ms. Left idle after a run, and idle again with a
        # header sent and the rest held back, the worker (loop, reader and
        # compute threads together) sleeps: a watch that never ended would
        # spend most of each 0.6 s gap. The requests then sent are answered
        # once each, in order, with the rows of the same run made at once.
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            self.skipTest("needs two processors")

        def idle_ns(w, gap=0.6):
            before = cpu_ns(w.proc.pid)
            time.sleep(gap)
            return cpu_ns(w.proc.pid) - before

        run = {"type": "run", "kind": "tokens", "nTokens": 1, "positions": [1]}
        w, _ = self.start(nThreads=2)
        self.ok(w, {"type": "begin"})
        self.tokens(w, [5], positions=[0])
        _, want = self.tokens(w, [7], positions=[1])
        self.ok(w, {"type": "rewind", "nKeep": 1})
        after_reply = idle_ns(w)
        whole = fc.frame(run, fc.pack_i32([7]))
        w.send_raw(whole[:12])
        after_header = idle_ns(w)
        w.send_raw(whole[12:] + fc.frame({"type": "checkpoint_usage"}))
        got, rows = w.read()
        self.assertEqual(got["type"], "result", got)
        self.assertEqual(bytes(rows), bytes(want))
        usage, _ = w.read()
        self.assertEqual(usage["type"], "checkpoint_usage", usage)
        self.assertLess(after_reply, 60_000_000, "processor ns over the idle gap after a reply")
        self.assertLess(after_header, 60_000_000, "processor ns over the gap after a lone header")

    def test_logits_equal_the_numpy_forward_pass(self):
        # The independent forward pass reads the same file with the Python
        # GGUF reader and rounds cached keys and values to f16, as the
        # worker's default cache does. A cached value whose f32 (worker) and
        # f64 (reference) forms straddle an f16 rounding boundary lands one
        # f16 step apart, which moves a row by up to about 1e-4 of its
        # largest logit; a wrong weight, position or mask moves it by far
        # more than the 5e-4 allowed.
        w, ready = self.start()
        prompt, steps = [17, 3, 250, 8, 99, 41, 7], [12, 300, 5]
        self.ok(w, {"type": "begin"})
        got = fc.floats(self.tokens(w, prompt)[1])
        for i, t in enumerate(steps):
            got += fc.floats(self.tokens(w, [t], positions=[len(prompt) + i])[1])
        ref = kit.reference(TMP, {"model": MODEL, "calls": [prompt] + [[t] for t in steps], "kv_f16": True},
                            script="rodiv_forward.py", name="fwd")
        self.assertEqual(len(got), len(ref))
        kit.expect_rows_near(self, got, ref, ready["vocabSize"], 5e-4)

    def test_encoders_as_a_first_stage_without_head(self):
        # The hidden rows of the kit's encoder rows (the TEST vocabulary of 32
        # tokens), served over the whole range without the head, against the
        # independent pass's normed rows; a second begin and run gives the
        # same rows, since an encoder keeps nothing between batches.
        ids = [1, 5, 9, 13, 17, 21, 25, 3, 7]
        for arch in ENCODER_ROWS:
            path = kit.write_row(WRITER, os.path.join(TMP, arch + ".gguf"), arch)
            # the worker attends with flash attention over f16 keys and
            # values, which the reference rounds alike; what is left is the
            # f16 arithmetic of the attention itself, within the 5e-4 of the
            # logits test above (a wrong weight, position or mask moves a
            # row by far more)
            w, ready = self.start(modelPath=path, isLastStage=False)
            self.ok(w, {"type": "begin"})
            reply, data = self.tokens(w, ids)
            self.assertEqual((reply["width"], reply["rows"]), (ready["hiddenSize"], len(ids)), arch)
            got = fc.floats(data)
            ref = kit.reference(TMP, {"model": path, "calls": [ids], "head": "norm", "kv_f16": True}, name="enc")
            self.assertEqual(len(got), len(ref), arch)
            kit.expect_rows_near(self, got, ref, reply["width"], 5e-4, arch + " ")
            self.ok(w, {"type": "begin"})
            _, again = self.tokens(w, ids)
            self.assertTrue(kit.close_all(fc.floats(again), got, 1e-6), arch)
            # a stage over part of the layers is refused, naming the architecture
            bad = fc.Worker([CORROW], env=workers_env())
            self.addCleanup(bad.close)
            reply, _ = bad.request({"type": "init", "requireGpu": False,
                                    "modelPath": path, "isFirstStage": True, "isLastStage": False,
                                    "layerStart": 0, "layerEnd": 1, "nCtx": 256})
            self.assertEqual(reply["type"], "error", (arch, reply))

    def test_modern_bert_decision_rows(self):
        # ModernBERT with 2 decision blocks: each row is the three question
        # types' scores (n_embd_out 3), the independent pass's. The scores
        # are a few tenths where the rows feeding them are near 1, so the f16
        # attention's share of the encoder bound above is some 2e-3 of a
        # score row (a lost pass or a wrong row moves the scores wholly).
        ids = [1, 5, 9, 13, 17, 21, 25, 3, 7]
        path = os.path.join(TMP, "modern-bert-decision.gguf")
        subprocess.run([WRITER, path, "--arch", "modern-bert", "--layers", "6", "--decision", "2",
                        "--weight-scale", "0.3"], check=True, stdout=subprocess.DEVNULL)
        w, _ = self.start(modelPath=path, isLastStage=False)
        self.ok(w, {"type": "begin"})
        reply, data = self.tokens(w, ids)
        self.assertEqual((reply["width"], reply["rows"]), (3, len(ids)))
        got = fc.floats(data)
        ref = kit.reference(TMP, {"model": path, "calls": [ids], "head": "norm", "kv_f16": True}, name="dec")
        kit.expect_rows_near(self, got, ref, 3, 3e-3, "decision ")

    def test_decoder_rows_over_frames(self):
        # Every decoder row of the kit (tiny_model_writer --list, less the
        # encoder rows) served whole over frames: a 7-token prompt then 5
        # single-token steps give the independent pass's logits (f16 cache,
        # rounded alike; the bound of the logits test above); a rewind to
        # the prompt and a re-run of the steps, then a rewind into the
        # prompt and a re-run from there, give the same rows again. A row
        # with recurrent state (ready's "partialRewind" false) refuses the
        # plain rewind, and rewinds to a recurrent checkpoint instead: from
        # 12 tokens towards 8 it keeps at most 8, and replaying the rest
        # gives the uninterrupted rows. The rows without a cache (LLaDA)
        # refuse both rewinds with the reason.
        rows = subprocess.run([WRITER, "--list"], check=True, stdout=subprocess.PIPE).stdout.decode().split()
        decoders = [a for a in rows if a not in ENCODER_ROWS]
        self.assertTrue({"rodiv", "gemma", "gemma2", "gemma3"} <= set(decoders), rows)
        prompt, steps = [1, 5, 9, 13, 17, 21, 25], [3, 7, 11, 2, 30]
        # the rows with recurrent state that rewind through their checkpoints
        checkpointed = set()
        for arch in decoders:
            path = kit.write_row(WRITER, os.path.join(TMP, arch + "-decoder.gguf"), arch)
            w, ready = self.start(modelPath=path, recurrentCheckpoints=4)
            vocab = ready["vocabSize"]
            self.ok(w, {"type": "begin"})
            reply, data = self.tokens(w, prompt)
            self.assertEqual((reply["width"], reply["rows"]), (vocab, len(prompt)), arch)
            got = fc.floats(data)
            for i, t in enumerate(steps):
                got += fc.floats(self.tokens(w, [t], positions=[len(prompt) + i])[1])
            ref = kit.reference(TMP, {"model": path, "calls": [prompt] + [[t] for t in steps], "kv_f16": True},
                                name="dec")
            self.assertEqual(len(got), len(ref), arch)
            kit.expect_rows_near(self, got, ref, vocab, 5e-4, arch + " ")
            n = len(prompt)
            if arch in NO_CACHE_ROWS:
                # without a memory there is nothing to rewind: both forms are refused, naming why
                for req, step in (({"type": "rewind", "nKeep": 4}, "rewind_state"),
                                  ({"type": "rewind", "nKeep": 4, "toCheckpoint": True}, "rewind_to_checkpoint")):
                    self.assertEqual(self.err(w, req),
                                     'rewind: {"status":6,"error":"%s: rodiv memory unavailable"}' % step, arch)
                continue
            if not ready["partialRewind"]:
                self.assertEqual(ready["recurrentCheckpoints"], 4, arch)
                self.assertEqual(self.err(w, {"type": "rewind", "nKeep": 8}),
                                 'rewind: {"status":6,"error":"rewind_state: rodiv_memory_seq_rm failed"}', arch)
                rewound, _ = self.ok(w, {"type": "rewind", "nKeep": 8, "toCheckpoint": True})
                kept = rewound["kept"]
                self.assertTrue(0 <= kept <= 8, (arch, rewound))
                ids = prompt + steps
                again = fc.floats(self.tokens(w, ids[kept:], positions=list(range(kept, len(ids))))[1])
                # (DeepSeek-V4's replay in one batch lands up to 3e-5 from its
                # single steps with the f16 cache, measured; LFM3's up to
                # 1.2e-4 in a logit below 1, its post norms rescaling the
                # small gated attention rows; Jamba's 1.2e-5 through its
                # seven Mamba layers; inkling2's and inkling2_loop's f16 keys
                # and values alike over ten layers of convolutions and twenty
                # positions: one cached value rounded a step of f16 apart
                # moves the later rows, measured up to 2.3e-4 and 8.1e-4 over
                # fusion levels 0 to 2, level 0 of the C library's functions
                # alone)
                tol = {"deepseek4": 1e-4, "lfm3": 3e-4, "jamba": 1e-4, "inkling2": 1e-3,
                       "inkling2_loop": 1e-3}.get(arch, 1e-5)
                self.assertTrue(kit.close_all(again, got[kept * vocab:], tol), "%s from checkpoint %d" % (arch, kept))
                checkpointed.add(arch)
                continue
            for keep in (n, 4):
                self.assertEqual(self.ok(w, {"type": "rewind", "nKeep": keep})[0]["_text"],
                                 '{"type":"rewound","kept":%d}' % keep, arch)
                again = []
                if keep < n:
                    again += fc.floats(self.tokens(w, prompt[keep:], positions=list(range(keep, n)))[1])
                for i, t in enumerate(steps):
                    again += fc.floats(self.tokens(w, [t], positions=[n + i])[1])
                self.assertTrue(kit.close_all(again, got[keep * vocab:], 1e-5), "%s rewound to %d" % (arch, keep))
        # Bailing MoE 3's KDA layers and MiniMax-01's lightning layers keep
        # their states in the recurrent part, as Zezir16's Mamba-2 layers of
        # every pass do; the state-space rows all their state in the
        # recurrent memory
        # DeepSeek-V4's compressor windows roll back through checkpoints too,
        # as do the Kimi rows' KDA convolutions and states
        self.assertTrue({"bailingmoe3", "mamba", "mamba2", "plamo2", "nemotron_h", "nemotron_h_moe", "minimax-01",
                         "zezir16", "deepseek4", "kimi-k3", "kimi-k31", "kimi-linear"} <= checkpointed, checkpointed)

    def test_hybrid_seat_reset(self):
        # A two-seat stage of the hybrid row: after seat 1 is reset, a new
        # prompt there gives a fresh single-seat run's rows (its freed cells
        # hold no state of the old prompt, in any rollback block), while
        # seat 0's continuation is that of its uninterrupted run. The zeroed
        # rows themselves are read in test_stage_seat_reset.cpp.
        path = kit.write_row(WRITER, os.path.join(TMP, "qwen35-seats.gguf"), "qwen35")
        a, b, c, step = [1, 5, 9, 13, 17], [2, 6, 10, 14, 18, 22], [3, 7, 11], [25]
        single = {}
        for name, ids in (("a", a), ("c", c)):
            w, _ = self.start(modelPath=path)
            self.ok(w, {"type": "begin"})
            single[name] = fc.floats(self.tokens(w, ids)[1])
            if name == "a":
                single[name] += fc.floats(self.tokens(w, step, positions=[len(a)])[1])
            w.close()
        w, ready = self.start(modelPath=path, nSeqMax=2, nCtx=512)
        self.assertEqual(ready["seats"], 2)
        self.assertFalse(ready["partialRewind"])
        for seq in (0, 1):
            self.ok(w, {"type": "begin", "seq": seq})
        got_a = fc.floats(self.tokens(w, a, seq=0)[1])
        self.tokens(w, b, seq=1)
        reply, _ = self.ok(w, {"type": "reset", "seq": 1})
        self.assertEqual(reply["type"], "reset_done", reply)
        self.ok(w, {"type": "begin", "seq": 1})
        got_c = fc.floats(self.tokens(w, c, seq=1)[1])
        got_a += fc.floats(self.tokens(w, step, seq=0, positions=[len(a)])[1])
        self.assertTrue(kit.close_all(got_c, single["c"], 1e-5))
        self.assertTrue(kit.close_all(got_a, single["a"], 1e-5))

    def test_rewind_and_rerun(self):
        w, _ = self.start()
        ids = [5, 17, 42, 99, 7, 3, 64, 12]
        self.ok(w, {"type": "begin", "epoch": 3})
        first, data = self.tokens(w, ids, epoch=3)
        rows = fc.floats(data)
        vocab = first["width"]
        self.assertEqual(self.ok(w, {"type": "rewind", "nKeep": 5, "epoch": 3})[0]["_text"],
                         '{"type":"rewound","kept":5}')
        _, again = self.tokens(w, ids[5:], positions=[5, 6, 7], epoch=3)
        self.assertTrue(kit.close_all(fc.floats(again), rows[5 * vocab:], 1e-5))
        msg = self.err(w, {"type": "rewind", "nKeep": 1, "epoch": 4})
        self.assertEqual(json.loads(msg[len("rewind: "):]), {"status": 4, "error": "eval: session epoch mismatch"})

    def test_chained_stages_and_two_files(self):
        ids = [1, 2, 3, 250, 77, 31]
        whole, _ = self.start()
        self.ok(whole, {"type": "begin"})
        _, ref = self.tokens(whole, ids)
        ref = fc.floats(ref)

        k = 2
        first, ready_a = self.start(layerStart=0, layerEnd=k, isLastStage=False)
        second, ready_b = self.start(layerStart=k, layerEnd=0, isFirstStage=False)
        self.assertEqual((ready_a["layerCount"], ready_b["layerCount"]), (k, N_LAYER - k))
        self.ok(first, {"type": "begin"})
        self.ok(second, {"type": "begin"})
        hidden, data = self.tokens(first, ids)
        self.assertEqual((hidden["width"], hidden["rows"]), (ready_a["hiddenSize"], len(ids)))
        out, logits = self.ok(second, {"type": "run", "kind": "hidden", "nTokens": len(ids)}, data)
        self.assertEqual(out["rows"], len(ids))
        self.assertTrue(kit.close_all(fc.floats(logits), ref, 1e-4))

        merged, _ = self.start(modelPath=SPLITS[0], mergePaths=SPLITS[1:])
        self.ok(merged, {"type": "begin"})
        _, two = self.tokens(merged, ids)
        self.assertTrue(kit.close_all(fc.floats(two), ref, 1e-5))

    def test_four_seats_interleaved(self):
        prompts = [[3, 9, 27], [100, 4], [5, 5, 5, 5], [200]]
        steps = [[11], [12], [13], [14]]
        single = []
        for p, s in zip(prompts, steps):
            w, _ = self.start()
            self.ok(w, {"type": "begin"})
            a = fc.floats(self.tokens(w, p)[1])
            b = fc.floats(self.tokens(w, s, positions=[len(p)])[1])
            single.append(a + b)
            w.close()
        w, ready = self.start(nSeqMax=4, nCtx=1024)
        self.assertEqual(ready["seats"], 4)
        self.assertIn("exactMathBackends", ready)
        self.assertEqual(ready["recurrentCheckpointBudget"]["contextPayloadBytesMax"], 4 * 2147483648)
        got = [[] for _ in prompts]
        for seq in range(4):
            reply, _ = self.ok(w, {"type": "begin", "seq": seq})
            self.assertEqual(reply["_text"], '{"seq":%d,"type":"began"}' % seq)
        for seq in (2, 0, 3, 1):
            reply, data = self.tokens(w, prompts[seq], seq=seq)
            self.assertTrue(reply["_text"].startswith('{"seq":%d,' % seq))
            got[seq] += fc.floats(data)
        for seq in (1, 3, 0, 2):
            _, data = self.tokens(w, steps[seq], seq=seq, positions=[len(prompts[seq])])
            got[seq] += fc.floats(data)
        for seq in range(4):
            self.assertTrue(kit.close_all(got[seq], single[seq], 1e-5), seq)
        self.assertEqual(self.err(w, {"type": "run", "seq": 9}), "seq: select_seq: seq 9 is outside [0, 4)")
        self.assertEqual(self.err(w, {"type": "run", "seq": 4294967296}),
                         "seq: seq 4294967296 is outside the range of a 32-bit integer")
        self.assertEqual(self.err(w, {"type": "run", "seq": -2}), "seq: select_seq: seq -1 is outside [0, 4)")
        reply, _ = self.ok(w, {"type": "tokenize", "text": "a"})
        self.assertTrue(reply["_text"].startswith('{"type":"tokens"'))
        # init selects no seat; its reply carries the request's "seq".
        reply, _ = self.ok(w, {"type": "init", "requireGpu": False, "seq": 9, "modelPath": MODEL, "isFirstStage": True,
                               "isLastStage": True, "nCtx": 256})
        self.assertTrue(reply["_text"].startswith('{"seq":9,"type":"ready",'))

    def test_soft_tokens_and_overrides(self):
        w, ready = self.start()
        t = 42
        self.ok(w, {"type": "begin"})
        _, plain = self.tokens(w, [t])
        self.ok(w, {"type": "begin"})
        _, soft = self.ok(w, {"type": "run", "kind": "soft"}, fc.pack_f32([t, 1.0]))
        self.assertTrue(kit.close_all(fc.floats(soft), fc.floats(plain), 1e-5))

        self.ok(w, {"type": "begin"})
        _, a = self.ok(w, {"type": "run", "kind": "soft", "nMix": 2}, fc.pack_f32([3, 2.0, 9, 6.0]))
        self.ok(w, {"type": "begin"})
        _, b = self.ok(w, {"type": "run", "kind": "soft"}, fc.pack_f32([3, 0.25, 9, 0.75]) + b"xyz")
        self.assertTrue(kit.close_all(fc.floats(a), fc.floats(b), 1e-6))

        for bad in ([float("nan"), 1.0], [float("inf"), 1.0], [1e12, 1.0], [-1.0, 1.0]):
            self.ok(w, {"type": "begin"})
            msg = self.err(w, {"type": "run", "kind": "soft"}, fc.pack_f32(bad))
            self.assertEqual(json.loads(msg[len("run: "):]), {"status": 1, "error": "eval_soft: token id out of range"})
        msg = self.err(w, {"type": "run", "kind": "soft"}, fc.pack_f32([1, 3e38, 2, 3e38]))
        self.assertEqual(json.loads(msg[len("run: "):])["status"], 1)

        # Overrides equal to the tokens' own embedding rows change nothing.
        pairs, tensors, data_offset, _ = gguf_reader.read_file(MODEL)
        emb = [x for x in tensors if x[0] == "token_embd.weight"][0]
        width = emb[2][0]
        with open(MODEL, "rb") as f:
            raw = f.read()
        ids = [8, 13, 21, 34]

        def row(i):
            start = data_offset + emb[3] + 4 * width * i
            return list(struct.unpack_from("<%df" % width, raw, start))

        self.ok(w, {"type": "begin"})
        _, ref = self.tokens(w, ids)
        self.ok(w, {"type": "begin"})
        payload = fc.pack_i32(ids) + fc.pack_i32([3, 1]) + fc.pack_f32(row(ids[3]) + row(ids[1]))
        _, got = self.ok(w, {"type": "run", "kind": "multimodal", "nTokens": 4, "nOverrides": 2}, payload)
        self.assertTrue(kit.close_all(fc.floats(got), fc.floats(ref), 1e-5))
        self.ok(w, {"type": "begin"})
        _, changed = self.ok(w, {"type": "run", "kind": "multimodal", "nTokens": 4, "nOverrides": 1},
                             fc.pack_i32(ids) + fc.pack_i32([2]) + fc.pack_f32(row(5)))
        self.assertFalse(kit.close_all(fc.floats(changed), fc.floats(ref), 1e-5))

    def test_run_and_seat_refusals(self):
        w, ready = self.start()
        hidden = ready["hiddenSize"]
        self.ok(w, {"type": "begin"})
        cases = [
            ({"nTokens": 0}, b"", "run: nTokens out of range: 0"),
            ({"nTokens": 262145}, b"", "run: nTokens out of range: 262145"),
            ({"positions": [1, "a"]}, b"", "run: positions must contain int32 values"),
            ({"ngramIds": "x"}, b"", "run: ngramIds must contain int32 values"),
            ({"nTokens": 2, "ngramIds": [1, 2, 3]}, b"", "run: ngramIds needs 3 int32 per token"),
            ({"nTokens": 2, "positions": [0, 1, 2]}, b"", "run: positions shape does not match nTokens * positionAxes"),
            ({"logitsToKeep": 0}, b"", "run: logitsToKeep must be >= 1, or -1 for every row"),
            ({"logitsToKeep": -2}, b"", "run: logitsToKeep must be >= 1, or -1 for every row"),
            ({"sampleTopK": -1}, b"", "run: sampleTopK must be >= 1, or absent for the whole row"),
            ({"kind": "tokens", "nTokens": 2}, b"\0" * 7, "run tokens: payload too small"),
            ({"kind": "soft"}, b"\0" * 7, "run soft: payload too small"),
            ({"kind": "hidden"}, b"\0" * (4 * hidden - 1), "run hidden: payload too small"),
            ({"kind": "strange"}, b"\0" * (4 * hidden - 1), "run hidden: payload too small"),
            ({"kind": "multimodal", "nOverrides": 2}, b"", "run multimodal: invalid override shape"),
            ({"kind": "multimodal", "nOverrides": 1, "overrideWidth": hidden - 1}, b"",
             "run multimodal: invalid override shape"),
            ({"kind": "multimodal"}, b"\0" * 5, "run multimodal: payload size mismatch, expected 4 bytes"),
        ]
        for extra, payload, message in cases:
            req = {"type": "run", "kind": "tokens"}
            req.update(extra)
            self.assertEqual(self.err(w, req, payload), message, extra)
        msg = self.err(w, '{"type":"run","kind":"tokens","ngramIds":[1,,2]}')
        self.assertEqual(msg, "run: ngramIds must contain int32 values")
        # Evaluation refusals carry the stage's status and text.
        msg = self.err(w, {"type": "run", "kind": "tokens", "epoch": 9}, fc.pack_i32([1]))
        self.assertEqual(json.loads(msg[5:]), {"status": 4, "error": "eval: session epoch mismatch"})
        msg = self.err(w, {"type": "run", "kind": "tokens"}, fc.pack_i32([ready["vocabSize"]]))
        self.assertEqual(json.loads(msg[5:]), {"status": 1, "error": "eval_tokens: token id out of range"})
        msg = self.err(w, {"type": "run", "kind": "tokens", "positions": [256]}, fc.pack_i32([1]))
        self.assertEqual(json.loads(msg[5:]), {"status": 5, "error": "eval_tokens: position outside [0, n_ctx)"})
        # begin with a seat bound the stage refuses ends the session it began.
        msg = self.err(w, {"type": "begin", "seatCtx": 100000})
        self.assertEqual(msg, "begin: set_seat_ctx: seat_ctx must be from 0 to the seat's 256 cells")
        msg = self.err(w, {"type": "run", "kind": "tokens"}, fc.pack_i32([1]))
        self.assertEqual(json.loads(msg[5:]), {"status": 3, "error": "eval: no active session"})
        reply, _ = self.ok(w, {"type": "begin", "gpuKeepWarmMs": 100})
        self.assertEqual(reply["_text"], '{"type":"began","gpuKeepWarmMs":0,"gpuKeepWarmWhy":"no_gpu_backend"}')
        self.assertEqual(self.ok(w, {"type": "begin", "gpuKeepWarmMs": 0})[0]["_text"],
                         '{"type":"began","gpuKeepWarmMs":0}')
        usage, _ = self.ok(w, {"type": "checkpoint_usage"})
        self.assertEqual(usage["_text"], '{"type":"checkpoint_usage","count":0,"seatBytes":0,"contextBytes":0}')
        self.assertEqual(self.ok(w, {"type": "reset"})[0]["_text"], '{"type":"reset_done"}')
        self.assertEqual(self.err(w, {"type": "probe_second_context"}),
                         "probe_second_context: model is not windowed")
        # A refused second init keeps no stage.
        self.assertEqual(self.err(w, {"type": "init"}), "init: modelPath is required")
        self.assertEqual(self.err(w, {"type": "run"}), "run: stage not initialized")

    def test_out_of_memory_is_answered(self):
        # The worker's address space is capped a little above what it uses;
        # a batch whose output rows cannot be allocated is answered with an
        # error and serving goes on. A "run" answers from the context's own
        # rows and allocates none: the same number of rows is refused by the
        # context's size, and serving goes on too.
        w, ready = self.start()
        self.ok(w, {"type": "begin"})
        fc.cap_address_space(w.proc.pid, 128 << 20)
        n = 262144
        self.assertGreater(4 * n * ready["vocabSize"], 2 * (128 << 20))
        items, per_item = 32, 8192
        self.assertEqual(items * per_item, n)
        batch = {"type": "run_batch", "kind": "tokens", "seqs": [0] * items, "epochs": [1] * items,
                 "nTokens": [per_item] * items, "keeps": [-1] * items, "positions": list(range(per_item)) * items}
        self.assertEqual(self.err(w, batch, fc.pack_i32([1] * n)), "run_batch: out of memory")
        self.assertEqual(self.ok(w, {"type": "tokenize", "text": "ab"})[0]["type"], "tokens")
        self.assertEqual(self.err(w, {"type": "run", "kind": "tokens", "nTokens": n}, fc.pack_i32([1] * n)),
                         'run: {"status":5,"error":"eval_tokens: position outside [0, n_ctx)"}')
        self.assertEqual(self.ok(w, {"type": "tokenize", "text": "ab"})[0]["type"], "tokens")

    def test_init_refusals_with_a_model(self):
        w = fc.Worker([CORROW])
        self.addCleanup(w.close)
        base = {"type": "init", "requireGpu": False, "modelPath": MODEL, "isFirstStage": True, "isLastStage": True,
                "nCtx": 256}
        # The default asks for every layer and the head on the GPU: this CPU
        # stage is destroyed, answered once, and the worker has none.
        gpu = dict(base)
        del gpu["requireGpu"]
        refusals = [
            (gpu, "init: stage layers 0..0 landed 0/4 on the GPU and the output head is in host memory "
                  "(n_gpu_layers=999, gpu_backends=0); refusing a CPU-resident native stage"),
            (dict(base, requireGpuOps=True),
             r"init: [1-9][0-9]* graph nodes on the CPU \[[A-Z_]+\(.{900,1100}\] and 38 weights in host memory; "
             r"refusing a stage that needs every op on the GPU"),
        ]
        for req, want in refusals:
            self.assertRegex(self.err(w, req), "^" + (want if "[" in want else re.escape(want)) + "$")
            self.assertEqual(self.err(w, {"type": "tokenize", "text": "a"}), "tokenize: not ready")
        # Declared features the CPU runs are confirmed by what it reports.
        for extra, member, value in (({"flashAttnType": 1}, "flashAttnEnabled", True),
                                     ({"flashAttnType": 0}, "flashAttnEnabled", False),
                                     ({"typeK": 1, "typeV": 1}, "nCtxSeq", 256)):
            ready, _ = w.request(dict(base, **extra))
            self.assertEqual(ready["type"], "ready", ready)
            self.assertEqual(ready["attnInfo"][member], value, extra)
        ready, _ = w.request(dict(base, warmupBatches=[4, 1], allowRewind=False, tensorSplit=[1]))
        self.assertEqual(ready["type"], "ready", ready)
        self.assertEqual(ready["stateCaps"], ["snapshot", "portable"])
        self.assertEqual(ready["tensorSplit"], [1])
        self.assertEqual(list(ready["warmup"]), ["ms", "passMs"])
        self.assertEqual(len(ready["warmup"]["passMs"]), 2)
        self.assertTrue(all(ms >= 0 for ms in ready["warmup"]["passMs"]), ready["warmup"])
        # The passes leave no session: a run needs a begin first.
        self.assertEqual(self.err(w, {"type": "run", "kind": "tokens", "nTokens": 1}, fc.pack_i32([1]))[:5], "run: ")
        # A budget of 0 runs no pass; a failing warm-up still answers ready.
        ready, _ = w.request(dict(base, warmupBatches=[4], warmupBudgetMs=0))
        self.assertEqual(ready["warmup"], {"ms": ready["warmup"]["ms"], "passMs": [-1]})
        ready, _ = w.request(dict(base, warmupBatches=[4, 300]))
        self.assertEqual(ready["type"], "ready", ready)
        self.assertEqual(ready["warmup"], {"ms": ready["warmup"]["ms"], "passMs": [-1, -1], "status": 1,
                                           "error": "warmup: batch size 300 is outside [1, 256]"})
        ready, _ = w.request(dict(base, warmupBatches=[200, 57]))
        self.assertEqual(ready["warmup"]["error"], "warmup: the passes need 257 positions and the context holds 256")
        ready, _ = w.request(dict(base, nSeqMax=2, mtpPath="x", mtpDraftMax=4))
        self.assertEqual(ready.get("mtpUnavailable"), "seats: the MTP drafter keeps one sequence's state")
        msg = self.err(w, dict(base, plePaths=["a.gguf"]))
        self.assertEqual(msg, "dudavo_create failed: dudavo_create: plePaths are the part files of qwen4exp and "
                              "hy_v4_flash models, not of rodiv")


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    MODEL = os.path.join(TMP, "tiny.gguf")
    subprocess.run([WRITER, MODEL, "--vocab", "bpe", "--layers", str(N_LAYER), "--weight-scale", "0.5"],
                   check=True, stdout=subprocess.DEVNULL)
    SPLITS = subprocess.run([WRITER, os.path.join(TMP, "tiny-split"), "--vocab", "bpe", "--layers", str(N_LAYER),
                             "--weight-scale", "0.5", "--splits"],
                            check=True, stdout=subprocess.PIPE).stdout.decode().split()
    unittest.main(argv=[sys.argv[0]], verbosity=2)
