#!/usr/bin/env python3
"""numpy reference for the host tensor's arithmetic and shape operations.

Prints seeded random cases, one record per line:
  case <kind> <words...>
  tensor <label> <rank> <e0> ... <ek> <float32 bits in hex, memory order>

Host shapes list dimension 0 (the fastest varying) first; a host tensor
[e0, ..., ek] is the numpy array of shape (ek, ..., e0) in C order, so host
dimension d is numpy axis rank-1-d, and broadcasting from host dimension 0
is numpy's trailing-axis rule.

usage: tensor_reference.py arithmetic|shape <seed>
"""
import sys

import numpy as np

from tensor_emit import bit_words


def host_shape(a):
    return list(reversed(a.shape))


def emit_tensor(label, a):
    a = np.ascontiguousarray(a, dtype=np.float32)
    shape = host_shape(a)
    words = ["tensor", label, str(len(shape))] + [str(e) for e in shape]
    words += bit_words(a.reshape(-1).view(np.uint32))
    print(" ".join(words))


def random_array(rng, shape_host):
    np_shape = tuple(reversed(shape_host))
    return rng.uniform(-2.0, 2.0, size=np_shape).astype(np.float32)


def random_pair(rng):
    """Two host shapes that broadcast: numpy's rule from the last axis."""
    rank = int(rng.integers(1, 5))
    out = [int(rng.integers(1, 7)) for _ in range(rank)]
    def shrink(shape):
        s = [1 if rng.random() < 0.35 else e for e in shape]
        # drop some of the highest host dimensions (numpy's leading axes)
        keep = int(rng.integers(1, len(s) + 1))
        return s[:keep]
    return shrink(out), shrink(out)


OPS = {"add": np.add, "sub": np.subtract, "mul": np.multiply, "div": np.divide}


def arithmetic(rng):
    for _ in range(60):
        ls, rs = random_pair(rng)
        a = random_array(rng, ls)
        b = random_array(rng, rs)
        for name, fn in OPS.items():
            print("case binary %s" % name)
            emit_tensor("lhs", a)
            emit_tensor("rhs", b)
            emit_tensor("out", fn(a, b))
    for _ in range(30):
        ls, rs = random_pair(rng)
        out_shape = list(np.broadcast_shapes(tuple(reversed(ls)), tuple(reversed(rs))))
        a = random_array(rng, list(reversed(out_shape)))
        b = random_array(rng, rs)
        for name, fn in OPS.items():
            r = a.copy()
            fn(r, b, out=r)
            print("case inplace %s" % name)
            emit_tensor("lhs", a)
            emit_tensor("rhs", b)
            emit_tensor("out", r)


def shape_ops(rng):
    for _ in range(40):
        rank = int(rng.integers(1, 5))
        shape = [int(rng.integers(1, 6)) for _ in range(rank)]
        a = random_array(rng, shape)
        dim = int(rng.integers(0, rank))
        axis = rank - 1 - dim
        e = shape[dim]
        start = int(rng.integers(0, e + 1))
        end = int(rng.integers(start, e + 1))
        # the host call may name the same bounds counted from the end
        # (a negative bound b means b + e)
        hs = start - e if rng.random() < 0.5 and start < e else start
        he = end - e if rng.random() < 0.5 and end < e else end
        idx = [slice(None)] * rank
        idx[axis] = slice(start, end)
        print("case slice %d %d %d" % (dim, hs, he))
        emit_tensor("in", a)
        emit_tensor("out", a[tuple(idx)])

        src_shape = list(shape)
        src_shape[dim] = end - start
        src = random_array(rng, src_shape)
        dst = a.copy()
        dst[tuple(idx)] = src
        print("case slice_assign %d %d %d" % (dim, hs, he))
        emit_tensor("dst", a)
        emit_tensor("src", src)
        emit_tensor("out", dst)

        other_shape = list(shape)
        other_shape[dim] = int(rng.integers(0, 4))
        b = random_array(rng, other_shape)
        print("case concat %d" % dim)
        emit_tensor("lhs", a)
        emit_tensor("rhs", b)
        emit_tensor("out", np.concatenate([a, b], axis=axis))

        chunks = int(rng.integers(1, 4))
        cshape = list(shape)
        cshape[dim] = chunks * int(rng.integers(1, 3))
        c = random_array(rng, cshape)
        print("case chunk %d %d" % (chunks, dim))
        emit_tensor("in", c)
        for k, piece in enumerate(np.split(c, chunks, axis=axis)):
            emit_tensor("piece%d" % k, piece)

        dims = [int(d) for d in rng.permutation(rank)]
        # result host dimension j is input host dimension dims[j]:
        # numpy axis rank-1-j of the result is input axis rank-1-dims[j]
        axes = [0] * rank
        for j in range(rank):
            axes[rank - 1 - j] = rank - 1 - dims[j]
        print("case permute " + " ".join(str(d) for d in dims))
        emit_tensor("in", a)
        emit_tensor("out", np.transpose(a, axes))


def main():
    kind, seed = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(seed)
    {"arithmetic": arithmetic, "shape": shape_ops}[kind](rng)


if __name__ == "__main__":
    main()
