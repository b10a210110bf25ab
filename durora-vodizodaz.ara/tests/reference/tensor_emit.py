"""The lines a reference prints for the C++ tests to read back: a case
"case <kind> <name> <key>=<value>..." followed by its tensors, each
"tensor <label> <rank> <extents, innermost first> <float32 bit patterns>"."""

import numpy as np

HEX_DIGITS = np.frombuffer(b"0123456789abcdef", dtype=np.uint8)


def bit_words(bits):
    """The 32-bit words of bits as "%08x" each would write them, joined by
    spaces into one string, in a list (empty for no words), so that
    " ".join(words + bit_words(bits)) is the line a word at a time makes. A
    tensor of a million values takes about a fifth of the time that
    formatting each value in Python does."""
    bits = np.ascontiguousarray(bits, dtype=np.uint32).reshape(-1)
    if bits.size == 0:
        return []
    chars = np.empty((bits.size, 9), dtype=np.uint8)
    for i in range(8):
        chars[:, i] = HEX_DIGITS[(bits >> np.uint32(28 - 4 * i)) & np.uint32(15)]
    chars[:, 8] = ord(" ")
    return [chars.tobytes()[:-1].decode("ascii")]


def emit_tensor(label, a):
    """A scalar goes out as one value of rank 1."""
    a = np.ascontiguousarray(a, dtype=np.float32)
    shape = list(reversed(a.shape)) or [1]
    words = ["tensor", label, str(len(shape))] + [str(e) for e in shape]
    words += bit_words(a.view(np.uint32))
    print(" ".join(words))


def emit_case(kind, name, params, tensors):
    words = ["case", kind, name] + ["%s=%s" % (k, v) for k, v in params.items()]
    print(" ".join(words))
    for label, a in tensors.items():
        emit_tensor(label, a)
