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
                  ("ffn_*_shexp"), ungated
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
    select        "score": experts chosen by score + "exp_probs_b";
                  "logits": by the raw router logits + "exp_probs_b", still
                  weighed by their scores
"""

import math

import numpy as np

import lm_forward as lf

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
SWITCHES["internlm2"] = dict(neox=False)
SWITCHES["laguna"] = dict(attn_gate="softplus", qk_norm=True, swa_layers="period4first@key", dense_lead=True,
                          shared=True, gating="file", gating_default=2)
SWITCHES["kolibri1"] = dict(norms="both", qk_norm=True, rope_layers="swa", swa_layers="pattern", base_swa=False,
                            shared=True, gating="file", select="logits")
SWITCHES["k2-horizon"] = dict(norm="groups", qk_norm=True, attn_gate="log2", value_router=True, dense_lead=True,
                              shared=True, gating="file", gating_default=2)
DEFAULTS = dict(temperature=False, residual="plain", scale_input=False, attn_gate=False, gating_default=1, norm="rms", ffn_norm="ffn_norm", clamp=False, neox=True, out_bias=True, moe_step=False, w_norm="file", norms="pre", qk_norm=False, sinks=False, rope_layers=None, swa_layers=None, base_swa=True,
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
        self.rotated = [True] * self.n_layer
        if self.sw["rope_layers"] == "pattern":
            self.rotated = flags(g("attention.rope_pattern")) + [True] * self.n_layer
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
        self.w_norm = g("expert_weights_norm", False) if self.sw["w_norm"] == "file" else self.sw["w_norm"]
        self.moe_step = g("interleave_moe_layer_step") if self.sw["moe_step"] else 1
        self.clamp = g("attention.clamp_kqv", 0.0) if self.sw["clamp"] else 0.0
        self.w_scale = g("expert_weights_scale", 0.0)

    def qkv(self, il, x, pos):
        # keys and values rounded to f16 with the narrower tie margin: the
        # wider one finds more ties in a step than the search settles
        f16, self.kv_f16 = self.kv_f16, False
        q, k, v = super().qkv(il, x, pos)
        self.kv_f16 = f16
        if self.sw["temperature"] and not self.tr.swa[il]:
            s, length = self.temp
            q = q * (1.0 + (pos + 1) / length) ** s
        return (q, lf.f16(k), lf.f16(v)) if f16 else (q, k, v)

    def rope(self, x, pos, il):
        return super().rope(x, pos, il) if self.rotated[il] else np.array(x, dtype=np.float64)

    def attend(self, il, q, q_pos, K, V, k_pos):
        sinks = self.t.get("blk.%d.attn_sinks.weight" % il) if self.sw["sinks"] else None
        group = self.n_head // self.n_head_kv
        out = np.empty((self.n_head, self.hd))
        vis = np.array([self.tr.visible(il, q_pos, kp) for kp in k_pos])
        for h in range(self.n_head):
            s = np.where(vis, K[:, h // group, :] @ q[h] * self.scale(), -np.inf)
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
        return self.mm(w("ffn_down"), lf.silu(self.mm(w("ffn_gate"), x)) * self.mm(w("ffn_up"), x))

    def experts(self, il, x):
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
        for wi, e in zip(w, chosen):
            u = self.wx(p + "ffn_up_exps.weight", x, e)
            # without gate weights the activation is of the up product alone
            h = lf.silu(self.wx(p + "ffn_gate_exps.weight", x, e)) * u if p + "ffn_gate_exps.weight" in self.t \
                else lf.silu(u)
            out += wi * self.wx(p + "ffn_down_exps.weight", h, e)
        if self.sw["shared"] and p + "ffn_up_shexp.weight" in self.t:
            out += self.swiglu(p, "_shexp", x)
        return out

    def rms(self, name, x):
        if self.sw["norm"] == "groups":
            g = self.kv.get(self.kv["general.architecture"] + ".attention.group_norm_groups", 1) or 1
            return np.concatenate([lf.rms_norm(r, self.eps) for r in x.reshape(g, -1)]) * self.t[name]
        if self.sw["norm"] == "layer":
            return lf.layer_norm(x, self.t[name], 0.0, self.ln_eps)
        return lf.rms_norm(x, self.eps) * self.t[name]

    def norm(self, x):
        return self.rms("output_norm.weight", x)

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
        if self.clamp > 0 and name.endswith("attn_qkv.weight"):
            y = np.clip(y, -self.clamp, self.clamp)
        return y

    def step(self, x, pos, deep=None):
        for il in range(self.start, self.end):
            p = "blk.%d." % il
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
            a = self.rms(p + "post_attention_norm.weight", a) if post else a
            scaled = self.sw["residual"] == "scaled"
            n = 2 * il + 2  # this contribution's number
            x = a / math.sqrt(n) + x * math.sqrt((n - 1) / n) if scaled else x + a
            f = self.rms(p + self.sw["ffn_norm"] + ".weight", x) if pre else x
            f = self.swiglu(p, "", f) if self.dense_layer(il) else self.experts(il, f)
            f = self.rms(p + "post_ffw_norm.weight", f) if post else f
            x = f / math.sqrt(n + 1) + x * math.sqrt(n / (n + 1)) if scaled else x + f
            x = self.add_cvec(il, x)
        return x


def make(spec):
    return Decoder(spec)
