#!/usr/bin/env python3
"""Asks a published chat model one question through `corrow` and prints the
answer as it is generated, then the rate of its tokens.

The model is a hub name (downloaded once by the hub's client) or a
checkpoint folder of your own; either is converted once into the project's
format (tests/reference/checkpoint_convert.py) in a cache folder outside the
tree ($RUNTIME_MODEL_CACHE, else ~/.cache/runtime-models). The question is
put into the model's own chat template, the worker decodes greedily on
--threads threads until the template's end of turn or --max-tokens.

A name the hub answers with "not found" or "forbidden" is a mistyped name
(status 2); a hub that cannot be reached at all, or that refuses even the
default model, ends with status 77, which the tests take as a skip. The
wrapper scripts/corrow-chat runs this script with --check first, which
refuses a mistyped option, value or folder before the build.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "reference"))
sys.path.insert(0, os.path.join(HERE, "lib"))
import frame_client as fc  # noqa: E402
import gguf_reader  # noqa: E402
import hub_models  # noqa: E402
import lm_chat  # noqa: E402
from demo_cli import DemoParser  # noqa: E402

NAME = "scripts/corrow-chat"
DEFAULT_MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"
MAX_THREADS = 8


def default_threads():
    # the processors this process may run on (a container or taskset may
    # give it fewer than the machine has); past 8 a model this small gains
    # nothing
    return max(1, min(len(os.sched_getaffinity(0)), MAX_THREADS))


def parser():
    threads = default_threads()
    ap = DemoParser(NAME, usage="%(prog)s QUESTION [--model NAME|FOLDER] [--type f32|f16|q8_0] [--max-tokens N] "
                    "[--threads N]", description="Asks a published chat model a question through `corrow` and prints the "
                    "answer as it is\ngenerated, then the prompt's time and the tokens per second (on standard "
                    "error).", epilog="""The model is converted once into ~/.cache/runtime-models
($RUNTIME_MODEL_CACHE overrides it), never into the tree.

environment: BUILD_DIR (default build/), JOBS (default: all processors);
CORROW_CHAT_SKIP_BUILD=1 or DEMO_SKIP_BUILD=1 uses the corrow already built.

examples:
  scripts/corrow-chat "What is the capital of France?"
  scripts/corrow-chat "Write a haiku about rain." --model /path/to/checkpoint --type q8_0 --threads 4""")
    ap.hidden("--corrow")
    ap.add_argument("--check", action="store_true", help=argparse.SUPPRESS)
    # (optional to argparse, so that a mistyped option is named before a
    # missing question)
    ap.add_argument("question", metavar="QUESTION", nargs="?", help="what to ask")
    ap.add_argument("--model", default=DEFAULT_MODEL, metavar="NAME|FOLDER",
                    help="a model of the Hugging Face hub, or a checkpoint folder of your own (config.json, "
                    "safetensors weights, tokenizer.json, tokenizer_config.json) (default: %(default)s)")
    ap.add_argument("--type", default="f16", choices=["f32", "f16", "q8_0"],
                    help="the converted weights' type (default: %(default)s)")
    ap.add_argument("--max-tokens", type=int, default=256, metavar="N",
                    help="the most tokens of an answer (default: %(default)s)")
    ap.add_argument("--threads", type=int, default=threads, metavar="N",
                    help="threads that decode (default: the processors this process may use, at most %d: %d "
                    "here)" % (MAX_THREADS, threads))
    return ap


def looks_like_path(model):
    return model.startswith(("/", ".", "~")) or os.path.exists(model)


def check(ap, args):
    """Everything that can be refused before the build."""
    if args.question is None:
        ap.fail('the QUESTION is missing, e.g. scripts/corrow-chat "What is the capital of France?"')
    if args.max_tokens < 1:
        ap.fail("--max-tokens: %d is below 1" % args.max_tokens)
    if args.threads < 1:
        ap.fail("--threads: %d is below 1" % args.threads)
    if looks_like_path(args.model):
        folder = os.path.expanduser(args.model)
        if not os.path.exists(folder):
            ap.fail("no such folder: %s" % args.model)
        if not os.path.isdir(folder):
            ap.fail("--model %s is a file, not a checkpoint folder" % args.model)


def chain(e):
    while e is not None:
        yield e
        e = e.__cause__ or e.__context__


def hub_refusal(err):
    """The kind of refusal behind a failed download: ("status", N) when the
    hub answered, ("name", text) when the client refused the name itself,
    None when no answer came."""
    for e in chain(err):
        if type(e).__name__ == "HFValidationError":
            return "name", str(e).split("\n")[0]
        response = getattr(e, "response", None)
        status = getattr(response, "status_code", None)
        if isinstance(status, int):
            return "status", status
    return None


def model_file(ap, args):
    """The converted file of the model asked for."""
    import checkpoint_convert

    try:
        if looks_like_path(args.model):
            return hub_models.converted_folder(os.path.expanduser(args.model), args.type)
        try:
            folder = hub_models.download(args.model, hub_models.CHECKPOINT_FILES)
        except hub_models.HubUnavailable as e:
            why = hub_refusal(e)
            if why and why[0] == "name":
                ap.fail("--model '%s' is not a model name of the hub (OWNER/NAME): %s" % (args.model, why[1]))
            # The default model is on the hub: refusing it is refusing all.
            if why and why[1] in (401, 403, 404) and args.model != DEFAULT_MODEL:
                ap.fail("the model '%s' was not found on the hub (HTTP %d); check its name (the default is %s)" %
                        (args.model, why[1], DEFAULT_MODEL))
            sys.stderr.write("corrow-chat: the hub cannot be reached: %s\n" % e)
            sys.exit(hub_models.SKIP_CODE)
        revision = os.path.basename(os.path.normpath(folder))[:12]
        return hub_models.converted_folder(folder, args.type, "%s-%s" % (args.model.replace("/", "--"), revision))
    except (checkpoint_convert.ConvertError, OSError, KeyError, ValueError) as e:
        ap.fail("%s cannot be converted: %s" % (args.model, e))


def file_keys(path):
    pairs, _, _, _ = gguf_reader.read_file(path)
    return {k: v for k, _, v in pairs if not isinstance(v, tuple)}


def main():
    ap = parser()
    args = ap.parse_args()
    check(ap, args)
    if args.check:
        return
    ap.require_hidden(args)

    print("model: %s (%s, %d threads)" % (args.model, args.type, args.threads), file=sys.stderr, flush=True)
    path = model_file(ap, args)
    keys = file_keys(path)
    try:
        prompt = lm_chat.chat_prompt(keys.get("tokenizer.chat_template"), args.question)
    except ValueError as e:
        ap.fail(str(e))
    stop = {keys[k] for k in ("tokenizer.dade.eos_token_id", "tokenizer.dade.eot_token_id") if k in keys}

    w = fc.Worker([args.corrow])
    try:
        def ask(req):
            got = w.request(req)
            if got is None:
                raise SystemExit("corrow ended before answering %s" % req["type"])
            if got[0]["type"] == "error":
                raise SystemExit("corrow: %s" % got[0]["message"])
            return got[0]

        ask({"type": "init", "requireGpu": False, "modelPath": path, "isFirstStage": True, "isLastStage": True,
             "nCtx": 512 + args.max_tokens, "nThreads": args.threads})
        ids = ask({"type": "tokenize", "text": prompt})["ids"]
        out, shown = [], [""]
        stamps, printing = [], [0.0]

        def show(tok):
            # the text so far, printed from where the last print ended; a
            # piece that ends inside a character waits for the rest (the
            # printing's time is kept out of the rate)
            now = time.perf_counter()
            stamps.append(now - printing[0])
            out.append(tok)
            text = ask({"type": "detokenize", "ids": out})["text"]
            if text.startswith(shown[0]) and not text.endswith("\ufffd"):
                sys.stdout.write(text[len(shown[0]):])
                sys.stdout.flush()
                shown[0] = text
            printing[0] += time.perf_counter() - now

        start = time.perf_counter()
        lm_chat.greedy(w, ids, args.max_tokens, stop, on_token=show)
        # (flushed before the closing line on standard error, which a
        # reader of both streams in one pipe sees after the answer)
        sys.stdout.write("\n")
        sys.stdout.flush()
        if stamps:
            first = stamps[0] - start
            rate = (len(stamps) - 1) / (stamps[-1] - stamps[0]) if len(stamps) > 1 else 0.0
            print("%d prompt tokens in %.2f s; %d tokens generated, %.1f tokens/s" %
                  (len(ids), first, len(stamps), rate), file=sys.stderr)
    finally:
        w.close()


if __name__ == "__main__":
    main()
