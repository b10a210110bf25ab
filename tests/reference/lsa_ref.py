#!/usr/bin/env python3
"""The numpy pass of a decoder with an attention profile: the kit's GLM-4
row of lm_forward_moe.py (a plain GQA decoder with a partial rotation),
whose indexed layers attend only to the positions a flat key index
selects. Written from the profile's description alone:

- each token's key (after rotation) and the sum of its query heads per KV
  head, in the non-rotary dimensions of every head, are projected by the
  profile's matrices and scaled to unit length;
- the keys of every complete block are clustered: pools of consecutive
  rows merge as mutual nearest pairs (cost: how much the summed lengths
  lose by adding) until block / bucket clusters remain; centroids are the
  normalised sums;
- a token attends the rows of its best buckets (by the dot product of its
  query with the centroids, the top_p best, taken until top_k rows outside
  the window and the sinks), the last window positions and the first sinks.

usage: lsa_ref.py SPEC OUT, SPEC as for lm_forward.py with
"lsa": {"profile": PATH}; OUT gets the logits of every token.
"""

import json
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lm_forward_moe  # noqa: E402


def read_projection(path, layer):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    out = []
    for name in ("%d.W_Q_idx" % layer, "%d.W_K_idx" % layer):
        t = header[name]
        a, b = t["data_offsets"]
        rows, cols = t["shape"]
        out.append(np.frombuffer(data[8 + n + a:8 + n + b], dtype="<f4").astype(np.float64).reshape(rows, cols))
    return out


def unit(v, floor):
    return v / max(floor, math.sqrt(float(v @ v)))


class Index:
    def __init__(self, p):
        self.p = p
        self.keys = []
        self.buckets = []  # (centroid, rows)

    def append(self, key):
        self.keys.append(key)
        block = self.p["blockSize"]
        if len(self.keys) % block == 0:
            first = len(self.keys) - block
            self.buckets.extend(self.cluster(self.keys[first:], first))

    def cluster(self, rows, first):
        p = self.p
        pool, block = p["poolSize"], p["blockSize"]
        n_pools, target = block // pool, block // p["bucketSize"]
        sums = [np.sum(rows[i * pool:(i + 1) * pool], axis=0) for i in range(n_pools)]
        size = [pool] * n_pools
        parent = list(range(n_pools))
        active = [True] * n_pools
        rounds = 0
        while sum(active) > target and rounds < 255:
            q = [float(s @ s) for s in sums]
            best, partner = [math.inf] * n_pools, list(range(n_pools))
            for j in range(n_pools):
                if not active[j]:
                    continue
                for k in range(n_pools):
                    if k == j or not active[k] or size[j] + size[k] > p["bucketCap"]:
                        continue
                    d = float(sums[j] @ sums[k])
                    cost = math.sqrt(q[j]) + math.sqrt(q[k]) - math.sqrt(max(2 * d + q[j] + q[k], 0.0))
                    if cost < best[j]:
                        best[j], partner[j] = cost, k
            cand = [k for k in range(n_pools) if active[k] and k < partner[k] and partner[partner[k]] == k]
            assert cand, "no mutual pair"
            cand.sort(key=lambda k: best[k])
            for k in cand[:sum(active) - target]:
                m = partner[k]
                sums[k] = sums[k] + sums[m]
                size[k] += size[m]
                active[m], parent[m] = False, k
            rounds += 1
        number = {}
        for i in range(n_pools):
            if active[i]:
                number[i] = len(number)
        out = [[np.zeros(len(rows[0])), []] for _ in range(target)]
        for t, row in enumerate(rows):
            r = t // pool
            while parent[r] != r:
                r = parent[r]
            out[number[r]][0] = out[number[r]][0] + row
            out[number[r]][1].append(first + t)
        return [(unit(c, 1e-30), r) for c, r in out]

    def select(self, query, position):
        p = self.p
        nb = (position // p["blockSize"]) * (p["blockSize"] // p["bucketSize"])
        scored = sorted(((-float(query @ self.buckets[b][0]), b) for b in range(nb)))[: p["topP"]]
        start = max(0, position + 1 - p["windowSize"])
        out = []
        for _, b in scored:
            for r in self.buckets[b][1]:
                if len(out) == p["topK"]:
                    break
                if p["sinkSize"] <= r < start:
                    out.append(r)
        return out + list(range(start, position + 1)) + list(range(min(start, p["sinkSize"])))


class LsaDecoder(lm_forward_moe.Decoder):
    def __init__(self, spec):
        super().__init__(spec)
        path = spec["lsa"]["profile"]
        with open(path) as f:
            doc = json.load(f)
        self.rot_dim = doc["geometry"]["rotaryDim"]
        self.mats, self.indexes = {}, {}
        for e in doc["projections"]:
            if self.start <= e["layer"] < self.end:
                self.mats[e["layer"]] = read_projection(os.path.join(os.path.dirname(path), e["file"]), e["layer"])
                self.indexes[e["layer"]] = Index(doc["parameters"])

    def attn_plain(self, il, x, pos, qk_norm=False):
        if il not in self.mats:
            return super().attn_plain(il, x, pos, qk_norm)
        p = "blk.%d." % il
        hd = self.hd
        q = self.lin(p + "attn_q", x).reshape(self.n_head, hd)
        k = self.lin(p + "attn_k", x).reshape(self.n_head_kv, hd)
        v = self.lin(p + "attn_v", x).reshape(self.n_head_kv, hd)
        q, k = self.rope(q, pos, il), self.rope(k, pos, il)
        group, w = self.n_head // self.n_head_kv, hd - self.rot_dim
        xq = q[:, self.rot_dim:].reshape(self.n_head_kv, group, w).sum(axis=1).reshape(-1)
        xk = k[:, self.rot_dim:].reshape(-1)
        wq, wk = self.mats[il]
        ix = self.indexes[il]
        ix.append(unit(xk @ wk, 1e-12))
        sel = ix.select(unit(xq @ wq, 1e-12), pos)
        self.store(il, pos, k, v)
        return self.lin(p + "attn_output", self.attend_heads(il, q, pos, 1.0 / math.sqrt(hd), allowed=set(sel)))


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        spec = json.load(f)
    m = LsaDecoder(spec)
    rows = []
    pos = 0
    for call in spec["calls"]:
        for tok in call:
            rows.append(m.head(m.step(m.input(tok, None), pos)))
            pos += 1
    with open(argv[2], "wb") as f:
        for r in rows:
            f.write(struct.pack("<%df" % len(r), *r.astype(np.float32)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
