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

Zezir16: the block of layers_per_pass layers (Mamba-2 where the KV head
count is 0, its group norm with "ssm.norm_epsilon"; attention without
rotation from the fused Q/K/V plus the pass's low-rank term times
attn_pass_gate[j]) runs pass_count times, pass j at layers j * lpp + k
with caches of their own. Per token the hidden state is N streams S[s]
(rows of an N x n_embd array): a sub-block reads x = sum_s read_j[s] S[s]
(RMS-normed), mixes the streams by mixed[s'] = sum_s mix_j[s', s] S[s]
(mix_j = hc_*_mix[j] as numpy holds it) and writes S = mixed + write_j
outer y. The depth memory holds one key and value per write; a read makes
per stream q = query S[s] + b, softmax(keys q / sqrt(D)) over the entries,
r = values^T a, t_s = out r + b, adds t_s sigmoid(gate[s] . S[s] +
b[s]) to S[s] and returns the mean of t over the streams. Routing
features tanh(state x + retr m + diff d + hist h + b) steer a latent
expert block whose router reads [latent row ; route]: the experts chosen
by logit plus selection bias, weighted by the softmax of their logits,
SwiGLU on the gate and up rows of the fused tensor, plus the shared
expert, projected back. After attention layers and at the end of every
pass an entry [route ; entropy ; top ; continuation] is written; the
end of a pass computes the continuation gate from the stream mean, the
read-out and the change since the last pass.
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("mamba", "mamba2", "plamo", "plamo2", "nemotron", "nemotron_h", "nemotron_h_moe", "zezir16")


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

    def conv(self, il, x, wl=None):
        # the window of the carried inputs and this token's, then the taps
        # (of layer wl when given: a looped model's shared weights)
        p = "blk.%d." % (il if wl is None else wl)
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

    def mamba2(self, il, u, wl=None):
        # the state of layer il, the weights of layer wl when given
        p = "blk.%d." % (il if wl is None else wl)
        t = self.t
        I, S, H, G = self.d_inner, self.d_state, self.dt_rank, self.n_group
        P = I // H
        zxbcdt = self.mm(p + "ssm_in.weight", u)
        z = zxbcdt[:I].reshape(H, P)
        xbc = self.conv(il, zxbcdt[I:2 * I + 2 * G * S], wl)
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
            eps = getattr(self, "ssm_eps", self.eps)
            y = np.concatenate([lf.rms_norm(r, eps) * w[k] for k, r in enumerate(y.reshape(G, I // G))])
        return self.mm(p + "ssm_out.weight", y)

    def step(self, x, pos, deep=None):
        for il in range(self.start, self.end):
            h = lf.rms_norm(x, self.eps) * self.t["blk.%d.attn_norm.weight" % il]
            x = self.add_cvec(il, x + (self.mamba2(il, h) if self.two else self.mamba1(il, h)))
        return x


class Hybrid(Mamba):
    """The hybrids: attention caches beside the recurrent states."""

    def sizes(self, a):
        # the Mamba-2 sizes (0 where the file has none)
        kv = self.kv
        self.d_state = kv.get(a + ".ssm.state_size", 0)
        self.d_inner = kv.get(a + ".ssm.inner_size", 0)
        self.dt_rank = kv.get(a + ".ssm.time_step_rank", 0)
        self.n_group = kv.get(a + ".ssm.group_count", 0)

    def save_state(self):
        return lf.copy_state((self.cache, self.ssm))

    def load_state(self, state):
        self.cache, self.ssm = lf.copy_state(state)

    def lin(self, name, x):
        y = self.mm(name + ".weight", x)
        b = self.opt(name + ".bias")
        return y + b if b is not None else y

    def attend_cached(self, il, q, k, v, pos, hkv):
        # layer il's keys and values (rounded as the cache stores them) join
        # its cache, and q attends over all of it
        if self.kv_f16:
            k, v = lf.f16(k), lf.f16(v)
        ks, vs = self.cache[il]
        ks.append((pos, k))
        vs.append(v)
        self.n_head_kv = hkv
        return self.attend(il, q, pos, np.stack([kk for _, kk in ks]), np.stack(vs), [pp for pp, _ in ks])


class Plamo(Hybrid):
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
        q = lf.rms_norm_rows(q, self.eps) * t[p + "attn_q_norm.weight"]
        k = lf.rms_norm_rows(k, self.eps) * t[p + "attn_k_norm.weight"]
        q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        o = self.attend_cached(il, q, k, v, pos, hkv)
        return self.attn_out(il, o)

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


class NemotronH(Hybrid):
    def __init__(self, spec):
        lf.Model.__init__(self, spec)
        a = self.kv["general.architecture"]
        kv = self.kv
        self.two = True
        self.sizes(a)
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

    def attention_h(self, il, u, pos, rotate):
        p = "blk.%d." % il
        hkv, d = self.heads_kv[il], self.hd
        q = self.mm(p + "attn_q.weight", u).reshape(self.n_head, d)
        k = self.mm(p + "attn_k.weight", u).reshape(hkv, d)
        v = self.mm(p + "attn_v.weight", u).reshape(hkv, d)
        if rotate:
            q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        o = self.attend_cached(il, q, k, v, pos, hkv)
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


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softmax(x):
    e = np.exp(x - np.max(x))
    return e / e.sum()


class Zezir16(Hybrid):
    def __init__(self, spec):
        lf.Model.__init__(self, spec)
        a = self.kv["general.architecture"]
        kv = self.kv
        self.two = True
        self.sizes(a)
        self.ssm_eps = kv[a + ".ssm.norm_epsilon"]
        self.passes = kv[a + ".metis.pass_count"]
        self.lpp = self.n_layer // self.passes
        self.D = kv[a + ".metis.memory_length"]
        self.limit = kv[a + ".metis.continuation_logit_limit"]
        hkv = kv[a + ".attention.head_count_kv"]
        self.heads_kv = list(hkv[1]) if isinstance(hkv, tuple) else [hkv] * self.n_layer
        self.cache = [([], []) for _ in range(self.n_layer)]
        self.ssm = [None] * self.n_layer

    def attention_z(self, il, k, j, u, pos):
        p = "blk.%d." % k  # the passes share the first pass's weights
        t = self.t
        hkv, d = self.heads_kv[il], self.hd
        qkv = self.mm(p + "attn_qkv.weight", u)
        lora = self.wx(p + "attn_pass_lora_up.weight", self.wx(p + "attn_pass_lora_down.weight", u))
        qkv = qkv + lora * t[p + "attn_pass_gate.weight"][j]
        h = self.n_head
        q = qkv[:h * d].reshape(h, d)
        kk = qkv[h * d:(h + hkv) * d].reshape(hkv, d)
        v = qkv[(h + hkv) * d:].reshape(hkv, d)
        o = self.attend_cached(il, q, kk, v, pos, hkv)
        return self.mm(p + "attn_output.weight", o)

    def read(self, S, mix, rd, norm, j):
        x = lf.rms_norm(self.t[rd][j] @ S, self.eps) * self.t[norm]
        return x, self.t[mix][j] @ S

    def route(self, x, m, d, h):
        t = self.t
        r = self.wx("depth_mem_route_state.weight", x) + t["depth_mem_route.bias"]
        for w, v in (("retr", m), ("diff", d), ("hist", h)):
            if v is not None:
                r = r + self.wx("depth_mem_route_%s.weight" % w, v)
        return np.tanh(r)

    def mem_read(self, S):
        t = self.t
        K, V = np.array(self.keys), np.array(self.values)
        tt = np.empty_like(S)
        for s in range(S.shape[0]):
            q = self.lin("depth_mem_query", S[s])
            a = softmax(K @ q / math.sqrt(self.D))
            tt[s] = self.lin("depth_mem_out", a @ V)
            g = sigmoid(t["depth_mem_stream_gate.weight"][s] @ S[s] + t["depth_mem_stream_gate.bias"][s])
            S[s] = S[s] + tt[s] * g
        return tt.mean(axis=0)

    def mem_write(self, S, route, entropy, top, cont):
        t = self.t
        meta = np.concatenate([route, [entropy, top, cont]])
        e = self.wx("depth_mem_state_write.weight", S.mean(axis=0)) + self.wx("depth_mem_meta_write.weight", meta)
        e = e + t["depth_mem_entry_bias.weight"][len(self.keys)]
        self.keys.append(self.lin("depth_mem_key", e))
        self.values.append(self.lin("depth_mem_value", e))

    def experts(self, k, u, rt):
        p = "blk.%d." % k
        t = self.t
        z = self.mm(p + "ffn_latent_down.weight", u)
        logits = self.wx(p + "ffn_gate_inp.weight", np.concatenate([z, rt])) + t[p + "ffn_gate_inp.bias"]
        chosen = np.argsort(-(logits + t[p + "exp_probs_b.bias"]), kind="stable")[: self.n_expert_used]
        w = softmax(logits[chosen])
        moe = 0.0
        for e, we in zip(chosen, w):
            gu = self.wx(p + "ffn_gate_up_exps.weight", z, e)
            f = len(gu) // 2
            moe = moe + we * self.wx(p + "ffn_down_exps.weight", lf.silu(gu[:f]) * gu[f:], e)
        shared = self.mm(p + "ffn_down_shexp.weight",
                         lf.silu(self.mm(p + "ffn_gate_shexp.weight", z)) * self.mm(p + "ffn_up_shexp.weight", z))
        out = self.mm(p + "ffn_latent_up.weight", moe + shared)
        o = w @ t[p + "ffn_exp_embd.weight"][chosen]
        return out, o, logits

    def step(self, x, pos, deep=None):
        t = self.t
        S = x[None, :] + t["stream_embd.weight"].T
        prev = S.mean(axis=0)
        self.keys, self.values = [], []
        h = cont = o = entropy = top = None
        for j in range(self.passes):
            for k in range(self.lpp):
                il = j * self.lpp + k
                p = "blk.%d." % k
                attn = self.heads_kv[il] != 0
                m = self.mem_read(S) if self.keys else None
                rt = self.route(S.mean(axis=0), m, None, h)
                u, mixed = self.read(S, p + "hc_attn_mix.weight", p + "hc_attn_read.weight", p + "attn_norm.weight", j)
                y = self.attention_z(il, k, j, u, pos) if attn else self.mamba2(il, u, k)
                S = mixed + np.outer(t[p + "hc_attn_write.weight"][j], y)
                u, mixed = self.read(S, p + "hc_ffn_mix.weight", p + "hc_ffn_read.weight", p + "ffn_norm.weight", j)
                out, o, logits = self.experts(k, u, rt)
                if attn or k == self.lpp - 1:
                    pr = softmax(logits)
                    entropy = -np.sum(pr * np.log(np.clip(pr, 1e-9, 1.0)))
                    top = pr.max()
                S = mixed + np.outer(t[p + "hc_ffn_write.weight"][j], out)
                h = 0.5 * o if h is None else 0.5 * h + 0.5 * o
                if attn:
                    self.mem_write(S, o, entropy, top, 0.0 if cont is None else cont)
            m = self.mem_read(S)
            v = S.mean(axis=0)
            w = v - prev
            rf = self.route(v, m, w, h)
            hidden = lf.silu(self.wx("cont_hidden_state.weight", v) + self.wx("cont_hidden_retr.weight", m)
                             + self.wx("cont_hidden_diff.weight", w) + self.wx("cont_hidden_route.weight", rf)
                             + t["cont_hidden.bias"])
            z = (self.wx("cont_output.weight", hidden) + t["cont_output.bias"])[0]
            rms = lambda a: math.sqrt(np.mean(a * a))  # noqa: E731
            z = z + math.tanh(rms(w) / max(rms(v), 0.000001)) - 0.5
            cont = float(sigmoid(np.clip(z, -self.limit, self.limit)))
            self.mem_write(S, o, entropy, top, cont)
            prev = v
        return S.mean(axis=0)


def make(spec):
    arch = lf.architecture(spec["model"])
    if arch == "zezir16":
        return Zezir16(spec)
    if arch.startswith("plamo"):
        return Plamo(spec)
    return NemotronH(spec) if arch.startswith("nemotron") else Mamba(spec)
