#!/usr/bin/env python3
"""scripts/corrow_chat.py and corrow_embed.py on small generated checkpoint
folders (corrow's converter test writers; no hub): the prompt corrow is
asked to tokenize is the library's formatting of the model's own chat
template (the chat-template tool's output for the same template and
question, for a ChatML, a Gemma and a header-turn template), the question
itself for a model without a template (plain continuation), and a
template the library knows no format for is refused in one line naming
it; a T5 folder answers through the library's encode and greedy decode
(t5-greedy's answer for the same file and prompt); the first run says it
converts, a second says nothing of it; corrow_embed refuses a decoder and
an encoder-decoder naming their model types, and a pooling configuration
that is not an object.

usage: test_corrow_chat_roads.py CORROW CHAT_TEMPLATE T5_GREEDY TMPDIR
"""

import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHAT = os.path.join(HERE, "..", "corrow_chat.py")
EMBED = os.path.join(HERE, "..", "corrow_embed.py")
CORROW = CHAT_TEMPLATE = T5_GREEDY = TMP = None

import corrow_converted as cv  # noqa: E402  (packages/.../tests: the decoder checkpoints' writer)
import corrow_converted_families as cf  # noqa: E402  (and T5's)
from test_corrow_chat import requests as frames  # noqa: E402  (beside this file: a tap's frames)

TEMPLATES = {
    "chatml": "{% for m in messages %}<|im_start|>{{ m['role'] }}\n{{ m['content'] }}<|im_end|>\n{% endfor %}"
              "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}",
    "gemma": "{{ bos_token }}{% for m in messages %}<start_of_turn>{{ m['role'] }}\n{{ m['content'] | trim }}"
             "<end_of_turn>\n{% endfor %}{% if add_generation_prompt %}<start_of_turn>model\n{% endif %}",
    "header-turns": "{% for m in messages %}<|start_header_id|>{{ m['role'] }}<|end_header_id|>\n\n"
              "{{ m['content'] | trim }}<|eot_id|>{% endfor %}",
}
QUESTION = "the thing sings"


class Roads(unittest.TestCase):
    def folder(self, name, template):
        folder = os.path.join(TMP, name)
        shutil.rmtree(folder, ignore_errors=True)
        cv.write_checkpoint(folder, "plain")
        path = os.path.join(folder, "tokenizer_config.json")
        with open(path) as f:
            cfg = json.load(f)
        if template is None:
            cfg.pop("chat_template")
        else:
            cfg["chat_template"] = template
        with open(path, "w") as f:
            json.dump(cfg, f)
        return folder

    def run_chat(self, folder, *extra):
        tap, log = os.path.join(TMP, "corrow-tap"), os.path.join(TMP, "frames")
        with open(tap, "w") as f:
            f.write('#!/bin/sh\ntee "%s" | exec "%s"\n' % (log, CORROW))
        os.chmod(tap, 0o755)
        if os.path.exists(log):
            os.remove(log)
        p = subprocess.run([sys.executable, CHAT, QUESTION, "--model", folder, "--type", "f32", "--max-tokens", "3",
                            "--greedy", "--corrow", tap, "--chat-template", CHAT_TEMPLATE, "--t5-greedy", T5_GREEDY,
                            *extra], capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, RUNTIME_MODEL_CACHE=os.path.join(TMP, "cache")))
        sent = []
        if os.path.exists(log):
            with open(log, "rb") as f:
                sent = frames(f.read())
        return p, sent

    def test_the_models_own_template_through_the_library(self):
        for name, template in TEMPLATES.items():
            with self.subTest(template=name):
                p, sent = self.run_chat(self.folder("chat-" + name, template))
                self.assertEqual(p.returncode, 0, p.stderr)
                want = subprocess.run([CHAT_TEMPLATE, "user", QUESTION], input=template, capture_output=True,
                                      text=True, check=True).stdout
                self.assertIn(QUESTION, want)
                texts = [r["text"] for r in sent if r["type"] == "tokenize"]
                self.assertEqual(texts, [want])

    def test_no_template_continues_the_text_and_an_unknown_one_is_refused(self):
        p, sent = self.run_chat(self.folder("chat-none", None))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("has no chat template: the text is continued", p.stderr)
        self.assertEqual([r["text"] for r in sent if r["type"] == "tokenize"], [QUESTION])
        p, sent = self.run_chat(self.folder("chat-unknown", "{{ 'Q: ' + messages[0]['content'] }} A:"))
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertEqual(p.stderr.splitlines()[-1],
                         "corrow-chat: chat-template: the library knows no chat format for the template "
                         "'{{ 'Q: ' + messages[0]['content'] }} A:'")
        self.assertNotIn("Traceback", p.stderr)

    def test_the_first_run_says_it_converts(self):
        folder = self.folder("chat-first", TEMPLATES["chatml"])
        p, _ = self.run_chat(folder)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("corrow-chat: converting %s into the project's format (f32), once: " % folder, p.stderr)
        self.assertRegex(p.stderr, r"\ncorrow-chat: converted in [0-9.]+ s\n")
        p, _ = self.run_chat(folder)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn("converting", p.stderr)

    def test_t5_answers_through_the_encoder_decoder(self):
        folder = cf.write_t5(os.path.join(TMP, "chat-t5"), gated=True, tied=False)
        p, sent = self.run_chat(folder, "--max-tokens", "6")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(sent, [])  # not over frames
        converted = [line.rsplit("once: ", 1)[1] for line in p.stderr.splitlines() if "once: " in line]
        want = subprocess.run([T5_GREEDY, converted[0], "6", QUESTION], capture_output=True, text=True, check=True)
        self.assertEqual(p.stdout, json.loads(want.stdout)["text"].strip() + "\n")
        self.assertIn("(greedy, encoder-decoder)", p.stderr)

    def test_embed_refuses_what_is_not_an_encoder(self):
        t5 = cf.write_t5(os.path.join(TMP, "embed-t5"), gated=False, tied=True)
        bert = cf.write_bert(os.path.join(TMP, "embed-bert"))
        os.makedirs(os.path.join(bert, "1_Pooling"), exist_ok=True)
        with open(os.path.join(bert, "1_Pooling", "config.json"), "w") as f:
            json.dump([{"pooling_mode_mean_tokens": True}], f)
        cases = [(self.folder("embed-decoder", None), "is a 'smol' model (SmolForCausalLM), not an encoder"),
                 (t5, "is a 't5' model"),
                 (bert, "1_Pooling/config.json: is an array, not a JSON object")]
        for folder, words in cases:
            with self.subTest(folder=os.path.basename(folder)):
                p = subprocess.run([sys.executable, EMBED, "a sentence", "--model", folder, "--corrow", CORROW],
                                   capture_output=True, text=True, timeout=120,
                                   env=dict(os.environ, RUNTIME_MODEL_CACHE=os.path.join(TMP, "cache")))
                self.assertEqual(p.returncode, 2, p.stderr)
                said = [line for line in p.stderr.splitlines()
                        if not line.startswith(("model:", "corrow-embed: converting"))]
                self.assertEqual(len(said), 1, p.stderr)
                self.assertIn(words, p.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.stderr.write(__doc__)
        sys.exit(2)
    CORROW, CHAT_TEMPLATE, T5_GREEDY, TMP = sys.argv[1:5]
    del sys.argv[1:5]
    shutil.rmtree(TMP, ignore_errors=True)
    os.makedirs(TMP)
    unittest.main(verbosity=1)
