#!/usr/bin/env python3
"""The MoE expert cache's replacement policy for one layer group, as a plain
reference: eight least-recently-used lists (one per frequency class of a
decayed use count), CPU stage slots for a share of the misses, and the
eviction of the oldest unprotected slot whose age counts half per class step.

Each class list is a Python list from least to most recently touched; the
decayed counts are float32, computed as the cache computes them.

Usage: moe_cache_lru.py CALLS.json
CALLS.json: {"n_layer", "n_expert", "capacity", "n_stage", "cpu_quota"
(16.16 fixed point), "calls": [{"layer", "n_used", "cpu", "ids"}]}.
Writes {"calls": [{"hits", "fills": [[e, s]...], "stage": [[e, s]...]}],
"hits", "misses", "tables": per layer the slot table, "owner"} as JSON.
"""
import json
import sys

import numpy as np

N_CLASS = 8


def klass(score):
    """min(trunc(log2(score)), 7) of a count that is at least 1."""
    s = float(score)
    c = 0
    while c < N_CLASS - 1 and s >= 2.0 ** (c + 1):
        c += 1
    return c


class Group:
    def __init__(self, n_layer, n_expert, capacity, n_stage, cpu_quota):
        self.n_expert = n_expert
        self.capacity = capacity
        self.n_stage = n_stage
        self.cpu_quota = cpu_quota
        self.absent = capacity
        self.owner = [-1] * capacity
        self.lists = [list(range(capacity))] + [[] for _ in range(N_CLASS - 1)]
        self.where = [0] * capacity
        self.n_filled = 0
        self.score = np.zeros(n_layer * n_expert, dtype=np.float32)
        self.stamp = [-1] * (n_layer * n_expert)
        self.clock = [0] * n_layer
        self.tables = [[capacity] * n_expert for _ in range(n_layer)]
        self.carry = [0] * n_layer

    def touch(self, slot, c):
        lst = self.lists[self.where[slot]]
        if self.where[slot] == c and lst and lst[-1] == slot:
            return
        lst.remove(slot)
        self.lists[c].append(slot)
        self.where[slot] = c

    def call(self, il, n_used, cpu, ids):
        n_tokens = len(ids) // n_used
        quota = self.cpu_quota if cpu and self.n_filled == self.capacity else 0
        seen = set()
        unique = []
        for e in ids:
            assert 0 <= e < self.n_expert
            if e not in seen:
                seen.add(e)
                unique.append(e)
        assert len(unique) <= self.capacity
        table = self.tables[il]
        now = self.clock[il]
        misses = []
        hits = 0
        for e in unique:
            k = il * self.n_expert + e
            decay = np.float32(2.0 ** float(np.float32(self.stamp[k] - now) * np.float32(0.0078125)))
            self.score[k] = np.float32(decay * self.score[k]) + np.float32(1.0)
            self.stamp[k] = now
            s = table[e]
            if s >= self.capacity:
                misses.append(e)
            else:
                self.touch(s, klass(self.score[k]))
                hits += 1

        x = self.carry[il] + quota * len(misses)
        self.carry[il] = x % 65536
        n_cpu = min(len(misses), x // 65536)
        stage = []
        if n_cpu > 0:
            misses.sort(key=lambda e: (float(self.score[il * self.n_expert + e]), e))
            rows = [ids[t * n_used:(t + 1) * n_used] for t in range(n_tokens)]
            used = [set() for _ in range(n_tokens)]  # stage slots each token already uses
            p, m = 0, n_cpu
            while p < m:
                e = misses[p]
                tokens = [t for t in range(n_tokens) if e in rows[t]]
                taken = set()
                for t in tokens:
                    taken |= used[t]
                b = next((i for i in range(64) if i not in taken), 64)
                if b < self.n_stage:
                    for t in tokens:
                        used[t].add(b)
                    table[e] = self.capacity + b
                    stage.append([e, self.capacity + b])
                    p += 1
                else:
                    misses[p], misses[m - 1] = misses[m - 1], misses[p]
                    m -= 1
            misses = misses[m:]

        fills = []
        for e in sorted(misses):
            victim, best = None, -1.0
            for c in range(N_CLASS):
                hit = None
                for s in self.lists[c]:
                    o = self.owner[s]
                    if o < 0:
                        hit = ("fresh", s)
                        break
                    ol, oe = divmod(o, self.n_expert)
                    if ol != il or oe not in seen:
                        hit = ("old", s)
                        break
                if hit is None:
                    continue
                if hit[0] == "fresh":
                    victim = hit[1]
                    self.n_filled += 1
                    break
                s = hit[1]
                o = self.owner[s]
                age = (self.clock[o // self.n_expert] - self.stamp[o]) / 2.0 ** c
                if age > best:
                    best, victim = age, s
            assert victim is not None, "no victim"
            o = self.owner[victim]
            if o >= 0:
                self.tables[o // self.n_expert][o % self.n_expert] = self.absent
            self.owner[victim] = il * self.n_expert + e
            table[e] = victim
            self.touch(victim, klass(self.score[il * self.n_expert + e]))
            fills.append([e, victim])
        self.clock[il] += n_tokens
        return {"hits": hits, "fills": fills, "stage": stage}


def main():
    spec = json.load(open(sys.argv[1]))
    g = Group(spec["n_layer"], spec["n_expert"], spec["capacity"], spec["n_stage"], spec["cpu_quota"])
    out = []
    hits = misses = 0
    for c in spec["calls"]:
        r = g.call(c["layer"], c["n_used"], c.get("cpu", False), c["ids"])
        out.append(r)
        hits += r["hits"]
        misses += len(r["fills"]) + len(r["stage"])
    json.dump({"calls": out, "hits": hits, "misses": misses, "tables": g.tables, "owner": g.owner}, sys.stdout)


if __name__ == "__main__":
    main()
