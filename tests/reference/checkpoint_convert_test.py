"""The checkpoint converter (checkpoint_convert.py) against malformed
checkpoint folders, and the cache of converted files (hub_models) against
stale files; no model hub.

Mutants: the small generated checkpoints of each family the converter
knows (the plain SiLU decoder, GPT-2, BERT with a sentence model's pooling
configuration, T5; the writers of corrow's converter tests), each with one
field of config.json, tokenizer.json, tokenizer_config.json, the pooling
configuration or a safetensors header given a wrong type, zero, a
negative, 2^32 or 10^9, or the whole file given as an array, and 1,500
seeded random replacements of one member anywhere in a JSON file. Each must be
refused by the command line in one line that names the file and the field,
with status 2 and no output file; the few values that are valid settings
(an id of 0, a rotation base of 10^9) must convert. A crash shows as a
traceback (an exception out of main), a loop over 10^9 layers as the
test's timeout.

Cache: a converted file carries the converter's version and the source's
identity; a file made by an older converter (a tied T5 whose head lacks
the d_model^-1/2 scaling, as before that was mended) or from a checkpoint
whose weights or config changed since is converted again, and an
unchanged one is not.

usage: checkpoint_convert_test.py TMPDIR
"""

import contextlib
import io
import json
import os
import random
import shutil
import struct
import sys
import unittest

import numpy as np

import checkpoint_convert as cc
import corrow_converted as cv  # corrow's converter tests: the decoder checkpoints' writer
import corrow_converted_families as cf  # and GPT-2's, BERT's and T5's
import gguf_reader
import hub_models

TMP = None
BIG = [1 << 32, 10 ** 9]
# mutants of a field by what it holds: (value, whether the converter must
# take it)
COUNT = [("4", False), ([4], False), ({"n": 4}, False), (True, False), (0, False), (-1, False)] + \
    [(v, False) for v in BIG]
POSITIVE = [("1e-6", False), (0, False), (-1.0, False), (float("inf"), False), (1 << 32, False), (10 ** 9, False)]
BASE = [("10000", False), (0, False), (-1.0, False), (1 << 32, True), (10 ** 9, True)]
FLAG = [("yes", False), (1, False), ([True], False)]
TOKEN = [("0", False), (-1, False), (0, True)] + [(v, False) for v in BIG]

CONFIG_FIELDS = {
    "plain": {"num_attention_heads": COUNT, "num_key_value_heads": COUNT, "hidden_size": COUNT,
              "num_hidden_layers": COUNT, "intermediate_size": COUNT, "head_dim": COUNT,
              "max_position_embeddings": COUNT, "rms_norm_eps": POSITIVE, "rope_theta": BASE,
              "tie_word_embeddings": FLAG, "architectures": [("SmolForCausalLM", False), ({"a": 1}, False)]},
    "gpt2": {"n_embd": COUNT, "n_layer": COUNT, "n_head": COUNT, "n_positions": COUNT, "n_inner": COUNT,
             "layer_norm_epsilon": POSITIVE, "eos_token_id": TOKEN, "scale_attn_weights": FLAG},
    "bert": {"num_hidden_layers": COUNT, "hidden_size": COUNT, "num_attention_heads": COUNT,
             "intermediate_size": COUNT, "max_position_embeddings": COUNT, "layer_norm_eps": POSITIVE,
             "type_vocab_size": COUNT},
    "t5": {"num_layers": COUNT, "num_decoder_layers": COUNT, "d_model": COUNT, "num_heads": COUNT, "d_kv": COUNT,
           "d_ff": COUNT, "n_positions": COUNT, "layer_norm_epsilon": POSITIVE,
           "relative_attention_num_buckets": COUNT, "decoder_start_token_id": TOKEN,
           "tie_word_embeddings": FLAG},
}


def write_family(folder, family):
    if family == "plain":
        cv.write_checkpoint(folder, "plain")
    elif family == "gpt2":
        cf.write_gpt2(folder)
    elif family == "bert":
        cf.write_bert(folder)
        os.makedirs(os.path.join(folder, "1_Pooling"))
        with open(os.path.join(folder, "1_Pooling", "config.json"), "w") as f:
            json.dump({"word_embedding_dimension": cf.E, "pooling_mode_mean_tokens": True}, f)
    else:
        cf.write_t5(folder, gated=False, tied=True)
    return folder


def run_main(args):
    """(status, standard error) of the command line, in this process."""
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        status = cc.main(["checkpoint_convert.py"] + args)
    return status, err.getvalue()


def edit_json(path, change):
    """Rewrites the JSON file at path with change(value) (a new value)."""
    with open(path) as f:
        value = json.load(f)
    with open(path, "w") as f:
        json.dump(change(value), f)


def set_member(keys, value):
    """A change that sets value at the path keys inside a JSON value."""
    def change(doc):
        at = doc
        for k in keys[:-1]:
            at = at[k]
        at[keys[-1]] = value
        return doc
    return change


def edit_header(path, change):
    """Rewrites a safetensors file's header JSON with change(header)."""
    with open(path, "rb") as f:
        blob = f.read()
    (n,) = struct.unpack_from("<Q", blob, 0)
    header = change(json.loads(blob[8:8 + n]))
    text = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + blob[8 + n:])


class Mutants(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.clean = {f: write_family(os.path.join(TMP, "clean-" + f), f) for f in CONFIG_FIELDS}

    def case(self, family, edits, file_name, field, accepted=False):
        """Copies the family's checkpoint, applies edits(folder) and runs the
        converter on it: refused in one line naming file_name and field, or,
        when accepted, converted."""
        folder = os.path.join(TMP, "mutant")
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(self.clean[family], folder)
        edits(folder)
        out = os.path.join(TMP, "mutant.gguf")
        if os.path.exists(out):
            os.remove(out)
        status, err = run_main([folder, out, "--type", "f32"])
        if accepted:
            self.assertEqual(status, 0, err)
            self.assertTrue(os.path.exists(out))
            return
        self.assertEqual(status, 2, err)
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertTrue(lines[0].startswith("checkpoint_convert.py: "), err)
        self.assertIn(file_name, lines[0])
        self.assertIn(field, lines[0])
        self.assertFalse(os.path.exists(out))

    def test_config_fields(self):
        for family, fields in CONFIG_FIELDS.items():
            for field, mutants in fields.items():
                for value, accepted in mutants:
                    with self.subTest(family=family, field=field, value=value):
                        self.case(family, lambda d: edit_json(os.path.join(d, "config.json"),
                                                              set_member([field], value)),
                                  "config.json", field, accepted)

    def test_whole_files_of_the_wrong_kind(self):
        files = [("plain", "config.json"), ("plain", "tokenizer.json"), ("plain", "tokenizer_config.json"),
                 ("gpt2", "tokenizer.json"), ("bert", "tokenizer.json"), ("bert", "1_Pooling/config.json"),
                 ("t5", "tokenizer.json"), ("plain", "model.safetensors.index.json")]
        for family, name in files:
            for value in ([1, 2], "text", 7, None):
                with self.subTest(family=family, file=name, value=value):
                    self.case(family, lambda d: edit_json_or_write(os.path.join(d, name), value), name, "")

    def test_vocabulary_fields(self):
        big_id = lambda v: lambda doc: dict(doc, model=dict(doc["model"], vocab=dict(doc["model"]["vocab"], x=v)))
        cases = [
            ("plain", "tokenizer.json", "model", set_member(["model"], [1])),
            ("plain", "tokenizer.json", "vocab", set_member(["model", "vocab"], ["a", "b"])),
            ("plain", "tokenizer.json", "merges", set_member(["model", "merges"], {"a": "b"})),
            ("plain", "tokenizer.json", "merges[0]", set_member(["model", "merges", 0], 12)),
            ("plain", "tokenizer.json", "added_tokens", set_member(["added_tokens"], {"id": 1})),
            ("plain", "tokenizer.json", "added_tokens[0].id", set_member(["added_tokens", 0, "id"], "5")),
            ("plain", "tokenizer.json", "added_tokens[0].id", set_member(["added_tokens", 0, "id"], -1)),
            ("plain", "tokenizer.json", "added_tokens[0].content", set_member(["added_tokens", 0, "content"], 3)),
            ("plain", "tokenizer.json", "added_tokens[0].special", set_member(["added_tokens", 0, "special"], "1")),
            ("plain", "tokenizer.json", "pre_tokenizer", set_member(["pre_tokenizer"], [1])),
            ("plain", "tokenizer.json", "pretokenizers", set_member(["pre_tokenizer", "pretokenizers"], 5)),
            ("plain", "tokenizer.json", "pre-tokenizer",
             set_member(["pre_tokenizer", "pretokenizers", 1, "type"], ["ByteLevel"])),
            ("plain", "tokenizer_config.json", "add_bos_token", set_member(["add_bos_token"], "yes")),
            ("bert", "tokenizer.json", "normalizer", set_member(["normalizer"], [1])),
            ("bert", "tokenizer.json", "lowercase", set_member(["normalizer", "lowercase"], "no")),
            ("bert", "tokenizer.json", "unk_token", set_member(["model", "unk_token"], 0)),
            ("bert", "1_Pooling/config.json", "pooling_mode_mean_tokens",
             set_member(["pooling_mode_mean_tokens"], "yes")),
            ("t5", "tokenizer.json", "vocab[0]", set_member(["model", "vocab", 0], ["a", "x"])),
            ("t5", "tokenizer.json", "vocab[0]", set_member(["model", "vocab", 0], "a")),
            ("t5", "tokenizer.json", "unk_id", set_member(["model", "unk_id"], "2")),
            ("t5", "tokenizer.json", "vocab", set_member(["model", "vocab"], {"a": 1})),
        ]
        for value in ["7", -1] + BIG:
            cases.append(("plain", "tokenizer.json", "vocab", big_id(value)))
            cases.append(("bert", "tokenizer.json", "vocab", big_id(value)))
        for family, name, field, change in cases:
            with self.subTest(family=family, file=name, field=field, change=change):
                self.case(family, lambda d: edit_json(os.path.join(d, name), change), name, field)

    def test_safetensors_headers(self):
        first = lambda h: sorted(k for k in h if k != "__metadata__")[0]

        def entry(member, value):
            def change(h):
                h[first(h)][member] = value
                return h
            return change
        cases = [("shape", entry("shape", [1 << 32, 1])), ("shape", entry("shape", ["4"])),
                 ("shape", entry("shape", [-1])), ("shape", entry("shape", [10 ** 9, 10 ** 9])),
                 ("data_offsets", entry("data_offsets", [0, 1 << 40])),
                 ("data_offsets", entry("data_offsets", [8, 4])), ("data_offsets", entry("data_offsets", "0")),
                 ("dtype", entry("dtype", "Q4")), ("dtype", entry("dtype", 3)),
                 ("tensor", lambda h: dict(h, **{first(h): [1, 2]})), ("header", lambda h: [h])]
        for family in ("plain", "t5"):
            for field, change in cases:
                with self.subTest(family=family, field=field):
                    self.case(family, lambda d: edit_header(os.path.join(d, "model.safetensors"), change),
                              "model.safetensors", field)

    def test_files_that_cannot_be_read(self):
        def truncate(d):
            with open(os.path.join(d, "model.safetensors"), "r+b") as f:
                f.truncate(5)
        cases = [("config.json", lambda d: os.remove(os.path.join(d, "config.json")), "no such file"),
                 ("tokenizer.json", lambda d: write_text(os.path.join(d, "tokenizer.json"), "{not json"), "not JSON"),
                 ("model.safetensors", truncate, "too short"),
                 ("model.safetensors", lambda d: os.remove(os.path.join(d, "model.safetensors")), "No such file"),
                 ("model.safetensors.index.json",
                  lambda d: write_text(os.path.join(d, "model.safetensors.index.json"),
                                       '{"weight_map": {"a": "../elsewhere.safetensors"}}'), "weight_map")]
        for name, edit, words in cases:
            with self.subTest(file=name, words=words):
                self.case("plain", edit, name, words)

    def test_seeded_random_mutations(self):
        # one member anywhere in a JSON file (its first members, its lists'
        # first items) set to a value of another kind: what the table does
        # not name (a step's type given as an array was a TypeError)
        values = [None, True, 0, -1, 1 << 32, 10 ** 9, 1.5, float("nan"), "x", "", [], [1], {}, {"a": 1}, ["a", "b"]]

        def places(v, at=()):
            yield at
            if isinstance(v, dict):
                for k in list(v)[:50]:
                    yield from places(v[k], at + (k,))
            elif isinstance(v, list):
                for i in range(min(len(v), 5)):
                    yield from places(v[i], at + (i,))
        rng = random.Random(277)
        files = ("config.json", "tokenizer.json", "tokenizer_config.json", "1_Pooling/config.json")
        for n in range(1500):
            family = rng.choice(sorted(self.clean))
            name = rng.choice([f for f in files if os.path.exists(os.path.join(self.clean[family], f))])
            with open(os.path.join(self.clean[family], name)) as f:
                place = rng.choice(list(places(json.load(f))))
            value = rng.choice(values)
            with self.subTest(n=n, family=family, file=name, place=place, value=value):
                folder = os.path.join(TMP, "random")
                shutil.rmtree(folder, ignore_errors=True)
                shutil.copytree(self.clean[family], folder)
                edit_json(os.path.join(folder, name), lambda doc: value if not place else set_member(place, value)(doc))
                status, err = run_main([folder, os.path.join(TMP, "random.gguf"), "--type", "f32"])
                self.assertIn(status, (0, 2), err)
                if status == 2:
                    self.assertEqual(len(err.splitlines()), 1, err)

    def test_command_line(self):
        out = os.path.join(TMP, "cli.gguf")
        cases = [([], "needs a checkpoint FOLDER"), (["a"], "needs the OUT file"), (["a", "b", "c"], "'c'"),
                 (["a", "b", "--type"], "--type needs a value"), (["a", "b", "--type", "q4_0"], "'q4_0'"),
                 (["a", "b", "--tpye", "f16"], "unknown option '--tpye'"),
                 ([os.path.join(TMP, "none"), out], "no such folder")]
        for args, words in cases:
            with self.subTest(args=args):
                status, err = run_main(args)
                self.assertEqual(status, 2)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(words, err)
        out_stream = io.StringIO()
        with contextlib.redirect_stdout(out_stream):
            self.assertEqual(cc.main(["checkpoint_convert.py", "--help"]), 0)
        self.assertTrue(out_stream.getvalue().startswith("usage: checkpoint_convert.py FOLDER OUT"))


def edit_json_or_write(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(value, f)


def write_text(path, text):
    with open(path, "w") as f:
        f.write(text)


def tensor_of(path, name):
    pairs, tensors, data_offset, _ = gguf_reader.read_file(path)
    for n, ttype, shape, offset in tensors:
        if n == name:
            assert ttype == 0, ttype
            count = int(np.prod(shape))
            with open(path, "rb") as f:
                f.seek(data_offset + offset)
                return np.frombuffer(f.read(4 * count), dtype="<f4").reshape(list(reversed(shape)))
    raise KeyError(name)


class Cache(unittest.TestCase):
    def setUp(self):
        self.cache = os.path.join(TMP, "cache-" + self.id().rsplit(".", 1)[-1])
        os.environ["RUNTIME_MODEL_CACHE"] = self.cache
        self.folder = cf.write_t5(os.path.join(TMP, "t5-" + self.id().rsplit(".", 1)[-1]), gated=False, tied=True)

    def convert(self):
        path = hub_models.converted_folder(self.folder, "f32")
        return path, os.stat(path).st_mtime_ns, os.stat(path).st_ino

    def test_a_file_of_an_older_converter_is_made_again(self):
        path, _, _ = self.convert()
        shared = tensor_of(path, "token_embd.weight")
        head = tensor_of(path, "output.weight")
        with open(os.path.join(self.folder, "config.json")) as f:
            d_model = json.load(f)["d_model"]
        np.testing.assert_array_equal(head, (shared * np.float32(d_model ** -0.5)).astype(np.float32))
        # the file as the converter wrote it before the tied head was
        # scaled: the shared embedding itself, no stamp
        pairs, tensors, _, _ = gguf_reader.read_file(path)
        kvs = [(k, t, v) for k, t, v in pairs if k != cc.SOURCE_KEY]
        old = []
        for n, ttype, shape, _ in tensors:
            a = shared if n == "output.weight" else tensor_of(path, n)
            data = a.astype("<f4").tobytes()
            old.append((n, 0, shape, len(data), data))
        gguf_reader.write_gguf(path, kvs, old)
        self.assertIsNone(hub_models.file_stamp(path))
        again, _, _ = self.convert()
        self.assertEqual(again, path)
        self.assertEqual(hub_models.file_stamp(path), cc.converter_stamp(self.folder))
        np.testing.assert_array_equal(tensor_of(path, "output.weight"), head)
        # a stamp of another version is stale too
        stamp = hub_models.file_stamp(path)
        with open(path, "r+b") as f:
            blob = f.read()
            at = blob.index(stamp.encode())
            f.seek(at)
            f.write(stamp.replace("checkpoint_convert %d " % cc.VERSION,
                                  "checkpoint_convert %d " % (cc.VERSION - 1)).encode())
        self.assertNotEqual(hub_models.file_stamp(path), cc.converter_stamp(self.folder))
        self.convert()
        self.assertEqual(hub_models.file_stamp(path), cc.converter_stamp(self.folder))

    def test_a_changed_source_is_converted_again_an_unchanged_one_is_not(self):
        path, mtime, ino = self.convert()
        self.assertEqual(self.convert()[1:], (mtime, ino))
        # the weights rewritten (their time), then the config's bytes
        st = os.stat(os.path.join(self.folder, "model.safetensors"))
        os.utime(os.path.join(self.folder, "model.safetensors"), ns=(st.st_atime_ns, st.st_mtime_ns + 10 ** 9))
        _, mtime2, ino2 = self.convert()
        self.assertNotEqual((mtime2, ino2), (mtime, ino))
        edit_json(os.path.join(self.folder, "config.json"), lambda c: dict(c, n_positions=256))
        path3, mtime3, ino3 = self.convert()
        self.assertEqual(path3, path)
        self.assertNotEqual((mtime3, ino3), (mtime2, ino2))
        keys = {k: v for k, _, v in gguf_reader.read_file(path)[0]}
        self.assertEqual(keys["t5.context_length"], 256)

    def test_a_hub_revision_is_part_of_the_identity(self):
        # two snapshots of the same bytes and times: only the revision differs
        snaps = os.path.join(TMP, "hub-" + self.id().rsplit(".", 1)[-1], "snapshots")
        a, b = os.path.join(snaps, "aaaa"), os.path.join(snaps, "bbbb")
        shutil.copytree(self.folder, a)
        shutil.copytree(a, b)
        self.assertNotEqual(cc.converter_stamp(a), cc.converter_stamp(b))
        path = hub_models.converted_folder(a, "f32", "model-aaaa")
        self.assertEqual(hub_models.file_stamp(path), cc.converter_stamp(a))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        sys.exit(2)
    TMP = sys.argv.pop(1)
    shutil.rmtree(TMP, ignore_errors=True)
    os.makedirs(TMP)
    unittest.main(verbosity=1)
