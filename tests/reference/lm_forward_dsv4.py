"""DeepSeek-V4 for lm_forward.py: four hyper-connection streams over
attention of a raw window plus compressed rows, token by token in float64.

Streams (on Hunyuan V4's, lm_forward_hy.py): a block reads the pre-weighted
sum of the streams and writes back post[i] * y + sum_j comb[i, j] S[j],
comb being the block's 16 mix values made near doubly stochastic by a
soft-max and Sinkhorn steps. Attention has one key/value head, rotated in
its last n_rot values (the compression base on layers with a ratio), RMS
normed queries per head and per-head sinks; the output is de-rotated and
projected per group before attn_output_b.

Compressed rows are pooled the plain way, from the replayed history of each
layer's compressor rows (key and score rows of every position, the score
with its position-table row): when position p closes a block of r, the
block's rows (with ratio 4, the previous block's first halves and the
block's own second halves; before position 0 the sentinel, key 0 and score
-inf) are weighted per channel by the soft-max of their scores, RMS normed
with the compressor's norm and rotated at the block's first position. A
token at p sees the (p + 1) // r rows completed so far: every HCA row, and
on ratio-4 layers the top_k CSA rows by the lightning indexer's score over
the indexer compressor's rows (those rows and the indexer queries turned by
the indexer cache's Hadamard matrix, which keeps the dot products and only
changes what an f16 cache rounds). The first hash_layer_count layers take
the token table's experts; embedding rows route every layer with the
exp_probs_b_vl bias.
"""

import math

import numpy as np

import lm_forward as lf
import lm_forward_hy as hy
import lm_forward_moe as lm
from engram_ref import hash41_token

ARCHS = ("deepseek4", "deepseek41")


def softplus(x):
    return np.log1p(np.exp(-np.abs(x))) + np.maximum(x, 0.0)


def hadamard(n):
    h = np.array([[1.0]])
    while h.shape[0] < n:
        h = np.block([[h, h], [h, -h]])
    return h / math.sqrt(n)


def arr(v):
    # a GGUF array as the reader gives it: (element type, values) or values
    return list(v[1]) if isinstance(v, tuple) else (v if isinstance(v, list) else [v])


class DeepSeek4(hy.HyV4):
    def __init__(self, spec):
        lm.Decoder.__init__(self, spec)
        a, kv = self.arch, self.kv
        self.hc = kv[a + ".hyper_connection.count"]
        self.hc_eps = kv[a + ".hyper_connection.epsilon"]
        self.t_s = kv[a + ".hyper_connection.sinkhorn_iterations"]
        self.neox = False
        # (a draft with these layers compresses nothing and hashes no layer)
        self.ratios = arr(kv.get(a + ".attention.compress_ratios", [0] * 512))
        self.n_hash = kv.get(a + ".hash_layer_count", 0)
        self.groups = kv[a + ".attention.output_group_count"]
        self.base_c = kv.get(a + ".attention.compress_rope_freq_base", self.base)
        self.clamp = arr(kv[a + ".swiglu_clamp_exp"])
        sh = kv.get(a + ".swiglu_clamp_shexp")
        self.clamp_sh = arr(sh) if sh is not None else self.clamp
        if len(self.clamp) == 1:
            self.clamp = self.clamp * 512
        if len(self.clamp_sh) == 1:
            self.clamp_sh = self.clamp_sh * 512
        self.h_idx = hadamard(self.idx_size & -self.idx_size) if self.idx_size else None
        n_all = self.n_layer + self.n_nextn
        self.raw = [[] for _ in range(n_all)]
        # per layer and kind: the compressor rows of every position, and the pooled rows
        self.hist = [{} for _ in range(n_all)]
        self.comp = [{"csa": [], "hca": [], "lid": []} for _ in range(n_all)]
        self.tok = None
        self.embd_row = False

    def save_state(self):
        return lf.copy_state((self.raw, self.hist, self.comp))

    def load_state(self, state):
        self.raw, self.hist, self.comp = lf.copy_state(state)

    def input(self, tok, row):
        self.tok, self.embd_row = tok, row is not None
        return hy.HyV4.input(self, tok, row)

    # -- hyper-connections --

    def pre(self, S, k):
        pre, post, M = self.mix_weights(S, k)
        return self.reduce(S, pre), (post, M)

    # the form's floors on the pre weights and after the soft-max, and its
    # clamp of the combination logits (none)
    pre_floor = True
    softmax_floor = True
    comb_clamp = None

    def mix_weights(self, S, k):
        m = self.mixes(S, k + "_fn.weight")
        scale, base = self.t[k + "_scale.weight"], self.t[k + "_base.weight"]
        pre = hy.sigmoid(m[:4] * scale[0] + base[:4]) + (self.hc_eps if self.pre_floor else 0.0)
        post = 2.0 * hy.sigmoid(m[4:8] * scale[1] + base[4:8])
        # M[b, a] = l[a, b]: the soft-max over a, then Sinkhorn steps
        M = (m[8:24] * scale[2] + base[8:24]).reshape(4, 4)
        if self.comb_clamp is not None:
            M = np.clip(M, -self.comb_clamp, self.comb_clamp)
        M = np.exp(M - M.max(axis=1, keepdims=True))
        M = M / M.sum(axis=1, keepdims=True) + (self.hc_eps if self.softmax_floor else 0.0)
        i = 1
        while True:
            M = M / (M.sum(axis=0, keepdims=True) + self.hc_eps)
            if i >= self.t_s:
                break
            M = M / (M.sum(axis=1, keepdims=True) + self.hc_eps)
            i += 1
        return pre, post, M

    @staticmethod
    def post(S, y, gates):
        post, M = gates
        # new stream i = post[i] y + sum_j comb[i, j] S[j], comb[i, j] = M[j, i]
        return post[:, None] * y[None, :] + M.T @ S

    # -- attention --

    def base_of(self, il):
        return self.base if self.ratios[il] == 0 else self.base_c

    def turn(self, v, pos, base, back=False):
        # the last n_rot values of each row, in adjacent pairs
        d, rot = v.shape[-1], self.n_rot
        tail = lm.rope_pairs(v[..., d - rot:], -pos if back else pos, rot, base, False)
        return np.concatenate([v[..., : d - rot], tail], axis=-1)

    def store(self, x):
        return lf.f16(x) if self.kv_f16 else x

    def compress(self, il, kind, x, pos, r, head):
        p = "blk.%d." % il
        pre = "indexer_compressor_" if kind == "lid" else "attn_compressor_"
        kv = self.mm(p + pre + "kv.weight", x)
        sc = self.mm(p + pre + "gate.weight", x) + self.t[p + pre + "ape.weight"][pos % r]
        hist = self.hist[il].setdefault(kind, {})
        hist[pos] = (kv, sc)
        if (pos + 1) % r != 0:
            return
        w = pos + 1 - r
        if r == 128:
            K = np.stack([hist[q][0] for q in range(w, w + r)])
            Sc = np.stack([hist[q][1] for q in range(w, w + r)])
        else:
            ks, ss = [], []
            for q in range(w - r, w):
                if q < 0:
                    ks.append(np.zeros(head))
                    ss.append(np.full(head, -np.inf))
                else:
                    ks.append(hist[q][0][:head])
                    ss.append(hist[q][1][:head])
            for q in range(w, w + r):
                ks.append(hist[q][0][head:])
                ss.append(hist[q][1][head:])
            K, Sc = np.stack(ks), np.stack(ss)
        e = np.exp(Sc - Sc.max(axis=0, keepdims=True))
        c = (e * K).sum(axis=0) / e.sum(axis=0)
        c = lf.rms_norm(c, self.eps) * self.t[p + pre + "norm.weight"]
        c = self.turn(c, w, self.base_c)
        if kind == "lid":
            c = self.rot_idx(c)
        self.comp[il][kind].append(self.store(c))

    def rot_idx(self, v):
        n = self.h_idx.shape[0]
        return (v.reshape(-1, n) @ self.h_idx.T).reshape(v.shape)

    def select(self, il, x, qa, pos, n_vis):
        # the top_k visible CSA rows by sum_h w_h max(0, q_h . k)
        p = "blk.%d." % il
        n_ih, ihs = self.idx_heads, self.idx_size
        iq = self.mm(p + "indexer.attn_q_b.weight", qa).reshape(n_ih, ihs)
        iq = self.rot_idx(self.turn(iq, pos, self.base_c))
        w = self.mm(p + "indexer.proj.weight", x) / math.sqrt(n_ih * ihs)
        rows = self.comp[il]["lid"][:n_vis]
        scores = np.array([float(np.sum(w * np.maximum(0.0, iq @ k))) for k in rows])
        order = np.argsort(-scores, kind="stable")
        kk = self.idx_top_k
        if len(order) > kk and abs(scores[order[kk - 1]] - scores[order[kk]]) <= 1e-6 * max(1.0, abs(scores[order[kk - 1]])):
            raise ValueError("layer %d, position %d: tied indexer scores at the top-%d boundary" % (il, pos, kk))
        return sorted(int(i) for i in order[:kk])

    def attn_dsv4(self, il, x, pos):
        p = "blk.%d." % il
        t = self.t
        H, h, r = self.n_head, self.hd, self.ratios[il]
        base = self.base_of(il)
        qa = lf.rms_norm(self.mm(p + "attn_q_a.weight", x), self.eps) * t[p + "attn_q_a_norm.weight"]
        q = self.mm(p + "attn_q_b.weight", qa).reshape(H, h)
        q = lf.rms_norm_rows(q, self.eps)
        q = self.turn(q, pos, base)
        k = lf.rms_norm(self.mm(p + "attn_kv.weight", x), self.eps) * t[p + "attn_kv_a_norm.weight"]
        k = self.turn(k, pos, base)
        self.raw[il].append((pos, self.store(k)))
        keys = [ck for cp, ck in self.raw[il] if 0 <= pos - cp < self.n_swa]
        if r == 128:
            self.compress(il, "hca", x, pos, 128, h)
            keys += self.comp[il]["hca"][: (pos + 1) // 128]
        elif r == 4:
            self.compress(il, "csa", x, pos, 4, h)
            self.compress(il, "lid", x, pos, 4, self.idx_size)
            n_vis = (pos + 1) // 4
            if n_vis:
                keys += [self.comp[il]["csa"][i] for i in self.select(il, x, qa, pos, n_vis)]
        return self.attend(il, q, np.stack(keys), pos, base)

    def attend(self, il, q, K, pos, base):
        # per head over the keys K (doubling as values) with the head's
        # sink, de-rotated and projected group by group
        p = "blk.%d." % il
        H, h = self.n_head, self.hd
        sinks = self.t[p + "attn_sinks.weight"]
        scale = 1.0 / math.sqrt(h)
        o = []
        for hh in range(H):
            s = K @ q[hh] * scale
            top = max(s.max(), sinks[hh])
            e = np.exp(s - top)
            o.append(e @ K / (e.sum() + math.exp(sinks[hh] - top)))
        o = self.turn(np.stack(o), pos, base, back=True).reshape(-1)
        G = self.groups
        g = o.shape[0] // G
        w = np.concatenate([self.wx(p + "attn_output_a.weight", o[i * g:(i + 1) * g], i) for i in range(G)])
        return self.mm(p + "attn_output_b.weight", w)

    # -- experts --

    def swiglu(self, g, u, limit):
        # a limited layer clamps the gate from above before the SiLU, the up
        # row to [-limit, limit]
        if limit > 1e-6:
            return lf.silu(np.minimum(g, limit)) * np.clip(u, -limit, limit)
        return lf.silu(g) * u

    def moe_dsv4(self, il, h):
        p = "blk.%d." % il
        t = self.t
        logits = self.wx(p + "ffn_gate_inp.weight", h)
        probs = np.sqrt(softplus(logits))
        if self.embd_row:
            bias = t.get(p + "exp_probs_b_vl.bias", t.get(p + "exp_probs_b.bias"))
            chosen = np.argsort(-(probs + bias), kind="stable")[: self.n_expert_used]
        elif il < self.n_hash:
            chosen = [int(e) for e in t[p + "ffn_gate_tid2eid.weight"][self.tok]]
        else:
            chosen = np.argsort(-(probs + t[p + "exp_probs_b.bias"]), kind="stable")[: self.n_expert_used]
        w = probs[chosen]
        if self.w_norm:
            w = w / max(w.sum(), 6.103515625e-5)
        if self.w_scale not in (0.0, 1.0):
            w = w * self.w_scale
        out = np.zeros(self.n_embd)
        lim = self.clamp[il]
        for e, we in zip(chosen, w):
            gt = self.wx(p + "ffn_gate_exps.weight", h, e)
            up = self.wx(p + "ffn_up_exps.weight", h, e)
            out += we * self.wx(p + "ffn_down_exps.weight", self.swiglu(gt, up, lim), e)
        gs = self.mm(p + "ffn_gate_shexp.weight", h)
        us = self.mm(p + "ffn_up_shexp.weight", h)
        return out + self.mm(p + "ffn_down_shexp.weight", self.swiglu(gs, us, self.clamp_sh[il]))

    # -- layers --

    def layer_hy(self, il, S, pos):
        p = "blk.%d." % il
        t = self.t
        a, gates = self.pre(S, p + "hc_attn")
        S = self.post(S, self.attn_dsv4(il, lf.rms_norm(a, self.eps) * t[p + "attn_norm.weight"], pos), gates)
        f, gates = self.pre(S, p + "hc_ffn")
        return self.post(S, self.moe_dsv4(il, lf.rms_norm(f, self.eps) * t[p + "ffn_norm.weight"]), gates)


    # -- the NextN block --

    @staticmethod
    def nextn_row(x):
        # the NextN row a drafter reads: the token's whole stream state
        return x

    def mtp_step(self, tok, pos, h):
        # The token's normed embedding joined with each normed stream of
        # the state h it follows (n_embd x hc values, stream after stream),
        # projected into the block's four streams; one layer over them (its
        # raw window in its own cache, experts by the scores); the state and
        # the merged row through the head norm and head, the block's own or
        # the model's. Returns the logits and the state, the next step's h.
        il = self.n_layer + self.mtp_offset
        p = "blk.%d." % il
        t = self.t
        E, hc = self.n_embd, self.hc
        table = t.get(p + "nextn.embed_tokens.weight", t["token_embd.weight"])
        en = lf.rms_norm(table[tok], self.eps) * t[p + "nextn.enorm.weight"]
        Hs = np.asarray(h, dtype=np.float64).reshape(hc, E)
        S = np.stack([self.mm(p + "nextn.eh_proj.weight",
                              np.concatenate([en, lf.rms_norm(Hs[s], self.eps) * t[p + "nextn.hnorm.weight"]]))
                      for s in range(hc)])
        self.tok, self.embd_row = tok, False
        x = self.layer_hy(il, S, pos).reshape(-1)
        hn = lf.rms_norm(self.collapse(x), self.eps) * t.get(p + "nextn.shared_head_norm.weight",
                                                            t["output_norm.weight"])
        head = p + "nextn.shared_head_head.weight"
        return self.mm(head if head in t else "output.weight", hn), x


class DeepSeek41(DeepSeek4):
    """DeepSeek-V4.1: ratios 0, 1 and 2 with compressed rows (latent, then
    indexer key) made by kv-source layers and read by the layers after them,
    the top-k made by index-source layers, candidate blocks, the Engram
    table gated into the streams, and blocks whose pre weights come from
    the block before.

    Compressed rows: when position p closes a block of r, the block's key
    rows are weighted per channel by the soft-max of their score rows (all
    0 when r = 1), RMS normed with the compressor norm; the indexer key is
    attn_k of that, normed; both are rotated at the block's first position.
    A token at p sees (p + 1) // r rows. An index source scores the visible
    rows by sum_h w_h max(0, q_h . k) and keeps its top_k; the candidate
    source also keeps the top blocks of bs rows by their best score (the
    block of the newest visible row always), and every later index source
    keeps its top_k among the rows of those blocks alone.

    Engram: for each head of order k the hash of the token's canonical id
    and its k previous ones (engram_ref.hash41_token) picks a table row;
    the rows through engram_kv give a key per stream and a value; stream s
    gains sigmoid(sign(d) sqrt(max(|d|, 1e-6))) times the value, d the
    gate-weighted dot product of the RMS-normed stream and key over
    sqrt(n_embd). Embedding rows add nothing.

    Streams: the first block reads stream 0, every later one the streams
    weighted by the previous block's pre weights (the feed-forward block by
    the attention block's); the head merges them with the last block's.
    """

    def __init__(self, spec):
        DeepSeek4.__init__(self, spec)
        a, kv = self.arch, self.kv
        n = self.n_layer
        kv_list = set(arr(kv[a + ".attention.kv_source_layers"]))
        idx_list = set(arr(kv[a + ".attention.indexer.source_layers"]))
        self.kv_src, self.idx_src = [-1] * n, [-1] * n
        b = c = -1
        for il in range(n):
            b = il if il in kv_list else b
            c = il if il in idx_list else c
            if self.ratios[il]:
                self.kv_src[il], self.idx_src[il] = b, c
        self.cand = kv.get(a + ".attention.indexer.candidate_source_layer", -1)
        self.cand_bs = kv.get(a + ".attention.indexer.candidate_block_size", 0)
        self.cand_top = kv.get(a + ".attention.indexer.candidate_top_k_blocks", 0)
        layers = arr(kv.get(a + ".ple.layers", []))
        self.ple = {il: j for j, il in enumerate(layers)}
        if layers:
            self.ng = kv[a + ".ple.ngram_size"]
            self.ng_heads = kv[a + ".ple.heads_per_ngram"]
            self.ng_meta = (arr(kv[a + ".ple.layer_multipliers"]), arr(kv[a + ".ple.head_offsets"]),
                            arr(kv[a + ".ple.head_vocab_sizes"]), arr(kv[a + ".engram.token_map"]))
            self.ng_pad = kv[a + ".engram.pad_token_id"]
        # rows given with their token ids: the n-grams read the ids
        self.ids_known = bool(spec.get("embd_ids"))
        self.rows41 = [[] for _ in range(n)]  # per kv source: its compressed rows
        self.hist41 = [{} for _ in range(n)]
        self.history = []  # the sequence's token ids by position (-1: an embedding row)
        self.sel = {}
        self.blocks = None

    def save_state(self):
        return lf.copy_state((DeepSeek4.save_state(self), self.rows41, self.hist41, self.history))

    def load_state(self, state):
        base, self.rows41, self.hist41, self.history = lf.copy_state(state)
        DeepSeek4.load_state(self, base)

    def input(self, tok, row):
        x = DeepSeek4.input(self, tok, row)
        # rows given with their ids: the ids choose the input rows (the rows
        # only mark the entries, which route with exp_probs_b_vl)
        return self.t["token_embd.weight"][tok] if self.ids_known else x

    # -- Engram --

    def engram(self, il, S, pos):
        if self.embd_row and not self.ids_known:
            return S
        p = "blk.%d." % il
        E, hc = self.n_embd, self.hc
        mult, off, size, tmap = self.ng_meta
        prev = [self.history[pos - k] if 0 <= pos - k < len(self.history) else -1 for k in range(self.ng - 1, 0, -1)]
        ids = hash41_token(self.ng, self.ng_heads, self.ng_pad, mult, off, size, tmap, self.ple[il], self.tok, pos,
                           prev)
        table = self.t["per_layer_token_embd.weight"]
        kv = self.mm(p + "engram_kv.weight", np.concatenate([table[i] for i in ids]))
        key, value = kv[: hc * E].reshape(hc, E), kv[hc * E:]
        g = self.t[p + "engram_gate.weight"]
        out = S.copy()
        for s in range(hc):
            d = float(np.sum(lf.rms_norm(S[s], self.eps) * lf.rms_norm(key[s], self.eps) * g[s])) / math.sqrt(E)
            sign = 1.0 if d >= 0.0 else -1.0
            out[s] = S[s] + hy.sigmoid(sign * math.sqrt(max(abs(d), 1e-6))) * value
        return out

    # -- attention --

    def compress41(self, il, x, pos, r):
        p = "blk.%d." % il
        h = self.hd
        kv = self.mm(p + "attn_compressor_kv.weight", x)
        sc = np.zeros(h) if r == 1 else self.mm(p + "attn_compressor_gate.weight", x)
        self.hist41[il][pos] = (kv, sc)
        if (pos + 1) % r != 0:
            return
        w = pos + 1 - r
        K = np.stack([self.hist41[il][q][0] for q in range(w, w + r)])
        Sc = np.stack([self.hist41[il][q][1] for q in range(w, w + r)])
        e = np.exp(Sc - Sc.max(axis=0, keepdims=True))
        c = lf.rms_norm((e * K).sum(axis=0) / e.sum(axis=0), self.eps) * self.t[p + "attn_compressor_norm.weight"]
        ik = lf.rms_norm(self.mm(p + "indexer.attn_k.weight", c), self.eps) * self.t[p + "indexer.k_norm.weight"]
        row = np.concatenate([self.turn(c, w, self.base_c), self.turn(ik, w, self.base_c)])
        self.rows41[il].append(self.store(row))

    @staticmethod
    def top(scores, allowed, k, what):
        order = [int(i) for i in np.argsort(-scores, kind="stable") if allowed is None or int(i) in allowed]
        if len(order) > k and abs(scores[order[k - 1]] - scores[order[k]]) <= 1e-6 * max(1.0, abs(scores[order[k - 1]])):
            raise ValueError("%s: tied scores at the top-%d boundary" % (what, k))
        return order[:k]

    def select41(self, il, x, qa, pos, rows):
        p = "blk.%d." % il
        n_ih, ihs, h = self.idx_heads, self.idx_size, self.hd
        iq = self.turn(self.mm(p + "indexer.attn_q_b.weight", qa).reshape(n_ih, ihs), pos, self.base_c)
        w = self.mm(p + "indexer.proj.weight", x) / math.sqrt(n_ih * ihs)
        scores = np.array([float(np.sum(w * np.maximum(0.0, iq @ row[h:]))) for row in rows])
        what = "layer %d, position %d" % (il, pos)
        if il == self.cand:
            bs = self.cand_bs
            n_blk = (len(rows) + bs - 1) // bs
            best = np.array([scores[b * bs:(b + 1) * bs].max() for b in range(n_blk)])
            best[n_blk - 1] = np.inf  # the block of the newest row
            self.blocks = set(self.top(best, None, min(n_blk, self.cand_top), what + " blocks"))
        allowed = None
        if 0 <= self.cand < il:
            allowed = {i for i in range(len(rows)) if i // self.cand_bs in self.blocks}
        return sorted(self.top(scores, allowed, self.idx_top_k, what))

    def attn41(self, il, x, pos):
        p = "blk.%d." % il
        t = self.t
        H, h, r = self.n_head, self.hd, self.ratios[il]
        base = self.base_of(il)
        qa = lf.rms_norm(self.mm(p + "attn_q_a.weight", x), self.eps) * t[p + "attn_q_a_norm.weight"]
        q = self.turn(self.mm(p + "attn_q_b.weight", qa).reshape(H, h), pos, base)
        k = lf.rms_norm(self.mm(p + "attn_kv.weight", x), self.eps) * t[p + "attn_kv_a_norm.weight"]
        k = self.turn(k, pos, base)
        self.raw[il].append((pos, self.store(k)))
        keys = [ck for cp, ck in self.raw[il] if 0 <= pos - cp < self.n_swa]
        if r:
            if self.kv_src[il] == il:
                self.compress41(il, x, pos, r)
            rows = self.rows41[self.kv_src[il]][: (pos + 1) // r]
            if rows:
                if self.idx_src[il] == il:
                    self.sel[il] = self.select41(il, x, qa, pos, rows)
                keys += [rows[i][:h] for i in self.sel[self.idx_src[il]]]
        return self.attend(il, q, np.stack(keys), pos, base)

    # -- layers and the head --

    def step(self, x, pos, deep=None):
        E, hc = self.n_embd, self.hc
        self.history = self.history[:pos] + [-1 if self.embd_row and not self.ids_known else self.tok]
        S = np.tile(x, (hc, 1))
        carried = None
        t = self.t
        for il in range(self.n_layer):
            p = "blk.%d." % il
            if il in self.ple:
                S = self.engram(il, S, pos)
            pre_a, post_a, M_a = self.mix_weights(S, p + "hc_attn")
            a = S[0] if carried is None else self.reduce(S, carried)
            S = self.post(S, self.attn41(il, lf.rms_norm(a, self.eps) * t[p + "attn_norm.weight"], pos), (post_a, M_a))
            pre_f, post_f, M_f = self.mix_weights(S, p + "hc_ffn")
            y = lf.rms_norm(self.reduce(S, pre_a), self.eps) * t[p + "ffn_norm.weight"]
            S = self.post(S, self.moe_dsv4(il, y), (post_f, M_f))
            carried = pre_f
        # the last block's pre weights ride behind the streams to the head
        return np.concatenate([S.reshape(-1), carried])

    def collapse(self, x):
        E, hc = self.n_embd, self.hc
        return self.reduce(x[: hc * E].reshape(hc, E), x[hc * E:])


def make(spec, arch="deepseek4"):
    m = DeepSeek41(spec) if arch == "deepseek41" else DeepSeek4(spec)
    m.mtp_offset = spec.get("mtp_offset", 0)
    return m
