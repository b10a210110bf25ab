#!/usr/bin/env python3
"""Folds a block-diagonal Walsh-Hadamard rotation into a language model's
weights, in numpy, from the file format alone.

    hadamard_fold.py IN OUT [--block B] [--signs SEED] [--gdn-grouped]
                     [--names N1,N2,..] [--no-inverse]

The activation transform T of a row x of width n is: for a grouped
gated-delta-net output projection, the value heads reordered from
(head size a, groups g, heads per group t) to (a, t, g); then, with
--signs, x times a vector of +-1 drawn from SEED (one vector per width);
then every block of B values multiplied by the normalised Sylvester matrix
H (H[j][k] = +-1/sqrt(B) by the parity of the set bits of j AND k). T is
orthogonal, so a weight row w folded as T(w) gives T(w) . T(x) = w . x:
the folded weight expects rotated activations. The token table is stored
as T(e) for every row (the graph turns looked-up rows back), and serves as
the folded head too when the file has no "output.weight" (version 2, tied).

Folded are the f32 tensors whose names the loader accepts ("output.weight"
and the listed "blk.N.<kind>.weight" kinds), or those of --names. The OUT
file holds the same pairs and tensors (in the same order) plus the
"vornel.hadamard." keys.
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gguf_reader  # noqa: E402

KINDS = {
    "attn_q", "attn_k", "attn_v", "attn_qkv", "attn_gate", "attn_output", "ffn_gate", "ffn_up", "ffn_down",
    "ffn_gate_exps", "ffn_up_exps", "ffn_down_exps", "ffn_gate_up_exps", "ffn_gate_shexp", "ffn_up_shexp",
    "ffn_down_shexp", "ssm_out",
}

T_U32, T_I32, T_BOOL, T_STR, T_ARR = 4, 5, 7, 8, 9
F32 = 0


def foldable(name):
    if name == "output.weight":
        return True
    parts = name.split(".")
    return (len(parts) == 4 and parts[0] == "blk" and parts[1].isdigit() and parts[2] in KINDS
            and parts[3] == "weight")


def sylvester(b):
    j = np.arange(b)[:, None]
    k = np.arange(b)[None, :]
    parity = np.vectorize(lambda v: bin(int(v)).count("1") & 1)(j & k)
    return np.where(parity == 0, 1.0, -1.0) / np.sqrt(b)


def transform(rows, b, sign, group):
    """T applied to every row of rows (shape (..., n)), in float64."""
    x = rows.astype(np.float64)
    n = x.shape[-1]
    if group is not None:
        a, g, t = group
        lead = x.shape[:-1]
        x = x.reshape(lead + (t, g, a))
        x = np.swapaxes(x, -3, -2).reshape(lead + (n,))
    if sign is not None:
        x = x * sign
    h = sylvester(b)
    blocks = x.reshape(x.shape[:-1] + (n // b, b))
    return (blocks @ h.T).reshape(x.shape)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("src")
    ap.add_argument("dst")
    ap.add_argument("--block", type=int, default=16)
    ap.add_argument("--signs", type=int, default=None, help="seed of explicit sign vectors")
    ap.add_argument("--gdn-grouped", action="store_true")
    ap.add_argument("--names", default=None)
    ap.add_argument("--no-inverse", action="store_true")
    args = ap.parse_args(argv[1:])

    pairs, tensors, data_offset, _ = gguf_reader.read_file(args.src)
    kv = {k: v for k, _, v in pairs}
    arch = kv["general.architecture"]
    alignment = kv.get("general.alignment", gguf_reader.DEFAULT_ALIGNMENT)
    with open(args.src, "rb") as f:
        raw = f.read()

    names = set(args.names.split(",")) if args.names else None
    has_output = any(t[0] == "output.weight" for t in tensors)
    tied = not has_output

    def arrays():
        for name, ttype, shape, offset in tensors:
            n = gguf_reader.tensor_nbytes(ttype, shape)
            yield name, ttype, shape, raw[data_offset + offset:data_offset + offset + n]

    folded, widths = [], set()
    for name, ttype, shape, _ in arrays():
        pick = (name in names) if names is not None else foldable(name)
        if pick and ttype == F32:
            folded.append(name)
            widths.add(shape[0])
    inverse = [] if args.no_inverse else ["token_embd.weight"]
    for name, _, shape, _ in arrays():
        if name in inverse:
            widths.add(shape[0])

    rng = np.random.default_rng(args.signs) if args.signs is not None else None
    signs = {w: rng.choice([-1, 1], size=w).astype(np.int32) for w in sorted(widths)} if rng else {}

    group = None
    if args.gdn_grouped:
        n_v = kv["%s.ssm.time_step_rank" % arch]
        n_g = kv["%s.ssm.group_count" % arch]

    out_tensors = []
    for name, ttype, shape, data in arrays():
        if name in folded or name in inverse:
            rows = np.frombuffer(data, dtype="<f4").reshape(-1, shape[0])
            g = None
            if args.gdn_grouped and ".ssm_out." in name:
                g = (shape[0] // n_v, n_g, n_v // n_g)
            out = transform(rows, args.block, signs.get(shape[0]), g).astype("<f4").tobytes()
            out_tensors.append((name, ttype, shape, len(out), out))
        else:
            out_tensors.append((name, ttype, shape, len(data), data))

    keys = [
        ("vornel.hadamard.version", T_U32, 2 if tied else 1),
        ("vornel.hadamard.tied_output", T_BOOL, tied),
        ("vornel.hadamard.block_size", T_U32, args.block),
        ("vornel.hadamard.transform", T_STR, "normalized-sylvester-walsh-hadamard"),
        ("vornel.hadamard.axis", T_STR, "input-last-dimension"),
        ("vornel.hadamard.sign_mode", T_STR, "explicit" if signs else "identity"),
    ]
    if signs:
        keys.append(("vornel.hadamard.sign_widths", T_ARR, (T_I32, [int(w) for w in signs])))
        keys.append(("vornel.hadamard.sign_values", T_ARR,
                     (T_I32, [int(v) for w in signs for v in signs[w]])))
    # a tied file names its table once, as the inverse table; the loader
    # binds it as the head too
    keys.append(("vornel.hadamard.weight_names", T_ARR, (T_STR, [n for n in folded if n != "token_embd.weight"])))
    if inverse:
        keys.append(("vornel.hadamard.inverse_weight_names", T_ARR, (T_STR, inverse)))
    if args.gdn_grouped:
        keys.append(("vornel.hadamard.gdn_v_grouped", T_BOOL, True))
    gguf_reader.write_gguf(args.dst, list(pairs) + keys, out_tensors, alignment=alignment)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
