"""A family whose tokenizer is a published file no build carries, over
frames: a classic "load" of the fixture writer's tiny set of that family
(transformer, text encoder, KL autoencoder; "requireGpu": false) is
refused with the library's reason, since "load" carries no tokenizer file;
the worker stays up and answers the next request the same way. The
family generates through the library instead (new_dv_ctx with its
tokenizer set).

The families, one row each (the set's name is its files' prefix):
- "moss-image": the Qwen3.5 tokenizer file;
- "ruza": the GPT-OSS tokenizer file (the set carries a generated one,
  which "load" cannot name).

usage: halden_tokenizer_file_load.py HALDEN FIXTURE_WRITER FAMILY
"""

import os
import subprocess
import sys
import tempfile
import unittest

import frame_client as fc  # on PYTHONPATH: tests/reference

HALDEN = WRITER = FAMILY = None
REFUSALS = {
    "moss-image": "MOSS-Image requires the official Qwen3.5 tokenizer.json; set dv_ctx_params_t::tokenizer",
    "ruza": "Ruza requires an external GPT-OSS tokenizer.json; set dv_ctx_params_t::tokenizer",
}


def files(family):
    return {"diffusionModelPath": family + "-diffusion-model.safetensors", "llmPath": family + "-llm.safetensors",
            "vaePath": family + "-vae.safetensors"}


class TokenizerFileLoad(unittest.TestCase):
    def test_load_is_refused_for_the_tokenizer_file(self):
        refusal = "load: failed to build model runners: " + REFUSALS[FAMILY]
        with tempfile.TemporaryDirectory() as d:
            subprocess.run([WRITER, FAMILY, d], check=True, stdout=subprocess.DEVNULL)
            w = fc.Worker([HALDEN], env={"ZORV_HALDEN_NO_GPU": ""})
            try:
                req = {"type": "load", "requireGpu": False}
                req.update({k: os.path.join(d, v) for k, v in files(FAMILY).items()})
                _, reply, _ = w.call(req)
                self.assertEqual(reply["type"], "error", reply["_text"])
                # the library's log line keeps its " --- file:line"
                self.assertEqual(reply["message"].split(" --- ")[0], refusal)
                _, again, _ = w.call(req)
                self.assertEqual(again["type"], "error", again["_text"])
                self.assertEqual(again["message"].split(" --- ")[0], refusal)
            finally:
                w.close()


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[3] not in REFUSALS:
        sys.stderr.write(__doc__)
        sys.exit(2)
    HALDEN, WRITER, FAMILY = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1])
