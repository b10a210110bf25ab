"""The switch-built decoders for lm_forward.py: one pre-norm decoder, token
by token in float64 like the other rows, whose switches each architecture
sets in SWITCHES below; a new architecture of this kind adds a table entry.

Switches (and what the file gives them):
    norm          "rms": RMS norms ("attention.layer_norm_rms_epsilon");
                  "layer": layer norms of weights alone
                  ("attention.layer_norm_epsilon"), the final one too
    ffn_norm      the feed-forward norm's tensor ("ffn_norm"; DBRX's
                  "attn_output_norm")
    clamp         the fused Q/K/V bounded by "attention.clamp_kqv" when
                  above 0
    scale_input   every row of the input (caller rows too) times sqrt(n_embd)
    attn_gate     the heads' attention output times the sigmoid of
                  "attn_gate" x (the normed input) before "attn_output"
    temperature   on full layers, Q times (1 + (p + 1) / L)^s for the
                  token at position p ("attention.temperature_length" L,
                  2048 without it; "temperature_scale" s, 0.1)
    temperature   also "floor": on every layer, Q times
                  1 + s ln(floor(p / L) + 1) ("temperature_scale" s, none
                  without it; L the YaRN context,
                  "rope.scaling.original_context_length", else
                  "context_length")
    ada           dense layers with "ffn_norm_ada_down"/"_up" scale their
                  normed feed-forward input x to x + x a, a = up x
                  gelu_erf(down x c), c the embedding of
                  "realtime_delay_tokens" d: cos(d f_i) then sin(d f_i),
                  f_i = 10000^(-i/h), h = n_embd / 2
    sections      the heads turn as NEOX halves over the position planes of
                  "rope.dimension_sections" (each section's pairs by its
                  own plane: t, h, w, then e)
    rope_factors  False: a "rope_freqs" table in the file is never read
    residual      "scaled": each sub-layer's output joins the stream as its
                  contribution n, weighted 1/sqrt(n) against sqrt((n-1)/n)
                  for the stream (the embedding contribution 1)
    (the attention gate takes the file's "attn_gate.bias", one value a
    head, when it has one; a "final_logit_softcapping" caps the logits)
    neox          pairs (i, i + d/2) turn; False: adjacent pairs
    out_bias      "attn_output.bias" added when the file has it; False:
                  loaded and never applied
    norms         "pre": RMS norms before attention and the feed-forward
                  block; "both": those and the post norms below; "post":
                  none before, RMS norms of both outputs
                  ("post_attention_norm", "post_ffw_norm") before their
                  residual adds
    qk_norm       per-head RMS norms of Q and K ("attn_q_norm", "attn_k_norm")
                  before the rotation
    sinks         one "attn_sinks" logit per head joins the soft-max's
                  denominator
    rope_layers   "pattern": the file's "attention.rope_pattern", one flag a
                  layer (0: the layer is not rotated); None: every layer turns
    swa_layers    "pattern": the file's "attention.sliding_window_pattern"
                  flags mark the layers that see the last "sliding_window"
                  positions; "period4": that key or, without it, layers
                  il mod 4 < 3; "period4@64": the same only for 64 layers
                  (4096 positions without "sliding_window"), else none
    rope_layers   also "swa": exactly the window layers turn; "gap4": every
                  layer but 3, 7, 11, ...
    swa_layers    also "period4@key": "period4" when the file gives
                  "sliding_window", else none; "period4first@key": the
                  same with the first layer of each period full (il mod 4
                  = 0), the key's period or flags in place of 4
    attn_gate     also "softplus": times the softplus of "attn_gate" x, one
                  value a head or one an element as the tensor is wide
    base_swa      whether window layers rotate at "rope.freq_base_swa"
                  (False: the file's base, whatever that key says)
    dense_lead    layers il < "leading_dense_block_count" run the dense
                  SwiGLU block, the rest routed experts
    shared        the routed experts' output plus the shared SwiGLU expert
                  ("ffn_*_shexp"), ungated; "fused": one "ffn_up_shexp" of
                  gate rows then up rows, without "ffn_gate_shexp"
    (experts stored as one "ffn_gate_up_exps" hold each expert's gate rows
    then its up rows; a missing "attention.rope_pattern" turns every layer)
    moe_step      experts only on layers il (past the dense lead) with
                  il + 1 a multiple of "interleave_moe_layer_step", the
                  others dense
    w_norm        "file": "expert_weights_norm"; True: always renormalised
    gating        "softmax": always soft-max; "file": the file's "expert_gating_func" (1 soft-max, 2
                  sigmoid); the chosen n_expert_used experts are the best of
                  score + "exp_probs_b" (when the file has it), weighed by
                  their plain scores, renormalised with
                  "expert_weights_norm" and multiplied by
                  "expert_weights_scale" when it is neither 0 nor 1
    granite       the Granite constants: every input row times
                  "embedding_scale", each branch times "residual_scale"
                  before its residual add, "attention.scale" as the score
                  factor (each 0 or absent: none, 1/sqrt(head size)) and
                  the logits divided by "logit_scale"
    finetuned     "rope.scaling.finetuned" false: no layer turns
    adapters      Granite switch: an "adapters.token_ids_activate" token is
                  embedded as its "token_ids_substitute" entry and sends key
                  +g (else -g; g "adapters.router_gain", 15 without it) and
                  value a + 1 (else 0) to a one-head router over its
                  sequence's tokens so far; the router's mean, clamped to
                  [0, A] and rounded, picks slice a of every projection's
                  "lora_a" / "lora_b" pair, whose product joins the plain one
    deepstack     before layer il >= 1, slice "deepstack_mapping"[il] of a
                  given input row joins the stream (the slices unscaled;
                  with any slice the embedding multiplier scales token
                  rows alone, as the runtime's per-row input scale does)
    act           "silu" or "gelu": the experts' and the dense block's
                  activation
    post_names    the post norms' tensors: the attention one and the
                  feed-forward ones, the first the layer has
    dense_avg     a layer with "ffn_up" adds its dense block to the
                  experts' output, the sum times 1/sqrt(2)
    grok_scales   the file's scales with their defaults: every input row
                  times "embedding_scale" (sqrt(6144)), the raw scores
                  capped as c tanh(s kq / c) ("attention.output_scale" s,
                  1/sqrt(128); "attn_logit_softcapping" c, 30) with no
                  further scale, the logits times "logit_scale" (1/sqrt(3))
                  before the final cap (none without the key)
    (a "layer" norm adds the file's bias beside its weight when it has one;
    the feed-forward projections add theirs)
    act           also "relu2": the square of the ReLU
    rope_layers   also "none": no layer turns
    kq_scale      "root": 1/sqrt(head); "head": 1/head
    alibi         each head's scores take its ALiBi slope of the file's
                  "attention.max_alibi_bias" (none without it) times minus
                  the distance
    chunk         routed experts ranked by the sigmoid of the router
                  logits, weighed by their soft-max renormalised; then the
                  "ffn_*_chexps" chunk experts on the routed output: the best
                  min(k, n_chunk) experts by the same rank, each turned into
                  its group e // "experts_per_group", weighed by the
                  soft-max at that group's index, renormalised; their sum
                  times "expert_group_scale" joins the routed output
    qk_after      the per-head Q/K norms after the rotation instead; the
                  spec's "key_shift" [n, d] then moves the cached keys by d
                  positions before the n-th token evaluated, each key
                  computed again from its projection at its new position
    alpha         the base times alpha^(d / (d - 2)) when
                  "rope.scaling.alpha" is above 0 (d the head width)
    vl_sections   the file's "rope.dimension_sections", when its first two
                  are positive, rotate by plane (the token's four
                  positions); otherwise every pair by the time position
    norm          also "groups": RMS norms over "attention.group_norm_groups"
                  equal groups of the row (1 without the key or at 0)
    attn_gate     also "log2": times log2(1 + 2^g) of "attn_gate" x, on the
                  layers that have the tensor
    value_router  on layers with "attn_v_exps", V is the sum in slot order
                  of the chosen value experts' SiLU outputs, each times its
                  plain gate probability ("attn_v_gate" x, sigmoid or
                  soft-max as the experts' gating), chosen by probability +
                  "attn_v_gate.bias", renormalised (at least 2^-14) and
                  scaled as the experts' weights are
    minicpm       the Granite scales without the score factor, each with its
                  default where the file lacks it: "embedding_scale" 12,
                  "residual_scale" 1.4/sqrt(block_count) (f32),
                  "logit_scale" 256/n_embd; every layer turns
    select        "score": experts chosen by score + "exp_probs_b";
                  "logits": by the raw router logits + "exp_probs_b", still
                  weighed by their scores
"""

import math

import numpy as np

import lm_forward as lf
import lm_forward_mpt

SWITCHES = {
    "flint": dict(qk_norm=True, sinks=True, rope_layers="pattern", swa_layers="pattern", base_swa=False,
                  dense_lead=True, shared=True, gating="file"),
    "exaone": dict(),
    "exaone4": dict(norms="post", qk_norm=True, rope_layers="swa", swa_layers="period4@64", base_swa=False),
    "exaone-moe": dict(qk_norm=True, rope_layers="swa", swa_layers="period4", base_swa=False, dense_lead=True,
                       shared=True, gating="file"),
}
SWITCHES["ernie4_5"] = dict(neox=False, out_bias=False)
SWITCHES["ernie4_5-moe"] = dict(neox=False, out_bias=False, dense_lead=True, moe_step=True, shared=True,
                                w_norm=True, gating="softmax")
SWITCHES["deepseek"] = dict(neox=False, dense_lead=True, shared=True, gating="softmax")
SWITCHES["dbrx"] = dict(norm="layer", ffn_norm="attn_output_norm", clamp=True, gating="softmax", w_norm=True)
SWITCHES["afmoe"] = dict(norms="both", scale_input=True, attn_gate=True, qk_norm=True, rope_layers="gap4",
                         swa_layers="period4@key", dense_lead=True, shared=True, gating="file", gating_default=2)
SWITCHES["beam"] = dict(norms="both", attn_gate=True, qk_norm=True, rope_layers="swa", swa_layers="pattern",
                        dense_lead=True, gating="file", gating_default=2, temperature=True, residual="scaled")
SWITCHES["paddleocr"] = dict(sections=True)
SWITCHES["pangu-embedded"] = dict(rope_factors=False)
SWITCHES["mistral3"] = dict(neox=False, gating="softmax", w_norm=True, temperature="floor", ada=True)
SWITCHES["granite"] = dict(neox=False, granite=True, finetuned=True, deepstack=True)
SWITCHES["granite_swa"] = dict(neox=False, granite=True, deepstack=True, sinks=True, rope_layers="pattern",
                               swa_layers="pattern", base_swa=False, shared="fused", gating="softmax", w_norm=True)
SWITCHES["graniteswitch"] = dict(neox=False, granite=True, finetuned=True, adapters=True)
SWITCHES["granitemoe"] = dict(neox=False, granite=True, shared=True, gating="softmax", w_norm=True)
SWITCHES["grok"] = dict(norms="both", act="gelu", post_names=("attn_output_norm", ("layer_output_norm", "post_ffw_norm")),
                        dense_avg=True, grok_scales=True, gating="softmax", w_norm=True)
SWITCHES["jais"] = dict(norm="layer", rope_layers="none", kq_scale="head", alibi=True)
SWITCHES["jais2"] = dict(norm="layer", act="relu2")
SWITCHES["grovemoe"] = dict(qk_norm=True, chunk=True)
SWITCHES["hunyuan-dense"] = dict(qk_norm=True, qk_after=True, alpha=True)
SWITCHES["hunyuan_vl"] = dict(qk_norm=True, qk_after=True, alpha=True, vl_sections=True)
SWITCHES["hunyuan-moe"] = dict(qk_norm=True, qk_after=True, alpha=True, shared=True, gating="softmax", w_norm=True)
SWITCHES["internlm2"] = dict(neox=False)
SWITCHES["laguna"] = dict(attn_gate="softplus", qk_norm=True, swa_layers="period4first@key", dense_lead=True,
                          shared=True, gating="file", gating_default=2)
SWITCHES["kolibri1"] = dict(norms="both", qk_norm=True, rope_layers="swa", swa_layers="pattern", base_swa=False,
                            shared=True, gating="file", select="logits")
SWITCHES["k2-horizon"] = dict(norm="groups", qk_norm=True, attn_gate="log2", value_router=True, dense_lead=True,
                              shared=True, gating="file", gating_default=2)
SWITCHES["minicpm"] = dict(neox=False, minicpm=True, gating="softmax", w_norm=True)
DEFAULTS = dict(minicpm=False, adapters=False, granite=False, finetuned=False, deepstack=False, sections=False, vl_sections=False, rope_factors=True, ada=False,
                qk_after=False, alpha=False, chunk=False, kq_scale="root", alibi=False, act="silu", post_names=("post_attention_norm", ("post_ffw_norm",)), dense_avg=False,
                grok_scales=False, temperature=False, residual="plain", scale_input=False, attn_gate=False, gating_default=1, norm="rms", ffn_norm="ffn_norm", clamp=False, neox=True, out_bias=True, moe_step=False, w_norm="file", norms="pre", qk_norm=False, sinks=False, rope_layers=None, swa_layers=None, base_swa=True,
                dense_lead=False, shared=False, gating="file", select="score", value_router=False)
ARCHS = tuple(SWITCHES)


def flags(v):
    return [bool(x) for x in (v[1] if isinstance(v, tuple) else v)]


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv, a = self.kv, self.kv["general.architecture"]
        self.sw = dict(DEFAULTS, **SWITCHES[a])
        g = lambda k, d=None: kv.get(a + "." + k, d)  # noqa: E731
        self.tr.rope_neox = self.sw["neox"]
        self.tr.qk_norm = self.sw["qk_norm"]
        if self.sw["swa_layers"] == "pattern":
            self.tr.swa_kind, self.tr.n_swa = "standard", g("attention.sliding_window")
            self.tr.swa = flags(g("attention.sliding_window_pattern"))
            self.tr.swa += [False] * (self.n_layer - len(self.tr.swa))
        n_main = self.n_layer - self.n_nextn
        if self.sw["swa_layers"] == "period4@key" and g("attention.sliding_window"):
            self.sw = dict(self.sw, swa_layers="period4")
        if self.sw["swa_layers"] == "period4first@key" and g("attention.sliding_window"):
            self.tr.swa_kind, self.tr.n_swa = "standard", g("attention.sliding_window")
            p = g("attention.sliding_window_pattern", 4)
            self.tr.swa = flags(p) if isinstance(p, (list, tuple)) else [il % p != 0 for il in range(self.n_layer)]
        if self.sw["swa_layers"] == "period4" or (self.sw["swa_layers"] == "period4@64" and n_main == 64):
            self.tr.swa_kind = "standard"
            self.tr.n_swa = g("attention.sliding_window", 4096)
            self.tr.swa = lf.Traits.pattern(kv, a, self.n_layer, 4)
        self.tr.base_swa = g("rope.freq_base_swa") if self.sw["base_swa"] else None
        if self.sw["sections"]:
            sec = g("rope.dimension_sections")
            self.tr.sections = list(sec[1]) if isinstance(sec, tuple) else [sec] * 4
            self.tr.interleaved = False
        self.rotated = [True] * self.n_layer
        if self.sw["rope_layers"] == "pattern":
            self.rotated = flags(g("attention.rope_pattern", [])) + [True] * self.n_layer
        elif self.sw["rope_layers"] == "none":
            self.rotated = [False] * self.n_layer
        elif self.sw["rope_layers"] == "gap4":
            self.rotated = [(il + 1) % 4 != 0 for il in range(self.n_layer)]
        elif self.sw["rope_layers"] == "swa":
            self.rotated = list(self.tr.swa) if self.tr.swa_kind else self.rotated
        self.n_dense = g("leading_dense_block_count", 0) if self.sw["dense_lead"] else 0
        self.gating = (g("expert_gating_func", 0) or self.sw["gating_default"]) if self.sw["gating"] == "file" else 1
        if self.sw["scale_input"]:
            self.tr.scale_all_rows = math.sqrt(self.n_embd)
        self.gate = None
        self.tr.final_softcap = g("final_logit_softcapping", 0.0)
        self.temp = (g("attention.temperature_scale", 0.1), g("attention.temperature_length", 2048))
        if self.sw["temperature"] == "floor":
            self.temp = (g("attention.temperature_scale", 0.0),
                         g("rope.scaling.original_context_length", g("context_length")))
        self.t_cond = None
        if self.sw["ada"]:
            d, h = g("realtime_delay_tokens", 0), self.n_embd // 2
            f = np.exp(-math.log(10000.0) * np.arange(h) / h)
            self.t_cond = np.zeros(self.n_embd)
            self.t_cond[:h], self.t_cond[h:2 * h] = np.cos(d * f), np.sin(d * f)
            self.t_cond = self.t_cond.astype(np.float32).astype(np.float64)
        self.w_norm = g("expert_weights_norm", False) if self.sw["w_norm"] == "file" else self.sw["w_norm"]
        self.moe_step = g("interleave_moe_layer_step") if self.sw["moe_step"] else 1
        self.clamp = g("attention.clamp_kqv", 0.0) if self.sw["clamp"] else 0.0
        self.w_scale = g("expert_weights_scale", 0.0)
        self.res_scale, self.logit_div, self.deep_map = 0.0, 0.0, []
        self.router, self.adapter = [], 0
        if self.sw["deepstack"] and g("deepstack_mapping") is not None:
            self.deep_map = list(g("deepstack_mapping")[1])
        if self.sw["granite"]:
            # with deepstack slices the input's per-row scale reaches token
            # rows alone; without, every row
            deep = any(k >= 0 for k in self.deep_map)
            setattr(self.tr, "scale_token_rows" if deep else "scale_all_rows", g("embedding_scale", 0.0))
            self.attn_scale = g("attention.scale", 0.0) or None
            self.res_scale = g("residual_scale", 0.0)
            self.logit_div = g("logit_scale")
        if self.sw["minicpm"]:
            self.tr.scale_all_rows = g("embedding_scale", 12.0)
            self.res_scale = g("residual_scale", float(np.float32(1.4) / np.sqrt(np.float32(self.n_layer))))
            self.logit_div = g("logit_scale", 256.0 / self.n_embd if self.n_embd else 1.0)
        if self.sw["finetuned"] and not g("rope.scaling.finetuned", True):
            self.rotated = [False] * self.n_layer
        if self.sw["qk_after"]:
            self.tr.qk_norm = False
        self.key_shift = spec.get("key_shift")
        self.n_steps = 0
        self.raw_k = [[] for _ in range(self.n_layer)]  # each cached key's projection
        alpha = g("rope.scaling.alpha", 0.0)
        if self.sw["alpha"] and alpha > 0:
            self.base *= alpha ** (self.hd / (self.hd - 2))
        sec = g("rope.dimension_sections")
        if self.sw["vl_sections"] and sec is not None and list(sec[1])[0] > 0 and list(sec[1])[1] > 0:
            self.tr.sections = list(sec[1])
        self.act = dict(gelu=lf.gelu, silu=lf.silu, relu2=lambda u: np.maximum(u, 0.0) ** 2)[self.sw["act"]]
        self.slopes = lm_forward_mpt.alibi_slopes(self.n_head, g("attention.max_alibi_bias", 0.0)) \
            if self.sw["alibi"] else np.zeros(self.n_head)
        if self.sw["grok_scales"]:
            self.tr.scale_all_rows = g("embedding_scale", 78.38367)
            self.kq_cap = (g("attention.output_scale", 0.088388346), g("attn_logit_softcapping", 30.0))
            self.logit_scale = g("logit_scale", 0.57735026)

    def qkv(self, il, x, pos):
        # keys and values rounded to f16 with the narrower tie margin: the
        # wider one finds more ties in a step than the search settles
        f16, self.kv_f16 = self.kv_f16, False
        q, k, v = super().qkv(il, x, pos)
        self.kv_f16 = f16
        if self.sw["qk_after"]:
            p = "blk.%d." % il
            q = self.normed(p + "attn_q_norm.weight", q)
            k = self.normed(p + "attn_k_norm.weight", k)
            self.raw_k[il].append(self.mm(p + "attn_k.weight", x).reshape(self.n_head_kv, self.hd))
        if self.sw["temperature"] == "floor":
            s, length = self.temp
            if s != 0.0:
                q = q * (1.0 + s * math.log(math.floor(pos / length) + 1.0))
        elif self.sw["temperature"] and not self.tr.swa[il]:
            s, length = self.temp
            q = q * (1.0 + (pos + 1) / length) ** s
        return (q, lf.f16(k), lf.f16(v)) if f16 else (q, k, v)

    def normed(self, name, heads):
        return lf.rms_norm_rows(heads, self.eps) * self.t[name]

    def save_state(self):
        # the cached keys' projections and the step count (the key shift)
        # and Granite switch's router entries change with each step too
        return (lf.copy_cache(self.cache), lf.copy_state(self.rec), lf.copy_state(self.raw_k), self.n_steps,
                list(self.router))

    def load_state(self, state):
        self.cache, self.rec, self.raw_k = lf.copy_cache(state[0]), lf.copy_state(state[1]), lf.copy_state(state[2])
        self.n_steps, self.router = state[3], list(state[4])

    # (the step count and the router entries are the step's: its input and
    # the code before its layers run again on a resume)
    layer_state = (True, True, True, False, False)

    def shift_keys(self, delta):
        for il in range(self.n_layer):
            ks, vs = self.cache[il]
            w = "blk.%d.attn_k_norm.weight" % il
            moved = [self.normed(w, self.rope(raw, p + delta, il)) for (p, _), raw in zip(ks, self.raw_k[il])]
            if self.kv_f16:
                moved = [lf.f16(k) for k in moved]
            self.cache[il] = ([(p + delta, k) for (p, _), k in zip(ks, moved)], vs)

    def rope(self, x, pos, il):
        if not self.rotated[il]:
            return np.array(x, dtype=np.float64)
        if isinstance(pos, (list, tuple)) and not self.tr.sections:
            pos = pos[0]  # four planes given to a model that turns by time alone
        if self.sw["rope_factors"]:
            return super().rope(x, pos, il)
        ff = self.t.pop("rope_freqs.weight", None)
        try:
            return super().rope(x, pos, il)
        finally:
            if ff is not None:
                self.t["rope_freqs.weight"] = ff

    def attend(self, il, q, q_pos, K, V, k_pos):
        sinks = self.t.get("blk.%d.attn_sinks.weight" % il) if self.sw["sinks"] else None
        group = self.n_head // self.n_head_kv
        out = np.empty((self.n_head, self.hd))
        vis = np.array([self.tr.visible(il, q_pos, kp) for kp in k_pos])
        for h in range(self.n_head):
            if self.sw["grok_scales"]:
                sc, c = self.kq_cap
                raw = c * np.tanh(K[:, h // group, :] @ q[h] * sc / c)
            else:
                sc = 1.0 / self.hd if self.sw["kq_scale"] == "head" else self.scale()
                raw = K[:, h // group, :] @ q[h] * sc - self.slopes[h] * (q_pos - np.asarray(k_pos, dtype=np.float64))
            s = np.where(vis, raw, -np.inf)
            top = s.max() if sinks is None else max(s.max(), sinks[h])
            e = np.exp(s - top)
            den = e.sum() + (0.0 if sinks is None else math.exp(sinks[h] - top))
            out[h] = (e / den) @ V[:, h // group, :]
        return out.reshape(-1)

    def attn_out(self, il, o):
        if self.gate is not None:
            o = o * self.gate
        if self.sw["out_bias"]:
            return super().attn_out(il, o)
        return self.mm("blk.%d.attn_output.weight" % il, o)

    def dense_layer(self, il):
        return il < self.n_dense or (il + 1) % self.moe_step != 0 or "blk.%d.ffn_gate_inp.weight" % il not in self.t

    def swiglu(self, p, kind, x):
        w = lambda n: p + n + kind + ".weight"  # noqa: E731
        def lin(n, v):
            b = self.t.get(p + n + kind + ".bias")
            y = self.mm(w(n), v)
            return y if b is None else y + b

        u = lin("ffn_up", x)
        h = self.act(lin("ffn_gate", x)) * u if w("ffn_gate") in self.t else self.act(u)
        return lin("ffn_down", h)

    def grove(self, il, x):
        p = "blk.%d." % il
        g = lambda k: self.kv[self.kv["general.architecture"] + "." + k]  # noqa: E731
        logits = self.wx(p + "ffn_gate_inp.weight", x)
        probs = np.exp(logits - logits.max())
        probs /= probs.sum()
        order = np.argsort(-(1.0 / (1.0 + np.exp(-logits))), kind="stable")
        group = g("experts_per_group")
        n_chunk = self.n_expert // group
        for part in ("gate", "up", "down"):
            name = p + "ffn_" + part + "_chexps.weight"
            self.t[name] = lf.outer_extents(self.t[name], 3)  # one chunk expert included

        def run(inp, kind, chosen):
            w = probs[chosen] / probs[chosen].sum()
            out = np.zeros(self.n_embd)
            for wi, e in zip(w, chosen):
                h = lf.silu(self.wx(p + "ffn_gate" + kind, inp, e)) * self.wx(p + "ffn_up" + kind, inp, e)
                out += wi * self.wx(p + "ffn_down" + kind, h, e)
            return out

        moe = run(x, "_exps.weight", order[: self.n_expert_used])
        adj = run(moe, "_chexps.weight", order[: min(self.n_expert_used, n_chunk)] // group)
        return moe + adj * g("expert_group_scale")

    def experts(self, il, x):
        if self.sw["chunk"]:
            return self.grove(il, x)
        p = "blk.%d." % il
        logits = self.wx(p + "ffn_gate_inp.weight", x)
        if self.gating == 2:
            score = 1.0 / (1.0 + np.exp(-logits))
        else:
            score = np.exp(logits - logits.max())
            score /= score.sum()
        bias = self.t.get(p + "exp_probs_b.bias")
        by = logits if self.sw["select"] == "logits" else score
        chosen = np.argsort(-(by if bias is None else by + bias), kind="stable")[: self.n_expert_used]
        w = score[chosen]
        if self.w_norm:
            w = w / w.sum()
        if self.w_scale not in (0.0, 1.0):
            w = w * self.w_scale
        out = np.zeros(self.n_embd)
        merged = p + "ffn_gate_up_exps.weight" in self.t
        for wi, e in zip(w, chosen):
            if merged:
                gu = self.wx(p + "ffn_gate_up_exps.weight", x, e)
                f = len(gu) // 2
                out += wi * self.wx(p + "ffn_down_exps.weight", lf.silu(gu[:f]) * gu[f:], e)
                continue
            u = self.wx(p + "ffn_up_exps.weight", x, e)
            # without gate weights the activation is of the up product alone
            h = self.act(self.wx(p + "ffn_gate_exps.weight", x, e)) * u if p + "ffn_gate_exps.weight" in self.t \
                else self.act(u)
            out += wi * self.wx(p + "ffn_down_exps.weight", h, e)
        if self.sw["shared"] == "fused" and p + "ffn_up_shexp.weight" in self.t:
            gu = self.mm(p + "ffn_up_shexp.weight", x)
            f = len(gu) // 2
            out += self.mm(p + "ffn_down_shexp.weight", lf.silu(gu[:f]) * gu[f:])
        elif self.sw["shared"] and p + "ffn_up_shexp.weight" in self.t:
            out += self.swiglu(p, "_shexp", x)
        return out

    def rms(self, name, x):
        if self.sw["norm"] == "groups":
            g = self.kv.get(self.kv["general.architecture"] + ".attention.group_norm_groups", 1) or 1
            return lf.rms_norm_rows(x.reshape(g, -1), self.eps).reshape(-1) * self.t[name]
        if self.sw["norm"] == "layer":
            b = self.t.get(name[: -len("weight")] + "bias")
            return lf.layer_norm(x, self.t[name], 0.0 if b is None else b, self.ln_eps)
        return lf.rms_norm(x, self.eps) * self.t[name]

    def norm(self, x):
        return self.rms("output_norm.weight", x)

    def head(self, x):
        if self.sw["grok_scales"]:
            c, self.tr.final_softcap = self.tr.final_softcap, 0.0
            y = super().head(x) * self.logit_scale
            self.tr.final_softcap = c
            return c * np.tanh(y / c) if c else y
        y = super().head(x)
        return y / self.logit_div if self.logit_div else y
    def routed_value(self, p, x):
        probs = self.wx(p + "attn_v_gate.weight", x)
        if self.gating == 2:
            probs = 1.0 / (1.0 + np.exp(-probs))
        else:
            probs = np.exp(probs - probs.max())
            probs /= probs.sum()
        bias = self.t.get(p + "attn_v_gate.bias")
        k_v = self.kv[self.kv["general.architecture"] + ".attention.value_expert_used_count"]
        chosen = np.argsort(-(probs if bias is None else probs + bias), kind="stable")[:k_v]
        w = probs[chosen]
        if self.w_norm:
            w = w / max(w.sum(), 2.0 ** -14)
        if self.w_scale not in (0.0, 1.0):
            w = w * self.w_scale
        v = None
        for wi, e in zip(w, chosen):
            y = lf.silu(self.wx(p + "attn_v_exps.weight", x, e)) * wi
            v = y if v is None else v + y
        return v

    def mm(self, name, x):
        if self.sw["value_router"] and name.endswith("attn_v.weight") and name not in self.t:
            return self.routed_value(name[: -len("attn_v.weight")], x)
        y = super().mm(name, x)
        if self.sw["adapters"] and name.startswith("blk."):
            base = name[: -len(".weight")]
            if base.endswith("attn_qkv"):
                p = base[: -len("attn_qkv")]
                y = y + np.concatenate([self.delta(p + "attn_" + n, x) for n in "qkv"])
            elif base + ".lora_a" in self.t:
                y = y + self.delta(base, x)
        if self.clamp > 0 and name.endswith("attn_qkv.weight"):
            y = np.clip(y, -self.clamp, self.clamp)
        return y

    def input(self, tok, row):
        if not self.sw["adapters"]:
            return super().input(tok, row)
        a = self.kv["general.architecture"]
        act = list(self.kv[a + ".adapters.token_ids_activate"][1])
        sub = list(self.kv[a + ".adapters.token_ids_substitute"][1])
        g = self.kv.get(a + ".adapters.router_gain", 15.0)
        # a repeated activation id keeps its last entry
        on = {t: (i + 1, sub[i]) for i, t in enumerate(act)}
        key, value = (g, on[tok][0]) if tok in on else (-g, 0)
        self.router.append((key, value))
        # in f32 as the runtime's soft-max: the e^-2g weights of the other
        # tokens vanish beside the activation tokens' ones, so the mean of
        # adapters 2 and 3 is 2.5 exactly and rounds away from zero
        ks = np.array([k for k, _ in self.router], dtype=np.float32)
        w = np.exp(ks - ks.max())
        vs = np.array([v for _, v in self.router], dtype=np.float32)
        mean = float(np.float32(np.sum(w * vs, dtype=np.float32)) / np.float32(np.sum(w, dtype=np.float32)))
        self.adapter = int(math.floor(min(max(mean, 0.0), len(act)) + 0.5))
        return super().input(on[tok][1] if tok in on else tok, row)

    def delta(self, base, x):
        # (a bank of one slice is stored without its outer extent)
        a, b = self.t[base + ".lora_a"], self.t[base + ".lora_b"]
        if a.ndim == 3:
            a, b = a[self.adapter], b[self.adapter]
        return b @ (a @ x)

    def step(self, x, pos, deep=None):
        rs = self.res_scale or 1.0
        if self.key_shift and self.n_steps == self.key_shift[0]:
            # (it moves every layer's keys before the layers: this step's
            # choices run whole)
            self.shift_keys(self.key_shift[1])
            lf.whole_step()
        self.n_steps += 1

        def layer(il, x):
            p = "blk.%d." % il
            k = self.deep_map[il] if il < len(self.deep_map) else -1
            if il >= 1 and k >= 0 and deep is not None:
                x = x + deep[k * self.n_embd:(k + 1) * self.n_embd]
            pre, post = self.sw["norms"] != "post", self.sw["norms"] != "pre"
            xn = self.rms(p + "attn_norm.weight", x) if pre else x
            if self.sw["attn_gate"] == "softplus":
                s = np.logaddexp(0.0, self.mm(p + "attn_gate.weight", xn))
                self.gate = np.repeat(s, self.hd) if s.size == self.n_head else s
            elif self.sw["attn_gate"] == "log2":
                has = p + "attn_gate.weight" in self.t
                self.gate = np.logaddexp2(0.0, self.mm(p + "attn_gate.weight", xn)) if has else None
            elif self.sw["attn_gate"]:
                gl = self.mm(p + "attn_gate.weight", xn)
                b = self.t.get(p + "attn_gate.bias")
                if b is not None:
                    gl = (gl.reshape(self.n_head, self.hd) + b[:, None]).reshape(-1)
                self.gate = 1.0 / (1.0 + np.exp(-gl))
            a = self.attention(il, xn, pos)
            post_attn, post_ffn = self.sw["post_names"]
            a = self.rms(p + post_attn + ".weight", a) if post else a
            scaled = self.sw["residual"] == "scaled"
            n = 2 * il + 2  # this contribution's number
            x = a / math.sqrt(n) + x * math.sqrt((n - 1) / n) if scaled else x + rs * a
            f = self.rms(p + self.sw["ffn_norm"] + ".weight", x) if pre else x
            if self.t_cond is not None and self.dense_layer(il) and p + "ffn_norm_ada_down.weight" in self.t:
                u = self.mm(p + "ffn_norm_ada_down.weight", self.t_cond)
                u = 0.5 * u * (1.0 + np.vectorize(math.erf)(u / math.sqrt(2.0)))
                f = f + f * self.mm(p + "ffn_norm_ada_up.weight", u)
            if self.dense_layer(il):
                f = self.swiglu(p, "", f)
            elif self.sw["dense_avg"] and p + "ffn_up.weight" in self.t:
                f = (self.swiglu(p, "", f) + self.experts(il, f)) * 0.70710677
            else:
                f = self.experts(il, f)
            if post:
                f = self.rms(p + next(n for n in post_ffn if p + n + ".weight" in self.t) + ".weight", f)
            x = f / math.sqrt(n + 1) + x * math.sqrt(n / (n + 1)) if scaled else x + rs * f
            x = self.add_cvec(il, x)
            return x

        return lf.layers(self, range(self.start, self.end), x, layer)


def make(spec):
    return Decoder(spec)
