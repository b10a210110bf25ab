#!/usr/bin/env python3
"""Asks a published chat model one question through `corrow` and prints the
answer as it is generated, then the rate of its tokens.

The model is a hub name (downloaded once by the hub's client) or a
checkpoint folder of your own; either is converted once into the project's
format (tests/reference/checkpoint_convert.py) in a cache folder outside the
tree ($RUNTIME_MODEL_CACHE, else ~/.cache/runtime-models). The question is
put into the model's own chat template, the worker decodes greedily until
the template's end of turn or --max-tokens.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "reference"))
import frame_client as fc  # noqa: E402
import gguf_reader  # noqa: E402
import hub_models  # noqa: E402
import lm_chat  # noqa: E402

DEFAULT_MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"


def file_keys(path):
    pairs, _, _, _ = gguf_reader.read_file(path)
    return {k: v for k, _, v in pairs if not isinstance(v, tuple)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("question")
    ap.add_argument("--model", default=DEFAULT_MODEL, help="a hub name or a checkpoint folder (default %(default)s)")
    ap.add_argument("--type", default="f16", choices=["f32", "f16", "q8_0"], help="weights (default f16)")
    ap.add_argument("--max-tokens", type=int, default=256)
    ap.add_argument("--corrow", required=True)
    args = ap.parse_args()
    if args.max_tokens < 1:
        ap.error("--max-tokens must be at least 1")

    print("model: %s (%s)" % (args.model, args.type), file=sys.stderr, flush=True)
    import checkpoint_convert

    try:
        if os.path.isdir(args.model):
            path = hub_models.converted_folder(args.model, args.type)
        else:
            path = hub_models.converted(args.model, args.type)
    except (checkpoint_convert.ConvertError, OSError, KeyError, ValueError) as e:
        raise SystemExit("corrow-chat: %s cannot be converted: %s" % (args.model, e))
    keys = file_keys(path)
    try:
        prompt = lm_chat.chat_prompt(keys.get("tokenizer.chat_template"), args.question)
    except ValueError as e:
        raise SystemExit("corrow-chat: %s" % e)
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
             "nCtx": 512 + args.max_tokens})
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
        sys.stdout.write("\n")
        if stamps:
            first = stamps[0] - start
            rate = (len(stamps) - 1) / (stamps[-1] - stamps[0]) if len(stamps) > 1 else 0.0
            print("%d prompt tokens in %.2f s; %d tokens generated, %.1f tokens/s" %
                  (len(ids), first, len(stamps), rate), file=sys.stderr)
    finally:
        w.close()


if __name__ == "__main__":
    main()
