#!/usr/bin/env python3
"""Drives `corrow` over its frames on a generated demo model: init, begin,
tokenize the prompt, run it with sampleTopK and print the next-token top-K
as id, text and logit. Standard library only (the shared frame client).

--arch picks the model: "rodiv" (the default, four layers), a row of the
tiny-model kit (qwen3, qwen35, gemma3, deepseek2, glm4, hy_v4_flash, ...;
`tiny_model_writer --list` names them all), or "rodiv-moe", a ROdIV model
with 16 routed experts served through an expert window of 4 slots. Every
model gets the test fixtures' byte-level vocabulary, so prompts tokenize.
A hy_v4_flash model is written without its Engram table, which the worker
mounts from the part files the writer puts beside it ("plePaths"); each
run then carries three n-gram ids per token ("ngramIds"). A qwen4exp model
is written without its PLE table and served as two chained workers split at
block 4, each mounting the two E4M3 part files beside it ("plePaths"): the
first runs the prompt's tokens and hands its hidden rows (every stream of
every token) to the second, which prints the top-K.

--resume DIR shows a seat that outlives its worker: the seat, after every
prompt token but the last, is exported to a state file in DIR
("state_export_file"); the first worker then runs the last token and prints
the top-K, a second worker imports the file ("state_import_file") with the
manifest the first one answered, runs the same last token and prints its
top-K, which is the same list.

--draft D generates instead: with the model's NextN block as the drafter
(the model written in two files, the block in the second, "mtpPath" the
first), each step drafts up to D tokens after the last one ("mtp_draft"),
verifies them with one run of the main model, keeps the drafts the main
model's greedy choice agrees with, rewinds the rest and prints each draft
with how many were accepted; K is then the number of tokens to generate.
The text is the plain greedy decode's: drafting only saves runs.

--draft dflash, dspark, eagle3 or vevediro does the same with a draft model
of its own (with --arch qwen3), written beside the model and served as its
drafter ("mtpPath"), which reads the features the model captures at three
of its layers: a DFlash draft, or one with DSpark's Markov head or
VeVeDiro's head (whose lattice the drafter's blocks, carrying no anchor
rows, do not build), drafts up to BLOCK_DRAFT tokens in one evaluation of
a block; an EAGLE-3 draft fuses the features and drafts a token a step.

The model files (and with --resume the state file) are written into the
output folder and kept there; the last line printed names it. The wrapper
scripts/corrow-demo first runs this script with --check, which refuses a
mistyped option or value and prints the output folder asked for, so that a
mistake costs no build; it then passes the folder it made and checked."""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "reference"))
sys.path.insert(0, os.path.join(HERE, "lib"))
import frame_client as fc  # noqa: E402
from demo_cli import DemoParser, check_out_dir  # noqa: E402

NAME = "scripts/corrow-demo"

MOE = "rodiv-moe"
MOE_EXPERTS, MOE_USED, MOE_WINDOW = 16, 2, 4
# draft models of their own, by the head the writer gives them
DRAFT_MODELS = {"dflash": ["--arch", "dflash", "--variant", "base"],
                "dspark": ["--arch", "dflash", "--variant", "dspark"], "eagle3": ["--arch", "eagle3"],
                "vevediro": ["--arch", "dflash", "--variant", "vevediro"]}
BLOCK_DRAFT = 3


def kit_rows(writer):
    out = subprocess.run([writer, "--list"], check=True, stdout=subprocess.PIPE, text=True).stdout
    return out.split()


def write_model(writer, arch, folder, draft=0):
    """The model file written into folder, the init keys that serve it and
    a description; no file and the writer's reason when it refuses the
    architecture. With draft, the model in two files with one NextN block,
    served with a drafter of that many tokens."""
    model = os.path.join(folder, "demo.gguf")
    args = [writer, model, "--vocab", "bpe", "--weight-scale", "0.5"]
    init = {}
    if draft in DRAFT_MODELS:
        if arch != "qwen3":
            return None, None, "a %s draft is written for the qwen3 row" % draft
        path = os.path.join(folder, "draft.gguf")
        for a in (args + ["--arch", arch], [writer, path, "--vocab", "bpe", "--weight-scale", "0.5"] +
                  DRAFT_MODELS[draft]):
            p = subprocess.run(a, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if p.returncode != 0:
                return None, None, p.stderr.strip()
        init.update({"mtpPath": path, "mtpDraftMax": BLOCK_DRAFT})
        return model, init, "%s, drafting up to %d tokens with a %s draft model" % (arch, BLOCK_DRAFT, draft)
    if draft:
        if arch in ("rodiv", MOE, "hy_v4_flash"):
            return None, None, "no NextN block in this demo's model"
        args = [writer, os.path.join(folder, "demo"), "--vocab", "bpe", "--weight-scale", "0.5", "--arch", arch,
                "--splits", "--nextn", "1"]
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if p.returncode != 0:
            return None, None, p.stderr.strip()
        files = p.stdout.split()
        init.update({"mergePaths": files[1:], "mtpPath": files[0], "mtpDraftMax": draft})
        return files[0], init, "%s, drafting up to %d tokens with its NextN block" % (arch, draft)
    if arch == MOE:
        args += ["--layers", "2", "--experts", str(MOE_EXPERTS), "--experts-used", str(MOE_USED)]
        init["expertWindow"] = MOE_WINDOW
        what = "ROdIV, %d experts (%d per token) through an expert window of %d slots" % (MOE_EXPERTS, MOE_USED,
                                                                                        MOE_WINDOW)
    elif arch == "rodiv":
        args += ["--layers", "4"]
        what = "rodiv"
    else:
        args += ["--arch", arch]
        what = arch
    if arch == "hy_v4_flash":
        # the table only in part files, one per head, printed after the model
        args += ["--engram-parts", "--engram-table", "0"]
    if arch == "qwen4exp":
        # the PLE table only in two E4M3 part files, printed after the model
        args += ["--ple-parts", "e4m3", "--engram-table", "0"]
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        return None, None, p.stderr.strip()
    out = p.stdout.split("\n")
    if arch == "hy_v4_flash":
        paths = [line for line in out[1:] if line]
        init["plePaths"] = paths
        what += ", Engram table in %d part files" % len(paths)
    if arch == "qwen4exp":
        paths = [line for line in out[1:] if line]
        init["plePaths"] = paths
        what += ", PLE table in %d part files, two stages split at block %d" % (len(paths), SPLIT_AT[arch])
    return model, init, what


# the architectures the demo serves as two chained stages, and where they split
SPLIT_AT = {"qwen4exp": 4}


def ngram_ids(ids):
    # Three ids per token of a prompt that starts the sequence: the token
    # and the two before it, -1 before the first.
    out = []
    for i in range(len(ids)):
        out += [ids[i], ids[i - 1] if i >= 1 else -1, ids[i - 2] if i >= 2 else -1]
    return out


USAGE_EPILOG = """The model is tiny and random: its tokens show the road, not a trained model.

environment: BUILD_DIR (default build/), JOBS (default: all processors);
CORROW_DEMO_SKIP_BUILD=1 or DEMO_SKIP_BUILD=1 uses the programs already built.

examples:
  scripts/corrow-demo "The quick brown fox" 5
  scripts/corrow-demo --arch qwen35 --out qwen35-out "The quick brown fox" 5
  scripts/corrow-demo --resume seat "The quick brown fox" 5
  scripts/corrow-demo --arch qwen35 --draft 3 "The quick brown fox" 12"""


def parser():
    ap = DemoParser(NAME, description="Serves a generated demo model with `corrow` and prints the next-token "
                    "top-K of a prompt\n(id, text, logit), or with --draft generates K tokens with drafts.",
                    epilog=USAGE_EPILOG)
    ap.hidden("--corrow")
    ap.hidden("--writer")
    # the wrapper's two passes: the check before the build, then the folder
    # it made
    ap.add_argument("--check", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--out-checked", help=argparse.SUPPRESS)
    ap.add_argument("--arch", default="rodiv", metavar="NAME",
                    help='the model: "rodiv" (four layers), "%s" (16 experts through an expert window of 4 '
                    'slots) or a row of the tiny-model kit (qwen3, qwen35, gemma3, deepseek41, inkling2_loop, '
                    '...: `build/tests/tiny_model_writer --list` names them) (default: rodiv)' % MOE)
    ap.add_argument("--resume", metavar="DIR",
                    help="save the seat to DIR/seat.state after all but the prompt's last token, then import it "
                    "in a second worker and print the same list again; DIR is the output folder "
                    "(default: off)")
    ap.add_argument("--draft", metavar="D", default="0",
                    help="generate K tokens instead, drafting up to D at a time with the model's NextN block, or "
                    "with a draft model of its own (with --arch qwen3): %s (default: 0, no drafting)" %
                    ", ".join(sorted(DRAFT_MODELS)))
    ap.add_argument("--out", metavar="DIR",
                    help="where the model files (and the state file) are written and kept (default: a new "
                    "folder corrow-demo-out, corrow-demo-out-2, ... in the current directory)")
    ap.add_argument("prompt", nargs="?", default="The quick brown fox", metavar="PROMPT",
                    help="the text whose next token is listed (default: 'The quick brown fox')")
    ap.add_argument("k", nargs="?", type=int, default=10, metavar="K",
                    help="how many tokens to list, or with --draft to generate (default: 10)")
    return ap


def main():
    ap = parser()
    args = ap.parse_args()
    if args.k < 1:
        ap.fail("K must be at least 1")
    if args.draft in DRAFT_MODELS:
        n_draft = BLOCK_DRAFT
    elif args.draft.isdigit():
        args.draft = n_draft = int(args.draft)
    else:
        ap.fail("--draft takes a count or one of %s" % ", ".join(sorted(DRAFT_MODELS)))
    if n_draft and args.resume:
        ap.fail("--draft takes no --resume")
    split = SPLIT_AT.get(args.arch)
    if split and (args.resume or n_draft):
        ap.fail("--arch %s runs as two stages: no --resume or --draft" % args.arch)
    if args.resume and args.out and os.path.normpath(args.resume) != os.path.normpath(args.out):
        ap.fail("--resume %s and --out %s name two folders: --resume DIR is the output folder" %
                (args.resume, args.out))
    asked = args.resume or args.out
    if args.check:
        print(asked or "")
        return
    ap.require_hidden(args)
    if args.out_checked:
        shown = args.out_checked
    elif asked:
        shown = asked
        check_out_dir(ap.demo_name, shown)
    else:
        ap.fail("--out is missing: run this demo through its wrapper under scripts/")
    folder = os.path.abspath(shown)

    model, keys, what = write_model(args.writer, args.arch, folder, args.draft)
    if model is None and args.draft:
        ap.fail("--draft with --arch %r: %s" % (args.arch, what))
    if model is None:
        ap.fail("unknown --arch %r (%s): use rodiv, %s or one of: %s" %
                (args.arch, what, MOE, " ".join(kit_rows(args.writer))))
    workers = []

    def start(**stage):
        w = fc.Worker([args.corrow])
        workers.append(w)

        def ask(req, payload=b""):
            got = w.request(req, payload)
            if got is None:
                raise SystemExit("corrow ended before answering %s" % req["type"])
            reply, data = got
            if reply["type"] == "error":
                raise SystemExit("corrow: %s" % reply["message"])
            return reply, data

        init = {"type": "init", "requireGpu": False, "modelPath": model, "isFirstStage": True,
                "isLastStage": True, "nCtx": 512}
        init.update(keys)
        init.update(stage)
        ready = ask(init)[0]
        ask({"type": "begin", "sessionId": 1, "epoch": 1})
        return ask, ready

    def run(ask, ids, start_pos, k):
        # the tokens from start_pos on; with k, the next-token top-K
        req = {"type": "run", "kind": "tokens", "nTokens": len(ids), "epoch": 1, "logitsToKeep": 1,
               "positions": list(range(start_pos, start_pos + len(ids)))}
        if k:
            req["sampleTopK"] = k
        if args.arch == "hy_v4_flash":
            req["ngramIds"] = ngram_ids(all_ids)[3 * start_pos:3 * (start_pos + len(ids))]
        if split:
            # the first stage's hidden rows (every stream of every token)
            # are the second stage's input
            first = {"type": "run", "kind": "tokens", "nTokens": len(ids), "epoch": 1,
                     "positions": req["positions"]}
            _, hidden = ask_first(first, fc.pack_i32(ids))
            req["kind"] = "hidden"
            reply, data = ask(req, hidden)
        else:
            reply, data = ask(req, fc.pack_i32(ids))
        if "topK" in reply:
            n = reply["topK"]
            return fc.ints(data[4 * n:]), fc.floats(data[:4 * n])
        # a row no wider than K comes whole: rank it here
        row = fc.floats(data)
        top = sorted(range(len(row)), key=lambda i: (-row[i], i))[:k]
        return top, [row[i] for i in top]

    def show(ask, top, logits):
        print("next-token top-%d:" % len(top))
        print("%6s  %-16s %s" % ("id", "text", "logit"))
        for tid, logit in zip(top, logits):
            # A piece may be part of a character: show its bytes as they are.
            piece = ask({"type": "detokenize", "ids": [tid]})[0]["text"]
            text = piece.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
            text = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)
            print("%6d  %-16s %.4f" % (tid, "'" + text + "'", logit))

    def generate(ask, ids, count):
        # greedy decoding: draft after each sampled token, verify the
        # token and its drafts in one run, keep what agrees
        def best(row):
            return max(range(len(row)), key=lambda i: (row[i], -i))

        reply, data = ask({"type": "run", "kind": "tokens", "nTokens": len(ids), "epoch": 1,
                           "logitsToKeep": 1}, fc.pack_i32(ids))
        held, out, runs, drafted, accepted = len(ids), [], 1, 0, 0
        token = best(fc.floats(data))
        while len(out) < count:
            draft = ask({"type": "mtp_draft", "token": token, "nPast": held, "nMax": n_draft,
                         "epoch": 1})[0]["tokens"]
            step = [token] + draft
            reply, data = ask({"type": "run", "kind": "tokens", "nTokens": len(step), "epoch": 1,
                               "positions": list(range(held, held + len(step)))}, fc.pack_i32(step))
            runs += 1
            rows = fc.floats(data)
            width = reply["width"]
            picks = [best(rows[i * width:(i + 1) * width]) for i in range(len(step))]
            agree = 0
            while agree < len(draft) and draft[agree] == picks[agree]:
                agree += 1
            if agree < len(draft):
                ask({"type": "rewind", "nKeep": held + 1 + agree, "epoch": 1})
            print("draft %s: %d accepted" % (draft, agree))
            drafted += len(draft)
            accepted += agree
            out += step[:1 + agree]
            held += 1 + agree
            token = picks[agree]
        out = out[:count]
        text = ask({"type": "detokenize", "ids": out})[0]["text"]
        print("generated %d tokens in %d runs (%d of %d drafts accepted): %s" %
              (len(out), runs, accepted, drafted, out))
        print("text: %r" % text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace"))

    try:
        if split:
            ask_first, _ = start(layerStart=0, layerEnd=split, isLastStage=False)
            ask, ready = start(layerStart=split, layerEnd=0, isFirstStage=False)
        else:
            ask, ready = start()
        all_ids = ask({"type": "tokenize", "text": args.prompt})[0]["ids"]
        if not all_ids:
            raise SystemExit("the prompt %r has no tokens" % args.prompt)
        n = len(all_ids)
        if n_draft:
            print("model: %s; %d layers, vocabulary %d, backend %s" % (what, ready["layerCount"],
                                                                       ready["vocabSize"], ready["backend"]))
            print("prompt: %r -> %d tokens %s" % (args.prompt, n, all_ids))
            generate(ask, all_ids, args.k)
            print("outputs in %s" % shown)
            return
        if args.resume:
            path = os.path.join(folder, "seat.state")
            if n > 1:
                run(ask, all_ids[:-1], 0, 0)
            saved = ask({"type": "state_export_file", "path": path, "chunkBytes": 65536})[0]
            top, logits = run(ask, all_ids[-1:], n - 1, args.k)
        else:
            top, logits = run(ask, all_ids, 0, args.k)
        print("model: %s; %d layers, vocabulary %d, backend %s" % (what, ready["layerCount"], ready["vocabSize"],
                                                                   ready["backend"]))
        print("prompt: %r -> %d tokens %s" % (args.prompt, n, all_ids))
        show(ask, top, logits)
        if args.resume:
            workers.pop().close()
            ask, _ = start()
            manifest = {k: saved[k] for k in ("bytes", "chunkBytes", "chunks", "hash")}
            ask(dict({"type": "state_import_file", "path": path, "epoch": 1}, **manifest))
            print("resumed in a second worker from %s (%d bytes, %d tokens):" %
                  (os.path.join(shown, "seat.state"), saved["bytes"], n - 1))
            top, logits = run(ask, all_ids[-1:], n - 1, args.k)
            show(ask, top, logits)
        print("outputs in %s" % shown)
    finally:
        for w in workers:
            w.close()


if __name__ == "__main__":
    main()
