"""Dream and EuroBERT for lm_forward.py, each call one bidirectional batch
with positions from 0 and nothing kept between calls, in float64.

dream: LLaDA's pass (lm_forward_llada.py) with NEOX halves turned and the
dense SwiGLU block, whatever "attention.causal" says; the head "output"
(its bias, where the file has one, never added), else "token_embd".
eurobert: an encoder of RMS norms, NEOX-turned heads (every row seeing
every row of its call) and the SwiGLU block; its rows are the output norm's.
"""

import lm_forward as lf
import lm_forward_llada

ARCHS = ("dream", "eurobert")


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


def make(spec):
    return Dream(spec) if lf.architecture(spec["model"]) == "dream" else EuroBert(spec)
