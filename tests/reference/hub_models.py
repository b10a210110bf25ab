"""Published checkpoints from the model hub, for the tests labelled `hub`.

`fetch(repo_id, patterns)` downloads the files of a model's main branch that
match the patterns (once: the client keeps its own cache) and returns the
local folder. When the hub cannot be had (RUNTIME_NO_HUB=1, no client in the
environment, the model refused or unreachable) it prints why and ends the
process with SKIP_CODE, which CTest reports as skipped, never as passed.
"""

import os
import sys

SKIP_CODE = 77


def skip(why):
    print(f"skipped: {why}", flush=True)
    sys.exit(SKIP_CODE)


def fetch(repo_id, patterns=None):
    if os.environ.get("RUNTIME_NO_HUB") == "1":
        skip("RUNTIME_NO_HUB=1")
    try:
        from huggingface_hub import snapshot_download
    except ImportError as e:
        skip(f"the hub client is not installed ({e}); scripts/setup installs it")
    try:
        return snapshot_download(repo_id=repo_id, allow_patterns=patterns)
    except Exception as e:  # the client's own errors: refused, not found, offline
        skip(f"{repo_id}: {type(e).__name__}: {e}")
