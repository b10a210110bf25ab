"""numpy reference of the LTX audio-video transformer and its position
tables, written from the model's description alone.

Tokens are rows: a video latent (C, F, H, W) becomes F*H*W rows (frame, row,
column; column fastest) of C values, a sound latent (channels, S, bins)
becomes S rows whose feature bin + bins * channel is latent[channel, s, bin].
Every product runs in float64 over the file's float32 weights; angles,
frequencies and positions are computed in float32 as the tables are.

As a program it prints the position tables of the keys given on the command
line for the C++ tests (tensor_emit's records):

    ltxv_reference.py positions <key> ...

a key being width,height,frames,keyframe_frames,keyframe_index,sound,fps,
hidden,heads,audio_hidden,audio_cross,audio_heads,midpoints (1 or 0),
causal (1 or 0).
"""
import math
import sys

import numpy as np

import flux_reference as fref
from tensor_emit import emit_case

PREFIX = "model.diffusion_model."
F32 = np.float32
HALF_PI = F32(1.57079637)


# -- positions --

def ladder(n, theta):
    if n <= 0:
        return np.zeros(0, F32)
    if n == 1:
        return np.array([HALF_PI], F32)
    lt = F32(math.log(theta))
    i = np.arange(n, dtype=F32)
    e = (i / F32(n - 1) * lt).astype(F32)
    return (np.exp(e.astype(np.float64)).astype(F32) * HALF_PI).astype(F32)


class Key:
    def __init__(self, w, h, f, kf=0, ki=0, sound=0, fps=24.0, hidden=64, heads=2, audio_hidden=32,
                 audio_cross=32, audio_heads=2, midpoints=True, causal=True, theta=10000.0,
                 max_pos=(20, 2048, 2048), audio_max_pos=20, scale=(8, 32, 32)):
        self.w, self.h, self.f, self.kf, self.ki, self.sound, self.fps = w, h, f, kf, ki, sound, F32(fps)
        self.hidden, self.heads, self.audio_hidden, self.audio_cross, self.audio_heads = (
            hidden, heads, audio_hidden, audio_cross, audio_heads)
        self.midpoints, self.causal, self.theta = midpoints, causal, theta
        self.max_pos, self.audio_max_pos, self.scale = max_pos, audio_max_pos, scale

    @staticmethod
    def parse(text):
        v = text.split(",")
        return Key(int(v[0]), int(v[1]), int(v[2]), int(v[3]), int(v[4]), int(v[5]), float(v[6]), int(v[7]),
                   int(v[8]), int(v[9]), int(v[10]), int(v[11]), v[12] == "1", v[13] == "1")


def video_intervals(k):
    """(tokens, 3, 2) start and end of time (s), height and width (px)."""
    st, sh, sw = (F32(s) for s in k.scale)
    target = k.f - k.kf
    out = []
    for t in range(k.f):
        if t < target or k.kf <= 0:
            a, b = F32(t) * st, F32(t + 1) * st
            if k.causal:
                a, b = max(a + F32(1) - st, F32(0)), max(b + F32(1) - st, F32(0))
            fps = k.fps if k.kf <= 0 else F32(int(k.fps))
            ta, tb = F32(a / fps), F32(b / fps)
        else:
            o = t - target
            fps = F32(int(k.fps))
            a = F32(o) * st + F32(k.ki)
            ta, tb = F32(a / fps), F32((a + F32(1)) / fps)
        # with keyframes the one spatial scale is the height's
        swid = sw if k.kf <= 0 else sh
        for v in range(k.h):
            for u in range(k.w):
                out.append([[ta, tb], [F32(v) * sh, F32(v + 1) * sh], [F32(u) * swid, F32(u + 1) * swid]])
    return np.array(out, F32)


def video_values(k):
    iv = video_intervals(k)
    if k.midpoints:
        vals = ((iv[:, :, 0] + iv[:, :, 1]) * F32(0.5)).astype(F32)
    else:
        vals = iv[:, :, 0].copy()
    mids = ((iv[:, 0, 0] + iv[:, 0, 1]) * F32(0.5)).astype(F32)
    return vals, mids


def video_angles(k):
    """(tokens, hidden / 2) angles of the video self-attention."""
    vals, _ = video_values(k)
    n = k.hidden // 6
    pad = k.hidden // 2 - 3 * n
    f = ladder(n, k.theta)
    p = (F32(2) * (vals / np.array(k.max_pos, F32)) - F32(1)).astype(F32)
    ang = np.zeros((vals.shape[0], k.hidden // 2), F32)
    for i in range(n):
        for a in range(3):
            ang[:, pad + 3 * i + a] = f[i] * p[:, a]
    return ang


def coord_angles(coords, dim, theta, max_pos):
    half = dim // 2
    f = ladder(half, theta) if dim >= 2 else np.zeros(0, F32)
    p = (F32(2) * (np.asarray(coords, F32) / F32(max_pos)) - F32(1)).astype(F32)
    ang = np.zeros((len(coords), half), F32)
    ang[:, half - len(f):] = (f[None, :] * p[:, None]).astype(F32)
    return ang


def audio_coords(n, midpoints):
    def start(i):
        return F32(max(4 * i + 1 - 4, 0)) * F32(160) / F32(16000)
    return [F32((start(i) + start(i + 1)) * F32(0.5)) if midpoints else start(i) for i in range(n)]


def tables(k):
    """The four angle tables, (rows, pairs) each, rows per token."""
    out = {"video_pe": video_angles(k)}
    if k.sound > 0:
        m = max(k.max_pos[0], k.audio_max_pos)
        _, mids = video_values(k)
        out["cross_video_pe"] = coord_angles(mids, k.audio_cross, k.theta, m)
        out["audio_pe"] = coord_angles(audio_coords(k.sound, k.midpoints), k.audio_hidden, k.theta,
                                       k.audio_max_pos)
        out["cross_audio_pe"] = coord_angles(audio_coords(k.sound, True), k.audio_cross, k.theta, m)
    return out


def matrix(ang):
    """The flat (cos, -sin, sin, cos) table of angle rows in float32."""
    a = ang.astype(np.float64)
    c, s = np.cos(a).astype(F32), np.sin(a).astype(F32)
    return np.stack([c, -s, s, c], axis=-1).reshape(-1)


# -- the transformer --

def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


class Model:
    """The whole transformer of a tiny file: widths from the weights."""

    def __init__(self, W, layers):
        self.W, self.layers = W, layers
        self.D = W.get("patchify_proj.weight").shape[0]
        self.A = W.get("audio_patchify_proj.weight").shape[0]
        b0 = "transformer_blocks.0."
        self.H = W.get(b0 + "attn1.to_gate_logits.bias").shape[0]
        self.Ha = W.get(b0 + "audio_attn1.to_gate_logits.bias").shape[0]
        self.adaln = W.has(b0 + "prompt_scale_shift_table")

    def adaln_single(self, name, t):
        """(modulation (n, W * k), embedding (n, W)) of sigmas t already
        scaled."""
        W = self.W
        e = fref.timestep_embedding(np.asarray(t, F32), 256, 1.0)
        e = W.linear(silu(W.linear(e, name + ".emb.timestep_embedder.linear_1")),
                     name + ".emb.timestep_embedder.linear_2")
        return W.linear(silu(e), name + ".linear"), e

    @staticmethod
    def ada(table, emb, rows):
        """values r: table row r + embedding chunk r, (n, width) each."""
        n = emb.shape[0]
        e = emb.reshape(n, rows, -1)
        return [table[r][None, :] + e[:, r, :] for r in range(rows)]

    @staticmethod
    def by_token(v, idx):
        """per-token rows of a (n, width) modulation: row idx[i] for token i."""
        return v[idx] if v.shape[0] > 1 else v[[0]]

    def attention(self, p, x, ctx, heads, pe=None, k_pe=None):
        W = self.W
        if ctx is None:
            ctx = x
        q = fref.rms(W.linear(x, p + ".to_q"), W.get(p + ".q_norm.weight"), 1e-5)
        k = fref.rms(W.linear(ctx, p + ".to_k"), W.get(p + ".k_norm.weight"), 1e-5)
        v = W.linear(ctx, p + ".to_v")
        d = q.shape[1] // heads
        q = q.reshape(q.shape[0], heads, d)
        k = k.reshape(k.shape[0], heads, d)
        v = v.reshape(v.shape[0], heads, d)
        if pe is not None:
            q = rotate(q, pe)
            k = rotate(k, k_pe if k_pe is not None else pe)
        o = fref.attention(q, k, v).reshape(q.shape[0], heads, d)
        if W.has(p + ".to_gate_logits.weight"):
            g = sigmoid(W.linear(x, p + ".to_gate_logits")) * 2.0
            o = o * g[:, :, None]
        return W.linear(o.reshape(q.shape[0], -1), p + ".to_out.0")

    def ff(self, p, x):
        W = self.W
        return W.linear(fref.gelu(W.linear(x, p + ".net.0.proj")), p + ".net.2")

    def text_ca(self, b, x, ctx, attn, table, prompt_table, emb, prompt_emb, idx, heads):
        W = self.W
        xn = fref.rms(x, 1.0, 1e-6)
        if not self.adaln:
            return self.attention(b + attn, xn, ctx, heads)
        vals = self.ada(W.get(b + table), emb, 9)
        sq, cq, gq = (self.by_token(vals[r], idx) for r in (6, 7, 8))
        xq = fref.modulate(xn, sq, cq)
        pv = self.ada(W.get(b + prompt_table), prompt_emb, 2)
        ctx = fref.modulate(ctx, pv[0], pv[1])
        return self.attention(b + attn, xq, ctx, heads) * gq

    def block(self, i, vx, ax, ctx, actx, m, idx, aidx, tabs):
        W = self.W
        b = "transformer_blocks.%d." % i
        R = 9 if self.adaln else 6
        rms = lambda v: fref.rms(v, 1.0, 1e-6)  # noqa: E731
        V = [self.by_token(v, idx) for v in self.ada(W.get(b + "scale_shift_table"), m["timestep"], R)]
        vx = vx + self.attention(b + "attn1", fref.modulate(rms(vx), V[0], V[1]), None, self.H,
                                 tabs["video_pe"]) * V[2]
        vx = vx + self.text_ca(b, vx, ctx, "attn2", "scale_shift_table", "prompt_scale_shift_table",
                               m["timestep"], m["prompt_timestep"], idx, self.H)
        if ax is not None:
            Av = [self.by_token(v, aidx) for v in self.ada(W.get(b + "audio_scale_shift_table"),
                                                           m["audio_timestep"], R)]
            ax = ax + self.attention(b + "audio_attn1", fref.modulate(rms(ax), Av[0], Av[1]), None, self.Ha,
                                     tabs["audio_pe"]) * Av[2]
            ax = ax + self.text_ca(b, ax, actx, "audio_attn2", "audio_scale_shift_table",
                                   "audio_prompt_scale_shift_table", m["audio_timestep"],
                                   m["audio_prompt_timestep"], aidx, self.Ha)
            vn, an = rms(vx), rms(ax)
            tv, ta = W.get(b + "scale_shift_table_a2v_ca_video"), W.get(b + "scale_shift_table_a2v_ca_audio")
            CV = [self.by_token(v, idx) for v in self.ada(tv[:4], m["av_ca_video_scale_shift"], 4)]
            CA = [self.by_token(v, aidx) for v in self.ada(ta[:4], m["av_ca_audio_scale_shift"], 4)]
            u = self.attention(b + "audio_to_video_attn", fref.modulate(vn, CV[1], CV[0]),
                               fref.modulate(an, CA[1], CA[0]), self.Ha, tabs["cross_video_pe"],
                               tabs["cross_audio_pe"])
            g = self.by_token(self.ada(tv[4:5], m["av_ca_a2v_gate"], 1)[0], idx)
            w = self.attention(b + "video_to_audio_attn", fref.modulate(an, CA[3], CA[2]),
                               fref.modulate(vn, CV[3], CV[2]), self.Ha, tabs["cross_audio_pe"],
                               tabs["cross_video_pe"])
            g2 = self.by_token(self.ada(ta[4:5], m["av_ca_v2a_gate"], 1)[0], aidx)
            vx = vx + u * g
            ax = ax + w * g2
            ax = ax + self.ff(b + "audio_ff", fref.modulate(rms(ax), Av[3], Av[4])) * Av[5]
        vx = vx + self.ff(b + "ff", fref.modulate(rms(vx), V[3], V[4])) * V[5]
        return vx, ax

    def forward(self, lat, sound, ctx, actx, sigma, clean=0, kf=0, ki=0, fps=24.0):
        """Velocity (C, F, H, W) and sound velocity (channels, S, bins) or
        None; lat (128, F, H, W), sound (8, S, 16) or None, contexts (n, width)."""
        W = self.W
        C, F, Hh, Ww = lat.shape
        N = F * Hh * Ww
        S = 0 if sound is None else sound.shape[1]
        two = clean > 0 or kf > 0
        idx = np.zeros(N, np.int64)
        if two:
            idx[: clean * Hh * Ww] = 1
            idx[N - kf * Hh * Ww:] = 1
        aidx = np.zeros(max(S, 1), np.int64)
        k = Key(Ww, Hh, F, kf, ki, S, fps, self.D, self.H, self.A, self.A, self.Ha)
        tabs = tables(k)
        vx = W.linear(lat.reshape(C, N).T.astype(np.float64), "patchify_proj")
        vx[: Hh * Ww] += W.get("keyframes_abs_pos_embedding").reshape(-1)[None, :]
        ax = None
        if S > 0:
            ch, _, bins = sound.shape
            ax = W.linear(sound.transpose(1, 0, 2).reshape(S, ch * bins).astype(np.float64), "audio_patchify_proj")
        tv = np.array([sigma, 0.0] if two else [sigma], F32)
        ta = np.array([sigma], F32)
        scale = F32(1000)
        m = {}
        m["timestep"], m["embedded_timestep"] = self.adaln_single("adaln_single", tv * scale)
        at = ta if two else tv
        m["audio_timestep"], m["audio_embedded_timestep"] = self.adaln_single("audio_adaln_single", at * scale)
        m["prompt_timestep"] = m["audio_prompt_timestep"] = None
        if self.adaln:
            m["prompt_timestep"] = self.adaln_single("prompt_adaln_single", at * scale)[0]
            m["audio_prompt_timestep"] = self.adaln_single("audio_prompt_adaln_single", at * scale)[0]
        atr = np.repeat(at, len(tv)) if len(at) != len(tv) else at
        m["av_ca_video_scale_shift"] = self.adaln_single("av_ca_video_scale_shift_adaln_single", atr)[0]
        m["av_ca_a2v_gate"] = self.adaln_single("av_ca_a2v_gate_adaln_single", atr)[0]
        m["av_ca_audio_scale_shift"] = self.adaln_single("av_ca_audio_scale_shift_adaln_single", at)[0]
        m["av_ca_v2a_gate"] = self.adaln_single("av_ca_v2a_gate_adaln_single", at)[0]
        for i in range(self.layers):
            vx, ax = self.block(i, vx, ax, ctx.astype(np.float64),
                                None if actx is None else actx.astype(np.float64), m, idx, aidx, tabs)
        t = W.get("scale_shift_table")
        e = m["embedded_timestep"]
        shift, sc = self.by_token(t[0][None] + e, idx), self.by_token(t[1][None] + e, idx)
        v = W.linear(fref.modulate(fref.layer_norm(vx, 1e-6), shift, sc), "proj_out")
        video = v.T.reshape(-1, F, Hh, Ww)
        if S == 0:
            return video, None
        t = W.get("audio_scale_shift_table")
        e = m["audio_embedded_timestep"]
        a = W.linear(fref.modulate(fref.layer_norm(ax, 1e-6), t[0][None] + e, t[1][None] + e), "audio_proj_out")
        ch, bins = sound.shape[0], sound.shape[2]
        return video, a.reshape(S, ch, bins).transpose(1, 0, 2)


def rotate(x, ang):
    """x (L, heads, d) rotated by angle rows (L, heads * d / 2): head h's pair
    j is features j and j + d / 2 under angle h * d / 2 + j."""
    L, heads, d = x.shape
    a = ang.astype(np.float64).reshape(L, heads, d // 2)
    c, s = np.cos(a).astype(F32).astype(np.float64), np.sin(a).astype(F32).astype(np.float64)
    x1, x2 = x[:, :, : d // 2], x[:, :, d // 2:]
    return np.concatenate([x1 * c - x2 * s, x1 * s + x2 * c], axis=2)


def main(argv):
    if len(argv) >= 2 and argv[0] == "positions":
        for text in argv[1:]:
            k = Key.parse(text)
            emit_case("positions", text, {}, {name: matrix(a) for name, a in tables(k).items()})
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
