"""The line a reference prints for each tensor the C++ tests read back:
"tensor <label> <rank> <extents, innermost first> <float32 bit patterns>"."""

import numpy as np


def emit_tensor(label, a):
    a = np.ascontiguousarray(a, dtype=np.float32)
    shape = list(reversed(a.shape))
    words = ["tensor", label, str(len(shape))] + [str(e) for e in shape]
    words += ["%08x" % v for v in a.reshape(-1).view(np.uint32)]
    print(" ".join(words))
