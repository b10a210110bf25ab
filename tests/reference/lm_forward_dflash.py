#!/usr/bin/env python3
"""An independent numpy pass of a DFlash draft over its target.

The target (any file lm_forward.py reads) runs the prompt one token at a
time; the input of each of its layers is kept, and a position's feature
row joins the inputs of the slots the draft's "target_layers" names, in
that order (slot n_layer is the input of the final norm). The draft
projects each feature row through fc and enc.output_norm and stores it as
keys and values of every draft layer (a layer without attn_v stores the
key projection RMS-normed without weight as its value; only the key gets
attn_k_norm and the rotation). Each block (one per sequence, the anchor
token and placeholders) then runs through the draft layers at positions
block_pos, block_pos + 1, ..., attending causally to the injected cells
and to its own; its logits leave through d2t into the target's vocabulary
(-inf where no draft id lands). DFlash2 drafts add the per-position
convolution around the attention and the feed-forward part and the
selector lattice. DSpark drafts walk each block's logits from left to
right adding a low-rank bias from the greedy token before (the Markov
chain), with an optional recurrent cell and confidence head. VeVeDiro
drafts (vevediro.hidden_size) run a small transformer over the top K
candidates of every block position after the first, with an anchor row
(an injected row) as the block's context, and emit the candidate lattice.
DeepSeek-V4 and V4.1 drafts (hyper_connection.count) run the target's
streams, attention and experts (lm_forward_dsv4.py) over their own layers:
the injection stores one rotated key per layer and position (the key is
the value), a block runs token by token through the raw window of keys
(V4.1: single-pass streams, window sliding_window + 1, every position
seeing the cells its block's first position sees), and the merged stream
state before output_norm is the hidden row a DSpark head reads. Their
targets' features are the stream means at the target layers' inputs.
Mistral-Large-4 drafts (attention.kv_lora_rank) store one key per cell,
the normed latent and its rotated part (adjacent pairs), the latent being
the value; a block is the anchor's embedding and mask_embd rows, every
position sees the cells its block's first position sees within the window
(sliding_window + 1), and the latent output is expanded by attn_v_b.

An EAGLE-3 draft (general.architecture "eagle3") fuses each feature row
through fc (after enc.output_norm with norm_before_fc); its one decoder
layer takes per position a token and a row g, attends over the normed
token embedding joined with the normed g (adjacent-pair rotation) and adds
g (the normed g with norm_before_residual) before its feed-forward part;
the result before output_norm is the next step's g.

    lm_forward_dflash.py SPEC OUT

SPEC is a JSON object:
    "target":    path of the target file
    "draft":     path of the draft file
    "prompt":    token ids the target runs and whose features are injected
                 at positions 0, 1, ... into every sequence's cache
    "blocks":    one list of token ids per sequence, all of one length
    "block_pos": position of the blocks' first tokens (default: the
                 prompt's length)
    "steps":     EAGLE-3: the decoder's token lists; the first pairs one
                 token with each prompt position's fused row (positions
                 0, 1, ...), every later one is a single token paired with
                 the last pre-norm row of the step before, one position on
    "anchor_pos": VeVeDiro: the prompt position whose injected row is
                 every block's anchor row (default: the last), or a list of
                 one position per block
    "out":       "logits" (default: a row of the target's vocabulary per
                 block position, block by block), "lattice" (DFlash2 and
                 VeVeDiro: the lattice rows, n_embd values each), "confidence"
                 (DSpark: per block position a row of n_embd copies of
                 its confidence), "features" (the prompt's feature rows)
                 or "inject" (the projected rows)

OUT receives the rows as little-endian float32.
"""

import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lm_forward  # noqa: E402
import lm_forward_dsv4  # noqa: E402
from lm_forward import rms_norm, silu  # noqa: E402


def rope_pairs(x, pos, base):
    # rotation of adjacent pairs (2i, 2i + 1) along the last axis
    d = x.shape[-1]
    i = np.arange(d // 2)
    theta = pos * base ** (-2.0 * i / d)
    c, s = np.cos(theta), np.sin(theta)
    x0, x1 = x[..., 0::2], x[..., 1::2]
    out = np.empty_like(x)
    out[..., 0::2] = x0 * c - x1 * s
    out[..., 1::2] = x0 * s + x1 * c
    return out


def target_features(spec):
    # The target's layer inputs of every prompt token, joined per position.
    draft_kv, _, _ = lm_forward.load(spec["draft"])
    slots = list(draft_kv[draft_kv["general.architecture"] + ".target_layers"][1])
    if lm_forward.load(spec["target"])[0]["general.architecture"] in lm_forward_dsv4.ARCHS:
        return dsv4_target_features(spec, slots)
    m = lm_forward.Model({"model": spec["target"]})
    n_layer = m.n_layer
    rows = []
    for pos, tok in enumerate(spec["prompt"]):
        x = m.input(tok, None)
        inputs = []
        for il in range(n_layer):
            inputs.append(x)
            m.start, m.end = il, il + 1
            x = m.step(x, pos)
        inputs.append(x)
        rows.append(np.concatenate([inputs[s] for s in slots]))
    return rows


def read_dims(d, path, target_path, a):
    # the draft's tensors and keys, the target's tensors, the common sizes
    d.kv, d.t, _ = lm_forward.load(path)
    _, d.tt, _ = lm_forward.load(target_path)
    kv = d.kv
    d.n_layer = kv[a + ".block_count"]
    d.n_embd = kv[a + ".embedding_length"]
    d.n_head = kv[a + ".attention.head_count"]
    d.n_head_kv = kv[a + ".attention.head_count_kv"]
    d.hd = kv.get(a + ".attention.key_length", d.n_embd // d.n_head)
    d.eps = kv[a + ".attention.layer_norm_rms_epsilon"]
    d.base = kv.get(a + ".rope.freq_base", 10000.0)


class Draft:
    def __init__(self, path, target_path):
        read_dims(self, path, target_path, "dflash")
        kv, a = self.kv, "dflash"
        self.K = kv.get(a + ".conv_kernel_size", 0)
        self.G = kv.get(a + ".conv_group_size", 0)
        self.top_k = kv.get(a + ".selector_top_k", 0)
        self.block_size = kv.get(a + ".block_size", 0)
        self.logit_scale = kv.get(a + ".logit_scale", 0.0)
        self.softcap = kv.get(a + ".final_logit_softcapping", 0.0)
        self.d2t = self.t.get("d2t")
        self.lora = kv.get(a + ".attention.kv_lora_rank", 0)
        if self.lora:
            self.n_rot = kv[a + ".rope.dimension_count"]
            self.dk = kv[a + ".attention.key_length_mla"]
            self.window = kv[a + ".attention.sliding_window"] + 1

    def w(self, name):
        # the draft's own tensor, else the target's (token table, head)
        return self.t[name] if name in self.t else self.tt[name]

    def rope(self, x, pos):
        # NEOX pairs (i, i + d/2)
        d = self.hd
        i = np.arange(d // 2)
        theta = pos * self.base ** (-2.0 * i / d)
        c, s = np.cos(theta), np.sin(theta)
        x0, x1 = x[:, : d // 2], x[:, d // 2:]
        return np.concatenate([x0 * c - x1 * s, x0 * s + x1 * c], axis=1)

    def heads_norm(self, x, weight):
        out = np.stack([rms_norm(r, self.eps) for r in x])
        return out * weight if weight is not None else out

    def inject_row(self, feat):
        return rms_norm(self.t["fc.weight"] @ feat, self.eps) * self.t["enc.output_norm.weight"]

    def rope_norm(self, x, pos):
        return rope_pairs(x, pos, self.base)

    def ml4_key(self, il, x, pos):
        p = "blk.%d." % il
        c = self.t[p + "attn_kv_a_mqa.weight"] @ x
        latent = rms_norm(c[:self.lora], self.eps) * self.t[p + "attn_kv_a_norm.weight"]
        return latent, self.rope_norm(c[self.lora:], pos)

    def ml4_block(self, cache, toks, pos0):
        t = self.t
        L = len(toks)
        if L <= self.block_size:
            xs = [self.w("token_embd.weight")[toks[0]]] + [t["mask_embd.weight"][j] for j in range(L - 1)]
        else:
            xs = [self.w("token_embd.weight")[tok] for tok in toks]
        r, dk = self.n_rot, self.dk
        for il in range(self.n_layer):
            p = "blk.%d." % il
            hs = [rms_norm(x, self.eps) * t[p + "attn_norm.weight"] for x in xs]
            cells = list(cache[il]) + [(pos0 + j, *self.ml4_key(il, h, pos0 + j)) for j, h in enumerate(hs)]
            # every position is masked as the block's first one
            vis = [c for c in cells if c[0] <= pos0 and pos0 - c[0] < self.window]
            lat = np.stack([c[1] for c in vis])
            kpe = np.stack([c[2] for c in vis])
            wkb, wvb = t[p + "attn_k_b.weight"], t[p + "attn_v_b.weight"]  # (H, lora, nope), (H, dv, lora)
            outs = []
            for j, h in enumerate(hs):
                q = (t[p + "attn_q.weight"] @ h).reshape(self.n_head, dk)
                o = []
                for hh in range(self.n_head):
                    qa = wkb[hh] @ q[hh, :dk - r]
                    qp = self.rope_norm(q[hh, dk - r:], pos0 + j)
                    sc = (lat @ qa + kpe @ qp) / np.sqrt(dk)
                    sc = np.exp(sc - sc.max())
                    o.append(wvb[hh] @ ((sc / sc.sum()) @ lat))
                outs.append(t[p + "attn_output.weight"] @ np.concatenate(o))
            mid = [a + x for a, x in zip(outs, xs)]
            fs = [rms_norm(x, self.eps) * t[p + "ffn_norm.weight"] for x in mid]
            fs = [t[p + "ffn_down.weight"] @ (silu(t[p + "ffn_gate.weight"] @ f) * (t[p + "ffn_up.weight"] @ f))
                  for f in fs]
            xs = [f + x for f, x in zip(fs, mid)]
        hidden = [rms_norm(x, self.eps) * t["output_norm.weight"] for x in xs]
        logits = []
        for h in hidden:
            y = self.w("output.weight") @ h
            if self.softcap:
                y = self.softcap * np.tanh(y / self.softcap)
            logits.append(y)
        return hidden, logits

    def kv_of(self, il, x, pos):
        if self.lora:
            return self.ml4_key(il, x, pos)
        p = "blk.%d." % il
        k = (self.t[p + "attn_k.weight"] @ x).reshape(self.n_head_kv, self.hd)
        if p + "attn_v.weight" in self.t:
            v = (self.t[p + "attn_v.weight"] @ x).reshape(self.n_head_kv, self.hd)
        else:
            v = self.heads_norm(k, None)
        k = self.rope(self.heads_norm(k, self.t[p + "attn_k_norm.weight"]), pos)
        return k, v

    def conv(self, il, name, xs, taps, side):
        # xs: the block's rows; taps: per row, (2, K, groups) dynamic taps
        if taps is None:
            return xs
        base = self.t["blk.%d.%s_conv_base" % (il, name)]  # (2, K, E)
        L = len(xs)
        out = []
        for j in range(L):
            T = np.repeat(taps[j][side], self.G, axis=1) + base[side]  # (K, E)
            y = T[0] * xs[j]
            for t in range(1, min(L, self.K)):
                if j - t >= 0:
                    y = y + T[t] * xs[j - t]
            out.append(y)
        return out

    def conv_taps(self, il, name, hs):
        w = self.t.get("blk.%d.%s_conv_proj.weight" % (il, name))
        if w is None:
            return None
        return [(w @ h).reshape(2, self.K, -1) for h in hs]

    def block(self, cache, toks, pos0):
        # cache: per layer a list of (pos, k, v) of the injected cells
        if self.lora:
            return self.ml4_block(cache, toks, pos0)
        xs = [self.w("token_embd.weight")[t] for t in toks]
        L = len(toks)
        group = self.n_head // self.n_head_kv
        for il in range(self.n_layer):
            p = "blk.%d." % il
            hs = [rms_norm(x, self.eps) * self.t[p + "attn_norm.weight"] for x in xs]
            taps = self.conv_taps(il, "attn", hs)
            hs = self.conv(il, "attn", hs, taps, 0)
            cells = list(cache[il])
            qs = []
            for j, h in enumerate(hs):
                q = (self.t[p + "attn_q.weight"] @ h).reshape(self.n_head, self.hd)
                q = self.rope(self.heads_norm(q, self.t[p + "attn_q_norm.weight"]), pos0 + j)
                k, v = self.kv_of(il, h, pos0 + j)
                cells.append((pos0 + j, k, v))
                qs.append(q)
            attn = []
            for j, q in enumerate(qs):
                vis = [c for c in cells if c[0] <= pos0 + j]
                K = np.stack([c[1] for c in vis])
                V = np.stack([c[2] for c in vis])
                o = np.empty((self.n_head, self.hd))
                for h in range(self.n_head):
                    s = K[:, h // group, :] @ q[h] / np.sqrt(self.hd)
                    s = np.exp(s - s.max())
                    o[h] = (s / s.sum()) @ V[:, h // group, :]
                attn.append(self.t[p + "attn_output.weight"] @ o.reshape(-1))
            attn = self.conv(il, "attn", attn, taps, 1)
            mid = [a + x for a, x in zip(attn, xs)]
            fs = [rms_norm(x, self.eps) * self.t[p + "ffn_norm.weight"] for x in mid]
            ftaps = self.conv_taps(il, "ffn", fs)
            fs = self.conv(il, "ffn", fs, ftaps, 0)
            fs = [self.t[p + "ffn_down.weight"] @ (silu(self.t[p + "ffn_gate.weight"] @ f) * (self.t[p + "ffn_up.weight"] @ f))
                  for f in fs]
            fs = self.conv(il, "ffn", fs, ftaps, 1)
            xs = [f + x for f, x in zip(fs, mid)]
        hidden = [rms_norm(x, self.eps) * self.t["output_norm.weight"] for x in xs]
        return hidden, [self.logits(h) for h in hidden]

    def logits(self, h):
        y = self.w("output.weight") @ h
        if "selector_hidden.weight" in self.t:
            if self.logit_scale:
                y = y * self.logit_scale
            if self.softcap > 0:
                y = self.softcap * np.tanh(y / self.softcap)
        if self.d2t is None:
            return y
        full = np.full(self.tt["token_embd.weight"].shape[0], -np.inf)
        full[self.d2t] = y
        return full

    def markov(self, toks, hidden, logits):
        # DSpark's chain over one block: (logits, confidences or None)
        t = self.t
        if "markov_w1.weight" not in t:
            return logits, None
        B = int(self.kv["dflash.block_size"])
        anchor = self.kv.get("dflash.sample_from_anchor", "true") == "true"
        L = len(toks)
        if L > B:
            return logits, None
        w1, w2 = t["markov_w1.weight"], t["markov_w2.weight"]
        rank = w1.shape[1]
        conf_w = t.get("conf_proj.weight")
        joint = t.get("joint_proj.weight")
        sig = lambda x: 1.0 / (1.0 + np.exp(-x))
        out, conf = list(logits), []
        start = 0 if anchor else 1
        if start == 1 and conf_w is not None:
            conf.append(sig(logits[0][0]))
        prev = toks[0]
        state = np.zeros(rank)
        for i in range(start, L):
            u = w1[prev]
            if joint is not None:
                g = joint @ np.concatenate([state, u, hidden[i]]) + t["joint_proj.bias"]
                z, c = sig(g[:rank]), np.tanh(g[rank:2 * rank])
                state = c + z * (state - c)
                u = np.tanh(g[2 * rank:])
            b = w2 @ u
            if self.d2t is not None:
                full = np.zeros(len(logits[i]))
                full[self.d2t] = b
                b = full
            out[i] = logits[i] + b
            if conf_w is not None:
                y = conf_w @ np.concatenate([hidden[i], u])
                if "conf_proj.bias" in t:
                    y = y + t["conf_proj.bias"]
                conf.append(sig(y[0]))
            prev = int(np.argmax(out[i]))
        return out, (conf if conf_w is not None else None)

    def lattice(self, toks, hidden, logits):
        # rows 0 .. min(L, block_size) - 1 of one block
        k = self.top_k
        L = len(toks)
        M = min(L, self.block_size)
        succ_t, pred_t = self.t["selector_successor.weight"], self.t["selector_predecessor.weight"]
        C = [np.argsort(-lg, kind="stable")[:k] for lg in logits]
        P = [self.t["selector_hidden.weight"] @ h for h in hidden]
        rows = [np.zeros(self.n_embd)]
        for pos in range(1, M):
            preds = [toks[0]] if pos == 1 else list(C[pos - 1])
            scores = np.empty((k, k))  # [predecessor slot, successor]
            for slot in range(k):
                pid = preds[0] if pos == 1 else preds[slot]
                q = pred_t[pid] * P[pos]
                for s in range(k):
                    scores[slot, s] = succ_t[C[pos][s]] @ q + logits[pos][C[pos][s]]
            row = np.zeros(self.n_embd)
            row[:k] = C[pos]
            row[k:k + k * k] = scores.reshape(-1)
            rows.append(row)
        return rows


# ---------------------------------------------------------------------------
# VeVeDiro: the candidate lattice after a block's logits
# ---------------------------------------------------------------------------

def vevediro_proj(t, name, x):
    # (W x) * scale + b; the scale companion is optional
    y = t[name + ".weight"] @ x
    if name + ".scale" in t:
        y = y * t[name + ".scale"][0]
    return y + t[name + ".bias"]


def vevediro_l2(x, eps):
    return x / max(np.sqrt(float(x @ x)), eps)


def vevediro_lattice(d, toks, hidden, logits, anchor):
    """The lattice rows of one block (its length the block size): row 0
    zeros, row p the K candidate ids of position p in rank order, then
    K * K scores (against the anchor at p = 1, padded with zeros; else
    s[j + K i] for candidate i of p - 1 and j of p), then zeros."""
    t, kv = d.t, d.kv
    K = kv["vevediro.candidate_topk"]
    H = kv["vevediro.hidden_size"]
    nh = kv["vevediro.num_heads"]
    n_head_layers = kv["vevediro.num_layers"]
    veps = kv["vevediro.vector_eps"]
    scale = kv["vevediro.logit_scale"]
    B = len(toks)
    E = d.n_embd
    table = d.w("token_embd.weight")
    feat = "blk.%d." % (d.n_layer + n_head_layers)
    slot_embd = lm_forward.outer_extents(t["vevediro.slot_embedding.weight"], 2)
    rank_embd = lm_forward.outer_extents(t["vevediro.rank_embedding.weight"], 2)
    assert slot_embd.shape == (B - 1, H) and rank_embd.shape == (K, H)
    ids, xs = [], []
    for p in range(1, B):
        lg = np.asarray(logits[p], dtype=np.float64)
        order = np.argsort(-lg, kind="stable")[:K]
        m = lg.max()
        z = np.exp(lg - m)
        logp = lg - m - np.log(z.sum())
        prob = z / z.sum()
        ids.append(order)
        hp = vevediro_proj(t, "vevediro.pass_hidden_proj", hidden[p])
        for r, tok in enumerate(order):
            f = np.array([logp[tok], prob[tok], logp[tok] - logp[order[0]],
                          r / (K - 1) if K > 1 else 0.0, 1.0 if r == 0 else 0.0])
            mu = f.mean()
            f = (f - mu) / np.sqrt(((f - mu) ** 2).mean() + 1e-5) * t[feat + "ffn_norm.weight"] + t[feat + "ffn_norm.bias"]
            f = t[feat + "ffn_down.weight"] @ silu(t[feat + "ffn_up.weight"] @ f + t[feat + "ffn_up.bias"]) + t[feat + "ffn_down.bias"]
            e = table[tok]
            if E != H:
                e = vevediro_proj(t, "vevediro.token_proj", e)
            xs.append(e + hp + f + slot_embd[p - 1] + rank_embd[r])
    x = np.stack(xs)  # (N, H), candidate (p - 1) K + r
    hd = H // nh
    N = len(xs)
    bias = t["vevediro.attention_bias.bias"].reshape(nh, N, N)  # (heads, queries, keys)
    for i in range(n_head_layers):
        p_ = "blk.%d." % (d.n_layer + i)
        h = np.stack([rms_norm(r, d.eps) * t[p_ + "attn_norm.weight"] for r in x])
        qkv = np.stack([vevediro_proj(t, "vevediro.layers.%d.attn.in_proj" % i, r) for r in h])
        q, k, v = qkv[:, :H], qkv[:, H:2 * H], qkv[:, 2 * H:]
        o = np.empty((N, H))
        for hh in range(nh):
            sl = slice(hh * hd, (hh + 1) * hd)
            sc = q[:, sl] @ k[:, sl].T / np.sqrt(hd) + bias[hh]
            sc = np.exp(sc - sc.max(axis=1, keepdims=True))
            o[:, sl] = (sc / sc.sum(axis=1, keepdims=True)) @ v[:, sl]
        x = x + np.stack([vevediro_proj(t, p_ + "attn_output", r) for r in o])
        fs = [rms_norm(r, d.eps) * t[p_ + "ffn_norm.weight"] for r in x]
        x = x + np.stack([vevediro_proj(t, p_ + "ffn_down", silu(vevediro_proj(t, p_ + "ffn_up", f))) for f in fs])
    c = vevediro_proj(t, "vevediro.context_proj", anchor)
    a = rms_norm(c, d.eps) * t["vevediro.anchor_norm.weight"]
    outs, ins = [], []
    for r in x:
        y = rms_norm(r, d.eps) * t["vevediro.output_norm.weight"]
        u = silu(vevediro_proj(t, "vevediro.factor_input_proj", np.concatenate([y, a, y * a])))
        outs.append(vevediro_l2(vevediro_proj(t, "vevediro.out_head", u), veps))
        ins.append(vevediro_l2(vevediro_proj(t, "vevediro.in_head", u), veps))
    anc = vevediro_l2(vevediro_proj(t, "vevediro.anchor_out_head", a), veps)
    rows = [np.zeros(E)]
    for p in range(1, B):
        s = np.zeros(K * K)
        for j in range(K):
            cur = ins[(p - 1) * K + j]
            if p == 1:
                s[j] = scale * (cur @ anc)
            else:
                for i in range(K):
                    s[j + K * i] = scale * (cur @ outs[(p - 2) * K + i])
        row = np.zeros(E)
        row[:K] = ids[p - 1]
        row[K:K + K * K] = s
        rows.append(row)
    return rows


class Eagle3:
    def __init__(self, path, target_path):
        read_dims(self, path, target_path, "eagle3")
        kv, a = self.kv, "eagle3"
        self.nbr = bool(kv.get(a + ".norm_before_residual", False))
        self.nbf = bool(kv.get(a + ".norm_before_fc", False))
        self.d2t = self.t.get("d2t")
        self.cells = []

    def w(self, name):
        return self.t[name] if name in self.t else self.tt[name]

    def fuse(self, feat):
        if self.nbf:
            feat = rms_norm(feat, self.eps) * self.t["enc.output_norm.weight"]
        return self.t["fc.weight"] @ feat

    def rope(self, x, pos):
        return rope_pairs(x, pos, self.base)

    def step(self, toks, gs, pos0):
        # (logits, pre-norm rows) of positions pos0, pos0 + 1, ...
        t, p = self.t, "blk.0."
        rows = []
        for j, (tok, g) in enumerate(zip(toks, gs)):
            en = rms_norm(self.w("token_embd.weight")[tok], self.eps) * t[p + "attn_norm.weight"]
            gn = rms_norm(g, self.eps) * t[p + "attn_norm_2.weight"]
            c = np.concatenate([en, gn])
            q = self.rope((t[p + "attn_q.weight"] @ c).reshape(self.n_head, self.hd), pos0 + j)
            k = self.rope((t[p + "attn_k.weight"] @ c).reshape(self.n_head_kv, self.hd), pos0 + j)
            v = (t[p + "attn_v.weight"] @ c).reshape(self.n_head_kv, self.hd)
            self.cells.append((pos0 + j, k, v))
            rows.append((q, gn if self.nbr else g))
        group = self.n_head // self.n_head_kv
        logits, pre = [], []
        for j, (q, res) in enumerate(rows):
            vis = [c for c in self.cells if c[0] <= pos0 + j]
            K = np.stack([c[1] for c in vis])
            V = np.stack([c[2] for c in vis])
            o = np.empty((self.n_head, self.hd))
            for h in range(self.n_head):
                sc = K[:, h // group, :] @ q[h] / np.sqrt(self.hd)
                sc = np.exp(sc - sc.max())
                o[h] = (sc / sc.sum()) @ V[:, h // group, :]
            hh = t[p + "attn_output.weight"] @ o.reshape(-1) + res
            f = rms_norm(hh, self.eps) * t[p + "ffn_norm.weight"]
            f = t[p + "ffn_down.weight"] @ (silu(t[p + "ffn_gate.weight"] @ f) * (t[p + "ffn_up.weight"] @ f))
            out = f + hh
            pre.append(out)
            y = self.w("output.weight") @ (rms_norm(out, self.eps) * t["output_norm.weight"])
            if self.d2t is not None:
                full = np.full(self.tt["token_embd.weight"].shape[0], -np.inf)
                full[self.d2t] = y
                y = full
            logits.append(y)
        return logits, pre


def dsv4_target_features(spec, slots):
    # A DeepSeek-V4 or V4.1 target: the mean of its streams where each slot's
    # layer begins (after V4.1's Engram), slot n_layer after the last layer.
    arch = lm_forward.load(spec["target"])[0]["general.architecture"]
    m = lm_forward_dsv4.make({"model": spec["target"]}, arch)
    E, hc = m.n_embd, m.hc
    mix = m.mix_weights
    rows = []
    for pos, tok in enumerate(spec["prompt"]):
        means = {}

        def seen(S, k):
            if k.endswith("hc_attn"):
                means.setdefault(int(k.split(".")[1]), S.mean(axis=0))
            return mix(S, k)

        m.mix_weights = seen
        x = m.step(m.input(tok, None), pos)
        means[m.n_layer] = x[: hc * E].reshape(hc, E).mean(axis=0)
        rows.append(np.concatenate([means[sl] for sl in slots]))
    return rows


class Dsv4Draft(lm_forward_dsv4.DeepSeek4):
    """The DeepSeek-V4 (V4.1 when single-pass) draft layers."""

    def __init__(self, path, target_path):
        lm_forward_dsv4.DeepSeek4.__init__(self, {"model": path})
        _, self.tt, _ = lm_forward.load(target_path)
        a = self.arch
        self.single = bool(self.kv.get(a + ".hyper_connection.single_pass", False))
        self.window = self.n_swa + (1 if self.single else 0)
        self.d2t = None
        self.embd_row = False

    def w(self, name):
        return self.t[name] if name in self.t else self.tt[name]

    def key(self, il, x, pos):
        p = "blk.%d." % il
        k = rms_norm(self.mm(p + "attn_kv.weight", x), self.eps) * self.t[p + "attn_kv_a_norm.weight"]
        return self.turn(k, pos, self.base)

    def inject(self, rows):
        for pos, feat in enumerate(rows):
            x = Draft.inject_row(self, feat)
            for il in range(self.n_layer):
                self.raw[il].append((pos, self.key(il, x, pos)))

    def attn_single(self, il, x, pos, pos0):
        # the V4.1 attention: queries not normed per head, the cells seen
        # from the block's first position
        p = "blk.%d." % il
        qa = rms_norm(self.mm(p + "attn_q_a.weight", x), self.eps) * self.t[p + "attn_q_a_norm.weight"]
        q = self.turn(self.mm(p + "attn_q_b.weight", qa).reshape(self.n_head, self.hd), pos, self.base)
        self.raw[il].append((pos, self.key(il, x, pos)))
        keys = [k for cp, k in self.raw[il] if cp <= pos0 and pos0 - cp < self.window]
        return self.attend(il, q, np.stack(keys), pos, self.base)

    def token_single(self, S, pos, pos0):
        t, carried = self.t, None
        for il in range(self.n_layer):
            p = "blk.%d." % il
            pre_a, post_a, M_a = self.mix_weights(S, p + "hc_attn")
            a = S[0] if carried is None else self.reduce(S, carried)
            a = self.attn_single(il, rms_norm(a, self.eps) * t[p + "attn_norm.weight"], pos, pos0)
            S = self.post(S, a, (post_a, M_a))
            pre_f, post_f, M_f = self.mix_weights(S, p + "hc_ffn")
            y = rms_norm(self.reduce(S, pre_a), self.eps) * t[p + "ffn_norm.weight"]
            S = self.post(S, self.moe_dsv4(il, y), (post_f, M_f))
            carried = pre_f
        return self.reduce(S, carried)

    def block(self, toks, pos0):
        # (merged states, logits) of one block; its cells are dropped after
        saved = self.save_state()
        hidden = []
        for j, tok in enumerate(toks):
            S = np.tile(self.w("token_embd.weight")[tok], (self.hc, 1))
            if self.single:
                hidden.append(self.token_single(S, pos0 + j, pos0))
            else:
                for il in range(self.n_layer):
                    S = self.layer_hy(il, S, pos0 + j)
                hidden.append(self.collapse(S.reshape(-1)))
        self.load_state(saved)
        logits = [self.w("output.weight") @ (rms_norm(c, self.eps) * self.t["output_norm.weight"]) for c in hidden]
        return hidden, logits


def dsv4_draft_rows(spec, feats):
    d = Dsv4Draft(spec["draft"], spec["target"])
    what = spec.get("out", "logits")
    if what == "inject":
        return [Draft.inject_row(d, f) for f in feats]
    d.inject(feats)
    rows = []
    for toks in spec["blocks"]:
        hidden, logits = d.block(toks, spec.get("block_pos", len(spec["prompt"])))
        logits, conf = Draft.markov(d, toks, hidden, logits)
        if what == "confidence":
            rows.extend(np.full(d.n_embd, c) for c in conf)
        elif what == "hidden":
            rows.extend(hidden)
        else:
            rows.extend(logits)
    return rows


def write_rows(path, rows):
    with open(path, "wb") as f:
        for r in rows:
            f.write(struct.pack("<%df" % len(r), *np.asarray(r, dtype=np.float32)))


def eagle3_rows(spec, feats):
    d = Eagle3(spec["draft"], spec["target"])
    fused = [d.fuse(f) for f in feats]
    what = spec.get("out", "logits")
    if what == "fused":
        return fused
    rows_l, rows_p = [], []
    gs, pos = fused, 0
    for toks in spec.get("steps", []):
        logits, pre = d.step(toks, gs, pos)
        rows_l.extend(logits)
        rows_p.extend(pre)
        pos += len(toks)
        gs = [pre[-1]]
    return rows_p if what == "prenorm" else rows_l


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        spec = json.load(f)
    feats = target_features(spec)
    what = spec.get("out", "logits")
    rows = []
    if lm_forward.load(spec["draft"])[0]["general.architecture"] == "eagle3":
        rows = feats if what == "features" else eagle3_rows(spec, feats)
        with open(argv[2], "wb") as f:
            for r in rows:
                f.write(struct.pack("<%df" % len(r), *np.asarray(r, dtype=np.float32)))
        return 0
    if what != "features" and lm_forward.load(spec["draft"])[0].get("dflash.hyper_connection.count", 0):
        write_rows(argv[2], dsv4_draft_rows(spec, feats))
        return 0
    d = Draft(spec["draft"], spec["target"])
    if what == "features":
        rows = feats
    else:
        injected = [d.inject_row(f) for f in feats]
        if what == "inject":
            rows = injected
        else:
            cache = [[(pos, *d.kv_of(il, x, pos)) for pos, x in enumerate(injected)] for il in range(d.n_layer)]
            pos0 = spec.get("block_pos", len(spec["prompt"]))
            for toks in spec["blocks"]:
                hidden, logits = d.block(cache, toks, pos0)
                logits, conf = d.markov(toks, hidden, logits)
                if what == "lattice" and "vevediro.hidden_size" in d.kv:
                    at = spec.get("anchor_pos", len(feats) - 1)
                    at = at[len(rows) // len(toks)] if isinstance(at, list) else at
                    rows.extend(vevediro_lattice(d, toks, hidden, logits, injected[at]))
                elif what == "lattice":
                    rows.extend(d.lattice(toks, hidden, logits))
                elif what == "confidence":
                    rows.extend(np.full(d.n_embd, c) for c in conf)
                else:
                    rows.extend(logits)
    with open(argv[2], "wb") as f:
        for r in rows:
            f.write(struct.pack("<%df" % len(r), *np.asarray(r, dtype=np.float32)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
