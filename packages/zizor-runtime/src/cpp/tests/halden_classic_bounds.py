"""halden's classic road at the machine's bounds, on the real worker over
the fixture writer's tiny "z-image" set: a thread count beyond the
processors is cut to them; a generate whose memory the address space
cannot give (RLIMIT_AS set just above what the loaded worker maps) is
answered with an error and the worker serves on; a 4096 x 4096 generate
sends progress frames and a "cancel" sent while it runs ends it within
seconds with "generate: cancelled", the cancel's own reply following; a
valid small generate succeeds after each.

usage: halden_classic_bounds.py HALDEN SET_DIR
"""

import os
import resource
import sys
import time
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference

HALDEN = SET_DIR = None
FILES = {"diffusionModelPath": "z-image-diffusion-model.safetensors", "llmPath": "z-image-llm.safetensors",
         "vaePath": "z-image-vae.safetensors"}
SMALL = {"type": "generate", "prompt": "a red fox", "width": 64, "height": 64, "steps": 2, "seed": 7}


def mapped_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        return [int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:")][0]


class ClassicBounds(unittest.TestCase):
    def worker(self, **load):
        w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": "1"})
        self.addCleanup(w.close)
        req = {"type": "load", "requireGpu": False}
        req.update({k: os.path.join(SET_DIR, v) for k, v in FILES.items()})
        req.update(load)
        _, reply, _ = w.call(req)
        self.assertEqual(reply["type"], "ready", reply["_text"])
        return w, reply

    def assert_serves(self, w):
        _, reply, payload = w.call(SMALL)
        self.assertEqual(reply["type"], "result", reply["_text"])
        self.assertEqual(len(payload), 64 * 64 * 3)

    def test_threads_and_address_space(self):
        w, ready = self.worker(nThreads=64)
        self.assertEqual(ready["nThreads"], min(64, fc.usable_cpus()))
        # 64 MiB above what the loaded worker maps: too little for the graph
        # context (about 130 MB) that the text encoder's first graph needs
        cap = mapped_bytes(w.proc.pid) + (64 << 20)
        resource.prlimit(w.proc.pid, resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
        _, reply, payload = w.call(SMALL)
        resource.prlimit(w.proc.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        self.assertEqual(reply["type"], "error", reply["_text"])
        self.assertTrue(reply["message"].startswith("generate: generate_image produced no image"), reply["message"])
        self.assertEqual(payload, b"")
        self.assert_serves(w)
    def test_a_cancel_ends_a_4096_picture_while_it_runs(self):
        side = 4096
        picture = {"type": "generate", "prompt": "a red fox", "width": side, "height": side, "steps": 1, "seed": 7}
        # (name, request, payload, progress frames to wait for before the cancel)
        cases = [
            ("text to image, cancelled at once", picture, b"", 0),
            ("image to image, cancelled between encode tiles",
             dict(picture, strength=0.5, initImage={"width": side, "height": side, "channels": 3}),
             bytes(side * side * 3), 1),
        ]
        w, _ = self.worker()
        for name, req, payload, wait_for in cases:
            with self.subTest(name):
                w.send(req, payload)
                if wait_for == 0:
                    w.send({"type": "cancel"})
                progress = []
                while True:
                    reply, data = w.read()
                    if reply["type"] != "progress":
                        break
                    progress.append(reply)
                    if len(progress) == wait_for:
                        sent = time.monotonic()
                        w.send({"type": "cancel"})
                if wait_for:
                    # the encode was under way: its tile frames came first,
                    # and the cancel took effect at the next tile
                    self.assertEqual(progress[0]["phase"], "vae_encode")
                    self.assertGreater(progress[0]["steps"], 100)
                    self.assertLess(time.monotonic() - sent, 30)
                self.assertEqual(reply["_text"], '{"type":"error","message":"generate: cancelled"}')
                self.assertEqual(data, b"")
                reply, _ = w.read()
                self.assertEqual(reply["_text"], '{"type":"cancelled"}')
                self.assert_serves(w)


if __name__ == "__main__":
    HALDEN, SET_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=1)
