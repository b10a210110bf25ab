#!/usr/bin/env python3
"""The ROdIV command line of lm_forward.py, which reads every architecture
the tiny-model kit writes: `rodiv_forward.py SPEC OUT` as before.

`rodiv_forward.py --serve` runs one pass per line of standard input, "SPEC
OUT" separated by a tab, and answers each with a line "ok" or "failed" on
standard output (the passes' own output goes to standard error): a test that
asks for many passes starts the interpreter and numpy once instead of once
a pass. Each pass starts from the module's state as a new process has it."""

import os
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lm_forward  # noqa: E402


def serve():
    replies = os.fdopen(os.dup(1), "w")
    sys.stdout = sys.stderr
    for line in sys.stdin:
        spec, _, out = line.rstrip("\n").partition("\t")
        # the rounding-tie search is the one state a pass leaves behind
        lm_forward.Q8.__init__()
        try:
            ok = lm_forward.main([sys.argv[0], spec, out]) == 0
        except Exception:
            traceback.print_exc()
            ok = False
        sys.stderr.flush()
        replies.write("ok\n" if ok else "failed\n")
        replies.flush()
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        sys.exit(serve())
    sys.exit(lm_forward.main(sys.argv))
