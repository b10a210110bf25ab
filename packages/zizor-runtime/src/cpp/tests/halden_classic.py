"""halden's classic road over its frames: "load" and "generate" on the test
build over a fake image library (the records the session hands the library,
every refusal in order, "ready" and "result" byte for byte, the progress
frames before the reply and none during "load", a cancel that reaches the
engine as the library starts), and the real program's refusals of a load it
cannot build and of a generate before any load, serving on after each.

The fake library answers "test_library" with the members of the last
context and generation records it was handed; its image is the gradient
(x + 2y + c) mod 256, rebuilt here.

usage: halden_classic.py HALDEN HALDEN_FAKE_LIBRARY FIXTURE_WRITER
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference

HALDEN = FAKE = FIXTURE_WRITER = None
NO_GPU_ENV = {"HALDEN_TEST_DEVICES": "", "ZORV_HALDEN_NO_GPU": "1"}
USABLE = fc.usable_cpus()


def error(message):
    return '{"type":"error","message":"%s"}' % message


def exact_but_line(text):
    """The text as a pattern of itself, with LINE standing for a line number."""
    return "^" + re.escape(text).replace("LINE", r"\d+") + "$"


# model version of the fake context -> the tile size a generation gets
TILE_SIZES = [("SD 1.x", 256), ("Flux.2 Klein", 512), ("Qwen Image", 512), ("Wan 2.2 T2V", 512), ("Anima", 512),
              ("LingBot Video", 512), ("LTXAV", 1024), ("LTXAV2", 256), ("Krea", 256)]
# The fake library picks its behaviour from the model path's name, and the
# worker refuses a path that is no file before the library sees it: each
# name the tests send is an empty file in the folder the workers start in.
FAKE_NAMES = ["model.gguf", "te.gguf", "ae.gguf", "throw:the files are odd", "throw-other", "null", "null-quiet",
              "cpu", "gpu-fail", "vram"] + ["version:" + v for v, _ in TILE_SIZES]


def gradient(w, h):
    return bytes((x + 2 * y + c) & 255 for y in range(h) for x in range(w) for c in range(3))


class Classic(unittest.TestCase):
    def worker(self, program=None):
        w = fc.Worker([program or FAKE], env=NO_GPU_ENV)
        self.addCleanup(w.close)
        return w

    def load(self, w, **members):
        req = {"type": "load", "diffusionModelPath": "model.gguf", "requireGpu": False}
        req.update(members)
        progress, reply, payload = w.call(req)
        self.assertEqual(progress, [], "no progress frame during load")
        self.assertEqual(payload, b"")
        return reply

    def library(self, w):
        reply, _ = w.request({"type": "test_library"})
        return reply

    def generate(self, w, payload=b"", **members):
        req = {"type": "generate", "width": 4, "height": 2, "steps": 3}
        req.update(members)
        return w.call(req, payload)

    # ---- load ----

    def test_ready_is_byte_exact(self):
        w = self.worker()
        cores = self.library_cores(w)
        cases = [
            ({}, False),
            ({"vaeDecodeOnly": True}, True),
        ]
        for members, decode_only in cases:
            with self.subTest(members=members):
                reply = self.load(w, **members)
                self.assertEqual(
                    reply["_text"],
                    '{"type":"ready","backend":"cpu","compiledBackend":"metal","gpuDeviceCount":0,'
                    '"vaeDecodeOnly":%s,"supportsRefImages":%s,"nThreads":%d,"vramSource":"none"}'
                    % ("true" if decode_only else "false", "false" if decode_only else "true", cores))

    def library_cores(self, w):
        self.load(w, nThreads=0)
        return self.library(w)["ctx"]["n_threads"]

    def test_load_member_table(self):
        w = self.worker()
        cores = self.library_cores(w)
        self.assertGreaterEqual(cores, 1)
        cases = [
            ({}, {"diffusion_model_path": "model.gguf", "llm_path": None, "vae_path": None, "n_threads": cores,
                  "wtype": 45, "flash_attn": False, "diffusion_flash_attn": True, "flash_attn_mode": "off,diffusion=on",
                  "conv_direct_mode": "off,diffusion=off,vae=off", "enable_mmap": False, "auto_fit": False,
                  "disable_segmented_compute": True, "disable_prefetch": True, "eager_load": True,
                  "backend": None, "params_backend": None, "prediction": 8}),
            ({"llmPath": "te.gguf", "vaePath": "ae.gguf"}, {"llm_path": "te.gguf", "vae_path": "ae.gguf"}),
            ({"llmPath": "", "vaePath": ""}, {"llm_path": None, "vae_path": None}),
            ({"nThreads": -3}, {"n_threads": cores}),
            ({"nThreads": 1 << 40}, {"n_threads": cores}),
            ({"nThreads": 1}, {"n_threads": 1}),
            ({"nThreads": USABLE}, {"n_threads": USABLE}),
            # never more threads than the processors the worker may run
            ({"nThreads": USABLE + 1}, {"n_threads": USABLE}),
            ({"nThreads": 64}, {"n_threads": min(64, USABLE)}),
            ({"nThreads": 5000}, {"n_threads": USABLE}),
            ({"wtype": -5}, {"wtype": 45}),
            ({"wtype": 1 << 33}, {"wtype": 45}),
            ({"wtype": 1}, {"wtype": 1}),
            ({"flashAttn": True, "diffusionFlashAttn": False}, {"flash_attn_mode": "on", "flash_attn": True,
                                                                "diffusion_flash_attn": False}),
            ({"flashAttn": False, "diffusionFlashAttn": False}, {"flash_attn_mode": "off"}),
            ({"diffusionConvDirect": True}, {"conv_direct_mode": "off,diffusion=on,vae=off",
                                             "diffusion_conv_direct": True}),
            ({"vaeConvDirect": True}, {"conv_direct_mode": "off,diffusion=off,vae=on", "vae_conv_direct": True}),
            ({"enableMmap": True}, {"enable_mmap": True}),
            ({"keepVaeOnCpu": True}, {"backend": "vae=CPU"}),
            ({"keepClipOnCpu": True}, {"backend": "te=CPU"}),
            ({"keepClipOnCpu": True, "keepVaeOnCpu": True}, {"backend": "te=CPU,vae=CPU"}),
            ({"offloadParamsToCpu": True}, {"params_backend": "CPU"}),
            ({"prediction": "v"}, {"prediction": 1}),
            ({"prediction": ""}, {"prediction": 8}),
        ]
        for members, expected in cases:
            with self.subTest(members=members):
                reply = self.load(w, **members)
                self.assertEqual(reply["type"], "ready", reply["_text"])
                ctx = self.library(w)["ctx"]
                for key, value in expected.items():
                    self.assertEqual(ctx[key], value, key)
                self.assertEqual(reply["nThreads"], ctx["n_threads"])

    def test_load_refusals_in_order(self):
        w = self.worker()
        cases = [
            ({"diffusionModelPath": ""}, "load: diffusionModelPath is required"),
            ({"diffusionModelPath": "", "freeParamsImmediately": True, "requireGpu": True},
             "load: diffusionModelPath is required"),
            ({"diffusionModelPath": "/nonexistent/m.gguf", "requireGpu": True, "freeParamsImmediately": True},
             "load: cannot open model file '/nonexistent/m.gguf': No such file or directory"),
            ({"vaePath": "/nonexistent/ae.gguf", "requireGpu": True},
             "load: cannot open model file '/nonexistent/ae.gguf': No such file or directory"),
            ({"requireGpu": True, "freeParamsImmediately": True},
             "load: no GPU device in the dade registry (compiled backend metal); refusing a CPU-resident diffusion "
             "pipeline"),
            ({"freeParamsImmediately": True, "prediction": "nope"},
             "load: freeParamsImmediately is not supported by this the diffusion engine; weights stay resident for "
             "the life of the pipeline"),
            ({"prediction": "Flow"}, "load: unknown prediction 'Flow'"),
            ({"diffusionModelPath": "throw:the files are odd"}, "load: C++ exception in new_dv_ctx: the files are odd"),
            ({"diffusionModelPath": "throw-other"}, "load: unknown C++ exception in new_dv_ctx"),
            ({"diffusionModelPath": "null"},
             "load: fake engine refused the files"),
            ({"diffusionModelPath": "null-quiet"}, "load: the library could not load the model files"),
        ]
        for members, message in cases:
            with self.subTest(members=members):
                self.assertEqual(self.load(w)["type"], "ready")
                self.assertRegex(self.load(w, **members)["_text"], exact_but_line(error(message)))
                # the earlier engine is gone: nothing to generate with
                _, reply, payload = self.generate(w)
                self.assertEqual(reply["_text"], error("generate: no pipeline loaded"))
        # a refused load leaves the decode-only flag it read
        self.load(w, vaeDecodeOnly=True, prediction="Flow")
        self.load(w, vaeDecodeOnly=True)
        _, reply, _ = self.generate(w, payload=b"\0" * 24, refImages=[{"width": 2, "height": 1}])
        self.assertEqual(reply["_text"], error("generate: refImages require a pipeline loaded with vaeDecodeOnly=false"))

    def test_paths_that_cannot_be_opened(self):
        # each would block the open for ever (a FIFO without a writer), is no
        # weight file at all or is not there (the library would take a missing
        # autoencoder or text encoder as absent, with a warning in the log)
        with tempfile.TemporaryDirectory() as d:
            fifo, loop, plain = os.path.join(d, "fifo"), os.path.join(d, "loop"), os.path.join(d, "plain")
            os.mkfifo(fifo)
            os.symlink(loop, loop)
            open(plain, "w").close()
            kinds = [(fifo, "not a regular file"), (d, "Is a directory"), ("/dev/null", "not a regular file"),
                     (loop, "Too many levels of symbolic links"),
                     (os.path.join(d, "missing.gguf"), "No such file or directory"),
                     (os.path.join(plain, "m.gguf"), "Not a directory")]
            w = self.worker()
            for member in ("diffusionModelPath", "llmPath", "vaePath"):
                for path, why in kinds:
                    with self.subTest(member=member, path=path):
                        reply = self.load(w, **{member: path})
                        self.assertEqual(reply["_text"], error("load: cannot open model file '%s': %s" % (path, why)))
                        # the worker serves on: the next valid load and generate answer
                        self.assertEqual(self.load(w)["type"], "ready")
                        _, reply, _ = self.generate(w)
                        self.assertEqual(reply["type"], "result")

    # ---- generate ----

    def test_result_payload_and_progress(self):
        w = self.worker()
        self.load(w)
        progress, reply, payload = self.generate(w, width=5, height=3, steps=4)
        self.assertEqual([(p["step"], p["steps"]) for p in progress], [(i, 4) for i in range(5)])
        self.assertEqual(progress[0]["_text"], '{"type":"progress","phase":"sample","step":0,"steps":4,"stepMs":0.000}')
        self.assertEqual(progress[1]["_text"],
                         '{"type":"progress","phase":"sample","step":1,"steps":4,"stepMs":1500.000}')
        self.assertEqual(payload, gradient(5, 3))
        text = reply["_text"]
        self.assertRegex(text, r'^\{"type":"result","width":5,"height":3,"channels":3,"evalMs":\d+\.\d{3},"steps":4,'
                               r'"phases":\{"vaeEncodeMs":0\.000,"textEncodeMs":\d+\.\d{3},"sampleMs":\d+\.\d{3},'
                               r'"vaeDecodeMs":\d+\.\d{3}\},"sampleMsPerStep":\d+\.\d{3},'
                               r'"peakVramSource":"none","backend":"cpu"\}$')
        self.assertAlmostEqual(reply["sampleMsPerStep"], reply["phases"]["sampleMs"] / 4, delta=0.001)

    def test_a_cancel_as_the_library_starts_ends_it_before_sampling(self):
        # the fake's prompt holds the generation until the cancel has reached
        # its engine, just before or just after the engine's flag is cleared
        # as the library starts; either way no sampling step runs after it
        for prompt in ("cancel-before-reset", "cancel-after-reset"):
            with self.subTest(prompt):
                w = self.worker()
                self.load(w)
                w.send({"type": "generate", "prompt": prompt, "width": 4, "height": 2, "steps": 3})
                first, _ = w.read()
                self.assertEqual((first["type"], first["step"]), ("progress", 0))
                w.send({"type": "cancel"})
                steps = []
                reply, payload = w.read()
                while reply["type"] == "progress":
                    steps.append(reply["step"])
                    reply, payload = w.read()
                self.assertEqual(steps, [], "sampling steps ran after the cancel")
                self.assertEqual(reply["_text"], error("generate: cancelled"))
                self.assertEqual(payload, b"")
                reply, _ = w.read()
                self.assertEqual(reply["_text"], '{"type":"cancelled"}')
                # the cancel ends no later request
                _, reply, payload = self.generate(w)
                self.assertEqual(reply["type"], "result")
                self.assertEqual(payload, gradient(4, 2))

    def test_generate_member_table(self):
        w = self.worker()
        self.load(w)
        cases = [
            ({}, {"width": 4, "height": 2, "seed": -1, "batch_count": 1, "clip_skip": -1, "sample_steps": 3,
                  "txt_cfg": 1.0, "distilled_guidance": 3.5, "sample_method": 1, "scheduler": 1, "vae_tiling": True,
                  "tile_size_x": 256, "tile_size_y": 256, "target_overlap": 0.5, "rel_size_x": 0.0,
                  "rel_size_y": 0.0, "ref_image_args": "", "strength": 0.75, "cache_mode": 0, "prompt": "",
                  "negative_prompt": "", "ref_images": [], "init_image": None}),
            ({"width": 4096, "height": 1}, {"width": 4096, "height": 1}),
            ({"width": 1 << 40, "height": 1}, {"width": 1024}),
            ({"steps": 200}, {"sample_steps": 200}),
            ({"steps": 1 << 40}, {"sample_steps": 4}),
            ({"seed": 1 << 40, "clipSkip": 2, "cfgScale": 5.5}, {"seed": 1 << 40, "clip_skip": 2, "txt_cfg": 5.5}),
            ({"prompt": "a \"cat\"", "negativePrompt": "dog"}, {"prompt": "a \"cat\"", "negative_prompt": "dog"}),
            ({"distilledGuidance": 2.0, "flowShift": 3.0, "eta": 0.25},
             {"distilled_guidance": 2.0, "flow_shift": 3.0, "eta": 0.25}),
            ({"sampleMethod": "euler"}, {"sample_method": 0, "scheduler": 2}),
            ({"sampleMethod": "", "scheduler": ""}, {"sample_method": 1, "scheduler": 1}),
            ({"scheduler": "normal"}, {"scheduler": 0}),
            ({"scheduler": "karras", "sampleMethod": "heun"}, {"scheduler": 1, "sample_method": 2}),
            ({"vaeTiling": False, "vaeTileSizeX": 4, "vaeTileSizeY": 1, "vaeTileOverlap": 0.25,
              "vaeRelTileX": 0.5, "vaeRelTileY": 2.0},
             {"vae_tiling": False, "tile_size_x": 32, "tile_size_y": 8, "target_overlap": 0.25, "rel_size_x": 0.5,
              "rel_size_y": 2.0}),
            ({"increaseRefIndex": True}, {"ref_image_args": "ref_index_mode=increase"}),
            ({"increaseRefIndex": False}, {"ref_image_args": "ref_index_mode=fixed"}),
            ({"autoResizeRefImage": False}, {"ref_image_args": "resize_before_vae=false"}),
            ({"increaseRefIndex": True, "autoResizeRefImage": True},
             {"ref_image_args": "ref_index_mode=increase,resize_before_vae=true"}),
            ({"strength": 0.5}, {"strength": 0.5}),
        ]
        for members, expected in cases:
            with self.subTest(members=members):
                _, reply, _ = self.generate(w, **members)
                self.assertEqual(reply["type"], "result", reply["_text"])
                gen = self.library(w)["gen"]
                for key, value in expected.items():
                    if isinstance(value, float):
                        self.assertAlmostEqual(gen[key], value, places=4, msg=key)
                    else:
                        self.assertEqual(gen[key], value, key)

    def test_tile_factor_by_model_version(self):
        w = self.worker()
        for version, size in TILE_SIZES:
            with self.subTest(version=version):
                self.load(w, diffusionModelPath="version:" + version)
                _, reply, _ = self.generate(w)
                self.assertEqual(reply["type"], "result")
                gen = self.library(w)["gen"]
                self.assertEqual((gen["tile_size_x"], gen["tile_size_y"]), (size, size))

    def test_generate_refusals(self):
        w = self.worker()
        _, reply, _ = self.generate(w)
        self.assertEqual(reply["_text"], error("generate: no pipeline loaded"))
        self.load(w)
        # before any error line: the reason stays off
        _, reply, _ = self.generate(w, prompt="empty")
        self.assertEqual(reply["_text"], error("generate: generate_image produced no image"))
        cases = [
            ({"width": 4097}, "generate: width/height out of range"),
            ({"width": 0}, "generate: width/height out of range"),
            ({"height": -1}, "generate: width/height out of range"),
            ({"steps": 201}, "generate: steps out of range"),
            ({"steps": 0}, "generate: steps out of range"),
            ({"width": 0, "steps": 0}, "generate: width/height out of range"),
            ({"sampleMethod": "Euler"}, "generate: unknown sampleMethod"),
            ({"scheduler": "nope"}, "generate: unknown scheduler"),
            ({"seed": "123"}, "generate: seed must be an integer"),
            ({"flowShift": None}, "generate: flowShift must be a number"),
            ({"cfgScale": "5"}, "generate: cfgScale must be a number"),
            ({"vaeTiling": 1}, "generate: vaeTiling must be true or false"),
            ({"prompt": 5}, "generate: prompt must be a string"),
            ({"vaeTileSizeX": 0}, "generate: vaeTileSizeX must be at least 1"),
            ({"vaeTileSizeY": -2}, "generate: vaeTileSizeY must be at least 1"),
            ({"vaeTileSizeX": 1 << 28}, "generate: vaeTileSizeX times the tile factor 8 does not fit 32 bits"),
            ({"vaeTileOverlap": 1.0}, "generate: vaeTileOverlap must be at least 0 and below 1"),
            ({"vaeTileOverlap": -0.1}, "generate: vaeTileOverlap must be at least 0 and below 1"),
            ({"prompt": "throw"}, "generate: C++ exception: fake sampler broke"),
            ({"prompt": "throw-other"}, "generate: unknown C++ exception"),
            ({"prompt": "fail"},
             "generate: generate_image produced no image: fake sampler failed"),
            ({"initImage": 5}, "generate: initImage must be an object"),
            ({"initImage": {"width": 1}}, "generate: initImage: image descriptor needs width and height"),
            ({"initImage": {"width": 1, "height": 1, "channels": 2}},
             "generate: initImage: image descriptor channels must be 3 or 4"),
            ({"initImage": {"width": 1, "height": 1}}, "generate: initImage: image descriptor runs past the end of the payload"),
        ]
        for members, message in cases:
            with self.subTest(members=members):
                _, reply, payload = self.generate(w, **members)
                self.assertRegex(reply["_text"], exact_but_line(error(message)))
                self.assertEqual(payload, b"")
        # the engine stays loaded and serves on
        _, reply, _ = self.generate(w)
        self.assertEqual(reply["type"], "result")

    def test_descriptors(self):
        w = self.worker()
        self.load(w)
        rgba = bytes([1, 2, 3, 4, 5, 6, 7, 8])
        _, reply, _ = self.generate(w, payload=rgba, refImages=[{"width": 2, "height": 1, "channels": 4}])
        self.assertEqual(reply["type"], "result", reply["_text"])
        self.assertEqual(self.library(w)["gen"]["ref_images"],
                         [{"width": 2, "height": 1, "channel": 3, "bytes": [1, 2, 3, 5, 6, 7]}])
        payload = bytes(range(20))
        _, reply, _ = self.generate(w, payload=payload, refImages=[{"width": 1, "height": 1, "byteOffset": 17}],
                                    initImage={"width": 2, "height": 1, "channels": 3, "byteOffset": 2})
        self.assertEqual(reply["type"], "result", reply["_text"])
        gen = self.library(w)["gen"]
        self.assertEqual(gen["ref_images"], [{"width": 1, "height": 1, "channel": 3, "bytes": [17, 18, 19]}])
        self.assertEqual(gen["init_image"], {"width": 2, "height": 1, "channel": 3})
        _, reply, _ = self.generate(w, payload=b"", refImages=[])
        self.assertEqual(reply["type"], "result")
        _, reply, _ = self.generate(w, payload=rgba[:3], refImages=[{"width": 1, "height": 1}] * 10)
        self.assertEqual(reply["type"], "result", reply["_text"])
        self.assertEqual(len(self.library(w)["gen"]["ref_images"]), 10)
        past = "image descriptor runs past the end of the payload"
        cases = [
            (rgba[:7], [{"width": 2, "height": 1, "channels": 4}], "refImages[0]: " + past),
            (rgba, [{"width": 1, "height": 1, "byteOffset": 8}], "refImages[0]: " + past),
            (rgba, [{"width": 1, "height": 1, "byteOffset": 9}], "refImages[0]: " + past),
            (rgba, [{"width": 1, "height": 1, "byteOffset": -1}], "refImages[0]: " + past),
            # 4294967295 x 4294967295 x 4 wraps past 64 bits
            (rgba, [{"width": -1, "height": -1, "channels": 4}], "refImages[0]: " + past),
            (rgba, [{"width": 1, "height": 1}, {"width": 1, "height": 1, "channels": 5}],
             "refImages[1]: image descriptor channels must be 3 or 4"),
            (rgba, [{"height": 1}], "refImages[0]: image descriptor needs width and height"),
            # no family reads more than ten: more are refused before any descriptor is read
            (rgba, [{"width": 1, "height": 1}] * 11, "refImages holds 11 images; at most 10 are used"),
            (rgba, [{"width": 1, "height": 1}] * 4096, "refImages holds 4096 images; at most 10 are used"),
        ]
        for payload, refs, message in cases:
            with self.subTest(refs=refs[:2], count=len(refs)):
                _, reply, _ = self.generate(w, payload=payload, refImages=refs)
                self.assertEqual(reply["_text"], error("generate: " + message))
                # the worker serves on
                _, reply, _ = self.generate(w)
                self.assertEqual(reply["type"], "result")

    def test_init_image_on_decode_only(self):
        w = self.worker()
        self.load(w, vaeDecodeOnly=True)
        _, reply, _ = self.generate(w, payload=b"\0" * 3, initImage={"width": 1, "height": 1})
        self.assertEqual(reply["_text"], error("generate: initImage requires a pipeline loaded with vaeDecodeOnly=false"))
        _, reply, _ = self.generate(w, refImages=[])
        self.assertEqual(reply["type"], "result")

    def test_library_print_stays_off_the_frames(self):
        w = self.worker()
        self.load(w)
        progress, reply, payload = self.generate(w, prompt="print", width=2, height=2, steps=1)
        self.assertEqual(len(progress), 2)
        self.assertEqual(payload, gradient(2, 2))


class WithAGpu(unittest.TestCase):
    """The fake library's process with one fake GPU device (8 GiB free)."""

    def worker(self):
        w = fc.Worker([FAKE], env={"HALDEN_TEST_DEVICES": "", "ZORV_HALDEN_NO_GPU": "", "HALDEN_FAKE_GPU": "1"})
        self.addCleanup(w.close)
        return w

    def test_cpu_resident_engine_is_refused(self):
        w = self.worker()
        cases = [
            ("cpu", "load: the diffusion engine initialised the CPU backend (compiled metal, gpu_devices=1); "
                    "refusing a CPU-resident diffusion pipeline"),
            ("gpu-fail", "load: the diffusion engine initialised the CPU backend (compiled metal, gpu_devices=1, "
                         "gpu backend init failed); refusing a CPU-resident diffusion pipeline"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                progress, reply, _ = w.call({"type": "load", "diffusionModelPath": path})
                self.assertEqual(progress, [])
                self.assertEqual(reply["_text"], error(message))
                _, reply, _ = w.call({"type": "generate", "width": 2, "height": 2, "steps": 1})
                self.assertEqual(reply["_text"], error("generate: no pipeline loaded"))
        # without the GPU requirement the same engine serves
        _, reply, _ = w.call({"type": "load", "diffusionModelPath": "cpu", "requireGpu": False})
        self.assertEqual(reply["type"], "ready")

    def test_weights_and_peak_figures(self):
        w = self.worker()
        _, reply, _ = w.call({"type": "load", "diffusionModelPath": "vram"})
        self.assertEqual(reply["_text"],
                         '{"type":"ready","backend":"metal","compiledBackend":"metal","gpuDeviceCount":1,'
                         '"vaeDecodeOnly":false,"supportsRefImages":true,"nThreads":%d,"weightsVramMb":512.50,'
                         '"vramSource":"device-free-delta"}' % reply["nThreads"])
        _, reply, _ = w.call({"type": "generate", "width": 2, "height": 2, "steps": 2})
        # lowest free figure: 8 GiB - 512.5 MiB - 1 GiB against 8 GiB before the load
        self.assertIn(',"peakVramMb":1536.50,"peakVramSource":"device-free-delta","backend":"metal"}', reply["_text"])
        _, reply, _ = w.call({"type": "load", "diffusionModelPath": "model.gguf"})
        self.assertIn('"vramSource":"none"}', reply["_text"])
        self.assertNotIn("weightsVramMb", reply["_text"])


class RealProgram(unittest.TestCase):
    def test_refusals_serve_on(self):
        w = fc.Worker([HALDEN], env=NO_GPU_ENV)
        self.addCleanup(w.close)
        reply, _ = w.request({"type": "generate", "prompt": "x"})
        self.assertEqual(reply["_text"], error("generate: no pipeline loaded"))
        progress, reply, _ = w.call({"type": "load", "requireGpu": False, "diffusionModelPath": "/nonexistent/dit.gguf",
                                     "llmPath": "/nonexistent/te.gguf", "vaePath": "/nonexistent/ae.gguf"})
        self.assertEqual(progress, [])
        # the first missing file, named with the reason, in the reply itself
        self.assertEqual(reply["_text"], error("load: cannot open model file '/nonexistent/dit.gguf': "
                                               "No such file or directory"))
        reply, _ = w.request({"type": "generate", "prompt": "x"})
        self.assertEqual(reply["_text"], error("generate: no pipeline loaded"))
        reply, _ = w.request({"type": "cancel"})
        self.assertEqual(reply["type"], "cancelled")

    def test_a_fifo_is_refused_without_blocking(self):
        with tempfile.TemporaryDirectory() as d:
            fifo = os.path.join(d, "dit.safetensors")
            os.mkfifo(fifo)
            w = fc.Worker([HALDEN], env=NO_GPU_ENV)
            self.addCleanup(w.close)
            got = []
            t = threading.Thread(target=lambda: got.append(w.request(
                {"type": "load", "requireGpu": False, "diffusionModelPath": fifo})), daemon=True)
            t.start()
            t.join(30)
            if t.is_alive():
                w.proc.kill()
                self.fail("the load blocked on the FIFO")
            self.assertEqual(got[0][0]["_text"],
                             error("load: cannot open model file '%s': not a regular file" % fifo))
            reply, _ = w.request({"type": "cancel"})
            self.assertEqual(reply["type"], "cancelled")

    def test_a_set_the_builders_cannot_build(self):
        # Flux.1's transformer beside a Qwen3 encoder and a decoder-only
        # autoencoder file: the builders make Flux.1's runners (its
        # conditioner reads CLIP-L and T5, so it finds none here), and the
        # autoencoder's encoder tensors are then missing from the files
        with tempfile.TemporaryDirectory() as d:
            for name in ("flux-flux1", "llm-qwen3", "kl-flux2"):
                subprocess.run([FIXTURE_WRITER, name, d], check=True, stdout=subprocess.DEVNULL, timeout=120)
            w = fc.Worker([HALDEN], env=NO_GPU_ENV)
            self.addCleanup(w.close)
            progress, reply, _ = w.call({"type": "load", "requireGpu": False,
                                         "diffusionModelPath": os.path.join(d, "flux-flux1.safetensors"),
                                         "llmPath": os.path.join(d, "llm-qwen3.safetensors"),
                                         "vaePath": os.path.join(d, "kl-flux2.safetensors")})
            self.assertEqual(progress, [])
            self.assertRegex(reply["_text"], exact_but_line(error(
                "load: model metadata validation failed")))
            reply, _ = w.request({"type": "generate", "prompt": "x"})
            self.assertEqual(reply["_text"], error("generate: no pipeline loaded"))


if __name__ == "__main__":
    HALDEN, FAKE, FIXTURE_WRITER = (os.path.abspath(a) for a in sys.argv[1:4])
    with tempfile.TemporaryDirectory() as names:
        for name in FAKE_NAMES:
            open(os.path.join(names, name), "w").close()
        os.chdir(names)
        program = unittest.main(argv=sys.argv[:1], verbosity=1, exit=False)
        os.chdir("/")
    sys.exit(not program.result.wasSuccessful())
