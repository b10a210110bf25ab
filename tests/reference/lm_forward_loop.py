"""The models that run stored layers more than once, for lm_forward.py:
hrm_text and kokoro, in float64. Each walks its execution positions (the
layers in the order the graph runs them) and maps every position to the
stored block whose weights it reads; the keys and values of a position
are its own.

hrm_text: block_count counts cache slots, L x H x (C + 1) for L layers per
stack, H high-level and C low-level cycles. Per token h starts as the
token row and l as "hrm.z_l_init"; each cycle runs the low-level stack
(blocks 0 .. L-1) C times on h + l into l, then the high-level stack
(blocks L .. 2L-1) once on h + l into h. Application g (g = cycle x (C + 1)
+ step) owns slots g L .. g L + L - 1. A stack layer: n = rms(x) (no
weight); the gate sigmoid("attn_gate" n) times the attention of NEOX-turned
Q and K (turned as the layer's place d within its stack) over the slot's
keys; "attn_output" of that added to x; a SiLU-gated block on rms(m) added
to m. Each application ends in rms(x). The head is "output" (or the token
table) on the final h, which is also the normed row.

kokoro: no memory; each call one batch, positions from 0, every row
attending to every row of its call (a model without memory is run as an
encoder). The first E values of the token
row (E = the position table's width) plus the position row are layer-
normed ("token_embd_norm") and projected up ("token_embd_proj", biased);
then block 0 runs block_count passes: biased Q, K, V unturned, attention
at 1/sqrt(head size) over the call, the biased output projection, a layer
norm of its sum with x ("attn_output_norm"), an ungated GELU block with
biases, a layer norm of its sum ("layer_output_norm"). The head is the
token table, on every value of the final rows.
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("hrm_text", "kokoro", "inkling2", "inkling2_loop")


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


class Hrm(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv, a = self.kv, self.kv["general.architecture"]
        self.L = kv[a + ".hrm.layers_per_stack"]
        self.H = kv[a + ".hrm.h_cycles"]
        self.C = kv[a + ".hrm.l_cycles"]
        self.tr.rope_neox = True
        self.tr.scale_all_rows = kv.get(a + ".embedding_scale", 0.0)
        # the stored block behind every cache slot
        self.block = {}
        for i in range(self.H):
            for s in range(self.C + 1):
                for k in range(self.L):
                    slot = self.L * (i * (self.C + 1) + s) + k
                    self.block[slot] = k if s < self.C else self.L + k

    def stack_layer(self, x, pos, il, d):
        # layer d of its stack, at cache slot il
        p = "blk.%d." % self.block[il]
        n = lf.rms_norm(x, self.eps)
        gate = sigmoid(self.mm(p + "attn_gate.weight", n))
        q = self.mm(p + "attn_q.weight", n).reshape(self.n_head, self.hd)
        k = self.mm(p + "attn_k.weight", n).reshape(self.n_head_kv, self.hd)
        v = self.mm(p + "attn_v.weight", n).reshape(self.n_head_kv, self.hd)
        q, k = self.rope(q, pos, d), self.rope(k, pos, d)
        if self.kv_f16:
            k, v = lf.f16_kv(k), lf.f16_kv(v)
        ks, vs = self.cache[il]
        ks.append((pos, k))
        vs.append(v)
        o = self.attend(il, q, pos, np.stack([kk for _, kk in ks]), np.stack(vs), [pp for pp, _ in ks])
        m = x + self.mm(p + "attn_output.weight", o * gate)
        f = lf.rms_norm(m, self.eps)
        f = self.mm(p + "ffn_down.weight", lf.silu(self.mm(p + "ffn_gate.weight", f)) * self.mm(p + "ffn_up.weight", f))
        return self.add_cvec(il, m + f)

    def step(self, x, pos, deep=None):
        # every application's layers in one loop over the cache slots, so
        # that a tie search resumes at any of them: slot il is layer d of
        # application g, which starts from h + l and ends in rms(x), into
        # l for the low-level steps and into h for the cycle's last
        L, C = self.L, self.C

        def layer(il, carry):
            h, low, x = carry
            g, d = divmod(il, L)
            if d == 0:
                x = h + low
            x = self.stack_layer(x, pos, il, d)
            if d == L - 1:
                x = lf.rms_norm(x, self.eps)
                if g % (C + 1) < C:
                    low = x
                else:
                    h = x
            return h, low, x

        h, _, _ = lf.layers(self, range(L * self.H * (C + 1)), (x, self.t["hrm.z_l_init"], None), layer)
        return h

    def norm(self, x):
        return x  # the last stack's norm

    def head(self, x):
        return self.mm("output.weight" if "output.weight" in self.t else "token_embd.weight", x)


class Kokoro(lf.Model):
    encoder_logits = True

    def __init__(self, spec):
        super().__init__(spec)
        self.tr.encoder = True

    def lin(self, name, x):
        return self.mm(name + ".weight", x) + self.t[name + ".bias"]

    def ln(self, name, x):
        return lf.layer_norm(x, self.t[name + ".weight"], self.t[name + ".bias"], self.ln_eps)

    def encode(self, xs, positions):
        P = self.t["position_embd.weight"]
        E = P.shape[1]
        xs = [self.lin("token_embd_proj", self.ln("token_embd_norm", x[:E] + P[pos])) for x, pos in zip(xs, positions)]
        group = self.n_head // self.n_head_kv
        p = "blk.0."

        def layer(_, xs):
            q = [self.lin(p + "attn_q", x).reshape(self.n_head, self.hd) for x in xs]
            K = np.stack([self.lin(p + "attn_k", x).reshape(self.n_head_kv, self.hd) for x in xs])
            V = np.stack([self.lin(p + "attn_v", x).reshape(self.n_head_kv, self.hd) for x in xs])
            out = []
            for i, x in enumerate(xs):
                o = np.empty((self.n_head, self.hd))
                for h in range(self.n_head):
                    s = K[:, h // group, :] @ q[i][h] / math.sqrt(self.hd)
                    e = np.exp(s - s.max())
                    o[h] = (e / e.sum()) @ V[:, h // group, :]
                hh = self.ln(p + "attn_output_norm", self.lin(p + "attn_output", o.reshape(-1)) + x)
                f = self.lin(p + "ffn_down", lf.gelu(self.lin(p + "ffn_up", hh)))
                out.append(self.ln(p + "layer_output_norm", f + hh))
            return out
        return lf.layers(self, range(self.n_layer), xs, layer)

    def norm(self, x):
        return x  # the last pass's layer norm

    def head(self, x):
        return self.mm("token_embd.weight", x)


def situ(g, u, beta, lb):
    a = beta * np.tanh(g / beta) * sigmoid(g)
    return a * (lb * np.tanh(u / lb) if lb > 0 else u)


class Inkling2(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        kv, a = self.kv, self.kv["general.architecture"]
        g = lambda k: kv[a + "." + k]  # noqa: E731
        self.B = g("attn_res.block_size")
        self.K = g("shortconv.l_cache")
        self.R = g("attention.relative_length")
        self.X = g("attention.relative_extent")
        self.W = g("attention.sliding_window")
        self.swa = [int(v) != 0 for v in g("attention.sliding_window_pattern")[1]]
        self.qk_clip = g("attention.qk_clip")
        self.rel_clip = g("attention.relative_clip")
        self.floor = g("attention.log_scale_floor")
        self.alpha = g("attention.log_scale_alpha")
        self.Vu = g("vocab_size_unpadded")
        self.beta = g("activation.situ_beta")
        self.lb = g("activation.situ_linear_beta")
        self.ews = kv.get(a + ".expert_weights_scale", 0.0)
        self.softcap = kv.get(a + ".final_logit_softcapping", 0.0)
        self.S = kv.get(a + ".loop.start", 0)
        self.E = kv.get(a + ".loop.end", 0)
        self.P = kv.get(a + ".loop.count", 1)
        self.L = self.E - self.S
        self.extra = self.L * (self.P - 1)
        self.T = self.n_layer
        # per logical layer: its keys and values, and the K - 1 earlier
        # inputs of each convolution
        self.cache = [([], []) for _ in range(self.T + self.extra)]
        self.conv = [dict() for _ in range(self.T + self.extra)]

    def schedule(self, p):
        # (logical layer, physical layer, prelude or -1, in a later pass)
        if p < self.E:
            return p, p, -1, False
        if p < self.E + self.extra:
            q = (p - self.E) % self.L
            return self.T + p - self.E, self.S + q, self.S // self.B if q == 0 else -1, True
        return p - self.extra, p - self.extra, -1, False

    def control(self, p, j, x, m):
        z = self.mm(p + "loop_%s_ctrl_down.weight" % j, np.concatenate([lf.rms_norm(x, 1e-6), lf.rms_norm(m, 1e-6)]))
        g = np.tanh(self.mm(p + "loop_%s_ctrl_gain.weight" % j, z))
        f = np.tanh(self.mm(p + "loop_%s_ctrl_forget.weight" % j, z))
        return x - f * x + g * m

    def save_state(self):
        return lf.copy_cache(self.cache), lf.copy_state(self.conv)

    def load_state(self, state):
        self.cache, self.conv = lf.copy_cache(state[0]), lf.copy_state(state[1])

    layer_state = (True, True)

    def layer_slot(self, x):
        return self.schedule(x)[0]  # the logical layer

    def mix(self, sources, x, query):
        # query: the name of the learned queries [q, n_embd] (a q8_0 one
        # meets each normalised vector quantised)
        vs = [lf.rms_norm(v, 1e-6) for v in list(sources) + [x]]
        S = np.stack(vs)                      # [k + 1, n_embd]
        lg = np.stack([np.atleast_1d(self.mm(query, v)) for v in vs], axis=1) / math.sqrt(self.n_embd)
        e = np.exp(lg - lg.max(axis=1, keepdims=True))
        w = e / e.sum(axis=1, keepdims=True)
        return w @ S                          # [q, n_embd]

    def convolve(self, il, name, x, w, proj=None):
        K = self.K
        hist = self.conv[il].get(name)
        if hist is None:
            hist = np.zeros((K - 1, len(x)))
        u = np.vstack([hist, x[None, :]])     # [K, C], oldest first
        self.conv[il][name] = u[1:]
        y = np.einsum("tc,ct->c", u, w)       # w [C, K], tap K-1 the current input
        if proj is not None:
            G = proj.shape[0]
            per = len(x) // G
            for i in range(K):
                y = y + u[K - 1 - i] * np.repeat(proj[:, i], per)
        s = 1.0 / math.sqrt((2 * K if proj is not None else K) + 1)
        return s * (x + y)

    @staticmethod
    def clip(t, w, bound):
        t = t * w if w is not None else t
        n = np.sqrt(np.add.reduce(t * t, axis=-1, keepdims=True))
        # np.clip's own steps (the larger, then the smaller), without its
        # argument checks, a tenth of a pass
        return t * np.minimum(np.maximum(bound / (n + 1e-6), 0.0), 1.0)

    def moe(self, p, x):
        probs = sigmoid(self.mm(p + "ffn_gate_inp.weight", x))
        sel = probs + self.t[p + "exp_probs_b.bias"] if p + "exp_probs_b.bias" in self.t else probs
        chosen = np.argsort(-sel, kind="stable")[: self.n_expert_used]
        w = probs[chosen]
        w = w / (w.sum() + 1e-20)
        if self.ews not in (0.0, 1.0):
            w = w * self.ews
        out = np.zeros(self.n_embd)
        for e, we in zip(chosen, w):
            gu = self.wx(p + "ffn_gate_up_exps.weight", x, e)
            F = len(gu) // 2
            act = situ(gu[:F], gu[F:], self.beta, self.lb)
            out = out + we * self.wx(p + "ffn_down_exps.weight", act, e)
        return out

    def attend_rel(self, swa, q, pos, kb, ks, vs):
        # q [H, D]; kb [H, X_il + 1]: bias by clipped distance
        H, D = q.shape
        group = H // self.n_head_kv
        top = kb.shape[1] - 1
        K = np.stack([k for _, k in ks])
        V = np.stack(vs)
        d = np.array([pos - pp for pp, _ in ks])
        vis = (d >= 0) & ((d < self.W) if swa else True)
        idx = np.minimum(np.where(d < 0, top, d), top)
        out = np.empty((H, D))
        for h in range(H):
            s = K[:, h // group, :] @ q[h] / math.sqrt(D) + kb[h][idx]
            s = np.where(vis, s, -np.inf)
            m = max(s.max(), 0.0)
            e = np.exp(s - m)
            out[h] = (e @ V[:, h // group, :]) / (e.sum() + math.exp(-m))
        return out.reshape(-1)

    def layer(self, il, ph, cur, blocks, pos, msgs=None):
        # il: the logical layer (caches, convolution inputs), ph: the
        # physical one (weights, window flag, block position)
        p = "blk.%d." % ph
        t = self.t
        swa = self.swa[ph]
        H, Hkv, D, K = self.n_head, self.n_head_kv, self.hd, self.K
        if p + "attn_res_query.weight" in t:
            m = self.mix(blocks, cur, p + "attn_res_query.weight")
            q_in, k_in, v_in = (m[0], m[0], m[0]) if swa else (m[0], m[1], m[2])
        else:
            q_in = k_in = v_in = cur
        if msgs is not None:
            q_in = self.control(p, "q", q_in, msgs[0])
            k_in = self.control(p, "k", k_in, msgs[1])
            v_in = self.control(p, "v", v_in, msgs[2])
        if swa:
            n = lambda v: lf.rms_norm(v, self.eps) * t[p + "attn_norm.weight"]  # noqa: E731
            q_in, k_in, v_in = n(q_in), n(k_in), n(v_in)
        else:
            q_in = lf.rms_norm(q_in, self.eps) * t[p + "attn_q_inp_norm.weight"]
            k_in = lf.rms_norm(k_in, self.eps) * t[p + "attn_k_inp_norm.weight"]
            v_in = lf.rms_norm(v_in, self.eps) * t[p + "attn_v_inp_norm.weight"]
        proj = lambda n, x: None if swa else self.mm(p + n, x).reshape(Hkv, K)  # noqa: E731
        q = self.mm(p + "attn_q.weight", q_in)
        k = self.convolve(il, "k", self.mm(p + "attn_k.weight", k_in), t[p + "attn_k_conv.weight"],
                          proj("attn_k_conv_proj.weight", k_in))
        v = self.convolve(il, "v", self.mm(p + "attn_v.weight", v_in), t[p + "attn_v_conv.weight"],
                          proj("attn_v_conv_proj.weight", v_in))
        r = self.mm(p + "attn_rel.weight", q_in)
        Q = self.clip(q.reshape(H, D), t[p + "attn_q_clip.weight"], self.qk_clip)
        Kc = self.clip(k.reshape(Hkv, D), None, self.qk_clip)
        V = np.stack([lf.rms_norm(row, self.eps) for row in v.reshape(Hkv, D)])
        Rv = self.clip(r.reshape(H, self.R), t[p + "attn_rel_clip.weight"], self.rel_clip)
        if not swa:
            ls = 1.0 + self.alpha * math.log(max(1.0, (pos + 1) / self.floor))
            Q, Rv = Q * ls, Rv * ls
        if self.kv_f16:
            Kc, V = lf.f16_kv(Kc), lf.f16_kv(V)
        table = np.vstack([t[p + "attn_rel_bias.weight"], np.zeros((1, self.R))])  # [X_il + 1, R]
        kb = Rv @ table.T - self.mm(p + "attn_sink_proj.weight", q_in)[:, None]
        ks, vs = self.cache[il]
        ks.append((pos, Kc))
        vs.append(V)
        o = self.attend_rel(swa, Q, pos, kb, ks, vs)
        a = self.mm(p + "attn_output.weight", o * sigmoid(self.mm(p + "attn_gate.weight", q_in)))
        a = self.convolve(il, "a", a, t[p + "attn_post_conv.weight"])
        if ph % self.B:
            h = cur + a
        else:
            blocks.append(cur)
            h = a
        f = self.mix(blocks, h, p + "ffn_res_query.weight")[0]
        if msgs is not None:
            f = self.control(p, "ffn", f, msgs[3])
        f = lf.rms_norm(f, self.eps) * t[p + "ffn_norm.weight"]
        f = self.convolve(il, "f", self.moe(p, f), t[p + "ffn_post_conv.weight"])
        return h + f

    def step(self, x, pos, deep=None):
        cur = lf.rms_norm(x, self.eps) * self.t["token_embd_norm.weight"]
        def layer(x, carry):
            cur, blocks, bank, bank_out = carry
            il, ph, prelude, later = self.schedule(x)
            if prelude >= 0:
                bank, bank_out = blocks[prelude + 1:], cur
                cur, blocks = blocks[prelude], blocks[:prelude]
            msgs = self.mix(bank, bank_out, "blk.%d.loop_msg_query.weight" % ph) if later else None
            return self.layer(il, ph, cur, blocks, pos, msgs), blocks, bank, bank_out
        cur, blocks, _, _ = lf.layers(self, range(self.T + self.extra), (cur, [], [], None), layer)
        # the head's mix is the row the output norm sees
        return self.mix(blocks, cur, "output_res_query.weight")[0]

    def norm(self, x):
        return lf.rms_norm(x, self.eps) * self.t["output_norm.weight"]

    def head(self, x):
        y = self.mm("output.weight", self.norm(x))[: self.Vu]
        c = self.softcap
        return c * np.tanh(y / c) if c else y


def make(spec):
    a = lf.architecture(spec["model"])
    return {"hrm_text": Hrm, "kokoro": Kokoro, "inkling2": Inkling2, "inkling2_loop": Inkling2}[a](spec)
