#!/usr/bin/env python3
"""An independent numpy forward pass of the song flow model's velocity
network and its midpoint solver, written from the network's description.

The rows x [1, N, D] (N = F + 2) are projected to the hidden width, the
time embedding's two-layer projection and the first N rows of the learned
positional table are added; each layer is a Qwen decoder layer (the numpy
decoder of tests/reference/qwen_decoder_ref.py: RMS norms, q/k norms, NEOX
rotation at positions P .. P + N - 1, SwiGLU) whose attention sees, without
a mask, the layer's F16 prefix keys and values followed by the new keys and
values rounded to F16; a final RMS norm and the output projection give
[1, N, D], of which rows 1 .. F are the velocity. Arithmetic is float64.

Tensors (safetensors): the network's own names ("vae2llm.weight",
"model.layers.<i>.nar_self_attn.q_proj.weight", ...), the prefix as
"prefix.<i>.key" / "prefix.<i>.value" [1, P, Hkv, hd] F16.

    v = velocity(w, cfg, rows, time)   rows [N, D], time [256]
    x = solve(w, cfg, noise, steps)    noise [F, D]
cfg: layers, heads, kv_heads, head_dim, eps, theta, shift.
"""

import numpy as np

import qwen_decoder_ref as q


def layer_weights(w, i):
    p = "model.layers.%d." % i
    return {
        "input_layernorm": w[p + "nar_input_layernorm.weight"],
        "q_proj": w[p + "nar_self_attn.q_proj.weight"],
        "k_proj": w[p + "nar_self_attn.k_proj.weight"],
        "v_proj": w[p + "nar_self_attn.v_proj.weight"],
        "o_proj": w[p + "nar_self_attn.o_proj.weight"],
        "q_norm": w[p + "nar_self_attn.q_norm.weight"],
        "k_norm": w[p + "nar_self_attn.k_norm.weight"],
        "post_attention_layernorm": w[p + "nar_pre_mlp_layernorm.weight"],
        "gate_proj": w[p + "nar_mlp.gate_proj.weight"],
        "up_proj": w[p + "nar_mlp.up_proj.weight"],
        "down_proj": w[p + "nar_mlp.down_proj.weight"],
    }


def lin(x, w, name):
    return x @ w[name + ".weight"].T + w[name + ".bias"]


def f16(x):
    return np.asarray(x, dtype=np.float32).astype(np.float16).astype(np.float64)


def velocity(w, cfg, rows, time):
    N, D = rows.shape
    P = w["prefix.0.key"].shape[1]
    x = lin(rows[None], w, "vae2llm")
    t = lin(time[None], w, "time_embedder.mlp.0")
    t = lin(t / (1.0 + np.exp(-t)), w, "time_embedder.mlp.2")
    h = x + t[:, None, :] + w["latent_pos_embed.pe"][:N][None]
    positions = np.arange(P, P + N)
    qc = dict(cfg, qk_norm=True, skip_rope=False)
    for i in range(cfg["layers"]):
        lw = layer_weights(w, i)
        qh, k, v = q.heads(h, lw, qc, positions)
        K = np.concatenate([w["prefix.%d.key" % i], f16(k)], axis=1)
        V = np.concatenate([w["prefix.%d.value" % i], f16(v)], axis=1)
        h = q.finish(h, q.attend(qh, K, V, np.zeros((1, 1, N, P + N))), lw, qc)
    y = q.rms_norm(h, w["model.norm.weight"], cfg["eps"])
    y = lin(y, w, "llm2vae")
    return y[0, 1:N - 1]


def time_embedding(lam, shift):
    t = 1.0 / (np.exp(-lam) + 1.0)
    t = shift * t / ((shift - 1.0) * t + 1.0)
    f = np.exp(np.arange(128) * (-np.log(10000.0)) / 128.0)
    return np.concatenate([np.cos(t * f), np.sin(t * f)])


def lam(t):
    c = min(max(t, 1e-7), 0.9999999)
    return min(max(np.log(c / (1.0 - c)), -20.0), 20.0)


def solve(w, cfg, noise, steps):
    x = np.array(noise, dtype=np.float64)
    F, D = x.shape
    dt = 1.0 / steps
    for i in range(steps):
        t = 1.0 - i * dt
        rows = np.zeros((F + 2, D))
        rows[1:F + 1] = x
        v1 = velocity(w, cfg, rows, time_embedding(lam(t), cfg["shift"]))
        xm = x - v1 * (0.5 * dt)
        rows[1:F + 1] = xm
        v2 = velocity(w, cfg, rows, time_embedding(lam(t - 0.5 * dt), cfg["shift"]))
        x = x - v2 * dt
    return x


class MT19937:
    def __init__(self, seed):
        self.s = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            p = self.s[-1]
            self.s.append((1812433253 * (p ^ (p >> 30)) + i) & 0xFFFFFFFF)
        self.i = 624

    def next(self):
        if self.i >= 624:
            for k in range(624):
                y = (self.s[k] & 0x80000000) | (self.s[(k + 1) % 624] & 0x7FFFFFFF)
                self.s[k] = self.s[(k + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.i = 0
        y = self.s[self.i]
        self.i += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)


def noise(seed, count):
    """Polar method in float32 with one cached value."""
    mt = MT19937(seed & 0xFFFFFFFF)
    f32 = np.float32
    out = []
    while len(out) < count:
        while True:
            u = f32(2) * (f32(mt.next()) * f32(2.0 ** -32)) - f32(1)
            v = f32(2) * (f32(mt.next()) * f32(2.0 ** -32)) - f32(1)
            qq = u * u + v * v
            if f32(0) < qq <= f32(1):
                break
        f = np.sqrt(f32(-2) * np.log(qq) / qq, dtype=f32)
        out.append(u * f)
        out.append(v * f)
    return np.array(out[:count], dtype=np.float32)
