"""The state-space decoders of lm_forward.py: mamba and mamba2.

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
"""

import math

import numpy as np

import lm_forward as lf

ARCHS = ("mamba", "mamba2")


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


def make(spec):
    return Mamba(spec)
