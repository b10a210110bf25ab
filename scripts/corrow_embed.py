#!/usr/bin/env python3
"""Embeds sentences with a published sentence-embedding model through
`corrow` and prints each sentence's pooled, normalised embedding (its first
values) and the cosine similarity of every pair.

The model is a hub name (downloaded once by the hub's client) or a
checkpoint folder of your own (a BERT encoder: config.json, safetensors,
tokenizer.json); either is converted once into the project's format
(tests/reference/checkpoint_convert.py) in a cache folder outside the tree
($RUNTIME_MODEL_CACHE, else ~/.cache/runtime-models). The worker runs the
whole encoder as a stage without head and returns each token's hidden row;
the rows are pooled as the model's 1_Pooling/config.json says (the mean
over the attention mask, every row of a lone sentence, or the [CLS] row;
the mean when the folder has no such file) and divided by their length.

A name the hub answers with "not found" or "forbidden" is a mistyped name
(status 2); a hub that cannot be reached at all ends with status 77. The
wrapper scripts/corrow-embed runs this script with --check first, which
refuses a mistyped option, value or folder before the build.
"""

import argparse
import json
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "reference"))
sys.path.insert(0, os.path.join(HERE, "lib"))
import corrow_chat  # noqa: E402  (the hub's refusals, folders and thread counts, shared with the chat)
import frame_client as fc  # noqa: E402
import python_env  # noqa: E402
import hub_models  # noqa: E402
from demo_cli import DemoParser  # noqa: E402

NAME = "scripts/corrow-embed"
DEFAULT_MODEL = "sentence-transformers/all-MiniLM-L6-v2"
FILES = hub_models.CHECKPOINT_FILES + ["modules.json", "1_Pooling/config.json"]
SHOWN = 6  # values of each embedding printed


def parser():
    threads = corrow_chat.default_threads()
    ap = DemoParser(NAME, usage='%(prog)s SENTENCE [SENTENCE ...] [--model NAME|FOLDER] [--type f32|f16|q8_0] '
                    '[--threads N]', description="Embeds sentences with a published sentence-embedding model "
                    "through `corrow` and prints\neach sentence's pooled, normalised embedding (its first %d "
                    "values) and the cosine\nsimilarity of every pair, then the embeddings per second (on standard "
                    "error)." % SHOWN, epilog="""The model is converted once into ~/.cache/runtime-models
($RUNTIME_MODEL_CACHE overrides it), never into the tree. The pooling is the
one the model's 1_Pooling/config.json names (mean or [CLS] row), else the mean.

environment: BUILD_DIR (default build/), JOBS (default: all processors);
CORROW_EMBED_SKIP_BUILD=1 or DEMO_SKIP_BUILD=1 uses the corrow already built.

examples:
  scripts/corrow-embed "A man is playing a guitar." "Someone plays an instrument." "The stock market fell today."
  scripts/corrow-embed "Hello" "Hi there" --model /path/to/checkpoint --type f16 --threads 4""")
    ap.hidden("--corrow")
    ap.add_argument("--check", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("sentences", metavar="SENTENCE", nargs="*", help="a sentence to embed")
    ap.add_argument("--model", default=DEFAULT_MODEL, metavar="NAME|FOLDER",
                    help="a sentence-embedding model of the Hugging Face hub, or a checkpoint folder of your own "
                    "(default: %(default)s)")
    ap.add_argument("--type", default="f32", choices=["f32", "f16", "q8_0"],
                    help="the converted weights' type (default: %(default)s)")
    ap.add_argument("--threads", type=int, default=threads, metavar="N",
                    help="threads that encode (default: the processors this process may use, at most %d: %d here)"
                    % (corrow_chat.MAX_THREADS, threads))
    return ap


def check(ap, args):
    """Everything that can be refused before the build."""
    if not args.sentences:
        ap.fail('no SENTENCE given, e.g. scripts/corrow-embed "A man is playing a guitar." "Someone plays music."')
    for s in args.sentences:
        if not s.strip():
            ap.fail("an empty SENTENCE has no embedding")
    if args.threads < 1:
        ap.fail("--threads: %d is below 1" % args.threads)
    if corrow_chat.looks_like_path(args.model):
        folder = os.path.expanduser(args.model)
        if not os.path.exists(folder):
            ap.fail("no such folder: %s" % args.model)
        if not os.path.isdir(folder):
            ap.fail("--model %s is a file, not a checkpoint folder" % args.model)


def pooling(ap, folder):
    """"mean" or "cls", as the model's pooling configuration says."""
    import checkpoint_convert as cc

    path = os.path.join(folder, "1_Pooling", "config.json")
    try:
        cfg = cc.json_fields(folder, os.path.join("1_Pooling", "config.json"), required=False)
        if cfg is None:
            return "mean"
        if cfg.bool("pooling_mode_mean_tokens", False):
            return "mean"
        if cfg.bool("pooling_mode_cls_token", False):
            return "cls"
    except cc.ConvertError as e:
        ap.fail(str(e))
    modes = sorted(k for k, v in cfg.value.items() if k.startswith("pooling_mode") and v)
    ap.fail("%s: pooling %s: only the mean and the [CLS] row are pooled here" % (path, ", ".join(modes) or "none"))


def encoder_only(ap, args):
    """A check of the checkpoint before it is converted: embeddings are the
    pooled rows of an encoder; a decoder's or an encoder-decoder's are not
    sentence embeddings, so such a model is refused naming its type."""
    import checkpoint_convert as cc
    import checkpoint_families

    def accept(folder):
        try:
            cfg = cc.json_fields(folder, "config.json")
        except cc.ConvertError as e:
            ap.fail("%s cannot be converted: %s" % (args.model, e))
        kind = cfg.raw("model_type")
        if kind not in checkpoint_families.ENCODERS:
            archs = cfg.raw("architectures")
            named = ", ".join(a for a in archs if isinstance(a, str)) if isinstance(archs, list) else ""
            ap.fail("%s is a %r model%s, not an encoder: embeddings come from encoder models (model type %s), "
                    "e.g. %s" % (args.model, kind, " (%s)" % named if named else "",
                                 ", ".join(checkpoint_families.ENCODERS), DEFAULT_MODEL))
    return accept


def embed(rows, width, mode):
    n = len(rows) // width
    if mode == "cls":
        v = list(rows[:width])
    else:
        v = [sum(rows[r * width + i] for r in range(n)) / n for i in range(width)]
    norm = math.sqrt(sum(x * x for x in v)) or 1.0
    return [x / norm for x in v]


def main():
    ap = parser()
    args = ap.parse_args()
    check(ap, args)
    if args.check:
        return
    python_env.require(["numpy"], NAME)  # (the converter's)
    ap.require_hidden(args)

    print("model: %s (%s, %d threads)" % (args.model, args.type, args.threads), file=sys.stderr, flush=True)
    path, folder = corrow_chat.model_file(ap, args, FILES, DEFAULT_MODEL, "corrow-embed", encoder_only(ap, args))
    mode = pooling(ap, folder)
    w = fc.Worker([args.corrow])
    try:
        def ask(req, payload=b""):
            got = w.request(req, payload)
            if got is None:
                raise SystemExit("corrow ended before answering %s" % req["type"])
            if got[0]["type"] == "error":
                raise SystemExit("corrow: %s" % got[0]["message"])
            return got

        ready = ask({"type": "init", "requireGpu": False, "modelPath": path, "isFirstStage": True,
                     "isLastStage": False, "nCtx": 512, "nThreads": args.threads})[0]
        width = ready["hiddenSize"]
        vectors = []
        start = time.perf_counter()
        for s in args.sentences:
            ids = ask({"type": "tokenize", "text": s, "addSpecial": True})[0]["ids"]
            if len(ids) > 512:
                raise SystemExit("corrow-embed: %r has %d tokens, more than the 512 the model reads" % (s, len(ids)))
            ask({"type": "begin"})
            _, data = ask({"type": "run", "kind": "tokens", "nTokens": len(ids)}, fc.pack_i32(ids))
            vectors.append(embed(fc.floats(data), width, mode))
        took = time.perf_counter() - start
    finally:
        w.close()
    for i, (s, v) in enumerate(zip(args.sentences, vectors)):
        print("%d. %s" % (i + 1, s))
        print("   [%s, ...] (%d values, %s pooling)" % (", ".join("%.4f" % x for x in v[:SHOWN]), len(v), mode))
    if len(vectors) > 1:
        print("cosine similarity:")
        for i in range(len(vectors)):
            for j in range(i + 1, len(vectors)):
                print("  %d ~ %d  %.4f" % (i + 1, j + 1, sum(a * b for a, b in zip(vectors[i], vectors[j]))))
    # (flushed before the closing line on standard error, which a reader of
    # both streams in one pipe sees after the embeddings)
    sys.stdout.flush()
    print("%d sentences in %.3f s, %.1f embeddings/s" % (len(vectors), took, len(vectors) / took), file=sys.stderr)


if __name__ == "__main__":
    main()
