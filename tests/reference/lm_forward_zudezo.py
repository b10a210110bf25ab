"""Zudezo, RozoZerar and Zoruv-Erare for lm_forward.py, token by token in
float64 like the other rows.

Zudezo: every norm is a plain RMS norm without a weight. The token's row of
"value_embd" (one value head per K/V head) and the RMS-normed token row
start the pass. A layer with "mudd_up" first computes 2 taps weights per
token, mudd_up gelu_erf(mudd_down RMS(x)) + bias, and replaces its input by
the sum of weights 0..taps-1 times the tapped layer inputs
("mudd.tap_indices") and its residual stream by the sum with weights
taps..2 taps-1 (else the residual stream is the input). V gains
sigmoid(attn_ve_gate h) per K/V head times the value row; Q and K heads are
RMS-normed and rotated (consecutive pairs, the file's base) on the window
layers alone (il mod 4 < 3, or the file's pattern), which see the last
"attention.sliding_window" positions; scores are scaled by
"attention.scale". Each head's output o loses alpha_h (o . v) v with v the
L2-normed V of its K/V head (norm floored at "attention.xsa_epsilon"), is
multiplied by sigmoid(attn_gate h), and is projected. y = residual
attn_resid_scale + attn, x = y ffn_resid_scale + SwiGLU(RMS(y)). The head
is the RMS-normed row times "output" (or the token table); a cap (c0, c1,
c2) with c0 and c2 non-zero gives c0 sigmoid((z + c1) / c2).

RozoZerar: the ROdIV layer whose rotated Q and K heads are RMS-normed with
"attn_q_norm" and "attn_k_norm" after RoPE.

Zoruv-Erare: Q and K heads RMS-normed with their weights, then NEOX-rotated
on the window layers of the file's per-layer pattern alone (the others
neither rotate nor limit the window); y = RMS(attn) post_attention_norm + x;
z = RMS(y) ffn_norm; expert layers ((il + 1) a multiple of
"interleave_moe_layer_step") route z by a soft-max over all experts, keep the
n_expert_used best with their weights renormalised to sum 1, run them on
ffn_latent_down z and project their sum with ffn_latent_up; other layers
run SwiGLU on z; x = RMS(f) post_ffw_norm + y.

Positions may be given as [t, h, w, e] lists ("positions"): t is used.
"key_shift": [n, d] moves RozoZerar's cached keys by d positions before the
n-th token evaluated, as the cache's shift does: each stored key is divided
by the layer's "attn_k_norm", turned by d and multiplied by it again.
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("zudezo", "rozozerar", "zoruv-erare")

_erf = np.vectorize(math.erf)


def gelu_erf(x):
    return 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0)))


class Decoder(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv = self.kv
        a = self.arch = kv["general.architecture"]
        n = self.n_layer
        g = lambda k, d=None: kv.get(a + "." + k, d)  # noqa: E731
        self.tr.rope_neox = a == "zoruv-erare"
        self.rot = [True] * n
        if a == "zudezo":
            self.tr.swa_kind, self.tr.n_swa = "standard", g("attention.sliding_window")
            self.tr.swa = lf.Traits.pattern(kv, a, n, 4)
            self.rot = list(self.tr.swa)
            self.q_scale = g("attention.scale")
            self.xsa_eps = g("attention.xsa_epsilon", 0.0)
            cap = g("final_logit_sigmoid_capping")
            self.cap = list(cap[1]) if isinstance(cap, tuple) else cap
            self.taps = g("mudd.tap_count", 0)
            idx = g("mudd.tap_indices")
            self.tap_idx = list(idx[1]) if isinstance(idx, tuple) else idx
            self.inputs = []
        elif a == "zoruv-erare":
            pat = g("attention.sliding_window_pattern")
            self.tr.swa = [bool(v) for v in (pat[1] if isinstance(pat, tuple) else pat)]
            self.tr.swa_kind, self.tr.n_swa = "standard", g("attention.sliding_window")
            self.rot = list(self.tr.swa)
            self.moe_step = g("interleave_moe_layer_step")
        self.tr.base_swa = None
        self.key_shift = spec.get("key_shift")
        self.n_steps = 0

    def save_state(self):
        return lf.copy_state((self.cache, getattr(self, "inputs", None)))

    def load_state(self, state):
        self.cache, inputs = lf.copy_state(state)
        if inputs is not None:
            self.inputs = inputs

    def heads(self, il, x):
        p = "blk.%d." % il
        q = self.mm(p + "attn_q.weight", x).reshape(self.n_head, self.hd)
        k = self.mm(p + "attn_k.weight", x).reshape(self.n_head_kv, self.hd)
        v = self.mm(p + "attn_v.weight", x).reshape(self.n_head_kv, self.hd)
        return q, k, v

    def attend_cached(self, il, q, k, v, pos, scale):
        if self.kv_f16:
            k, v = lf.f16(k), lf.f16(v)
        ks, vs = self.cache[il]
        ks.append((pos, k))
        vs.append(v)
        K, V = np.stack([kk for _, kk in ks]), np.stack(vs)
        vis = np.array([self.tr.visible(il, pos, kp) for kp, _ in ks])
        group = self.n_head // self.n_head_kv
        out = np.empty((self.n_head, self.hd))
        for h in range(self.n_head):
            s = np.where(vis, K[:, h // group, :] @ q[h] * scale, -np.inf)
            e = np.exp(s - s.max())
            out[h] = (e / e.sum()) @ V[:, h // group, :]
        return out

    def rms_heads(self, t, w=None):
        r = lf.rms_norm_rows(t, self.eps)
        return r * w if w is not None else r

    def swiglu(self, il, x):
        p = "blk.%d." % il
        return self.mm(p + "ffn_down.weight", lf.silu(self.mm(p + "ffn_gate.weight", x)) * self.mm(p + "ffn_up.weight", x))

    # -- Zudezo --

    def zudezo_layer(self, il, x, pos, ve):
        p = "blk.%d." % il
        t = self.t
        self.inputs.append(x)
        resid = x
        if p + "mudd_up.weight" in t:
            w = self.mm(p + "mudd_up.weight", gelu_erf(self.mm(p + "mudd_down.weight", lf.rms_norm(x, self.eps))))
            w = w + t[p + "mudd_up.bias"]
            n = self.taps
            tapped = [self.inputs[self.tap_idx[il * n + j]] for j in range(n)]
            x = sum(w[j] * tapped[j] for j in range(n))
            resid = sum(w[n + j] * tapped[j] for j in range(n))
        h = lf.rms_norm(x, self.eps)
        q, k, v = self.heads(il, h)
        if p + "attn_ve_gate.weight" in t:
            gate = 1.0 / (1.0 + np.exp(-self.mm(p + "attn_ve_gate.weight", h)))
            v = v + ve * gate[:, None]
        q, k = self.rms_heads(q), self.rms_heads(k)
        if self.rot[il]:
            q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        o = self.attend_cached(il, q, k, v, pos, self.q_scale)
        group = self.n_head // self.n_head_kv
        if p + "attn_xsa_alpha.weight" in t:
            alpha = t[p + "attn_xsa_alpha.weight"]
            for hh in range(self.n_head):
                vv = v[hh // group]
                vh = vv / max(np.sqrt(vv @ vv), self.xsa_eps)
                o[hh] = o[hh] - alpha[hh] * (o[hh] @ vh) * vh
        if p + "attn_gate.weight" in t:
            o = o * (1.0 / (1.0 + np.exp(-self.mm(p + "attn_gate.weight", h))))[:, None]
        attn = self.mm(p + "attn_output.weight", o.reshape(-1))
        y = resid * t[p + "attn_resid_scale.weight"][0] + attn
        return self.add_cvec(il, y * t[p + "ffn_resid_scale.weight"][0] + self.swiglu(il, lf.rms_norm(y, self.eps)))

    # -- Zoruv-Erare --

    def latent_experts(self, il, z):
        p = "blk.%d." % il
        logits = self.wx(p + "ffn_gate_inp.weight", z)
        probs = np.exp(logits - logits.max())
        probs /= probs.sum()
        chosen = np.argsort(-probs, kind="stable")[: self.n_expert_used]
        w = probs[chosen] / probs[chosen].sum()
        lat = self.mm(p + "ffn_latent_down.weight", z)
        m = 0.0
        for e, we in zip(chosen, w):
            g = self.wx(p + "ffn_gate_exps.weight", lat, e)
            u = self.wx(p + "ffn_up_exps.weight", lat, e)
            m = m + we * self.wx(p + "ffn_down_exps.weight", lf.silu(g) * u, e)
        return self.mm(p + "ffn_latent_up.weight", m)

    def shift_keys(self, delta):
        for il in range(self.n_layer):
            w = self.t["blk.%d.attn_k_norm.weight" % il]
            ks, vs = self.cache[il]
            self.cache[il] = ([(p + delta, self.rope(k / w, delta, il) * w) for p, k in ks], vs)

    def step(self, x, pos, deep=None):
        if isinstance(pos, (list, tuple)):
            pos = pos[0]
        if self.key_shift and self.n_steps == self.key_shift[0]:
            self.shift_keys(self.key_shift[1])
        self.n_steps += 1
        t = self.t
        if self.arch == "zudezo":
            ve = self.value_row.reshape(self.n_head_kv, self.hd)
            x = lf.rms_norm(x, self.eps)
            self.inputs = []
            for il in range(self.start, self.end):
                x = self.zudezo_layer(il, x, pos, ve)
            return x
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            h = lf.rms_norm(x, self.eps) * t[p + "attn_norm.weight"]
            q, k, v = self.heads(il, h)
            if self.arch == "rozozerar":
                q, k = self.rope(q, pos, il), self.rope(k, pos, il)
                q, k = self.rms_heads(q, t[p + "attn_q_norm.weight"]), self.rms_heads(k, t[p + "attn_k_norm.weight"])
                o = self.attend_cached(il, q, k, v, pos, 1.0 / math.sqrt(self.hd))
                x = x + self.mm(p + "attn_output.weight", o.reshape(-1))
                x = self.add_cvec(il, x + self.swiglu(il, lf.rms_norm(x, self.eps) * t[p + "ffn_norm.weight"]))
                continue
            q, k = self.rms_heads(q, t[p + "attn_q_norm.weight"]), self.rms_heads(k, t[p + "attn_k_norm.weight"])
            if self.rot[il]:
                q, k = self.rope(q, pos, il), self.rope(k, pos, il)
            o = self.attend_cached(il, q, k, v, pos, 1.0 / math.sqrt(self.hd))
            attn = self.mm(p + "attn_output.weight", o.reshape(-1))
            y = lf.rms_norm(attn, self.eps) * t[p + "post_attention_norm.weight"] + x
            z = lf.rms_norm(y, self.eps) * t[p + "ffn_norm.weight"]
            f = self.latent_experts(il, z) if (il + 1) % self.moe_step == 0 else self.swiglu(il, z)
            x = self.add_cvec(il, lf.rms_norm(f, self.eps) * t[p + "post_ffw_norm.weight"] + y)
        return x

    def input(self, tok, row):
        if self.arch == "zudezo":
            if row is not None:
                raise SystemExit("lm_forward_zudezo: zudezo reads its value rows by token id, not given rows")
            self.value_row = self.t["value_embd.weight"][tok]
        return super().input(tok, row)

    def norm(self, x):
        if self.arch == "zudezo":
            return lf.rms_norm(x, self.eps)
        return lf.rms_norm(x, self.eps) * self.t["output_norm.weight"]

    def head(self, x):
        w = "output.weight" if "output.weight" in self.t else "token_embd.weight"
        z = self.mm(w, self.norm(x))
        if self.arch == "zudezo" and self.cap and self.cap[0] != 0 and self.cap[2] != 0:
            c0, c1, c2 = self.cap
            z = c0 / (1.0 + np.exp(-(z + c1) / c2))
        return z


def make(spec):
    return Decoder(spec)
