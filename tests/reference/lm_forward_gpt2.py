"""GPT-2 and GPT-NeoX for lm_forward.py, on StarCoder's pass
(lm_forward_starcoder.py): biased layer norms (epsilon
"attention.layer_norm_epsilon"), the fused "attn_qkv" with its bias,
attention through the biased "attn_output" and the biased GELU block
down(gelu(up(x) + b_up)) + b_down.

gpt2: row p of "position_embd" joins the token's row at position p; no
rotation; the head is "output", else "token_embd", plus "output.bias"
where the file has it.
gptneox: no position rows; the first "rope.dimension_count" values of each
head turn as NEOX halves; with "use_parallel_residual" a layer's output is
x + attention(ln(x, attn_norm)) + block(ln(x, ffn_norm)), both branches
reading the layer input; without it the block reads the attention sum as
in StarCoder. Its head is "output".
"""

import lm_forward as lf
import lm_forward_starcoder

ARCHS = ("gpt2", "gptneox")


class Decoder(lm_forward_starcoder.Decoder):
    def __init__(self, spec):
        super().__init__(spec)
        self.learned_pos = self.arch == "gpt2"
        self.rotates = self.arch == "gptneox"
        self.parallel = self.arch == "gptneox" and self.kv["gptneox.use_parallel_residual"]

    def head(self, x):
        # the bias joins the tied head too
        y = super().head(x)
        b = self.t.get("output.bias") if self.arch == "gpt2" else None
        return y if b is None else y + b

    def step(self, x, pos, deep=None):
        if not self.parallel:
            return super().step(x, pos, deep)

        def layer(il, x):
            p = "blk.%d." % il
            a = self.attention(il, self.ln(p + "attn_norm", x), pos)
            f = self.gelu_block(p, self.ln(p + "ffn_norm", x))
            return self.add_cvec(il, x + f + a)
        return lf.layers(self, range(self.start, self.end), x, layer)


def make(spec):
    return Decoder(spec)
