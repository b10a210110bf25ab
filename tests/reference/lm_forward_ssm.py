"""The state-space decoders of lm_forward.py and their hybrids: mamba,
mamba2, plamo and plamo2.

Evaluated token by token in float64, every scan sequential (no chunked
form): each layer carries the last kernel - 1 inputs of its short causal
convolution and its scan state from one token to the next.

Mamba-1 (per channel c of the inner width, state of ssm.state_size):
x, z = in-projection; x = silu(conv(x) + bias); dt, B, C = ssm_x x
(dt, B and C RMS-normalised, times their norm weights where present, when
"ssm.dt_b_c_rms" is set or all three norm tensors exist); dt = ssm_dt dt +
bias; d = softplus(dt); h_c = exp(d_c A_c) h_c + d_c x_c B; y_c = h_c . C
+ D_c x_c; out = ssm_out (y silu(z)).

Mamba-2 (heads of inner / time_step_rank channels, B and C per group of
heads): z, xBC, dt = in-projection; xBC = silu(conv(xBC) + bias), split
into x, B, C; d = softplus(dt + bias) per head; h = exp(d a) h + d x B^T;
y = h C + D x; y = y silu(z), then RMS-normalised per group (the file's
"ssm.group_norm_epsilon" is not read: the model's RMS epsilon) times
ssm_norm; out = ssm_out y.

PLaMo: x + attention(h) + ffn(h) with h the normed row, NEOX rotation.
PLaMo 2: a layer whose KV head count is 0 runs its own mixer: z and x per
head from the in-projection; x = silu(conv(x)), no bias; B, C, dt =
ssm_x x, each RMS-normalised times its norm; dt = ssm_dt dt + bias; the
Mamba-2 scan with one B/C group for all heads; y = (y + D x) silu(z);
ssm_out y. The other layers attend with the fused Q/K/V rows (queries,
keys, values), each query and key head RMS-normalised times its own norm
row, NEOX rotation and the scale 1/sqrt(value head size). Every mixer and
feed-forward block (SwiGLU over the halves of ffn_up) sits between two RMS
norms before its residual.

Nemotron: LayerNorms with biases, NEOX rotation, a squared-ReLU block
without gate. Nemotron-H: every layer is the residual of one pre-normed
block: the Mamba-2 mixer (no KV heads, no feed-forward width), attention
without rotation (KV heads), or the feed-forward block (a width): dense
squared ReLU with biases, or experts: router logits from the normed row,
sigmoid probabilities, the experts chosen by probability plus selection
bias, weighted by their probabilities (normalised when the file says so,
the sum held at least 2^-14, then scaled), each a squared-ReLU pair on the
latent projection of the row, the sum projected back, plus the shared
expert. The draft layer (MTP, "mtp" of lm_forward.py) joins the normed
token embedding and the normed hidden row, projects them, attends over its
own cache, runs the expert block and ends in a LayerNorm without bias.
"""

import math

import numpy as np

import gguf_reader
import lm_forward as lf

ARCHS = ("mamba", "mamba2", "plamo", "plamo2", "nemotron", "nemotron_h", "nemotron_h_moe")


def softplus(x):
    # the scan's own form: beyond 20 the input itself
    return np.where(x > 20.0, x, np.log1p(np.exp(np.minimum(x, 20.0))))


class Mamba(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        a = self.kv["general.architecture"]
        self.two = a == "mamba2"
        self.n_layer = self.kv[a + ".block_count"]
        self.start, self.end = spec.get("layers", [0, self.n_layer])
        self.d_state = self.kv[a + ".ssm.state_size"]
        self.d_inner = self.kv[a + ".ssm.inner_size"]
        self.dt_rank = self.kv[a + ".ssm.time_step_rank"]
        self.n_group = self.kv.get(a + ".ssm.group_count", 0)
        self.dt_b_c_rms = bool(self.kv.get(a + ".ssm.dt_b_c_rms", False))
        # per layer: the carried convolution inputs and the scan state
        self.ssm = [None] * self.n_layer

    def save_state(self):
        return lf.copy_state(self.ssm)

    def load_state(self, state):
        self.ssm = lf.copy_state(state)

    def conv(self, il, x):
        # the window of the carried inputs and this token's, then the taps
        p = "blk.%d." % il
        w = self.t[p + "ssm_conv1d.weight"]  # [channels, kernel]
        kernel = w.shape[1]
        if self.ssm[il] is None:
            n_s = (self.dt_rank, self.d_inner // self.dt_rank, self.d_state) if self.two else (self.d_inner, self.d_state)
            self.ssm[il] = ([np.zeros(len(x)) for _ in range(kernel - 1)], np.zeros(n_s))
        cols, h = self.ssm[il]
        window = cols + [x]
        self.ssm[il] = (window[1:], h)
        y = sum(w[:, i] * window[i] for i in range(kernel))
        b = self.opt(p + "ssm_conv1d.bias")
        return lf.silu(y + b if b is not None else y)

    def mamba1(self, il, u):
        p = "blk.%d." % il
        t = self.t
        I, S, R = self.d_inner, self.d_state, self.dt_rank
        xz = self.mm(p + "ssm_in.weight", u)
        x, z = xz[:I], xz[I:]
        x = self.conv(il, x)
        xdb = self.mm(p + "ssm_x.weight", x)
        dt, B, C = xdb[:R], xdb[R:R + S], xdb[R + S:R + 2 * S]
        norms = [p + n + ".weight" for n in ("ssm_dt_norm", "ssm_b_norm", "ssm_c_norm")]
        if self.dt_b_c_rms or all(n in t for n in norms):
            def nrm(v, n):
                v = lf.rms_norm(v, self.eps)
                return v * t[n] if n in t else v
            dt, B, C = nrm(dt, norms[0]), nrm(B, norms[1]), nrm(C, norms[2])
        dt = self.mm(p + "ssm_dt.weight", dt) + t[p + "ssm_dt.bias"]
        d = softplus(dt)
        A = t[p + "ssm_a"]  # [channels, state]
        h = self.ssm[il][1]
        h *= np.exp(d[:, None] * A)
        h += (d * x)[:, None] * B[None, :]
        y = h @ C + t[p + "ssm_d"] * x
        return self.mm(p + "ssm_out.weight", y * lf.silu(z))

    def mamba2(self, il, u):
        p = "blk.%d." % il
        t = self.t
        I, S, H, G = self.d_inner, self.d_state, self.dt_rank, self.n_group
        P = I // H
        zxbcdt = self.mm(p + "ssm_in.weight", u)
        z = zxbcdt[:I].reshape(H, P)
        xbc = self.conv(il, zxbcdt[I:2 * I + 2 * G * S])
        dt = zxbcdt[2 * I + 2 * G * S:2 * I + 2 * G * S + H] + t[p + "ssm_dt.bias"]
        x = xbc[:I].reshape(H, P)
        B = xbc[I:I + G * S].reshape(G, S)
        C = xbc[I + G * S:I + 2 * G * S].reshape(G, S)
        d = softplus(dt)
        a = t[p + "ssm_a"].reshape(H)
        D = t[p + "ssm_d"].reshape(H)
        h = self.ssm[il][1]  # [heads, head size, state]
        y = np.empty((H, P))
        for j in range(H):
            g = j // (H // G)
            h[j] = math.exp(d[j] * a[j]) * h[j] + d[j] * np.outer(x[j], B[g])
            y[j] = h[j] @ C[g] + D[j] * x[j]
        y = (y * lf.silu(z)).reshape(-1)
        w = self.opt(p + "ssm_norm.weight")
        if w is not None:
            w = w.reshape(G, I // G)
            y = np.concatenate([lf.rms_norm(r, self.eps) * w[k] for k, r in enumerate(y.reshape(G, I // G))])
        return self.mm(p + "ssm_out.weight", y)

    def step(self, x, pos, deep=None):
        for il in range(self.start, self.end):
            h = lf.rms_norm(x, self.eps) * self.t["blk.%d.attn_norm.weight" % il]
            x = self.add_cvec(il, x + (self.mamba2(il, h) if self.two else self.mamba1(il, h)))
        return x


class Plamo(Mamba):
    def __init__(self, spec):
        lf.Model.__init__(self, spec)
        a = self.kv["general.architecture"]
        self.two = a == "plamo2"
        self.tr.rope_neox = True
        self.ssm = [None] * self.n_layer
        if self.two:
            kvh = self.kv[a + ".attention.head_count_kv"]
            kvh = list(kvh[1]) if isinstance(kvh, tuple) else [kvh] * self.n_layer
            self.heads_kv = kvh
            self.d_state = self.kv[a + ".ssm.state_size"]
            self.d_inner = self.kv[a + ".ssm.inner_size"]
            self.dt_rank = self.kv[a + ".ssm.time_step_rank"]
            self.n_group = 1  # one B/C group for every head

    def plamo2_mixer(self, il, u):
        p = "blk.%d." % il
        t = self.t
        I, S, H = self.d_inner, self.d_state, self.dt_rank
        P = I // H
        zx = self.mm(p + "ssm_in.weight", u).reshape(H, 2 * P)
        z, x = zx[:, :P], zx[:, P:].reshape(-1)
        x = self.conv(il, x)
        bcdt = self.mm(p + "ssm_x.weight", x)
        D = t[p + "ssm_dt_norm"].shape[0]
        B = lf.rms_norm(bcdt[:S], self.eps) * t[p + "ssm_b_norm"]
        C = lf.rms_norm(bcdt[S:2 * S], self.eps) * t[p + "ssm_c_norm"]
        dt = lf.rms_norm(bcdt[2 * S:2 * S + D], self.eps) * t[p + "ssm_dt_norm"]
        d = softplus(self.mm(p + "ssm_dt.weight", dt) + t[p + "ssm_dt.bias"])
        a, Dk = t[p + "ssm_a"], t[p + "ssm_d"]
        x = x.reshape(H, P)
        h = self.ssm[il][1]
        y = np.empty((H, P))
        for j in range(H):
            h[j] = math.exp(d[j] * a[j]) * h[j] + d[j] * np.outer(x[j], B)
            y[j] = h[j] @ C + Dk[j] * x[j]
        return self.mm(p + "ssm_out.weight", (y * lf.silu(z)).reshape(-1))

    def plamo2_attention(self, il, u, pos):
        p = "blk.%d." % il
        t = self.t
        h, hkv, d = self.n_head, self.heads_kv[il], self.hd
        qkv = self.mm(p + "attn_qkv.weight", u)
        q = qkv[:h * d].reshape(h, d)
        k = qkv[h * d:(h + hkv) * d].reshape(hkv, d)
        v = qkv[(h + hkv) * d:].reshape(hkv, d)
        q = np.stack([lf.rms_norm(r, self.eps) for r in q]) * t[p + "attn_q_norm.weight"]
        k = np.stack([lf.rms_norm(r, self.eps) for r in k]) * t[p + "attn_k_norm.weight"]
        q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        if self.kv_f16:
            k, v = lf.f16(k), lf.f16(v)
        ks, vs = self.cache[il]
        ks.append((pos, k))
        vs.append(v)
        self.n_head_kv = hkv
        o = self.attend(il, q, pos, np.stack([kk for _, kk in ks]), np.stack(vs), [pp for pp, _ in ks])
        return self.attn_out(il, o)

    def save_state(self):
        return lf.copy_state((self.cache, self.ssm))

    def load_state(self, state):
        self.cache, self.ssm = lf.copy_state(state)

    def step(self, x, pos, deep=None):
        t = self.t
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            h = lf.rms_norm(x, self.eps) * t[p + "attn_norm.weight"]
            if not self.two:
                x = self.add_cvec(il, x + self.attention(il, h, pos) + self.ffn(il, h))
                continue
            m = self.plamo2_mixer(il, h) if self.heads_kv[il] == 0 else self.plamo2_attention(il, h, pos)
            r = x + lf.rms_norm(m, self.eps) * t[p + "post_attention_norm"]
            f = lf.rms_norm(r, self.eps) * t[p + "ffn_norm.weight"]
            up = self.mm(p + "ffn_up.weight", f)
            n = len(up) // 2
            f = self.mm(p + "ffn_down.weight", lf.silu(up[:n]) * up[n:])
            x = r + lf.rms_norm(f, self.eps) * t[p + "post_ffw_norm"]
        return x


class NemotronH(Mamba):
    def __init__(self, spec):
        lf.Model.__init__(self, spec)
        a = self.kv["general.architecture"]
        kv = self.kv
        self.two = True
        self.d_state = kv.get(a + ".ssm.state_size", 0)
        self.d_inner = kv.get(a + ".ssm.inner_size", 0)
        self.dt_rank = kv.get(a + ".ssm.time_step_rank", 0)
        self.n_group = kv.get(a + ".ssm.group_count", 0)
        self.dense = a == "nemotron"
        self.n_layer = kv[a + ".block_count"]
        self.n_nextn = kv.get(a + ".nextn_predict_layers", 0)
        self.start, self.end = spec.get("layers", [0, self.n_layer - self.n_nextn])
        self.ln_eps = kv[a + ".attention.layer_norm_epsilon"]
        self.eps = kv.get(a + ".attention.layer_norm_rms_epsilon", self.ln_eps)
        self.tr.rope_neox = True
        arr = lambda v: list(v[1]) if isinstance(v, tuple) else [v] * self.n_layer
        self.heads_kv = arr(kv[a + ".attention.head_count_kv"])
        self.ffw = arr(kv[a + ".feed_forward_length"])
        self.w_norm = kv.get(a + ".expert_weights_norm", False)
        self.w_scale = kv.get(a + ".expert_weights_scale", 0.0)
        self.cache = [([], []) for _ in range(self.n_layer)]
        self.ssm = [None] * self.n_layer

    def save_state(self):
        return lf.copy_state((self.cache, self.ssm))

    def load_state(self, state):
        self.cache, self.ssm = lf.copy_state(state)

    def lin(self, name, x):
        y = self.mm(name + ".weight", x)
        b = self.opt(name + ".bias")
        return y + b if b is not None else y

    def attention_h(self, il, u, pos, rotate):
        p = "blk.%d." % il
        hkv, d = self.heads_kv[il], self.hd
        q = self.mm(p + "attn_q.weight", u).reshape(self.n_head, d)
        k = self.mm(p + "attn_k.weight", u).reshape(hkv, d)
        v = self.mm(p + "attn_v.weight", u).reshape(hkv, d)
        if rotate:
            q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        if self.kv_f16:
            k, v = lf.f16(k), lf.f16(v)
        ks, vs = self.cache[il]
        ks.append((pos, k))
        vs.append(v)
        self.n_head_kv = hkv
        o = self.attend(il, q, pos, np.stack([kk for _, kk in ks]), np.stack(vs), [pp for pp, _ in ks])
        return self.lin(p + "attn_output", o)

    def relu2(self, x):
        return np.maximum(x, 0.0) ** 2

    def experts(self, il, u):
        p = "blk.%d." % il
        t = self.t
        x = self.mm(p + "ffn_latent_down.weight", u) if p + "ffn_latent_down.weight" in t else u
        probs = 1.0 / (1.0 + np.exp(-self.wx(p + "ffn_gate_inp.weight", u)))
        chosen = np.argsort(-(probs + t[p + "exp_probs_b.bias"]), kind="stable")[: self.n_expert_used]
        w = probs[chosen]
        if self.w_norm:
            w = w / max(w.sum(), 6.103515625e-5)
        if self.w_scale not in (0.0, 1.0):
            w = w * self.w_scale
        out = 0.0
        for e, we in zip(chosen, w):
            out = out + we * self.wx(p + "ffn_down_exps.weight", self.relu2(self.wx(p + "ffn_up_exps.weight", x, e)), e)
        if p + "ffn_latent_up.weight" in t:
            out = self.mm(p + "ffn_latent_up.weight", out)
        shared = self.mm(p + "ffn_down_shexp.weight", self.relu2(self.mm(p + "ffn_up_shexp.weight", u)))
        return out + shared

    def step(self, x, pos, deep=None):
        t = self.t
        for il in range(self.start, self.end):
            p = "blk.%d." % il
            if self.dense:
                h = lf.layer_norm(x, t[p + "attn_norm.weight"], t[p + "attn_norm.bias"], self.ln_eps)
                x = x + self.attention_h(il, h, pos, True)
                h = lf.layer_norm(x, t[p + "ffn_norm.weight"], t[p + "ffn_norm.bias"], self.ln_eps)
                x = self.add_cvec(il, x + self.lin(p + "ffn_down", self.relu2(self.lin(p + "ffn_up", h))))
                continue
            h = lf.rms_norm(x, self.eps) * t[p + "attn_norm.weight"]
            if self.ffw[il]:
                if p + "ffn_gate_inp.weight" in t:
                    y = self.experts(il, h)
                else:
                    y = self.lin(p + "ffn_down", self.relu2(self.lin(p + "ffn_up", h)))
                x = x + self.cvec_row(il, y)
            elif self.heads_kv[il]:
                x = x + self.attention_h(il, h, pos, False)
            else:
                x = x + self.mamba2(il, h)
        return x

    def cvec_row(self, il, y):
        # the control vector joins the feed-forward block's output
        c = self.cvec
        if c and il >= 1 and c["start"] <= il <= c["end"]:
            off = self.n_embd * (il - 1)
            if off + self.n_embd <= len(c["data"]):
                y = y + np.asarray(c["data"][off:off + self.n_embd], dtype=np.float64)
        return y

    def norm(self, x):
        if self.dense:
            return lf.layer_norm(x, self.t["output_norm.weight"], self.t["output_norm.bias"], self.ln_eps)
        return lf.rms_norm(x, self.eps) * self.t["output_norm.weight"]

    def mtp_step(self, tok, pos, h):
        il = self.n_layer - self.n_nextn
        p = "blk.%d." % il
        t = self.t
        e = t.get(p + "nextn.embed_tokens.weight", t["token_embd.weight"])[tok]
        h = np.asarray(h, dtype=np.float64)
        c = np.concatenate([lf.rms_norm(e, self.eps) * t[p + "nextn.enorm.weight"],
                            lf.rms_norm(h, self.eps) * t[p + "nextn.hnorm.weight"]])
        x = self.mm(p + "nextn.eh_proj.weight", c)
        r = x + self.attention_h(il, lf.rms_norm(x, self.eps) * t[p + "attn_norm.weight"], pos, False)
        o = r + self.experts(il, lf.rms_norm(r, self.eps) * t[p + "post_attention_norm.weight"])
        hh = lf.layer_norm(o, t[p + "nextn.shared_head_norm.weight"], 0.0, self.ln_eps)
        for head in (p + "nextn.shared_head_head.weight", "output.weight", "token_embd.weight"):
            if head in t:
                return self.mm(head, hh), hh


def make(spec):
    pairs = gguf_reader.read_file(spec["model"])[0]
    arch = {k: v for k, _, v in pairs}["general.architecture"]
    if arch.startswith("plamo"):
        return Plamo(spec)
    return NemotronH(spec) if arch.startswith("nemotron") else Mamba(spec)
