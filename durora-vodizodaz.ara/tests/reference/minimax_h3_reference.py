"""MiniMax-H3 in numpy, written from the description alone.

The packed sequence layout is a float32 port: every position is computed
with numpy float32 scalars in the order the layout fixes, so positions
match the C++ bit for bit. The rotary table takes numpy's float32 cosine
and sine (within an ulp of the platform's). The transformer stage step
runs in float64 over a weights file read with flux_reference.load_tensors.

    minimax_h3_reference.py layout         prints the layout cases (tensor_emit)
    minimax_h3_reference.py blocks FILE    block 0 and a feed-forward of FILE
"""
import sys

import numpy as np

from tensor_emit import emit_case

F32 = np.float32
FRAME = F32(5.0) / F32(3.0)
SPANS = (1, 4, 4, 4, 4)
IMAGE, VIDEO, AUDIO, VIDEO_AUDIO = 0, 1, 2, 3
TEXT, COND_VIDEO, COND_AUDIO, TARGET_AUDIO, TARGET_VIDEO = 0, 1, 2, 3, 4


def advance(k):
    return F32(SPANS[k % 5]) * FRAME


def axis(extent, s):
    n = extent // 2
    if n < 1:
        return []
    q = F32(extent) / s
    step = q / F32(n)
    offset = (F32(1.0) - q) * F32(0.5)
    return [(F32(i) * step + offset) * F32(32.0) for i in range(n)]


def axes(h, w):
    s = np.sqrt(F32(h * w))
    return axis(h, s), axis(w, s)


def find_or_add(ts, t):
    for i, v in enumerate(ts):
        if v == t:
            return i
    ts.append(t)
    return len(ts) - 1


class Layout:
    def __init__(self):
        self.pos, self.spans, self.segments, self.ts = [], [], [], []
        self.video_span = self.audio_span = None

    def tokens(self):
        return len(self.pos)

    def video(self, rows, cols, frames, t):
        for f in range(frames):
            for h in rows:
                for w in cols:
                    self.pos.append((t, h, w))
            t = t + advance(f)
        return t

    def sound(self, n, m, cols):
        wf = cols[0] if cols else F32(0)
        wl = cols[-1] if cols else F32(0)
        for w in (wf, wl):
            for i in range(n):
                self.pos.append((m + F32(i), F32(0), w))

    def cut(self, s, kind, src, row):
        self.segments.append((s, len(self.pos), kind, src))
        self.spans.append((s, len(self.pos), row))


def layout(n_txt, frames, h, w, n_sound, videos, audios, keys, blocks, tags, vt, at):
    """videos: (w, h, t) each; blocks: (kind, video, audio) each."""
    L = Layout()
    vt, at = F32(vt), F32(at)
    rows, cols = axes(h, w)
    for i in range(n_txt):
        L.pos.append((F32(i), F32(0), F32(0)))
    L.segments.append((0, n_txt, TEXT, -1))
    A = find_or_add(L.ts, vt)
    B = find_or_add(L.ts, at)
    C = find_or_add(L.ts, vt if vt > F32(0.999) else F32(0.999))
    D = find_or_add(L.ts, at if at > F32(1.0) else F32(1.0))
    tag = (lambda i: tags[i]) if tags else (lambda i: 1)
    s = 0
    for i in range(1, n_txt + 1):
        if i == n_txt or tag(i) != tag(s):
            L.spans.append((s, i, 3 * A + tag(s)))
            s = i
    m = F32(n_txt)
    if blocks:
        for kind, vi, ai in blocks:
            m0, audio_end = m, m
            if kind in (AUDIO, VIDEO_AUDIO):
                n = audios[ai]
                c = axes(videos[vi][1], videos[vi][0])[1] if vi >= 0 else cols
                s = L.tokens()
                L.sound(n, m0, c)
                L.cut(s, COND_AUDIO, ai, 3 * D + 2)
                end = F32(n) + m0
                audio_end = end if end > m0 else m0
                if kind == AUDIO:
                    m = audio_end
                    continue
            vw, vh, vf = videos[vi]
            r2, c2 = axes(vh, vw)
            s = L.tokens()
            t = L.video(r2, c2, vf, m0)
            L.cut(s, COND_VIDEO, vi, 3 * C)
            video_end = m0 + F32(1.0) if kind == IMAGE else t
            other = audio_end if kind == VIDEO_AUDIO else m0
            m = video_end if video_end > other else other
    else:
        total = F32(0)
        for f in range(frames):
            total = total + advance(f)
        last = (total + m) + (-FRAME)
        for idx, (vw, vh, vf) in enumerate(videos):
            t = last if keys and keys[idx] != 0 else m
            r2, c2 = axes(vh, vw)
            s = L.tokens()
            for _ in range(vf):
                for a in r2:
                    for b in c2:
                        L.pos.append((t, a, b))
            L.cut(s, COND_VIDEO, idx, 3 * C)
    s = L.tokens()
    L.sound(n_sound, m, cols)
    L.audio_span = (s, L.tokens(), B)
    L.cut(s, TARGET_AUDIO, -1, 3 * B + 2)
    s = L.tokens()
    L.video(rows, cols, frames, m)
    L.video_span = (s, L.tokens(), A)
    L.cut(s, TARGET_VIDEO, -1, 3 * A)
    return L


def curve(ts, grid):
    lower, upper, frac = [], [], []
    for x in ts:
        x = F32(0) if x < 0 else (F32(1) if x > 1 else F32(x))
        g = x * F32(grid - 1)
        lo = min(int(np.floor(g)), grid - 2)
        lower.append(lo)
        upper.append(lo + 1)
        frac.append(g - F32(lo))
    return lower, upper, frac


def rope_table(inv, pos):
    """[tokens, 3, n, 4] float32."""
    n = len(inv)
    out = np.zeros((len(pos), 3, n, 4), np.float32)
    for k, p in enumerate(pos):
        for a in range(3):
            for j in range(n):
                ang = F32(inv[j]) * F32(p[a])
                c, s = np.cos(ang), np.sin(ang)
                out[k, a, j] = (c, -s, s, c)
    return out


# -- the transformer (float64) --

def silu(x):
    return x / (1.0 + np.exp(-x))


def rms(x, w, eps=1e-5):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


class Model:
    """The weights under prefix + "."; widths from the file."""

    def __init__(self, tensors, prefix="model.diffusion_model"):
        self.t = tensors
        self.p = prefix + "."
        self.hidden = self.get("blocks.0.norm1.weight").shape[0]
        self.head_dim = self.get("blocks.0.attn.q_norm.weight").shape[0]
        self.heads = self.get("blocks.0.attn.qkv_proj.weight").shape[0] // (3 * self.head_dim)
        self.inv = self.t[self.p + "rope.inv_freq"].astype(np.float32)
        self.grid = self.get("adaln_t_table").shape[0]

    def get(self, name):
        return self.t[self.p + name].astype(np.float64)

    def linear(self, x, name):
        y = x @ self.get(name + ".weight").T
        if self.p + name + ".bias" in self.t:
            y = y + self.get(name + ".bias")
        return y

    def angles(self, pos):
        """[tokens, 3n] float64 cos and sin of pair p = axis * n + j."""
        tab = rope_table(self.inv, pos).astype(np.float64)
        n = len(self.inv)
        return tab[:, :, :, 0].reshape(len(pos), 3 * n), tab[:, :, :, 2].reshape(len(pos), 3 * n)

    def rotate(self, x, cos, sin):
        """x [tokens, heads, D]: dimension j < P with j + P."""
        P = cos.shape[1]
        x1, x2 = x[:, :, :P], x[:, :, P:2 * P]
        c, s = cos[:, None, :], sin[:, None, :]
        return np.concatenate([x1 * c - x2 * s, x1 * s + x2 * c, x[:, :, 2 * P:]], axis=2)

    def attention(self, b, x, cos, sin):
        n, H, D = x.shape[0], self.heads, self.head_dim
        qkv = self.linear(x, b + "attn.qkv_proj")
        q, k, v = (qkv[:, i * H * D:(i + 1) * H * D].reshape(n, H, D) for i in range(3))
        q = self.rotate(rms(q, self.get(b + "attn.q_norm.weight")), cos, sin)
        k = self.rotate(rms(k, self.get(b + "attn.k_norm.weight")), cos, sin)
        out = np.zeros((n, H, D))
        for h in range(H):
            s = q[:, h] @ k[:, h].T / np.sqrt(D)
            s = np.exp(s - s.max(axis=1, keepdims=True))
            out[:, h] = (s / s.sum(axis=1, keepdims=True)) @ v[:, h]
        return self.linear(out.reshape(n, H * D), b + "attn.out_proj")

    def mlp(self, b, x):
        h = self.linear(x, b + "mlp.fc1")
        half = h.shape[1] // 2
        return self.linear(silu(h[:, :half]) * h[:, half:], b + "mlp.fc2")

    def block(self, i, x, temb, spans, cos, sin):
        """Each span modulated by its own column, the spans joined."""
        b = "blocks.%d." % i
        F = self.hidden
        M = self.linear(temb, b + "adaln_proj.linear")  # [T, 18F]
        cols = M.reshape(-1, 6, F)  # column 3i + k

        def by_spans(fn):
            return np.concatenate([fn(s, e, cols[row]) for s, e, row in spans])

        h = rms(x, self.get(b + "norm1.weight"))
        h = by_spans(lambda s, e, v: h[s:e] + h[s:e] * v[1] + v[0])
        a = self.attention(b, h, cos, sin)
        x = by_spans(lambda s, e, v: x[s:e] + a[s:e] * v[2])
        h = rms(x, self.get(b + "norm2.weight"))
        h = by_spans(lambda s, e, v: h[s:e] + h[s:e] * v[4] + v[3])
        m = self.mlp(b, h)
        return by_spans(lambda s, e, v: x[s:e] + m[s:e] * v[5])

    def time_embedding(self, ts):
        lo, up, fr = curve(ts, self.grid)
        tab = self.get("adaln_t_table")
        L, U = tab[lo], tab[up]
        return L + (U - L) * np.array(fr, np.float64)[:, None]


def patchify(v):
    """(C, T, H, W) -> (T * H/2 * W/2, C * 4), feature c * 4 + py * 2 + px."""
    C, T, H, W = v.shape
    p = v.reshape(C, T, H // 2, 2, W // 2, 2).transpose(1, 2, 4, 0, 3, 5)
    return p.reshape(T * (H // 2) * (W // 2), C * 4)


def unpatchify(tok, C, T, H, W):
    p = tok.reshape(T, H // 2, W // 2, C, 2, 2).transpose(3, 0, 1, 4, 2, 5)
    return p.reshape(C, T, H, W)


def carrier(s):
    """(C, 2, S) -> (2S, C): plane 0's latents, then plane 1's."""
    return np.concatenate([s[:, 0, :].T, s[:, 1, :].T], axis=0)


def sigmas(timestep, X, Y):
    sv = F32(timestep) / F32(1000.0)
    sv = F32(0.000001) if sv < F32(0.000001) else (F32(1) if sv > F32(1) else sv)
    X, Y = F32(X), F32(Y)
    s0 = sv / ((F32(1) - X) * sv + X)
    sa = Y * s0 / ((Y - F32(1)) * s0 + F32(1))
    return sv, sa, X / Y


def step(model, first, end, embed, final, g, x=None, sound=None, context=None, refs=(), ref_audio=(), hop=None,
         raw_sound=False):
    """One stage step. g: dict of W, H, T, S, N, X, Y, timestep, videos,
    audios, keys, blocks, tags. Arrays outermost first: x (24, T, H, W),
    sound (32, 2, S), context (N, F), refs (24, t, h, w), hop (tokens, F).
    Returns the hop, or (video velocity (24, T, H, W), sound output
    (32, 2, S)); raw_sound gives the sound velocity instead."""
    sv, sa, r = sigmas(g["timestep"], g["X"], g["Y"])
    L = layout(g["N"], g["T"], g["H"], g["W"], g["S"], g.get("videos", []), g.get("audios", []), g.get("keys", []),
               g.get("blocks", []), g.get("tags", []), F32(1) - sv, F32(1) - sa)
    temb = model.time_embedding(L.ts)
    cos, sin = model.angles(L.pos)
    factor = float(sa / sv)
    scaled = sound.astype(np.float64) * factor if sound is not None else None
    if embed:
        vids = [patchify(v.astype(np.float64)) for v in refs] + [patchify(x.astype(np.float64))]
        vt = model.linear(np.concatenate(vids), "video_patch_proj")
        sds = [carrier(a.astype(np.float64)) for a in ref_audio] + [carrier(scaled)]
        st = model.linear(np.concatenate(sds), "audio_patch_proj")
        vstart = np.cumsum([0] + [v.shape[0] for v in vids])
        sstart = np.cumsum([0] + [s.shape[0] for s in sds])
        parts = []
        for s, e, kind, src in L.segments:
            if kind == TEXT and e > s:
                parts.append(context.astype(np.float64))
            elif kind == COND_VIDEO:
                parts.append(vt[vstart[src]:vstart[src + 1]])
            elif kind == COND_AUDIO:
                parts.append(st[sstart[src]:sstart[src + 1]])
            elif kind == TARGET_AUDIO:
                parts.append(st[sstart[-2]:])
            elif kind == TARGET_VIDEO:
                parts.append(vt[vstart[-2]:])
        h = np.concatenate(parts)
    else:
        h = hop.astype(np.float64)
    for i in range(first, end):
        h = model.block(i, h, temb, L.spans, cos, sin)
    if not final:
        return h
    F = model.hidden
    M = model.linear(temb, "final_layer.adaln_proj.linear")

    def span(sp):
        s, e, row = sp
        y = rms(h[s:e], model.get("final_layer.norm.weight"))
        return y + y * M[row, F:] + M[row, :F]

    video = -unpatchify(model.linear(span(L.video_span), "final_layer.video_out"), 24, g["T"], g["H"], g["W"])
    tok = model.linear(span(L.audio_span), "final_layer.audio_out")  # (2S, 32)
    S = g["S"]
    vel = -np.stack([tok[:S].T, tok[S:].T], axis=1)  # (32, 2, S)
    if raw_sound:
        return video, vel
    return video, float(F32(1) - r) * scaled + float((r - F32(1)) * sa + F32(1)) * vel


# -- the layout cases the C++ test reads back --

def words(items):
    return ";".join(",".join(str(v) for v in it) for it in items) or "-"


LAYOUT_CASES = [
    # name, n_txt, frames, h, w, sound, videos, audios, keys, blocks, tags, vt, at
    ("no_tags", 3, 1, 4, 4, 2, [], [], [], [], [], 0.5, 0.3),
    ("tags", 5, 1, 4, 4, 1, [], [], [], [], [0, 0, 1, 1, 2], 0.5, 0.3),
    ("both_one", 2, 1, 2, 2, 1, [], [], [], [], [], 1.0, 1.0),
    ("c_equals_a", 2, 1, 2, 2, 1, [], [], [], [], [], 0.9995, 0.5),
    ("twelve", 2, 1, 4, 4, 3, [], [], [], [], [], 0.5, 0.5),
    ("two_by_eight", 1, 1, 2, 8, 1, [], [], [], [], [], 0.5, 0.5),
    ("seven_frames", 1, 7, 2, 2, 1, [], [], [], [], [], 0.5, 0.5),
    ("keyframe", 1, 7, 2, 2, 1, [(4, 4, 1), (2, 2, 1)], [], [0, 3], [], [], 0.5, 0.5),
    ("no_keys", 1, 2, 4, 2, 1, [(2, 2, 1)], [], [], [], [], 0.2, 0.7),
    ("blocks", 2, 2, 4, 4, 2, [(4, 4, 1), (2, 4, 3), (2, 2, 2)], [3, 5], [],
     [(IMAGE, 0, -1), (VIDEO, 1, -1), (AUDIO, -1, 0), (VIDEO_AUDIO, 2, 1)], [1, 0], 0.25, 0.75),
    ("long_audio", 1, 1, 2, 2, 1, [(2, 2, 1)], [9], [], [(VIDEO_AUDIO, 0, 0)], [], 0.5, 0.5),
]


def main():
    inv = [F32(1.0), F32(0.31), F32(0.07)]
    for (name, n, fr, h, w, s, videos, audios, keys, blocks, tags, vt, at) in LAYOUT_CASES:
        L = layout(n, fr, h, w, s, videos, audios, keys, blocks, tags, F32(vt), F32(at))
        params = {"n": n, "frames": fr, "h": h, "w": w, "sound": s, "videos": words(videos),
                  "audios": words([[a] for a in audios]), "keys": words([[k] for k in keys]),
                  "blocks": words(blocks), "tags": words([[t] for t in tags]),
                  "vt": "%08x" % np.array([vt], np.float32).view(np.uint32)[0],
                  "at": "%08x" % np.array([at], np.float32).view(np.uint32)[0]}
        lo, up, frac = curve(L.ts, 1025)
        emit_case("layout", name, params, {
            "positions": np.array(L.pos, np.float32).reshape(-1),
            "spans": np.array(L.spans, np.float32).reshape(-1),
            "segments": np.array(L.segments, np.float32).reshape(-1),
            "video_span": np.array(L.video_span, np.float32),
            "audio_span": np.array(L.audio_span, np.float32),
            "timesteps": np.array(L.ts, np.float32),
            "lower": np.array(lo, np.float32), "upper": np.array(up, np.float32),
            "fraction": np.array(frac, np.float32),
            "rope": rope_table(inv, L.pos).reshape(-1),
        })


def blocks_main(path):
    """Block 0 of the file over seeded inputs: with every token on one
    column (ordinary AdaLN, one modulation broadcast), with two adjacent
    spans of that column, and over a layout's spans; the block's
    feed-forward alone."""
    import flux_reference as fref
    model = Model(fref.load_tensors(path))
    rng = np.random.default_rng(158)
    L = layout(3, 2, 4, 4, 2, [(2, 2, 1)], [], [0], [], [1, 0, 1], F32(0.4), F32(0.6))
    n, F = L.tokens(), model.hidden
    x = rng.uniform(-1, 1, (n, F))
    temb = rng.uniform(-1, 1, (len(L.ts), 8))
    cos, sin = model.angles(L.pos)
    tab = rope_table(model.inv, L.pos).reshape(-1)
    for name, spans in (("one_row", [(0, n, 4)]), ("two_equal", [(0, 7, 4), (7, n, 4)]), ("spans", L.spans)):
        rows = np.concatenate([np.full(e - s, row) for s, e, row in spans])
        if name == "one_row":
            # ordinary AdaLN: one modulation for every token
            M = model.linear(temb, "blocks.0.adaln_proj.linear").reshape(-1, 6, F)[4]
            b = "blocks.0."
            h = rms(x, model.get(b + "norm1.weight"))
            y = x + model.attention(b, h + h * M[1] + M[0], cos, sin) * M[2]
            h = rms(y, model.get(b + "norm2.weight"))
            out = y + model.mlp(b, h + h * M[4] + M[3]) * M[5]
        else:
            out = model.block(0, x, temb, spans, cos, sin)
        emit_case("block", name, {}, {"x": x, "temb": temb, "rows": rows, "rope": tab, "out": out})
    xm = rng.uniform(-1, 1, (10, F))
    emit_case("mlp", "ten", {}, {"x": xm, "out": model.mlp("blocks.1.", xm)})


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "layout":
    main()
if __name__ == "__main__" and len(sys.argv) > 2 and sys.argv[1] == "blocks":
    blocks_main(sys.argv[2])
