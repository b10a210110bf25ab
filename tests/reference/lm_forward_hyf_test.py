#!/usr/bin/env python3
"""The numpy pass of hy_v4_flash (lm_forward_hyf.py) over the kit's row,
checked where it can be checked without the runtime.

- Split: the stages of every boundary, each handing the next its hop rows
  (the streams, n_hc x n_embd floats per token), give the whole model's
  logits; a later stage reading the Engram part files of a model without
  its table gives them too.
- Selection: the cells a token keeps follow the groups of P = 4 positions
  (the tail group's rule with the option, the visible groups' without it),
  window layers never select, and a top_k that covers every group attends
  exactly as the dense path does, while the row's own top_k does not.
- Engram: a token whose weights are all 0 leaves the streams unchanged; an
  unmapped token hashes as the pad id; the part files decode (by
  engram_ref) to the table's rows; the n-gram window of the first tokens
  holds -1 for the positions before the sequence.
- Next-token prediction: one draft step gives a row of logits; its block
  selects over its own pooled keys; an offset past the blocks fails with its
  text.
- The Q8_0 form runs, its logits near the f32 form's.

usage: lm_forward_hyf_test.py WRITER
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import lm_forward
import lm_forward_hyf

WRITER = None
HERE = os.path.dirname(os.path.abspath(__file__))
PROMPT = [1, 5, 9, 13, 17, 21, 25, 29, 3, 7, 11, 2, 30]
N_LAYER, HOP = 4, 2 * 64


class Files:
    dir = None

    @classmethod
    def model(cls, name, *args):
        path = os.path.join(cls.dir.name, name + ".gguf")
        if not os.path.exists(path):
            r = subprocess.run([WRITER, path, "--arch", "hy_v4_flash"] + list(args), capture_output=True, text=True)
            if r.returncode != 0:
                raise RuntimeError(r.stderr)
        return path


def run(spec):
    """lm_forward.py's rows for these settings, as float32 like its OUT file."""
    with tempfile.TemporaryDirectory() as d:
        sp, out = os.path.join(d, "spec.json"), os.path.join(d, "out.bin")
        with open(sp, "w") as f:
            json.dump(spec, f)
        assert lm_forward.main(["lm_forward.py", sp, out]) == 0
        return np.fromfile(out, dtype="<f4").astype(np.float64)


def stepped(path, tokens, **spec):
    """The model after evaluating tokens one by one."""
    m = lm_forward_hyf.make(dict({"model": path, "calls": []}, **spec))
    for pos, tok in enumerate(tokens):
        m.last = m.step(m.input(tok, None), pos)
    return m


class Split(unittest.TestCase):
    def test_stages_of_every_boundary_equal_the_whole(self):
        path = Files.model("whole")
        whole = run({"model": path, "calls": [PROMPT]}).reshape(len(PROMPT), -1)
        cuts = [[0, k, N_LAYER] for k in range(1, N_LAYER)] + [[0, 1, 3, N_LAYER]]
        for cut in cuts:
            with self.subTest(cut=cut):
                rows = None
                for a, b in zip(cut, cut[1:]):
                    spec = {"model": path, "calls": [PROMPT], "layers": [a, b], "head": b == N_LAYER}
                    if rows is not None:
                        spec["embd"] = rows.tolist()
                    out = run(spec)
                    if b < N_LAYER:
                        rows = out.reshape(len(PROMPT), HOP)  # hop rows: every stream of every token
                np.testing.assert_allclose(out.reshape(whole.shape), whole, rtol=1e-5, atol=1e-5)

    def test_a_stage_reading_the_parts_equals_the_whole_with_its_table(self):
        with_table = Files.model("whole")
        bare = Files.model("bare", "--engram-table", "0", "--engram-parts")
        parts = [bare[: -len(".gguf")] + ".engram-%d.gguf" % g for g in range(8)]
        whole = run({"model": with_table, "calls": [PROMPT]})
        hop = run({"model": bare, "calls": [PROMPT], "layers": [0, 2], "head": False, "engram_parts": parts})
        tail = run({"model": bare, "calls": [PROMPT], "layers": [2, N_LAYER], "engram_parts": parts,
                    "embd": hop.reshape(len(PROMPT), HOP).tolist()})
        np.testing.assert_allclose(tail, whole, rtol=1e-5, atol=1e-5)
        # the host's n-gram ids in place of the calls' tokens: the same ids
        # give the same rows, a token's other ids other rows
        ids = [[PROMPT[p - k] if p - k >= 0 else -1 for k in range(3)] for p in range(len(PROMPT))]
        given = run({"model": bare, "calls": [PROMPT], "layers": [2, N_LAYER], "engram_parts": parts, "ngram": ids,
                     "embd": hop.reshape(len(PROMPT), HOP).tolist()})
        np.testing.assert_array_equal(given, tail)
        ids[5] = [6, 17, 13]
        other = run({"model": bare, "calls": [PROMPT], "layers": [2, N_LAYER], "engram_parts": parts, "ngram": ids,
                     "embd": hop.reshape(len(PROMPT), HOP).tolist()}).reshape(len(PROMPT), -1)
        self.assertGreater(np.abs(other[5] - tail.reshape(len(PROMPT), -1)[5]).max(), 1e-3)


class Selection(unittest.TestCase):
    P = 4

    def groups(self, kept):
        return sorted({c // self.P for c in kept})

    def test_kept_cells_follow_the_groups(self):
        for tail in (True, False):
            path = Files.model("whole" if tail else "no-tail", *([] if tail else ["--kpool-tail", "0"]))
            m = lm_forward_hyf.make({"model": path, "calls": []})
            for pos, tok in enumerate(PROMPT):
                m.step(m.input(tok, None), pos)
                kept = m.kept[1]
                with self.subTest(tail=tail, pos=pos):
                    # the groups a token may see end before it (tail) or at it
                    visible = [g for g in range(pos // self.P + 1) if (4 * g + 3 < pos if tail else 4 * g + 3 <= pos)]
                    n_top = 8 // self.P - (1 if tail else 0)
                    own = set(range(pos - pos % self.P, pos + 1)) if tail else set()
                    whole_groups = kept - own
                    self.assertTrue(own <= kept)
                    self.assertEqual(len(whole_groups), self.P * min(n_top, len(visible)))
                    for g in self.groups(whole_groups):
                        self.assertIn(g, visible)
                        self.assertTrue(set(range(4 * g, 4 * g + 4)) <= kept)
                    self.assertTrue(all(c <= pos for c in kept))
                # window layers and the full layer without an indexer never select
                self.assertEqual((m.kept[0], m.kept[2], m.kept[3]), (None, None, None))
        # the cases of the rule: at 7 the tail form sees the group ending at
        # 3 and keeps 4..7 as its tail, the other form sees both groups; at
        # 9 without the tail the open group 8..9 stays out
        t = stepped(Files.model("whole"), PROMPT[:10])
        n = stepped(Files.model("no-tail", "--kpool-tail", "0"), PROMPT[:10])
        self.assertEqual(n.kept[1], set(range(8)))
        self.assertEqual(len(t.kept[1]), 6)
        self.assertTrue({8, 9} <= t.kept[1])
        t8 = stepped(Files.model("whole"), PROMPT[:8])
        self.assertEqual(t8.kept[1], set(range(8)))
        self.assertEqual(len(t8.pools[1]), 2)

    def test_top_k_of_sixteen_keeps_three_groups_and_the_tail(self):
        m = stepped(Files.model("whole"), PROMPT, top_k=16)
        # at 12: groups ending at 3, 7, 11 visible, all three kept, tail {12}
        self.assertEqual(m.kept[1], set(range(13)))
        m = stepped(Files.model("no-tail", "--kpool-tail", "0"), PROMPT, top_k=16)
        self.assertEqual(m.kept[1], set(range(12)))

    def test_top_k_covering_every_group_equals_the_dense_path(self):
        path = Files.model("whole")
        dense = run({"model": path, "calls": [PROMPT], "sparse": False})
        covering = run({"model": path, "calls": [PROMPT], "top_k": 64})
        np.testing.assert_allclose(covering, dense, rtol=0, atol=1e-12)
        own = run({"model": path, "calls": [PROMPT]}).reshape(len(PROMPT), -1)
        d = dense.reshape(len(PROMPT), -1)
        # up to position 7 every token keeps all it has; then the selection bites
        np.testing.assert_allclose(own[:8], d[:8], rtol=0, atol=1e-12)
        self.assertGreater(np.abs(own[8:] - d[8:]).max(), 1e-3)
        # without the tail group the open group is never seen, whatever top_k
        no_tail = Files.model("no-tail", "--kpool-tail", "0")
        a = run({"model": no_tail, "calls": [PROMPT], "top_k": 64})
        b = run({"model": no_tail, "calls": [PROMPT], "sparse": False})
        self.assertGreater(np.abs(a - b).max(), 1e-3)


class Engram(unittest.TestCase):
    def test_a_token_of_zero_weights_leaves_the_streams_unchanged(self):
        # token 10 is unmapped: every head's weight is 0
        m = stepped(Files.model("whole"), [1, 5, 10, 13])
        S = np.random.default_rng(1).standard_normal((2, 64))
        for il in (1, 2):
            np.testing.assert_array_equal(m.engram(il, S, 2), S)
            self.assertGreater(np.abs(m.engram(il, S, 3) - S).max(), 1e-2)

    def test_an_unmapped_token_hashes_as_the_pad_id(self):
        # token 0 maps to the pad entry's id, token 10 to nothing
        m = lm_forward_hyf.make({"model": Files.model("whole"), "calls": [], "ngram": [[10, 5, 1], [0, 5, 1]]})
        self.assertEqual(m.e_map[10], -1)
        self.assertEqual(m.e_map[0], m.e_map[m.e_pad])
        for module in (0, 1):
            rows_u, w_u = m.engram_rows(module, 0)
            rows_p, w_p = m.engram_rows(module, 1)
            np.testing.assert_array_equal(rows_u, rows_p)
            self.assertEqual((list(w_u), list(w_p)), ([0.0] * 4, [1.0] * 4))

    def test_parts_decode_to_the_table(self):
        bare = Files.model("bare", "--engram-table", "0", "--engram-parts")
        parts = [bare[: -len(".gguf")] + ".engram-%d.gguf" % g for g in range(8)]
        from_parts = lm_forward_hyf.make({"model": bare, "calls": [], "engram_parts": parts}).table
        table = lm_forward_hyf.make({"model": Files.model("whole"), "calls": []}).table
        self.assertFalse(np.isnan(from_parts).any())
        np.testing.assert_array_equal(from_parts, table)
        # a head missing leaves its rows unknown, not zero
        short = lm_forward_hyf.make({"model": bare, "calls": [], "engram_parts": parts[:-1]}).table
        self.assertTrue(np.isnan(short[-1]).all())

    def test_windows_of_the_first_tokens(self):
        m = stepped(Files.model("whole"), [4, 8, 12, 16])
        self.assertEqual([m.ngram_window(p) for p in range(4)],
                         [[4, -1, -1], [8, 4, -1], [12, 8, 4], [16, 12, 8]])

    def test_the_engram_blocks_change_the_logits(self):
        path = Files.model("whole")
        on = run({"model": path, "calls": [PROMPT]})
        off = run({"model": path, "calls": [PROMPT], "engram": False})
        self.assertGreater(np.abs(on - off).max(), 1e-3)


class NextN(unittest.TestCase):
    def test_one_draft_step(self):
        path = Files.model("whole")
        rows = run({"model": path, "calls": [PROMPT[:6]], "mtp": [[9, 6]]})
        self.assertEqual(rows.shape, (32,))
        self.assertTrue(np.isfinite(rows).all())
        # the drafted token matters
        other = run({"model": path, "calls": [PROMPT[:6]], "mtp": [[13, 6]]})
        self.assertGreater(np.abs(rows - other).max(), 1e-3)

    def test_the_block_selects_over_its_own_pooled_keys(self):
        path = Files.model("whole")
        h = np.random.default_rng(2).standard_normal((12, 64)).tolist()
        given = {"tokens": PROMPT[:12], "h": h, "pos": 0}
        own = run({"model": path, "calls": [], "mtp_given": given}).reshape(12, -1)
        dense = run({"model": path, "calls": [], "mtp_given": given, "sparse": False}).reshape(12, -1)
        covering = run({"model": path, "calls": [], "mtp_given": given, "top_k": 64}).reshape(12, -1)
        np.testing.assert_allclose(covering, dense, rtol=0, atol=1e-12)
        self.assertGreater(np.abs(own[8:] - dense[8:]).max(), 1e-3)

    def test_an_offset_past_the_blocks_fails(self):
        m = lm_forward_hyf.make({"model": Files.model("whole"), "calls": [], "mtp_offset": 1})
        with self.assertRaisesRegex(ValueError, r"nextn_layer_offset out of range \[0, n_layer_nextn\)"):
            m.mtp_step(1, 0, np.zeros(64))


class WeightTypes(unittest.TestCase):
    def test_q8_0_form_near_the_f32_form(self):
        f32 = run({"model": Files.model("whole"), "calls": [PROMPT[:8]]})
        q8 = run({"model": Files.model("q8", "--type", "q8_0"), "calls": [PROMPT[:8]]})
        self.assertTrue(np.isfinite(q8).all())
        rel = np.linalg.norm(q8 - f32) / np.linalg.norm(f32)
        self.assertLess(rel, 0.1)
        self.assertGreater(rel, 1e-6)  # the quantised weights are read as such

    def test_the_command_line_dispatches_to_this_row(self):
        path = Files.model("whole")
        with tempfile.TemporaryDirectory() as d:
            sp, out = os.path.join(d, "s.json"), os.path.join(d, "o.bin")
            with open(sp, "w") as f:
                json.dump({"model": path, "calls": [PROMPT[:4]]}, f)
            subprocess.run([sys.executable, os.path.join(HERE, "lm_forward.py"), sp, out], check=True)
            np.testing.assert_array_equal(np.fromfile(out, dtype="<f4"),
                                          run({"model": path, "calls": [PROMPT[:4]]}).astype(np.float32))


if __name__ == "__main__":
    WRITER = sys.argv.pop(1)
    Files.dir = tempfile.TemporaryDirectory()
    try:
        unittest.main()
    finally:
        Files.dir.cleanup()
