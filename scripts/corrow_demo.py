#!/usr/bin/env python3
"""Drives `corrow` over its frames on a generated demo model: init, begin,
tokenize the prompt, run it with sampleTopK and print the next-token top-K
as id, text and logit. Standard library only (the shared frame client)."""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "reference"))
import frame_client as fc  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--corrow", required=True)
    ap.add_argument("--writer", required=True, help="the tiny-model writer program")
    ap.add_argument("prompt", nargs="?", default="The quick brown fox")
    ap.add_argument("k", nargs="?", type=int, default=10)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        model = os.path.join(tmp, "demo.gguf")
        subprocess.run([args.writer, model, "--vocab", "bpe", "--layers", "4", "--weight-scale", "0.5"],
                       check=True, stdout=subprocess.DEVNULL)
        w = fc.Worker([args.corrow])
        try:
            def ask(req, payload=b""):
                reply, data = w.request(req, payload)
                if reply["type"] == "error":
                    raise SystemExit("corrow: %s" % reply["message"])
                return reply, data

            ready, _ = ask({"type": "init", "modelPath": model, "isFirstStage": True, "isLastStage": True,
                            "nCtx": 512})
            ask({"type": "begin", "sessionId": 1, "epoch": 1})
            ids = ask({"type": "tokenize", "text": args.prompt})[0]["ids"]
            reply, data = ask({"type": "run", "kind": "tokens", "nTokens": len(ids), "epoch": 1,
                               "logitsToKeep": 1, "sampleTopK": args.k}, fc.pack_i32(ids))
            k = reply["topK"]
            logits, top = fc.floats(data[:4 * k]), fc.ints(data[4 * k:])
            print("model: %d layers, vocabulary %d, backend %s" % (ready["layerCount"], ready["vocabSize"],
                                                                   ready["backend"]))
            print("prompt: %r -> %d tokens %s" % (args.prompt, len(ids), ids))
            print("next-token top-%d:" % k)
            print("%6s  %-16s %s" % ("id", "text", "logit"))
            for tid, logit in zip(top, logits):
                # A piece may be part of a character: show its bytes as they are.
                piece = ask({"type": "detokenize", "ids": [tid]})[0]["text"]
                text = piece.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
                print("%6d  %-16s %.4f" % (tid, "'" + text + "'", logit))
        finally:
            w.close()


if __name__ == "__main__":
    main()
