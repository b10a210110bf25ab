"""MOSS-Image over frames: a classic "load" of the fixture writer's tiny
"moss-image" set (transformer, Qwen3.5 text encoder, 32-channel KL
autoencoder; "requireGpu": false) is refused with the library's reason,
since "load" carries no tokenizer file and the family's tokenizer is the
published Qwen3.5 one; the worker stays up and answers the next request.

usage: halden_moss_image_load.py HALDEN FIXTURE_WRITER
"""

import os
import subprocess
import sys
import tempfile
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference

HALDEN = WRITER = None
FILES = {"diffusionModelPath": "moss-image-diffusion-model.safetensors", "llmPath": "moss-image-llm.safetensors",
         "vaePath": "moss-image-vae.safetensors"}
REFUSAL = ("load: failed to build model runners: MOSS-Image requires the official Qwen3.5 tokenizer.json; "
           "set dv_ctx_params_t::tokenizer")


class MOSSImageLoad(unittest.TestCase):
    def test_load_is_refused_for_the_tokenizer_file(self):
        with tempfile.TemporaryDirectory() as d:
            subprocess.run([WRITER, "moss-image", d], check=True, stdout=subprocess.DEVNULL)
            w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
            try:
                req = {"type": "load", "requireGpu": False}
                req.update({k: os.path.join(d, v) for k, v in FILES.items()})
                _, reply, _ = w.call(req)
                self.assertEqual(reply["type"], "error", reply["_text"])
                # the library's log line keeps its " --- file:line"
                self.assertEqual(reply["message"].split(" --- ")[0], REFUSAL)
                _, again, _ = w.call(req)
                self.assertEqual(again["type"], "error", again["_text"])
                self.assertEqual(again["message"].split(" --- ")[0], REFUSAL)
            finally:
                w.close()


if __name__ == "__main__":
    HALDEN, WRITER = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1])
