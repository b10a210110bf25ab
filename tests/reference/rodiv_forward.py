#!/usr/bin/env python3
"""The ROdIV command line of lm_forward.py, which reads every architecture
the tiny-model kit writes: `rodiv_forward.py SPEC OUT` as before. C++ tests
run it through the script server (tests/support/python_scripts.cpp), which
forks each pass from an interpreter with numpy and lm_forward imported."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lm_forward  # noqa: E402


if __name__ == "__main__":
    sys.exit(lm_forward.main(sys.argv))
