"""The lines a reference prints for the C++ tests to read back: a case
"case <kind> <name> <key>=<value>..." followed by its tensors, each
"tensor <label> <rank> <extents, innermost first> <float32 bit patterns>"."""

import numpy as np


def emit_tensor(label, a):
    """A scalar goes out as one value of rank 1."""
    a = np.ascontiguousarray(a, dtype=np.float32)
    shape = list(reversed(a.shape)) or [1]
    words = ["tensor", label, str(len(shape))] + [str(e) for e in shape]
    words += ["%08x" % v for v in a.reshape(-1).view(np.uint32)]
    print(" ".join(words))


def emit_case(kind, name, params, tensors):
    words = ["case", kind, name] + ["%s=%s" % (k, v) for k, v in params.items()]
    print(" ".join(words))
    for label, a in tensors.items():
        emit_tensor(label, a)
