"""SmolLM3, Seed-OSS and PocketTTS for lm_forward.py, as rows of the
switch-built decoder (lm_forward_core.py, whose switches say what each
choice does):

smollm3: RMS norms, adjacent pairs turned on every layer but 3, 7, 11, ...
("gap4"), the SwiGLU block; the head "output", else "token_embd".
seed_oss: NEOX halves on every layer; the feed-forward input normed by
"post_attention_norm" (no "ffn_norm").
pockettts: layer norms with their biases ("attention.layer_norm_epsilon"),
the final one too; adjacent pairs turned; the attention output without a
bias; down(gelu(up x)) without gate; the head always "token_embd".
"""

import lm_forward_core as core

SWITCHES = {
    "smollm3": dict(neox=False, rope_layers="gap4"),
    "seed_oss": dict(ffn_norm="post_attention_norm"),
    "pockettts": dict(norm="layer", neox=False, out_bias=False, act="gelu"),
}
core.SWITCHES.update(SWITCHES)
ARCHS = tuple(SWITCHES)


def make(spec):
    m = core.make(spec)
    m.tr.tied = m.kv["general.architecture"] == "pockettts"
    return m
