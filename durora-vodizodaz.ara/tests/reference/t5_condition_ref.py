#!/usr/bin/env python3
"""A numpy reference of the conditioners over a T5 encoder (SD3, T5-only,
Flux), composed from the CLIP encoder of clip_text_ref.py, the T5 encoder
of t5_encoder_ref.py and the emphasis rule of clip_condition_ref.py.

    t5_condition_ref.py CASE.json

CASE.json names the weight file ("weights", or "clip_weights" and
"t5_weights" apart), the CLIP-L and CLIP-G configurations (null
when absent), the T5 configuration (null when absent) and a list of runs,
each of one kind:

  "sd3":  the three padded (ids, weights) lists, CLIP-L, CLIP-G, T5 (empty
          when absent), the clip skip already resolved and zero_masked.
          Lists shorter than the longest are extended by empty 77-id windows
          (begin 49406, end 49407, pads 49407 for CLIP-L and 0 for CLIP-G;
          end 1 and pads 0 for T5). Per window: CLIP-L and CLIP-G hidden
          states side by side (768 and 1280 zeros when absent), then the 77
          T5 columns (4096 zeros when absent), the narrower side padded with
          zeros to the wider's width; the pooled rows of window 0 at the
          first end id.
  "flux": the CLIP-L and T5 lists; the pooled CLIP-L row of the first 77
          ids, the T5 windows of 256 side by side (zeros without T5).
  "t5":   ids, weights and the additive mask; windows of 512 (or "window"),
          the mask given to the encoder for every query when use_mask;
          zero_masked zeroes
          the padded columns; the returned mask has its first t5_mask_pad
          infinite entries set to 0.

For each run it prints "case condition <name>", then "tensor context ..."
and "tensor vector ..." (hex float32 bits, innermost first).
"""

import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clip_condition_ref  # noqa: E402
import clip_text_ref  # noqa: E402
import t5_encoder_ref  # noqa: E402
from tensor_emit import bit_words  # noqa: E402


def emit(name, y):
    y = np.asarray(y, dtype=np.float32)
    dims = list(reversed(y.shape))
    words = ["tensor", name, str(len(dims))] + [str(d) for d in dims]
    words += bit_words(y.reshape(-1).view(np.uint32))
    print(" ".join(words))


def empty_window(kind):
    if kind == "t5":
        return [1] + [0] * 76
    pad = 49407 if kind == "l" else 0
    return [49406, 49407] + [pad] * 75


class Case:
    def __init__(self, case):
        self.clip = {}
        wclip = None
        for role in ("clip_l", "clip_g"):
            cfg = case.get(role)
            if cfg is not None:
                if wclip is None:
                    wclip = clip_text_ref.load(case.get("clip_weights", case.get("weights")))
                self.clip[role] = (clip_text_ref.Encoder(cfg, wclip), cfg)
        self.t5 = case.get("t5")
        self.w5 = t5_encoder_ref.read_safetensors(case.get("t5_weights", case.get("weights"))) if self.t5 else None

    def clip_run(self, role, ids, pooled, index, skip, final_norm):
        enc, _ = self.clip[role]
        return enc.chunk(ids, None, pooled, index, skip, final_norm)

    def t5_run(self, ids, mask=None):
        return t5_encoder_ref.encode(self.w5, self.t5, ids, mask)


def first_end(ids):
    return ids.index(49407) if 49407 in ids[:77] else 76


def sd3(c, r):
    lists = [list(map(list, p)) for p in r["lists"]]
    longest = max(len(p[0]) for p in lists)
    chunks = longest // 77
    present = ["clip_l" in c.clip, "clip_g" in c.clip, c.t5 is not None]
    for e, kind in enumerate(("l", "g", "t5")):
        while present[e] and len(lists[e][0]) < chunks * 77:
            lists[e][0] += empty_window(kind)
            lists[e][1] += [1.0] * 77
    wl = c.clip["clip_l"][1]["hidden_size"] if present[0] else 768
    wg = c.clip["clip_g"][1]["hidden_size"] if present[1] else 1280
    pg = (c.clip["clip_g"][1]["projection_dim"] or wg) if present[1] else 1280
    wt = c.t5["model_dim"] if present[2] else 4096
    out, pooled = [], None
    for k in range(chunks):
        s = slice(77 * k, 77 * k + 77)
        parts, pools = [], []
        for e, role, width, pw in ((0, "clip_l", wl, wl), (1, "clip_g", wg, pg)):
            if present[e]:
                ids = lists[e][0][s]
                h = clip_condition_ref.weigh(c.clip_run(role, ids, False, 0, r["clip_skip"], False), lists[e][1][s])
                pools.append(c.clip_run(role, ids, True, first_end(ids), r["clip_skip"], False))
            else:
                h = np.zeros((77, width))
                pools.append(np.zeros(pw))
            parts.append(h)
        clip = np.concatenate(parts, axis=1)
        t = clip_condition_ref.weigh(c.t5_run(lists[2][0][s]), lists[2][1][s]) if present[2] else np.zeros((77, wt))
        width = max(clip.shape[1], wt)
        clip = np.pad(clip, ((0, 0), (0, width - clip.shape[1])))
        t = np.pad(t, ((0, 0), (0, width - wt)))
        chunk = np.concatenate([clip, t], axis=0)
        if r["zero_masked"]:
            chunk = chunk * 0.0
        out.append(chunk)
        if k == 0:
            pooled = np.concatenate(pools)
    return np.concatenate(out, axis=0), pooled


def flux(c, r):
    (lid, _lw), (tid, tw) = r["lists"]
    chunks = max(256 if lid else 0, len(tid)) // 256
    wt = c.t5["model_dim"] if c.t5 else 4096
    if "clip_l" in c.clip:
        vec = c.clip_run("clip_l", lid[:77], True, first_end(lid[:77]), r["clip_skip"], True)
    else:
        vec = np.zeros(768)
    out = []
    for m in range(chunks):
        s = slice(256 * m, 256 * m + 256)
        if c.t5:
            h = clip_condition_ref.weigh(c.t5_run(tid[s]), tw[s])
            if r["zero_masked"]:
                h = h * 0.0
        else:
            h = np.zeros((256, wt))
        out.append(h)
    return np.concatenate(out, axis=0), vec


def t5only(c, r):
    ids, ws, mask = r["ids"], r["weights"], [float(m) for m in r["mask"]]
    n = r.get("window", 512)
    out = []
    for k in range(len(ids) // n):
        s = slice(n * k, n * k + n)
        m = np.array(mask[s])
        enc_mask = np.tile(m, (n, 1)) if r["use_mask"] else None
        h = clip_condition_ref.weigh(c.t5_run(ids[s], enc_mask), ws[s])
        if r["zero_masked"]:
            h = np.where((m < 0.0)[:, None], 0.0, h)
        out.append(h)
    vec = list(mask)
    left = r["t5_mask_pad"]
    for i, v in enumerate(vec):
        if left <= 0:
            break
        if np.isinf(v):
            vec[i] = 0.0
            left -= 1
    return np.concatenate(out, axis=0), np.array(vec)


def main():
    with open(sys.argv[1]) as f:
        case = json.load(f)
    c = Case(case)
    for r in case["runs"]:
        context, vec = {"sd3": sd3, "flux": flux, "t5": t5only}[r["kind"]](c, r)
        print("case condition " + r["name"])
        emit("context", context[None, :, :] if r["kind"] != "flux" or c.t5 else context)
        emit("vector", vec)


if __name__ == "__main__":
    main()
