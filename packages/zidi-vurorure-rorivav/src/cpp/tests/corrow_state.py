"""corrow's seat state requests over frames, driven by the shared
standard-library frame client, on the kit's ROdIV row (attention only) and
its Qwen3.5 row (delta-net layers beside attention: a hybrid memory): the
portable image in frame payloads and the chunked state files with their
manifests, which a second worker process imports.

The reference is the worker's own uninterrupted run: a seat whose state was
exported, imported elsewhere or saved and restored continues with the
logits of a seat that never stopped. Refusals are checked by their texts and
statuses; a refused import must leave a seat that runs like a fresh one.

usage: corrow_state.py CORROW TINY_MODEL_WRITER TMPDIR [UNITTEST ARGUMENTS]
"""

import json
import os
import resource
import shutil
import subprocess
import sys
import time
import unittest

import corrow_kit as kit  # beside this file
import frame_client as fc  # on PYTHONPATH: tests/reference
import xxh64_ref  # beside this file: XXH64 in the standard library

CORROW = WRITER = TMP = None
ROWS = ("rodiv", "qwen35")
PROMPT = [1 + (i * 7) % 30 for i in range(16)]
MAGIC = bytes([0xD8, 0x3C, 0x14, 0xAF])


def model(arch):
    path = os.path.join(TMP, arch + ".gguf")
    if not os.path.exists(path):
        kit.write_row(WRITER, path, arch)
    return path


class Base(unittest.TestCase):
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


class State(Base):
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


def wide_model():
    # 2 layers of 512 keys and values: 4 KiB of state per token
    path = os.path.join(TMP, "wide.gguf")
    if not os.path.exists(path):
        subprocess.run([WRITER, path, "--layers", "2", "--embd", "512", "--heads", "8", "--heads-kv", "8",
                        "--ff", "64", "--weight-scale", "0.3"], check=True, stdout=subprocess.DEVNULL)
    return path


def manifest(reply):
    return {k: reply[k] for k in ("bytes", "chunkBytes", "chunks", "hash")}


class StateFiles(Base):
    def setUp(self):
        self.dir = os.path.join(TMP, self.id().split(".")[-1])
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def seat(self, path, n, **init):
        # a worker whose seat 0 ran n tokens of the prompt
        w, ready = kit.start(self, CORROW, path, **init)
        self.ok(w, {"type": "begin"})
        self.run_ids(w, None, [1 + (i * 7) % 30 for i in range(n)], 0)
        return w, ready

    def export(self, w, name, **extra):
        req = {"type": "state_export_file", "path": self.path(name)}
        req.update(extra)
        return self.ok(w, req)[0]

    def test_exported_then_imported_by_another_worker(self):
        ids = [1 + (i * 7) % 30 for i in range(48)]
        for arch in ROWS:
            w, ready = self.seat(model(arch), 40)
            v = ready["vocabSize"]
            self.assertTrue(ready["stateFile"])
            self.assertTrue(ready["stateDelta"])
            reply = self.export(w, arch + ".state", chunkBytes=65536)
            self.assertEqual(list(reply)[:-1], ["type", "bytes", "chunkBytes", "chunks", "hash", "ms"])
            self.assertEqual(reply["chunkBytes"], 65536)
            with open(self.path(arch + ".state"), "rb") as f:
                self.assertEqual(len(f.read()), reply["bytes"])
            want = self.run_ids(w, None, ids[40:], 40)
            w.close()
            other, _ = kit.start(self, CORROW, model(arch))
            self.ok(other, {"type": "begin"})
            req = dict({"type": "state_import_file", "path": self.path(arch + ".state")}, **manifest(reply))
            got, _ = self.ok(other, req)
            self.assertEqual(list(got)[:-1], ["type", "bytes", "ms"])
            self.assertEqual(got["bytes"], reply["bytes"])
            self.near(self.run_ids(other, None, ids[40:], 40), want, v, arch + " in a second worker")
            self.assertEqual(sorted(os.listdir(self.dir)), sorted(a + ".state" for a in ROWS[:ROWS.index(arch) + 1]))

    def test_refusals(self):
        w = fc.Worker([CORROW])
        self.addCleanup(w.close)
        for t in ("state_export_file", "state_import_file"):
            self.assertEqual(self.err(w, {"type": t})["message"], t + ": stage not initialized")
        w.close()
        w, ready = self.seat(model("rodiv"), 12)
        size = self.err(w, {"type": "state_export", "maxBytes": 1})["replyBytes"]
        for chunk in (65535, 268435457):
            self.assertEqual(self.err(w, {"type": "state_export_file", "path": self.path("c"), "chunkBytes": chunk})
                             ["message"], "state_export_file: chunkBytes %d out of range" % chunk)
        self.assertEqual(os.listdir(self.dir), [])
        for chunk in (65536, 268435456):
            self.assertEqual(self.export(w, "c", chunkBytes=chunk)["chunkBytes"], chunk)
        self.assertEqual(self.export(w, "room", maxBytes=size)["bytes"], size)
        reply = self.err(w, {"type": "state_export_file", "path": self.path("r"), "maxBytes": size - 1})
        self.assertEqual(reply["_text"], '{"type":"error","message":"state_export_file: %d bytes is past the '
                                         'store\'s %d-byte room","replyBytes":%d}' % (size, size - 1, size))
        for t in ("state_export_file", "state_import_file"):
            self.assertEqual(self.err(w, {"type": t})["message"], t + ": path is required")
            self.assertEqual(self.err(w, {"type": t, "path": self.dir})["message"],
                             '%s: "%s" is not a regular file' % (t, self.dir))
            msg = self.err(w, '{"type":"%s","path":"%s/a\x00b"}' % (t, self.dir))["message"]
            self.assertEqual(msg, '%s: the path "%s/a" is followed by a NUL byte' % (t, self.dir))
        self.assertEqual(self.err(w, {"type": "state_export_file", "path": self.path("no/such/dir")})["message"],
                         "state_export_file: the state file cannot be opened for writing")
        good = self.export(w, "good")
        m = manifest(good)
        for name, extra, message in (
                ("upper-case hash", {"hash": m["hash"].upper()}, "the manifest's hashes are not hex"),
                ("short chunk list", {"chunks": m["chunks"][:-1]}, "the manifest's hashes are not hex"),
                ("no bytes", {"bytes": 0}, "a state of 0 bytes"),
                ("two hashes", {"chunks": m["chunks"] * 2}, "2 chunk hashes for 1 chunks"),
                ("whole hash", {"hash": "0" * 16}, "the chunk hashes do not match the whole hash"),
                ("missing file", {"path": self.path("missing")}, "the state file cannot be opened")):
            req = dict({"type": "state_import_file", "path": self.path("good")}, **m)
            req.update(extra)
            reply = self.err(w, req)
            self.assertEqual(reply["message"], "state_import_file: " + message, name)
            self.assertNotIn("stateCorrupt", reply, name)
        self.assertEqual(sorted(os.listdir(self.dir)), ["c", "good", "room"])

    def test_damaged_files(self):
        # 40 tokens of the wide model: three chunks of 64 KiB
        ids = [1 + (i * 7) % 30 for i in range(48)]
        w, ready = self.seat(wide_model(), 40)
        v = ready["vocabSize"]
        fresh = None
        reply = self.export(w, "good", chunkBytes=65536)
        self.assertEqual(len(reply["chunks"]), 3 * 16)
        with open(self.path("good"), "rb") as f:
            good = f.read()
        # the manifest's hashes are the Python XXH64 of the file's chunks
        hashes = [xxh64_ref.xxh64(good[i:i + 65536]) for i in range(0, len(good), 65536)]
        self.assertEqual(reply["chunks"], "".join("%016x" % h for h in hashes))
        self.assertEqual(reply["hash"], "%016x" % xxh64_ref.xxh64(b"".join(h.to_bytes(8, "little") for h in hashes)))
        # another state of the same length
        self.ok(w, {"type": "begin", "seq": 0})
        fresh = self.run_ids(w, None, ids[:4], 0)
        self.run_ids(w, None, [(i * 11) % 30 + 1 for i in range(36)], 4)
        other = self.export(w, "other", chunkBytes=65536)
        with open(self.path("other"), "rb") as f:
            other_bytes = f.read()
        self.assertEqual(other["bytes"], reply["bytes"])
        self.ok(w, {"type": "state_import_file", "path": self.path("good"), **manifest(reply)})
        self.ok(w, {"type": "state_save", "slot": 1})
        want = self.run_ids(w, None, ids[40:], 40)

        def damaged(name, data):
            with open(self.path(name), "wb") as f:
                f.write(data)
            return dict({"type": "state_import_file", "path": self.path(name)}, **manifest(reply))

        n = len(good)
        flipped_late = bytearray(good)
        flipped_late[70000] ^= 1
        cases = [
            # refused before the seat is touched
            ("longer", good + b"\0", "the file is longer than its %d bytes" % n, True),
            ("cut in chunk 1", good[:65536 + 10], "chunk 1 is short: 10 of 65536 bytes", True),
            ("cut in the last chunk", good[:-1], "chunk 2 is short: %d of %d bytes" % (n - 131073, n - 131072), True),
            ("another state's file", other_bytes, "chunk 0 failed its checksum", True),
            # met part-way: the seat is emptied
            ("flipped in chunk 1", bytes(flipped_late), "chunk 1 failed its checksum; ", False),
        ]
        for name, data, text, untouched in cases:
            self.ok(w, {"type": "state_restore", "slot": 1})
            reply_e = self.err(w, damaged(name, data))
            self.assertTrue(reply_e["message"].startswith("state_import_file: " + text), (name, reply_e))
            self.assertTrue(reply_e["stateCorrupt"], name)
            if untouched:
                self.near(self.run_ids(w, None, ids[40:], 40), want, v, name + ": the seat as it was ")
            else:
                self.near(self.run_ids(w, None, ids[:4], 0), fresh, v, name + ": an empty seat ")

    def spec(self, reply):
        l = reply["layout"]
        return "%d,%d,%s,%d,%d,%d,%d" % (reply["bytes"], reply["chunkBytes"], reply["hash"], l["cells"],
                                         l["entryBytes"], l["kLayers"], l["vLayers"])

    def composed(self, parts, recurrent=None, **extra):
        req = {"type": "state_import_file", "partPaths": [p for p, _ in parts],
               "partChunks": [r["chunks"] for _, r in parts], "nParts": len(parts),
               "partSpecs": ";".join(self.spec(r) for _, r in parts)}
        if recurrent:
            path, m = recurrent
            req.update({"recurrentPath": path, "recurrentBytes": m["bytes"], "recurrentChunkBytes": m["chunkBytes"],
                        "recurrentChunks": m["chunks"], "recurrentHash": m["hash"]})
        req.update(extra)
        return req

    def test_split_full_and_delta_compose_back(self):
        ids = [1 + (i * 7) % 30 for i in range(72)]
        for arch in ROWS:
            w, ready = kit.start(self, CORROW, model(arch))
            v = ready["vocabSize"]
            self.ok(w, {"type": "begin"})
            self.run_ids(w, None, ids[:40], 0)
            full = self.export(w, arch + ".full", recurrentPath=self.path(arch + ".rec0"), chunkBytes=65536)
            self.assertEqual(full["kind"], "full", arch)
            self.assertEqual(full["layout"]["cells"], 40, arch)
            self.run_ids(w, None, ids[40:64], 40)
            delta = self.export(w, arch + ".delta", recurrentPath=self.path(arch + ".rec1"), fromTokens=40)
            self.assertEqual(delta["kind"], "delta", arch)
            self.assertEqual(delta["layout"]["cells"], 24, arch)
            self.assertEqual(delta["layout"]["entryBytes"], full["layout"]["entryBytes"], arch)
            want = self.run_ids(w, None, ids[64:], 64)
            if arch == "rodiv":
                # nothing after the attention cache: no recurrent section, no file
                self.assertNotIn("recurrent", full)
                self.assertFalse(os.path.exists(self.path(arch + ".rec0")))
                rec = None
                rest = 0
            else:
                self.assertIn("recurrent", delta)
                rec = (self.path(arch + ".rec1"), delta["recurrent"])
                rest = delta["recurrent"]["bytes"]
            w.close()
            other, _ = kit.start(self, CORROW, model(arch))
            self.ok(other, {"type": "begin"})
            reply, _ = self.ok(other, self.composed([(self.path(arch + ".full"), full),
                                                     (self.path(arch + ".delta"), delta)], rec))
            l = delta["layout"]
            overhead = 32 + 12 * (l["kLayers"] + l["vLayers"])
            self.assertEqual(reply["bytes"], full["bytes"] + delta["bytes"] - overhead + rest, arch)
            self.assertEqual(reply["parts"], 2, arch)
            self.near(self.run_ids(other, None, ids[64:], 64), want, v, arch + " composed")

    def test_split_refusals(self):
        w, ready = self.seat(model("qwen35"), 12)
        rec = self.path("rec")
        for extra, message in (
                ({"fromTokens": 4294967296}, "state_export_file: fromTokens out of range"),
                ({"fromTokens": 12}, "state_export_file: cannot save incrementally: no cells past position 12"),
                ({"fromTokens": 13}, "state_export_file: cannot save incrementally: the stage holds 12 cells below "
                                     "position 13, not one for each")):
            req = {"type": "state_export_file", "path": self.path("a"), "recurrentPath": rec}
            req.update(extra)
            reply = self.err(w, req)
            self.assertEqual(reply["message"], message, extra)
            self.assertEqual(reply.get("deltaRefused"), True if "incrementally" in message else None, extra)
            # a full export of the same seat still succeeds
        self.assertEqual(self.err(w, {"type": "state_export_file", "path": rec, "recurrentPath": rec})["message"],
                         'state_export_file: path and recurrentPath name the same file "%s"' % rec)
        full = self.export(w, "full", recurrentPath=rec)
        self.assertEqual(sorted(os.listdir(self.dir)), ["full", "rec"])
        self.assertEqual(full["layout"]["cells"], 12)
        # a full split export is held to the room before it starts; a delta,
        # whose size is not known, across both of its files as it writes
        both = full["bytes"] + full["recurrent"]["bytes"]
        self.export(w, "room", recurrentPath=self.path("room.rec"), maxBytes=both)
        reply = self.err(w, {"type": "state_export_file", "path": self.path("x"), "recurrentPath": self.path("y"),
                             "maxBytes": both - 1})
        self.assertEqual((reply["message"], reply["replyBytes"]),
                         ("state_export_file: %d bytes is past the store's %d-byte room" % (both, both - 1), both))
        d = self.export(w, "d2", recurrentPath=self.path("d2.rec"), fromTokens=2)
        reply = self.err(w, {"type": "state_export_file", "path": self.path("tight"),
                             "recurrentPath": self.path("tight.rec"), "fromTokens": 2,
                             "maxBytes": d["bytes"] + d["recurrent"]["bytes"] - 1})
        self.assertEqual(reply["message"], "state_export_file: the recurrent section's writer stopped")
        self.assertEqual(sorted(os.listdir(self.dir)), ["d2", "d2.rec", "full", "rec", "room", "room.rec"])
        parts = [(self.path("full"), full)]
        recm = (rec, full["recurrent"])
        for name, req, message, corrupt in (
                ("three paths for two parts", self.composed(parts * 3, recm, nParts=2),
                 "the part lists disagree on how many parts there are", False),
                ("one spec for two parts", self.composed(parts * 2, recm, partSpecs=self.spec(full)),
                 "the part specs are short", False),
                ("three specs for two parts", self.composed(parts * 2, recm, partSpecs=";".join([self.spec(full)] * 3)),
                 "part 2's hashes are not hex", False),
                ("a malformed spec", self.composed(parts, recm, partSpecs="1,x"), "part 0 has a malformed spec", False),
                ("an upper-case hash", self.composed(parts, recm, partSpecs=self.spec(full).upper()),
                 "part 0's hashes are not hex", False),
                ("a bad recurrent manifest", self.composed(parts, (rec, dict(full["recurrent"], bytes=0))),
                 "the recurrent section's manifest is not valid: a state of 0 bytes", False),
                ("a missing part", self.composed([(self.path("missing"), full)], recm),
                 "a saved part cannot be opened", True),
                ("a missing recurrent file", self.composed(parts, (self.path("missing"), full["recurrent"])),
                 "the recurrent section cannot be opened", True)):
            reply = self.err(w, req)
            self.assertEqual(reply["message"], "state_import_file: " + message, name)
            self.assertEqual(reply.get("stateCorrupt"), True if corrupt else None, name)
        # none of that touched the seat: it still holds its 12 tokens
        self.assertEqual(self.err(w, {"type": "state_export", "maxBytes": 1})["replyBytes"],
                         self.err(w, {"type": "state_export", "maxBytes": 2})["replyBytes"])
        reply, _ = self.ok(w, self.composed(parts, recm))
        self.assertEqual(reply["bytes"], full["bytes"] + full["recurrent"]["bytes"])

    def test_composed_parts_must_follow_each_other(self):
        # parts that repeat a file, overlap or leave a gap are refused before
        # the seat is touched; the seat then composes the right parts
        ids = [1 + (i * 7) % 30 for i in range(72)]
        w, ready = kit.start(self, CORROW, model("rodiv"))
        v = ready["vocabSize"]
        self.ok(w, {"type": "begin"})
        self.run_ids(w, None, ids[:20], 0)
        early = self.export(w, "early", recurrentPath=self.path("early.rec"))
        self.run_ids(w, None, ids[20:40], 20)
        full = self.export(w, "full", recurrentPath=self.path("full.rec"))
        self.run_ids(w, None, ids[40:64], 40)
        delta = self.export(w, "delta", recurrentPath=self.path("delta.rec"), fromTokens=40)
        late = self.export(w, "late", recurrentPath=self.path("late.rec"), fromTokens=30)
        want = self.run_ids(w, None, ids[64:], 64)
        w.close()
        os.symlink(self.path("full"), self.path("full-link"))
        other, _ = kit.start(self, CORROW, model("rodiv"))
        self.ok(other, {"type": "begin"})
        self.run_ids(other, None, ids[:4], 0)
        f, d = (self.path("full"), full), (self.path("delta"), delta)
        for name, parts, message in (
                ("the same part twice", [f, f], 'part 1 ("%s") is the file of part 0' % f[0]),
                ("the same file by a link", [f, (self.path("full-link"), full)],
                 'part 1 ("%s") is the file of part 0' % self.path("full-link")),
                ("overlapping positions", [f, (self.path("late"), late)],
                 "part 1's positions 30..63 overlap part 0's 0..39"),
                ("a gap", [(self.path("early"), early), d], "part 1's positions 40..63 leave a gap after part 0's 0..19"),
                ("the delta first", [d, f], "part 1's positions 0..39 overlap part 0's 40..63")):
            reply = self.err(other, self.composed(parts))
            self.assertEqual(reply["message"], "state_import_file: " + message, name)
            self.assertNotIn("stateCorrupt", reply, name)
            # the seat as it was: its four tokens continue
            self.ok(other, {"type": "state_save", "slot": 1})
            self.run_ids(other, None, ids[4:6], 4)
            self.ok(other, {"type": "state_restore", "slot": 1})
        self.ok(other, self.composed([f, d]))
        self.near(self.run_ids(other, None, ids[64:], 64), want, v, "composed after the refusals")

    def test_exports_write_through_links(self):
        w, _ = self.seat(model("rodiv"), 12)
        target = self.path("target")
        with open(target, "wb") as f:
            f.write(b"old")
        os.symlink("target", self.path("link"))
        reply = self.export(w, "link")
        self.assertTrue(os.path.islink(self.path("link")))
        with open(target, "rb") as f:
            self.assertEqual(len(f.read()), reply["bytes"])
        self.ok(w, dict({"type": "state_import_file", "path": self.path("link")}, **manifest(reply)))
        # a split export's recurrent path through a link to its main path is the same file
        os.symlink(target, self.path("link2"))
        self.assertEqual(self.err(w, {"type": "state_export_file", "path": self.path("link"),
                                      "recurrentPath": self.path("link2")})["message"],
                         'state_export_file: path and recurrentPath name the same file "%s"' % self.path("link"))
        os.symlink(self.path("nowhere"), self.path("dangling"))
        os.symlink(self.path("loop"), self.path("loop"))
        os.symlink(self.dir, self.path("to-dir"))
        for name, message in (("dangling", 'is a dangling symbolic link'),
                              ("loop", 'is a symbolic link that loops'),
                              ("to-dir", 'is not a regular file')):
            for extra in ({}, {"recurrentPath": self.path(name + ".rec")}):
                reply = self.err(w, dict({"type": "state_export_file", "path": self.path(name)}, **extra))
                self.assertEqual(reply["message"], 'state_export_file: "%s" %s' % (self.path(name), message), name)
        self.assertFalse(os.path.exists(self.path("nowhere")))
        self.assertEqual(sorted(os.listdir(self.dir)), ["dangling", "link", "link2", "loop", "target", "to-dir"])

    def test_an_export_removes_what_a_killed_export_left(self):
        # marked temporaries older than the worker that no live writer holds
        import fcntl
        names = {".s.atomic-Ab3dE9": False,   # a killed export's: removed
                 ".t.atomic-Ab3dE9": False,   # another target's in the folder: removed too
                 ".s.atomic-ZZZZZZ": True,    # held by a live export: kept
                 ".s.atomic-short": True,     # not of the pattern
                 ".s.atomic-Ab3dE9x": True,
                 "s.atomic-Ab3dE9": True}
        for n in names:
            with open(self.path(n), "wb") as f:
                f.write(b"partial")
            os.utime(self.path(n), (1e9, 1e9))
        with open(self.path(".s.atomic-n3wer0"), "wb") as f:
            f.write(b"newer than the worker: another writer's")
        live = open(self.path(".s.atomic-ZZZZZZ"), "rb")
        self.addCleanup(live.close)
        fcntl.flock(live, fcntl.LOCK_EX)
        w, _ = self.seat(model("rodiv"), 12)
        # (a minute ahead: file times come from a coarse clock, which may
        # stand behind the worker's start for a few milliseconds)
        later = time.time() + 60
        os.utime(self.path(".s.atomic-n3wer0"), (later, later))
        self.export(w, "s")
        left = sorted(os.listdir(self.dir))
        self.assertEqual(left, sorted(["s", ".s.atomic-n3wer0"] + [n for n, keep in names.items() if keep]))

    def test_a_killed_export_leaves_the_old_file_and_nothing_beside_it(self):
        # a worker killed at 20 moments spread over an export (from before
        # the request is read to after the reply) leaves the earlier file
        # whole, or the new one whole, and no temporary; but a kill between
        # the new file's link under its marked name and the rename over the
        # old one (two system calls, a moment a loaded machine can stretch)
        # leaves that marked name, holding the new file whole, until the
        # next writer into the folder removes it
        import re
        import time
        ids = [1 + (i * 7) % 30 for i in range(208)]
        w, _ = self.seat(wide_model(), 200)
        self.export(w, "s", chunkBytes=65536)
        with open(self.path("s"), "rb") as f:
            before = f.read()
        w.close()
        w, _ = self.seat(wide_model(), 208)
        start = time.monotonic()
        self.export(w, "new", chunkBytes=65536)
        took = time.monotonic() - start
        with open(self.path("new"), "rb") as f:
            after = f.read()
        w.close()
        self.assertNotEqual(before, after)
        outcomes = set()
        marked = set()  # the marked names kills left, until the next writer
        for k in range(20):
            w, _ = self.seat(wide_model(), 208)
            w.send({"type": "state_export_file", "path": self.path("s"), "chunkBytes": 65536})
            time.sleep(took * 1.5 * k / 19)
            w.proc.kill()
            w.proc.wait()
            w.close()
            with open(self.path("s"), "rb") as f:
                got = f.read()
            self.assertIn(got, (before, after), "kill %d" % k)
            outcomes.add(got == after)
            left = sorted(set(os.listdir(self.dir)) - {"new", "s"} - marked)
            if left and re.fullmatch(r"\.s\.atomic-[A-Za-z0-9]{6}", left[0]) and len(left) == 1 and got == before:
                with open(self.path(left[0]), "rb") as f:
                    self.assertEqual(f.read(), after, "kill %d: the marked file" % k)
                marked.add(left[0])
                left = []
            self.assertEqual(left, [], "kill %d" % k)
            if got == after:
                with open(self.path("s"), "wb") as f:
                    f.write(before)
        self.assertIn(False, outcomes, "no kill landed before the file was replaced")
        # the next writer into the folder removes what a kill left there
        w, _ = self.seat(wide_model(), 208)
        self.export(w, "s", chunkBytes=65536)
        w.close()
        self.assertEqual(sorted(os.listdir(self.dir)), ["new", "s"])

    def test_the_folder_is_forced_to_disk_before_the_reply(self):
        # under strace: the new file is linked or renamed into place, then
        # its folder synced, and only then is the reply written
        import re
        import shutil as sh
        if sh.which("strace") is None:
            self.skipTest("strace is not installed")
        log = self.path("strace.log")
        w = fc.Worker(["strace", "-f", "-y", "-s", "200", "-o", log, "-e",
                       "trace=fsync,fdatasync,rename,renameat,renameat2,linkat,write,writev", CORROW])
        self.addCleanup(w.close)
        ready, _ = w.request({"type": "init", "requireGpu": False, "modelPath": model("rodiv"),
                              "isFirstStage": True, "isLastStage": True, "nCtx": 256})
        self.assertEqual(ready["type"], "ready", ready)
        self.ok(w, {"type": "begin"})
        self.run_ids(w, None, PROMPT, 0)
        target = os.path.join(self.dir, "traced.state")
        self.ok(w, {"type": "state_export_file", "path": target})
        w.send({"type": "dispose"})
        w.close()
        with open(log) as f:
            lines = f.read().splitlines()
        folder = os.path.realpath(self.dir)

        def first(pattern, after=-1):
            for i, line in enumerate(lines):
                if i > after and re.search(pattern, line):
                    return i
            self.fail("no line matching %r after line %d in %s" % (pattern, after, log))

        placed = first(r'(linkat|renameat2?|rename)\(.*"(%s/)?traced\.state"' % re.escape(folder))
        synced = first(r"fsync\(\d+<%s>\)\s+= 0" % re.escape(folder), placed)
        # (the frames go out on a copy of standard output, a pipe)
        replied = first(r"writev?\(\d+<pipe:.*state_exported_file", -1)
        self.assertLess(synced, replied, "the reply went out before the folder was synced")

    def test_a_failed_export_keeps_the_earlier_file(self):
        # a file size limit of three chunks and a bit: the fourth chunk of a
        # seven-chunk state cannot be written
        w, _ = self.seat(wide_model(), 100)
        first = self.export(w, "kept", chunkBytes=65536)
        with open(self.path("kept"), "rb") as f:
            before = f.read()
        self.run_ids(w, None, [3] * 8, 100)
        limit = 3 * 65536 + 10
        resource.prlimit(w.proc.pid, resource.RLIMIT_FSIZE, (limit, limit))
        msg = self.err(w, {"type": "state_export_file", "path": self.path("kept"), "chunkBytes": 65536})["message"]
        self.assertTrue(msg.startswith("state_export_file: short write at byte 196608; "), msg)
        with open(self.path("kept"), "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(os.listdir(self.dir), ["kept"])
        # and the file still imports with its manifest
        self.ok(w, {"type": "state_import_file", "path": self.path("kept"), **manifest(first)})
        if os.geteuid() != 0:
            # a directory the worker may not write into
            ro = self.path("ro")
            os.makedirs(ro)
            with open(os.path.join(ro, "s"), "wb") as f:
                f.write(b"old")
            os.chmod(ro, 0o555)
            self.addCleanup(os.chmod, ro, 0o755)
            self.assertEqual(self.err(w, {"type": "state_export_file", "path": os.path.join(ro, "s")})["message"],
                             "state_export_file: the state file cannot be opened for writing")
            with open(os.path.join(ro, "s"), "rb") as f:
                self.assertEqual(f.read(), b"old")
            self.assertEqual(os.listdir(ro), ["s"])


if __name__ == "__main__":
    CORROW, WRITER, TMP = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(TMP, exist_ok=True)
    # further arguments go to unittest ("-k NAME" runs the matching tests)
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
