"""The RWKV decoders of lm_forward.py: rwkv6, rwkv6qwen2, rwkv7 and arwkv7.

Evaluated token by token in float64. Each layer carries its token-shift
rows (the last normed input of each mixing block) and one state matrix per
head from one token to the next; the three recurrences are written as
scalar loops over one head's indices (wkv6, gla and wkv7 below), with the
state of a head as S[i][j]:

wkv6 (i key, j value):  y_j = sum_i r_i (u_i k_i v_j + S_ij),
                        S_ij <- w_i S_ij + k_i v_j
gla  (i key, j value):  S_ij <- w_i S_ij + k_i v_j,
                        y_j = scale sum_i q_i S_ij
wkv7 (i value, j key):  s_i = sum_j a_j S_ij,
                        S_ij <- S_ij w_j + v_i k_j + s_i b_j,
                        y_i = sum_j r_j S_ij

RWKV-6 time mix: sx = prev - x; five mixed inputs from tanh(w1 (x + sx
lerp_x)) up-projected per plane by w2, plus the fused planes or five
separate vectors, times sx, plus x (decay, key, value, receptance, gate);
decay w = exp(-exp(decay + d2 tanh(d1 x_w))); with time_mix_first the wkv6
loop, a group norm per head (epsilon 6.4e-4) and the ln affine, gate silu;
without it (rwkv6qwen2) keys scaled by 1 - w, gla with scale 1/sqrt(H), gate
sigmoid, keys and values of fewer heads each serving consecutive heads.
rwkv6 halves the residual stream after every layer il with (il + 1) a
multiple of rescale_every_n_layers.

RWKV-7 time mix: six (five without the gate LoRA) mixed inputs x + sx
lerp_p (receptance, decay, key, value, learning rate, gate); w =
exp(-0.606531 sigmoid(w0 + w2 tanh(w1 x_w))); layer 0's value is every
later layer's value residual, v + (v0' - v) sigmoid(v0 + v2 v1 x_v); a =
sigmoid(a0 + a2 a1 x_a); kk = k k_k normalised per head; k = k + (a - 1)
k k_a; wkv7 with a = -kk, b = kk a; group norm; plus v times the per-head
sum of k r r_k; times the gate g2 sigmoid(g1 x_g); the output projection.
The group norm only when the file has its weight and bias, the gate only
when it has both g1 and g2 (then six interpolation planes, else five).

rwkv6qwen2 and arwkv7 are RMS-norm decoders: per layer x + time mix of the
normed x (one token-shift row), then + the SwiGLU block of the normed sum;
rwkv6qwen2 with the RWKV-6 time mix, arwkv7 with the RWKV-7 one.

Run alone, one recurrence over given inputs:

    lm_forward_rwkv.py OP H N T S IN OUT [SCALE]

OP is wkv6, gla or wkv7; IN holds little-endian float32 arrays in the
operator's order (wkv6: k, v, r, u [N, H], w, state; gla: k, v, q, g,
state; wkv7: r, w, k, v, a, b, state), each per-token array T x N x H with
the T tokens S sequences of T / S tokens each, the state S x N x H x H;
OUT receives the T x N x H outputs, then the S new states.
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("rwkv6", "rwkv6qwen2", "rwkv7", "arwkv7")

WKV7_DECAY = -0.606531


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def wkv6(S, r, k, v, u, w):
    H = len(r)
    y = np.zeros(H)
    for j in range(H):
        acc = 0.0
        for i in range(H):
            acc += r[i] * (u[i] * k[i] * v[j] + S[i][j])
        y[j] = acc
    for i in range(H):
        for j in range(H):
            S[i][j] = w[i] * S[i][j] + k[i] * v[j]
    return y


def gla(S, q, k, v, w, scale):
    H = len(q)
    for i in range(H):
        for j in range(H):
            S[i][j] = w[i] * S[i][j] + k[i] * v[j]
    y = np.zeros(H)
    for j in range(H):
        acc = 0.0
        for i in range(H):
            acc += q[i] * S[i][j]
        y[j] = scale * acc
    return y


def wkv7(S, r, w, k, v, a, b):
    H = len(r)
    y = np.zeros(H)
    for i in range(H):
        s = 0.0
        for j in range(H):
            s += a[j] * S[i][j]
        for j in range(H):
            S[i][j] = S[i][j] * w[j] + v[i] * k[j] + s * b[j]
        acc = 0.0
        for j in range(H):
            acc += r[j] * S[i][j]
        y[i] = acc
    return y


def head_group_norm(y, n_head, w, b):
    return np.concatenate([lf.layer_norm(h, 1.0, 0.0, 64e-5) for h in y.reshape(n_head, -1)]) * w + b


class Rwkv(lf.Model):
    def __init__(self, spec):
        super().__init__(spec)
        a = self.kv["general.architecture"]
        self.arch = a
        self.H = self.kv[a + ".wkv.head_size"]
        self.N = self.n_embd // self.H
        self.R = self.kv.get(a + ".rescale_every_n_layers", 0)
        self.start, self.end = 0, self.n_layer
        self.shift = [None] * self.n_layer  # the token-shift rows
        self.S = [None] * self.n_layer  # the state matrices, [N, H, H]

    def save_state(self):
        return lf.copy_state((self.shift, self.S))

    def load_state(self, state):
        self.shift, self.S = lf.copy_state(state)

    def vec(self, name):
        return self.t[name].reshape(-1)

    def rows(self, il, n):
        if self.shift[il] is None:
            self.shift[il] = [np.zeros(self.n_embd) for _ in range(n)]
            self.S[il] = np.zeros((self.N, self.H, self.H))
        return self.shift[il]

    def time_mix6(self, il, x, prev):
        p = "blk.%d." % il
        t = self.t
        E, H, N = self.n_embd, self.H, self.N
        sx = prev - x
        xxx = np.tanh(t[p + "time_mix_w1.weight"] @ (sx * self.vec(p + "time_mix_lerp_x.weight") + x))
        w2 = t[p + "time_mix_w2.weight"]  # [5, E, D]
        D = w2.shape[2]
        m = [w2[q] @ xxx[q * D:(q + 1) * D] for q in range(5)]
        fused = t.get(p + "time_mix_lerp_fused.weight")
        if fused is not None:
            lerps = fused.reshape(5, E)
        else:
            lerps = [self.vec(p + "time_mix_lerp_%s.weight" % c) for c in "wkvrg"]
        xw, xk, xv, xr, xg = [(m[q] + lerps[q]) * sx + x for q in range(5)]
        r, k, v = (self.mm(p + "time_mix_%s.weight" % n, z) for n, z in
                   (("receptance", xr), ("key", xk), ("value", xv)))
        for n in ("receptance", "key", "value"):
            b = self.opt(p + "time_mix_%s.bias" % n)
            if b is not None:
                if n == "receptance":
                    r = r + b
                elif n == "key":
                    k = k + b
                else:
                    v = v + b
        first = self.opt(p + "time_mix_first.weight")
        g = self.mm(p + "time_mix_gate.weight", xg)
        g = lf.silu(g) if first is not None else sigmoid(g)
        if len(k) != E:
            rep = N // (len(k) // H)
            k = np.repeat(k.reshape(-1, H), rep, axis=0).reshape(-1)
            v = np.repeat(v.reshape(-1, H), rep, axis=0).reshape(-1)
        w = t[p + "time_mix_decay_w2.weight"] @ np.tanh(t[p + "time_mix_decay_w1.weight"] @ xw)
        w = np.exp(-np.exp(w + self.vec(p + "time_mix_decay.weight")))
        if first is None:
            k = k - k * w
        y = np.zeros(E)
        for n in range(N):
            s = slice(n * H, (n + 1) * H)
            if first is not None:
                y[s] = wkv6(self.S[il][n], r[s], k[s], v[s], first.reshape(N, H)[n], w[s])
            else:
                y[s] = gla(self.S[il][n], r[s], k[s], v[s], w[s], float(np.float32(H ** -0.5)))
        if first is not None:
            y = head_group_norm(y, N, self.vec(p + "time_mix_ln.weight"), self.vec(p + "time_mix_ln.bias"))
        return self.mm(p + "time_mix_output.weight", y * g)

    def time_mix7(self, il, x, prev, first_v):
        p = "blk.%d." % il
        t = self.t
        E, H, N = self.n_embd, self.H, self.N
        gated = p + "time_mix_g1.weight" in t and p + "time_mix_g2.weight" in t
        P = 6 if gated else 5
        sx = prev - x
        lerps = t[p + "time_mix_lerp_fused.weight"].reshape(P, E)
        z = [sx * lerps[q] + x for q in range(P)]
        xr, xw, xk, xv, xa = z[:5]
        r = self.mm(p + "time_mix_receptance.weight", xr)
        w = t[p + "time_mix_w2.weight"] @ np.tanh(t[p + "time_mix_w1.weight"] @ xw) + self.vec(p + "time_mix_w0.weight")
        w = np.exp(float(np.float32(WKV7_DECAY)) * sigmoid(w))
        k = self.mm(p + "time_mix_key.weight", xk)
        v = self.mm(p + "time_mix_value.weight", xv)
        if first_v is None:
            first_v = v
        else:
            mix = t[p + "time_mix_v2.weight"] @ (t[p + "time_mix_v1.weight"] @ xv) + self.vec(p + "time_mix_v0.weight")
            v = v + (first_v - v) * sigmoid(mix)
        if gated:
            g = t[p + "time_mix_g2.weight"] @ sigmoid(t[p + "time_mix_g1.weight"] @ z[5])
        a = sigmoid(t[p + "time_mix_a2.weight"] @ (t[p + "time_mix_a1.weight"] @ xa) + self.vec(p + "time_mix_a0.weight"))
        kk = k * self.vec(p + "time_mix_k_k.weight")
        kk = np.concatenate([h / max(np.sqrt(np.sum(h * h)), 1e-12) for h in kk.reshape(N, H)])
        ka = k * self.vec(p + "time_mix_k_a.weight")
        k = k + (a * ka - ka)
        y = np.zeros(E)
        for n in range(N):
            s = slice(n * H, (n + 1) * H)
            y[s] = wkv7(self.S[il][n], r[s], w[s], k[s], v[s], -kk[s], kk[s] * a[s])
        lw, lb = self.opt(p + "time_mix_ln.weight"), self.opt(p + "time_mix_ln.bias")
        if lw is not None and lb is not None:
            y = head_group_norm(y, N, lw.reshape(-1), lb.reshape(-1))
        rk = (k * r * self.vec(p + "time_mix_r_k.weight")).reshape(N, H).sum(axis=1)
        y = y + (v.reshape(N, H) * rk[:, None]).reshape(-1)
        if gated:
            y = y * g
        return self.mm(p + "time_mix_output.weight", y), first_v

    def channel_mix(self, il, x, prev):
        p = "blk.%d." % il
        sx = prev - x
        xk = sx * self.vec(p + "channel_mix_lerp_k.weight") + x
        k = np.square(np.maximum(self.mm(p + "channel_mix_key.weight", xk), 0.0))
        out = self.mm(p + "channel_mix_value.weight", k)
        if self.arch == "rwkv7":
            return out
        xr = sx * self.vec(p + "channel_mix_lerp_r.weight") + x
        return sigmoid(self.mm(p + "channel_mix_receptance.weight", xr)) * out

    def ln(self, x, name):
        return lf.layer_norm(x, self.vec(name + ".weight"), self.vec(name + ".bias"), self.ln_eps)

    def step(self, x, pos, deep=None):
        if self.arch in ("rwkv6qwen2", "arwkv7"):
            first_v = None
            for il in range(self.n_layer):
                p = "blk.%d." % il
                (prev,) = self.rows(il, 1)
                att = lf.rms_norm(x, self.eps) * self.vec(p + "attn_norm.weight")
                if self.arch == "arwkv7":
                    tm, first_v = self.time_mix7(il, att, prev, first_v)
                else:
                    tm = self.time_mix6(il, att, prev)
                ffn_inp = tm + x
                self.shift[il] = [att]
                h = lf.rms_norm(ffn_inp, self.eps) * self.vec(p + "ffn_norm.weight")
                y = self.mm(p + "ffn_down.weight", lf.silu(self.mm(p + "ffn_gate.weight", h)) * self.mm(p + "ffn_up.weight", h))
                x = self.add_cvec(il, y + ffn_inp)
            return x
        x = self.ln(x, "token_embd_norm")
        first_v = None
        for il in range(self.n_layer):
            p = "blk.%d." % il
            prev_att, prev_ffn = self.rows(il, 2)
            att = self.ln(x, p + "attn_norm")
            if self.arch == "rwkv7":
                tm, first_v = self.time_mix7(il, att, prev_att, first_v)
            else:
                tm = self.time_mix6(il, att, prev_att)
            ffn_inp = tm + x
            ffn = self.ln(ffn_inp, p + "attn_norm_2")
            self.shift[il] = [att, ffn]
            c = self.channel_mix(il, ffn, prev_ffn) + ffn_inp
            if self.arch == "rwkv6" and self.R and (il + 1) % self.R == 0:
                c = c * 0.5
            x = self.add_cvec(il, c)
        return x

    def norm(self, x):
        w = self.vec("output_norm.weight")
        b = self.opt("output_norm.bias")
        if self.arch in ("rwkv6qwen2", "arwkv7"):
            y = lf.rms_norm(x, self.eps) * w
            return y + b.reshape(-1) if b is not None else y
        return lf.layer_norm(x, w, b.reshape(-1), self.ln_eps)

    def head(self, x):
        return self.mm("output.weight", self.norm(x))

    def states(self):
        # per layer the token-shift rows, then the state matrices in the
        # operators' flat layout: head n's H x H block, row-major in the
        # loops' [i][j]
        out = []
        for il in range(self.n_layer):
            out += [np.concatenate(self.shift[il]), self.S[il].reshape(-1)]
        return out


def make(spec):
    return Rwkv(spec)


def run_op(argv):
    op, H, N, T, S = argv[1], int(argv[2]), int(argv[3]), int(argv[4]), int(argv[5])
    data = np.fromfile(argv[6], dtype="<f4").astype(np.float64)
    per = T * N * H
    names = {"wkv6": "kvrUws", "gla": "kvqgs", "wkv7": "rwkvabs"}[op]
    arrays, at = {}, 0
    for c in names:
        n = N * H if c == "U" else S * N * H * H if c == "s" else per
        arrays[c] = data[at:at + n]
        at += n
    tok = {c: a.reshape(T, N, H) for c, a in arrays.items() if c not in "Us"}
    state = arrays["s"].reshape(S, N, H, H).copy()
    y = np.zeros((T, N, H))
    scale = float(np.float32(float(argv[8]))) if len(argv) > 8 else 1.0
    for t in range(T):
        q = t // (T // S)
        for n in range(N):
            g = {c: a[t, n] for c, a in tok.items()}
            if op == "wkv6":
                y[t, n] = wkv6(state[q, n], g["r"], g["k"], g["v"], arrays["U"].reshape(N, H)[n], g["w"])
            elif op == "gla":
                y[t, n] = gla(state[q, n], g["q"], g["k"], g["v"], g["g"], scale)
            else:
                y[t, n] = wkv7(state[q, n], g["r"], g["w"], g["k"], g["v"], g["a"], g["b"])
    np.concatenate([y.reshape(-1), state.reshape(-1)]).astype("<f4").tofile(argv[7])
    return 0


if __name__ == "__main__":
    import sys

    sys.exit(run_op(sys.argv))
