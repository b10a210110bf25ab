"""Dream, EuroBERT and Domyn-edge for lm_forward.py. Dream and EuroBERT:
each call one bidirectional batch with positions from 0 and nothing kept
between calls, in float64.

dream: LLaDA's pass (lm_forward_llada.py) with NEOX halves turned and the
dense SwiGLU block, whatever "attention.causal" says; the head "output"
(its bias, where the file has one, never added), else "token_embd".
eurobert: an encoder of RMS norms, NEOX-turned heads (every row seeing
every row of its call) and the SwiGLU block; its rows are the output norm's.
domynedge: a row of the switch-built decoder (lm_forward_core.py) with RMS
norms before and after both sub-layers, window layers by the file's
"attention.sliding_window_pattern" flags and rotated layers by its
"attention.rope_pattern" flags, every layer at "rope.freq_base"; each head
of Q RMS-normed without a weight, of K times "attn_k_norm", before the
rotation; window layers turn their first "rope.dimension_count_swa" values,
full layers their first "rope.dimension_count" (NEOX halves).
"""

import numpy as np

import lm_forward as lf
import lm_forward_core as core
import lm_forward_llada

ARCHS = ("dream", "eurobert", "domynedge")
core.SWITCHES["domynedge"] = dict(norms="both", rope_layers="pattern", swa_layers="pattern", base_swa=False)


class Dream(lm_forward_llada.Decoder):
    def __init__(self, spec):
        super().__init__(spec)
        self.tr.rope_neox = True

    def ffn(self, il, x):
        p = "blk.%d." % il
        return self.mm(p + "ffn_down.weight", lf.silu(self.mm(p + "ffn_gate.weight", x)) * self.mm(p + "ffn_up.weight", x))


class EuroBert(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        self.tr.encoder = True
        self.tr.rope_neox = True


class DomynEdge(core.Decoder):
    def __init__(self, spec):
        super().__init__(spec)
        self.rot = (self.kv["domynedge.rope.dimension_count_swa"], self.n_rot)

    def rope(self, x, pos, il):
        full, self.n_rot = self.n_rot, self.rot[0] if self.tr.swa[il] else self.rot[1]
        try:
            return super().rope(x, pos, il)
        finally:
            self.n_rot = full

    def qkv(self, il, x, pos):
        p = "blk.%d." % il
        q = self.mm(p + "attn_q.weight", x).reshape(self.n_head, self.hd)
        k = self.mm(p + "attn_k.weight", x).reshape(self.n_head_kv, self.hd)
        v = self.mm(p + "attn_v.weight", x).reshape(self.n_head_kv, self.hd)
        q = self.rope(lf.rms_norm_rows(q, self.eps), pos, il)
        k = self.rope(lf.rms_norm_rows(k, self.eps) * self.t[p + "attn_k_norm.weight"], pos, il)
        if self.kv_f16:
            k, v = lf.f16_kv(k), lf.f16_kv(v)
        return q, k, v


def make(spec):
    a = lf.architecture(spec["model"])
    return Dream(spec) if a == "dream" else DomynEdge(spec) if a == "domynedge" else EuroBert(spec)
