"""Published checkpoints from the model hub, for the tests labelled `hub`.

`fetch(repo_id, patterns)` downloads the files of a model's main branch that
match the patterns (once: the client keeps its own cache) and returns the
local folder. When the hub cannot be had (RUNTIME_NO_HUB=1, no client in the
environment, the model refused or unreachable) it prints why and ends the
process with SKIP_CODE, which CTest reports as skipped, never as passed.
`download(repo_id, patterns)` is the same for programs that are not tests:
it raises HubUnavailable with the reason instead.
"""

import os
import sys

SKIP_CODE = 77


def skip(why):
    print(f"skipped: {why}", flush=True)
    sys.exit(SKIP_CODE)


class HubUnavailable(Exception):
    pass


def download(repo_id, patterns=None):
    if os.environ.get("RUNTIME_NO_HUB") == "1":
        raise HubUnavailable("RUNTIME_NO_HUB=1")
    try:
        from huggingface_hub import snapshot_download
    except ImportError as e:
        raise HubUnavailable(f"the hub client is not installed ({e}); scripts/setup installs it")
    try:
        return snapshot_download(repo_id=repo_id, allow_patterns=patterns)
    except Exception as e:  # the client's own errors: refused, not found, offline
        raise HubUnavailable(f"{repo_id}: {type(e).__name__}: {e}")


def fetch(repo_id, patterns=None):
    try:
        return download(repo_id, patterns)
    except HubUnavailable as e:
        skip(str(e))
