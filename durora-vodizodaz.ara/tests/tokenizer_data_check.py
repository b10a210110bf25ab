#!/usr/bin/env python3
"""The committed tokenizer texts against the generator's counts.

    tokenizer_data_check.py GENERATOR DATA_DIR

Runs the generator's own count check over the committed files (every line,
entry and byte count it refuses to write without), checks the SHA-256 of
every file against the README's table, and then shows the check refusing
copies with one fault each. Prints "N passed, N failed".
"""

import copy
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import re
import sys
import types

NAMES = ["clip_merges.txt", "qwen2_merges.txt", "gemma_merges.txt", "gemma_vocab.json", "mistral_merges.txt",
         "mistral_vocab.json", "t5_tokenizer.json", "umt5_tokenizer.json"]


def load_generator(path):
    loader = importlib.machinery.SourceFileLoader("gen_tokenizer_data", path)
    spec = importlib.util.spec_from_loader("gen_tokenizer_data", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def parse_each_text_once(gen):
    """The generator's json with loads answering a text it has parsed before
    with the same objects: every check reads the parsed files and changes
    nothing, and the faulty copies share all but one file with the committed
    set, so the twelve checks parse each distinct text once."""
    parsed = {}

    def loads(text):
        if text not in parsed:
            parsed[text] = json.loads(text)
        return parsed[text]

    gen.json = types.SimpleNamespace(**dict(vars(json), loads=loads))


def json_edit(data, edit):
    obj = json.loads(data)
    edit(obj)
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def main():
    gen = load_generator(sys.argv[1])
    parse_each_text_once(gen)
    data_dir = sys.argv[2]
    files = {n: open(os.path.join(data_dir, n), "rb").read() for n in NAMES}
    passed, failed = 0, 0

    def result(ok, what):
        nonlocal passed, failed
        print(("ok   " if ok else "FAIL ") + what)
        passed += ok
        failed += not ok

    try:
        gen.check_counts(files)
        result(True, "committed files hold every count")
    except gen.CountError as e:
        result(False, "committed files: %s" % e)

    readme = open(os.path.join(data_dir, "README.md"), encoding="utf-8").read()
    for name in NAMES + ["LICENSE.clip", "LICENSE.apache-2.0"]:
        m = re.search(r"^\| `%s` \|.*\| `([0-9a-f]{64})` \|$" % re.escape(name), readme, re.M)
        digest = hashlib.sha256(open(os.path.join(data_dir, name), "rb").read()).hexdigest()
        result(m is not None and m.group(1) == digest, "README hash of %s" % name)

    def swap_first_two(obj):
        items = list(obj.items())
        items[0], items[1] = items[1], items[0]
        obj.clear()
        obj.update(items)

    def move_inst(obj):
        obj["[INST]"] = 3000
        obj[next(k for k, v in obj.items() if v == 3000 and k != "[INST]")] = 3

    faults = [
        ("CLIP without its last rule", "clip_merges.txt", lambda d: d[:d.rstrip(b"\n").rfind(b"\n") + 1]),
        ("CLIP with one byte more", "clip_merges.txt", lambda d: d.replace(b"i n\n", b"i nn\n", 1)),
        ("Qwen2 without its last rule", "qwen2_merges.txt", lambda d: d[:d.rstrip(b"\n").rfind(b"\n") + 1]),
        ("Gemma merges ending in a line feed", "gemma_merges.txt", lambda d: d + b"\n"),
        ("Gemma vocabulary out of id order", "gemma_vocab.json", lambda d: json_edit(d, swap_first_two)),
        ("Gemma <start_of_image> renamed", "gemma_vocab.json",
         lambda d: d.replace(b'"<start_of_image>"', b'"<start-of-image>"')),
        ("Mistral [INST] moved", "mistral_vocab.json", lambda d: json_edit(d, move_inst)),
        ("Mistral with one rule less", "mistral_merges.txt", lambda d: d[:d.rstrip(b"\n").rfind(b"\n") + 1]),
        ("T5 unknown id 3", "t5_tokenizer.json",
         lambda d: json_edit(d, lambda o: o["model"].__setitem__("unk_id", 3))),
        ("T5 integer score", "t5_tokenizer.json",
         lambda d: json_edit(d, lambda o: o["model"]["vocab"][5].__setitem__(1, -2))),
        ("T5 without its Metaspace step", "t5_tokenizer.json",
         lambda d: json_edit(d, lambda o: o.__setitem__("pre_tokenizer", {"type": "WhitespaceSplit"}))),
        ("T5 sentinels out of order", "t5_tokenizer.json",
         lambda d: json_edit(d, lambda o: o["model"]["vocab"].append(o["model"]["vocab"].pop(32000)))),
        ("UMT5 one piece less", "umt5_tokenizer.json", lambda d: json_edit(d, lambda o: o["model"]["vocab"].pop())),
    ]
    for what, name, fault in faults:
        broken = copy.copy(files)
        broken[name] = fault(files[name])
        try:
            gen.check_counts(broken)
            result(False, "%s: accepted" % what)
        except gen.CountError as e:
            result(True, "%s: refused (%s)" % (what, e))

    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
