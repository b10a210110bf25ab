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


def download(repo_id, patterns=None, announce=None):
    """announce(), where given, is called before a download that the
    client's cache cannot answer without the hub (a first run)."""
    if os.environ.get("RUNTIME_NO_HUB") == "1":
        raise HubUnavailable("RUNTIME_NO_HUB=1")
    try:
        from huggingface_hub import snapshot_download
    except ImportError as e:
        raise HubUnavailable(f"the hub client is not installed ({e}); scripts/setup installs it")
    if announce is not None:
        try:
            snapshot_download(repo_id=repo_id, allow_patterns=patterns, local_files_only=True)
        except Exception:  # not in the cache (the client's own error kinds)
            announce()
    try:
        return snapshot_download(repo_id=repo_id, allow_patterns=patterns)
    except Exception as e:  # the client's own errors: refused, not found, offline
        raise HubUnavailable(f"{repo_id}: {type(e).__name__}: {e}")


def fetch(repo_id, patterns=None):
    try:
        return download(repo_id, patterns)
    except HubUnavailable as e:
        skip(str(e))


# The checkpoint's files a conversion reads.
CHECKPOINT_FILES = ["config.json", "*.safetensors", "model.safetensors.index.json", "tokenizer.json",
                    "tokenizer_config.json"]


def cache_dir():
    """Where converted files live: $RUNTIME_MODEL_CACHE, else
    ~/.cache/runtime-models; never the source tree."""
    d = os.environ.get("RUNTIME_MODEL_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "runtime-models")
    os.makedirs(d, exist_ok=True)
    return d


def _cached(name, make, current=None, announce=None):
    # made once under a name of this process's own, then renamed into
    # place, so that tests converting the same checkpoint at once never read
    # a half-written file; current(path), where given, says whether a file
    # already there may serve (else it is made again)
    path = os.path.join(cache_dir(), name)
    if not os.path.exists(path) or (current is not None and not current(path)):
        if announce is not None:
            announce(path)
        tmp = "%s.%d.tmp" % (path, os.getpid())
        try:
            make(tmp)
            os.replace(tmp, path)
        finally:
            if os.path.exists(tmp):
                os.remove(tmp)
    return path


def content_key(paths, texts=()):
    """A hash of the files' bytes and the texts, in order: names a result
    that depends on nothing else."""
    import hashlib

    h = hashlib.sha256()
    for path in paths:
        f = hashlib.sha256()
        with open(path, "rb") as src:
            for block in iter(lambda: src.read(1 << 20), b""):
                f.update(block)
        h.update(f.digest())
    for text in texts:
        h.update(hashlib.sha256(text.encode()).digest())
    return h.hexdigest()[:24]


def cached_result(kind, paths, texts, make):
    """The file make(path) writes from the files of paths and the texts,
    made once per content of them (the bytes, not the names or times) and
    kept in the cache folder: a reference's numbers for a converted model,
    whose files and code the key covers, are the same numbers the next run
    would compute."""
    return _cached("%s-%s" % (kind, content_key(paths, texts)), make)


def reference_pass(kind, script, spec, paths, tmp, preload=()):
    """The OUT file of `script SPEC OUT` (a numpy reference of this folder,
    run forked with preload imported: script_server.run_forked) for spec,
    whose files are paths, kept in the cache: keyed by the bytes of paths,
    spec, the sources of the reference's passes, numpy's version and the
    BLAS thread count (a float32 pass's sums depend on it). A hub test's
    pass over a published model takes seconds to minutes, the same numbers
    each run."""
    import json

    import numpy as np
    import script_server

    here = os.path.dirname(os.path.abspath(__file__))
    sources = [os.path.join(here, n) for n in sorted(os.listdir(here))
               if n in ("lm_score.py", "gguf_reader.py", "safetensors_ref.py") or
               (n.startswith("lm_forward") and n.endswith(".py"))]
    spec_path = os.path.join(tmp, kind + ".json")
    with open(spec_path, "w") as f:
        json.dump(spec, f)

    def make(out):
        code = script_server.run_forked([os.path.join(here, script), spec_path, out], preload)
        if code != 0:
            raise RuntimeError("%s %s: exit code %d" % (script, spec_path, code))

    texts = [script, json.dumps(spec, sort_keys=True), np.__version__, os.environ.get("OPENBLAS_NUM_THREADS", "")]
    return cached_result(kind, list(paths) + sources, texts, make)


def converted(repo_id, ttype="f16"):
    """The model converted into the project's format (f32, f16 or q8_0),
    once per revision of the checkpoint; skips as fetch() does."""
    folder = fetch(repo_id, CHECKPOINT_FILES)
    revision = os.path.basename(os.path.normpath(folder))[:12]
    return converted_folder(folder, ttype, "%s-%s" % (repo_id.replace("/", "--"), revision))


def file_stamp(path):
    """The converter's stamp a GGUF file carries (general.source.converter,
    written second, after the architecture), or None: read from the head of
    the file only."""
    import gguf_reader

    import checkpoint_convert

    try:
        with open(path, "rb") as f:
            head = f.read(1 << 16)
        r = gguf_reader.Reader(head)
        if r.take(4) != b"GGUF" or r.unpack("<I") not in (2, 3):
            return None
        r.unpack("<q")
        for _ in range(min(r.unpack("<q"), 2)):
            key = r.string()
            vtype = r.unpack("<I")
            if key == checkpoint_convert.SOURCE_KEY:
                value = r.value(vtype)
                return value if isinstance(value, str) else None
            if vtype != 8:  # (the architecture, a text)
                return None
            r.string()
    except (OSError, UnicodeError, gguf_reader.GgufError):
        return None
    return None


def converted_folder(folder, ttype="f16", stem=None, announce=None):
    """A checkpoint folder converted once into the cache, again when the
    file there was made by another version of the converter or from another
    source: another hub revision, or the folder's weights (sizes, times) or
    JSON files (their bytes) changed. announce(path), where given, is
    called before a conversion."""
    import hashlib

    import checkpoint_convert

    if stem is None:
        folder = os.path.realpath(folder)
        stem = "%s-%s" % (os.path.basename(folder), hashlib.sha256(folder.encode()).hexdigest()[:12])
    stamp = checkpoint_convert.converter_stamp(folder)
    return _cached("%s-%s.gguf" % (stem, ttype), lambda tmp: checkpoint_convert.convert(folder, tmp, ttype),
                   lambda path: file_stamp(path) == stamp, announce)


def requantized(path, ttype, tool):
    """A converted file quantised to ttype by the tensor library's own
    quantiser (the gguf_quantize tool), once."""
    import subprocess

    base = os.path.basename(path)
    name = base[: -len(".gguf")] + "-to-" + ttype + ".gguf"
    # (the quantiser copies the keys, the converter's stamp among them: a
    # file quantised from an older conversion is quantised again)
    return _cached(name, lambda tmp: subprocess.run([tool, path, tmp, ttype], check=True, stdout=subprocess.DEVNULL),
                   lambda out: file_stamp(out) == file_stamp(path))
