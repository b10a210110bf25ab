"""corrow's "t5" architecture on the published google/flan-t5-small,
converted by tests/reference/checkpoint_convert.py ("t5"), through the
library's road (frames carry no encoder prompt): t5-greedy tokenizes each
prompt with the converted unigram vocabulary, encodes it and decodes
greedily. The reference is tests/reference/checkpoint_forward.py's numpy
encoder-decoder over the checkpoint's own safetensors (float64, relative
position buckets, gated GELU, the untied head), greedy from the same
prompt ids; the answers must be the same tokens with every step's logits
within 1e-3 of the row's largest, and the prompt's ids must
spell the prompt in the checkpoint's own tokenizer.json pieces. A wrong
bucket, norm, gate or head changes the answers within a token or two.
The answers are printed. The worker itself refuses the file over frames,
naming the library's road.

usage: corrow_hub_flan_t5.py T5_GREEDY CORROW TMPDIR
Skips (code 77) when the hub does not serve the model.
"""

import json
import os
import subprocess
import sys
import unittest

import numpy as np

import checkpoint_forward
import frame_client as fc
import hub_models

T5_GREEDY = CORROW = TMP = None
REPO = "google/flan-t5-small"
STEPS = 24
PROMPTS = [
    "translate English to German: How old are you?",
    "Translate to German: My name is Arthur",
    "translate English to French: The house is wonderful.",
]


class FlanT5(unittest.TestCase):
    def test_greedy_answers_equal_numpy_over_the_checkpoint(self):
        folder = hub_models.fetch(REPO, hub_models.CHECKPOINT_FILES)
        path = hub_models.converted(REPO, "f32")
        with open(os.path.join(folder, "tokenizer.json"), encoding="utf-8") as f:
            pieces = [p for p, _ in json.load(f)["model"]["vocab"]]
        rows_path = os.path.join(TMP, "logits.f32")
        out = subprocess.run([T5_GREEDY, path, str(STEPS), "--logits", rows_path] + PROMPTS, check=True,
                             capture_output=True, text=True)
        answers = [json.loads(line) for line in out.stdout.splitlines()]
        self.assertEqual(len(answers), len(PROMPTS))
        ref = checkpoint_forward.T5(folder)
        eos = ref.cfg["eos_token_id"]
        got_rows = np.fromfile(rows_path, dtype="<f4").astype(np.float64).reshape(-1, ref.cfg["vocab_size"])
        ref_rows = []
        for prompt, got in zip(PROMPTS, answers):
            ids = got["prompt"]
            self.assertEqual(ids[-1], eos, prompt)
            self.assertEqual("".join(pieces[i] for i in ids[:-1]).replace("\u2581", " ").strip(), prompt)
            want = ref.greedy(ids, STEPS, eos, ref_rows)
            text = "".join(pieces[i] for i in want if i != eos).replace("\u2581", " ").strip()
            print("%r -> %r (%d tokens)" % (prompt, got["text"], len(got["answer"])))
            self.assertEqual(got["answer"], want, prompt)
            self.assertEqual(got["text"].strip(), text)
        # every step's logits too (f32 weights, exact attention over f32
        # keys and values; the GELU table of the library is what is left)
        self.assertEqual(got_rows.shape[0], len(ref_rows))
        ref_rows = np.array(ref_rows)
        worst = (np.max(np.abs(got_rows - ref_rows), axis=1) / np.max(np.abs(ref_rows), axis=1)).max()
        print("%d steps: largest difference of the logits %.2e of a row's largest" % (len(ref_rows), worst))
        self.assertLess(worst, 1e-3)

    def test_frames_refuse_the_encoder_decoder_naming_the_library_road(self):
        w = fc.Worker([CORROW])
        self.addCleanup(w.close)
        reply, _ = w.request({"type": "init", "requireGpu": False, "modelPath": hub_models.converted(REPO, "f32"),
                              "isFirstStage": True, "isLastStage": True, "nCtx": 256})
        self.assertEqual(reply["type"], "error", reply)
        self.assertIn("t5: an encoder's prompt is not carried by frames (the library's rodiv_encode is its road)",
                      reply["message"])


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        sys.exit(2)
    T5_GREEDY, CORROW, TMP = sys.argv[1:4]
    os.makedirs(TMP, exist_ok=True)
    hub_models.fetch(REPO, hub_models.CHECKPOINT_FILES)  # skips the whole file when refused
    unittest.main(argv=[sys.argv[0]], verbosity=2)
