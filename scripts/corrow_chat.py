#!/usr/bin/env python3
"""Asks a published chat model one question through `corrow` and prints the
answer as it is generated, then the rate of its tokens.

The model is a hub name (downloaded once by the hub's client) or a
checkpoint folder of your own; either is converted once into the project's
format (tests/reference/checkpoint_convert.py) in a cache folder outside the
tree ($RUNTIME_MODEL_CACHE, else ~/.cache/runtime-models); a download and a
conversion are announced on standard error. The question is put into the
model's own chat template by the library's chat formats (the test tree's
chat-template tool: the formats are not written again here), the worker
evaluates it on --threads threads until the template's end of turn or
--max-tokens, and each token is drawn from the worker's logits row by the
sampler chain below (--greedy takes the worker's top-1 reply instead). A
model without a chat template (GPT-2) continues the question's text; a T5
model answers through the library's encode and greedy decode (the test
tree's t5-greedy; frames carry no encoder prompt).

The chain is the library's usual one, written here again in Python over the
whole row (the worker's "run" has no sampling members, only its top-K
reply): repetition penalty over the last 64 tokens of the answer, top-p,
min-p, temperature, then a draw whose random numbers are MT19937's, seeded
with --seed the standard way, two 32-bit outputs to one number in [0, 1), so
that a seed gives the same answer each run. Its defaults come from the
model's generation_config.json where it names them, else temperature 0.7,
top-p 0.9, min-p 0 (off) and repeat penalty 1.1. Its arithmetic is Python's
double precision where the library works in single.

A name the hub answers with "not found" or "forbidden" is a mistyped name
(status 2); a hub that cannot be reached at all, or that refuses even the
default model, ends with status 77, which the tests take as a skip. The
wrapper scripts/corrow-chat runs this script with --check first, which
refuses a mistyped option, value or folder before the build.
"""

import argparse
import json
import math
import operator
import os
import random
import sys
import time
from itertools import compress, repeat

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "reference"))
sys.path.insert(0, os.path.join(HERE, "lib"))
import frame_client as fc  # noqa: E402
import python_env  # noqa: E402
import gguf_reader  # noqa: E402
import hub_models  # noqa: E402
import lm_chat  # noqa: E402
from demo_cli import DemoParser  # noqa: E402

NAME = "scripts/corrow-chat"
DEFAULT_MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"
MAX_THREADS = 8
# The sampler's defaults where the model's generation_config.json names
# none: (option, the configuration's key, value).
SAMPLING = [("temperature", "temperature", 0.7), ("top_p", "top_p", 0.9), ("min_p", "min_p", 0.0),
            ("repeat_penalty", "repetition_penalty", 1.1)]
PENALTY_LAST_N = 64


def default_threads():
    # the processors this process may run on (a container or taskset may
    # give it fewer than the machine has); past 8 a model this small gains
    # nothing
    return max(1, min(len(os.sched_getaffinity(0)), MAX_THREADS))


def parser():
    threads = default_threads()
    ap = DemoParser(NAME, usage="%(prog)s QUESTION [--model NAME|FOLDER] [--type f32|f16|q8_0] [--max-tokens N] "
                    "[--threads N]\n       [--temperature T] [--top-p P] [--min-p P] [--repeat-penalty R] [--seed N] "
                    "| [--greedy]", description="Asks a published chat model a question through `corrow` and prints the "
                    "answer as it is\ngenerated, then the prompt's time and the tokens per second (on standard "
                    "error).", epilog="""The model is converted once into ~/.cache/runtime-models
($RUNTIME_MODEL_CACHE overrides it), never into the tree. The question goes
into the model's own chat template (the library's formats); a model without
one (GPT-2) continues the text, and a T5 model answers greedily through the
library's encoder-decoder.

environment: BUILD_DIR (default build/), JOBS (default: all processors);
CORROW_CHAT_SKIP_BUILD=1 or DEMO_SKIP_BUILD=1 uses the corrow already built.

examples:
  scripts/corrow-chat "What is the capital of France?"
  scripts/corrow-chat "Write a haiku about rain." --temperature 0.8 --seed 7
  scripts/corrow-chat "Write a haiku about rain." --model /path/to/checkpoint --type q8_0 --threads 4
  scripts/corrow-chat "The capital of France is" --model distilbert/distilgpt2 --greedy
  scripts/corrow-chat "Translate to German: My name is Arthur" --model google/flan-t5-small""")
    ap.hidden("--corrow")
    # the library's chat templates and encoder-decoder road, the test tree's
    # tools (default: in the build that holds --corrow)
    ap.add_argument("--chat-template", help=argparse.SUPPRESS)
    ap.add_argument("--t5-greedy", help=argparse.SUPPRESS)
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
    # None: the model's generation_config.json, else the value in SAMPLING
    ap.add_argument("--temperature", type=float, metavar="T",
                    help="divides the logits before the draw; 0 keeps the best token (default: the model's "
                    "generation_config.json, else 0.7)")
    ap.add_argument("--top-p", type=float, metavar="P",
                    help="keeps the most likely tokens until their probability reaches P; 1 keeps all (default: "
                    "the model's, else 0.9)")
    ap.add_argument("--min-p", type=float, metavar="P",
                    help="drops the tokens less likely than P times the most likely one; 0 drops none (default: "
                    "the model's, else 0)")
    ap.add_argument("--repeat-penalty", type=float, metavar="R",
                    help="divides a positive logit (multiplies a negative one) of each token among the answer's "
                    "last %d by R; 1 is none (default: the model's repetition_penalty, else 1.1)" % PENALTY_LAST_N)
    ap.add_argument("--seed", type=int, metavar="N",
                    help="the draw's seed, 0 to 4294967295; the same seed gives the same answer of a model (default: a "
                    "random one, printed on the \"sampling:\" line)")
    ap.add_argument("--greedy", action="store_true",
                    help="take the most likely token each time, no sampling (default: off)")
    return ap


# Each sampling option's range: (option, lowest, highest, whether the lowest is allowed).
RANGES = {"temperature": (0.0, None, True), "top_p": (0.0, 1.0, False), "min_p": (0.0, 1.0, True),
          "repeat_penalty": (0.0, None, False)}


def out_of_range(name, value):
    """Why value is not a setting of the sampling option name, or None."""
    low, high, low_ok = RANGES[name]
    if not math.isfinite(value):
        return "%g is not a finite number" % value
    if value < low or (value == low and not low_ok):
        return "%g is %s %g" % (value, "below" if low_ok else "not above", low)
    if high is not None and value > high:
        return "%g is above %g" % (value, high)
    return None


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
    for name, _, _ in SAMPLING:
        value = getattr(args, name)
        if value is None:
            continue
        if args.greedy:
            ap.fail("--greedy takes no --%s: greedy decoding draws nothing" % name.replace("_", "-"))
        why = out_of_range(name, value)
        if why:
            ap.fail("--%s: %s" % (name.replace("_", "-"), why))
    if args.seed is not None:
        if args.greedy:
            ap.fail("--greedy takes no --seed: greedy decoding draws nothing")
        if not 0 <= args.seed <= 0xFFFFFFFF:
            ap.fail("--seed: %d is not in 0..4294967295" % args.seed)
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


def say(name, text):
    print("%s: %s" % (name, text), file=sys.stderr, flush=True)


def model_file(ap, args, files=None, default=DEFAULT_MODEL, name="corrow-chat", accept=None):
    """The converted file of the model asked for, and the checkpoint's
    folder; files: the checkpoint's files to download (the chat's by
    default), default: the script's default model, name: the script;
    accept(folder), where given, may refuse the checkpoint before it is
    converted. A download and a conversion are announced (the first run's
    minute is not silent)."""
    import checkpoint_convert

    began = []

    def converting(path):
        say(name, "converting %s into the project's format (%s), once: %s" % (args.model, args.type, path))
        began.append(time.perf_counter())

    def converted(path):
        if began:
            say(name, "converted in %.1f s" % (time.perf_counter() - began[0]))
        return path

    try:
        if looks_like_path(args.model):
            folder = os.path.expanduser(args.model)
            if accept:
                accept(folder)
            return converted(hub_models.converted_folder(folder, args.type, announce=converting)), folder
        try:
            folder = hub_models.download(args.model, files or hub_models.CHECKPOINT_FILES + ["generation_config.json"],
                                         lambda: say(name, "downloading %s from the hub (once: the hub's client "
                                                     "keeps it)" % args.model))
        except hub_models.HubUnavailable as e:
            why = hub_refusal(e)
            if why and why[0] == "name":
                ap.fail("--model '%s' is not a model name of the hub (OWNER/NAME): %s" % (args.model, why[1]))
            # The default model is on the hub: refusing it is refusing all.
            if why and why[1] in (401, 403, 404) and args.model != default:
                ap.fail("the model '%s' was not found on the hub (HTTP %d); check its name (the default is %s)" %
                        (args.model, why[1], default))
            sys.stderr.write("%s: the hub cannot be reached: %s\n" % (name, e))
            sys.exit(hub_models.SKIP_CODE)
        if accept:
            accept(folder)
        revision = os.path.basename(os.path.normpath(folder))[:12]
        return converted(hub_models.converted_folder(folder, args.type, "%s-%s" % (args.model.replace("/", "--"),
                                                                                   revision), converting)), folder
    except (checkpoint_convert.ConvertError, OSError, KeyError, ValueError) as e:
        ap.fail("%s cannot be converted: %s" % (args.model, e))


def sampling_settings(args, folder):
    """{option: value} of the sampler: the options given, else the model's
    generation_config.json, else SAMPLING's values. A value of the file
    that is no setting is passed over with one line saying so."""
    try:
        with open(os.path.join(folder, "generation_config.json")) as f:
            config = json.load(f)
    except (OSError, ValueError):
        config = {}
    if not isinstance(config, dict):
        config = {}
    out = {}
    for name, key, fallback in SAMPLING:
        value = getattr(args, name)
        if value is None and key in config:
            v = config[key]
            if isinstance(v, bool) or not isinstance(v, (int, float)):
                why = "%r is not a number" % (v,)
            else:
                why = out_of_range(name, float(v))
            if why:
                sys.stderr.write("corrow-chat: generation_config.json: %s %s; %s is used\n" % (key, why, fallback))
            else:
                value = float(v)
        out[name] = fallback if value is None else value
    return out


def mt19937(seed):
    """A Mersenne Twister seeded with one 32-bit seed by the standard
    initialisation; Python's own generator is MT19937, so its state is set
    to those words (position 624: the first draw twists them first)."""
    mt = [seed & 0xFFFFFFFF]
    for i in range(1, 624):
        mt.append((1812433253 * (mt[-1] ^ (mt[-1] >> 30)) + i) & 0xFFFFFFFF)
    r = random.Random()
    r.setstate((3, tuple(mt) + (624,), None))
    return r


class Sampler:
    """The chain [penalties, top-p, min-p, temp, dist] over a whole logits
    row. The candidates are token ids; their logits live in one list."""

    def __init__(self, temperature, top_p, min_p, repeat_penalty, seed):
        self.temperature, self.top_p, self.min_p, self.repeat = temperature, top_p, min_p, repeat_penalty
        self.rng = mt19937(seed)
        self.window, self.counts = [], {}

    def canonical(self):
        a = self.rng.getrandbits(32)
        b = self.rng.getrandbits(32)
        return (a + b * 4294967296.0) * 2.0 ** -64

    def accept(self, tok):
        self.counts[tok] = self.counts.get(tok, 0) + 1
        self.window.append(tok)
        if len(self.window) > PENALTY_LAST_N:
            old = self.window.pop(0)
            self.counts[old] -= 1
            if not self.counts[old]:
                del self.counts[old]

    def pick(self, row):
        """The token drawn from row; it joins the penalty window."""
        tok = self.draw(row.tolist())
        self.accept(tok)
        return tok

    def draw(self, logits):
        n = len(logits)
        if not math.isfinite(sum(logits)):
            raise ValueError("the logits row holds a NaN or an infinity")
        if self.repeat != 1.0:
            for tok in self.counts:
                if 0 <= tok < n:
                    v = logits[tok]
                    logits[tok] = v * self.repeat if v <= 0 else v / self.repeat
        ids, ordered = self.cut_top_p(logits), self.top_p < 1.0
        if ids is None:
            ids = range(n)
        ids = self.cut_min_p(logits, ids, ordered)
        return self.temp_dist(logits, ids, ordered)

    def cut_top_p(self, logits):
        """The smallest prefix of the candidates in descending order (equal
        logits by id) whose probability reaches top_p; None when top_p is 1."""
        if self.top_p >= 1.0:
            return None
        n = len(logits)
        m = max(logits)
        weights = list(map(math.exp, map(operator.sub, logits, repeat(m))))
        total = sum(weights)
        # Candidates below (1 - p) / n of the mass each hold less than 1 - p
        # together, so the prefix ends among the others: only they are
        # sorted (the whole row only when rounding says otherwise).
        floor = 0.5 * (1.0 - self.top_p) * total / n
        for order in (list(compress(range(n), map(operator.ge, weights, repeat(floor)))), range(n)):
            order = sorted(order, key=logits.__getitem__, reverse=True)  # stable: equal logits by id
            cum = 0.0
            for i, tok in enumerate(order):
                cum += weights[tok] / total
                if cum >= self.top_p:
                    return order[:i + 1]
        return order

    def cut_min_p(self, logits, ids, ordered):
        """The candidates whose logit is at least the best one's plus
        ln(min_p); the best stays whatever min_p is."""
        if self.min_p <= 0.0:
            return ids
        if ordered:
            threshold = logits[ids[0]] + math.log(self.min_p)
            keep = 1
            while keep < len(ids) and logits[ids[keep]] >= threshold:
                keep += 1
            return ids[:keep]
        threshold = max(logits[i] for i in ids) + math.log(self.min_p)
        return [i for i in ids if logits[i] >= threshold]

    def temp_dist(self, logits, ids, ordered):
        """The draw over ids after the temperature: weights e^(l/t - max),
        the first candidate whose running total reaches a uniform draw
        times the total (one draw per token, whatever the candidates)."""
        u = self.canonical()
        if self.temperature <= 0.0:
            return max(ids, key=lambda i: (logits[i], -i))  # the first of equal maxima
        scaled = [logits[i] / self.temperature for i in ids]
        m = scaled[0] if ordered else max(scaled)
        weights = [math.exp(v - m) for v in scaled]
        target = u * sum(weights)
        cum = 0.0
        for i, w in zip(ids, weights):
            cum += w
            if cum >= target:
                return i
        return ids[-1]


def file_keys(path):
    pairs, _, _, _ = gguf_reader.read_file(path)
    return {k: v for k, _, v in pairs if not isinstance(v, tuple)}


def template_prompt(ap, tool, template, question):
    """The question as the model's chat template puts it, the assistant's
    turn opened: the library's formats (the chat-template tool), with the
    default system turn a ChatML template names first."""
    import subprocess

    messages = []
    system = lm_chat.default_system(template)
    if system is not None:
        messages += ["system", system]
    p = subprocess.run([tool] + messages + ["user", question], input=template.encode("utf-8"), capture_output=True)
    if p.returncode != 0:
        why = p.stderr.decode("utf-8", "replace").strip().splitlines()
        ap.fail(why[-1] if why else "%s ended with status %d" % (tool, p.returncode))
    return p.stdout.decode("utf-8")


def encoder_decoder_answer(ap, args, path):
    """A T5 model's answer: the library's encode and greedy decode (the
    t5-greedy tool), printed whole."""
    import subprocess

    given = [n for n, _, _ in SAMPLING if getattr(args, n) is not None] + (["seed"] if args.seed is not None else [])
    if given:
        say("corrow-chat", "an encoder-decoder answers greedily here; --%s not applied"
            % ", --".join(n.replace("_", "-") for n in given))
    start = time.perf_counter()
    p = subprocess.run([args.t5_greedy, path, str(min(args.max_tokens, 512)), args.question], capture_output=True,
                       text=True)
    took = time.perf_counter() - start
    if p.returncode != 0 or not p.stdout.strip():
        why = [line for line in p.stderr.splitlines() if line.startswith("t5-greedy:")]
        raise SystemExit("corrow-chat: %s" % (why[-1] if why else "t5-greedy ended with status %d" % p.returncode))
    got = json.loads(p.stdout.splitlines()[0])
    sys.stdout.write(got["text"].strip() + "\n")
    sys.stdout.flush()
    print("%d prompt tokens; %d tokens generated in %.2f s (greedy, encoder-decoder)" %
          (len(got["prompt"]), len(got["answer"]), took), file=sys.stderr)


def main():
    ap = parser()
    args = ap.parse_args()
    check(ap, args)
    if args.check:
        return
    ap.require_hidden(args)
    python_env.require(["numpy"], NAME)  # (the converter's)
    build = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(args.corrow)), "..", "..", "..", ".."))
    args.chat_template = args.chat_template or os.path.join(build, "tests", "chat-template")
    args.t5_greedy = args.t5_greedy or os.path.join(os.path.dirname(os.path.abspath(args.corrow)), "t5-greedy")

    print("model: %s (%s, %d threads)" % (args.model, args.type, args.threads), file=sys.stderr, flush=True)
    path, folder = model_file(ap, args)
    keys = file_keys(path)
    arch = keys.get("general.architecture")
    if arch == "t5":
        return encoder_decoder_answer(ap, args, path)
    template = keys.get("tokenizer.chat_template")
    if isinstance(template, str) and template.strip():
        prompt = template_prompt(ap, args.chat_template, template, args.question)
    else:
        # a model without a chat template (GPT-2) continues the text
        say("corrow-chat", "%s has no chat template: the text is continued" % args.model)
        prompt = args.question
    sampler = None
    if not args.greedy:
        settings = sampling_settings(args, folder)
        seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
        sampler = Sampler(seed=seed, **settings)
        print("sampling: temperature %g, top-p %g, min-p %g, repeat penalty %g, seed %d" %
              (settings["temperature"], settings["top_p"], settings["min_p"], settings["repeat_penalty"], seed),
              file=sys.stderr, flush=True)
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
        try:
            lm_chat.decode(w, ids, args.max_tokens, stop, on_token=show, pick=sampler and sampler.pick)
        except (RuntimeError, ValueError) as e:
            raise SystemExit("corrow-chat: %s" % e)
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
