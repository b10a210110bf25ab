#!/usr/bin/env python3
"""SmolLM2-135M-Instruct's 512-token prompt through our library against
transformers on the same checkpoint, one thread each, in turns. Not part
of CI: it needs torch and transformers (a venv of their own) and skips
with one line, status 0, when they, the hub or the converted file cannot
be had.

    python3 bench/smollm2_transformers.py BUILD_DIR [--rounds N]
                                          [--dtypes LIST] [--avx2]

The checkpoint is the hub's main branch of HuggingFaceTB/SmolLM2-135M-
Instruct (through the hub client's cache); our side reads its f16
conversion in the model cache folder, made from the same snapshot with
the tests' converter when it is not there yet. The prompt is the one the
benchmark decodes, ids (i * 7919 + 13) mod 32000 for i < 512, the keys
and values kept and the logits of the last row only. N times in turn
(default 3):
- ours: BUILD_DIR/bench/bench_corrow --full, its BM_smollm2_prefill512
  row of the f16 file at one thread (three repetitions, their median);
  with --avx2 every kernel of ours that has a wider form takes its AVX2
  form;
- transformers: the model's forward on the same ids with one torch
  thread, once per dtype of LIST (comma-separated, default
  float32,bfloat16,float16: bfloat16 is the checkpoint's own and what
  transformers loads it as by default; our f16 products multiply f32
  activations, as a float32 forward does), the median of three passes
  after a warm-up pass.
Each round prints the milliseconds of every side and the ratio
transformers / ours (above 1: ours is faster); a closing line per dtype
gives the ratios' range. Pin the run to one core with taskset.
"""

import os
import statistics
import sys
import time

from bench_report import bench_rows

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "reference"))

USAGE = __doc__.split("\n\n")[1]
REPO = "HuggingFaceTB/SmolLM2-135M-Instruct"
PROMPT = 512
DTYPES = ("float32", "bfloat16", "float16")


def skip(reason):
    print("smollm2_transformers: skipped: " + reason)
    sys.exit(0)


def fail(message, status=2):
    print("smollm2_transformers: " + message, file=sys.stderr)
    sys.exit(status)


def parse(argv):
    """(build folder, options); --help prints the usage (status 0), a bad
    or unknown option is named (status 2)."""
    import argparse

    def rounds(v):
        n = int(v)
        if n < 1:
            raise argparse.ArgumentTypeError("%d: at least 1 round" % n)
        return n

    def dtypes(v):
        names = [d for d in v.split(",") if d]
        bad = [d for d in names if d not in DTYPES]
        if bad or not names:
            raise argparse.ArgumentTypeError("%r: each of %s" % (v, ", ".join(DTYPES)))
        return names

    p = argparse.ArgumentParser(prog="smollm2_transformers", usage=USAGE.strip("\n"), add_help=False)
    p.add_argument("-h", "--help", action="store_true")
    p.add_argument("build")
    p.add_argument("--rounds", type=rounds, default=3)
    p.add_argument("--dtypes", type=dtypes, default=list(DTYPES))
    p.add_argument("--avx2", action="store_true")
    if "-h" in argv or "--help" in argv:
        print(USAGE)
        sys.exit(0)
    a = p.parse_args(argv)
    return a.build, {"rounds": a.rounds, "dtypes": a.dtypes, "avx2": a.avx2}


def prompt_ids():
    """The benchmark's prompt (bench_tokens in bench/bench_rodiv_model.cpp)."""
    return [(i * 7919 + 13) % 32000 for i in range(PROMPT)]


def ours_ms(program, avx2):
    """Median milliseconds of the benchmark's three one-thread prompts."""
    cmd = [program, "--full", "--benchmark_filter=^BM_smollm2_prefill512/1/1/"]
    if avx2:
        cmd.append("--avx2")
    runs = bench_rows("smollm2_transformers", cmd)
    if not runs:
        skip("bench_corrow ran no SmolLM2 f16 prompt (no converted file in the model cache folder)")
    # real_time is in the row's unit, milliseconds
    return statistics.median(b["real_time"] for b in runs)


def main(argv):
    build, opts = parse(argv)
    try:
        import torch
        import transformers
    except ImportError as e:
        skip("torch and transformers are needed (%s)" % e)
    program = os.path.join(build, "bench", "bench_corrow")
    if not os.access(program, os.X_OK):
        fail("%s: no such program (build the target bench_corrow)" % program)
    import hub_models

    try:
        folder = hub_models.download(REPO, hub_models.CHECKPOINT_FILES)
    except hub_models.HubUnavailable as e:
        skip(str(e))
    stem = "%s-%s" % (REPO.replace("/", "--"), os.path.basename(os.path.normpath(folder))[:12])
    # the file bench_corrow reads (made once, as the hub tests make it)
    gguf = hub_models.converted_folder(folder, "f16", stem)

    torch.set_num_threads(1)
    torch.set_num_interop_threads(1)
    ids = torch.tensor([prompt_ids()])
    models = {}
    for name in opts["dtypes"]:
        models[name] = transformers.AutoModelForCausalLM.from_pretrained(folder, dtype=getattr(torch, name)).eval()

    def theirs_ms(model):
        with torch.inference_mode():
            model(ids, use_cache=True, logits_to_keep=1)
            t = []
            for _ in range(3):
                t0 = time.perf_counter()
                model(ids, use_cache=True, logits_to_keep=1)
                t.append(1e3 * (time.perf_counter() - t0))
        return statistics.median(t)

    print("SmolLM2-135M-Instruct, %d-token prompt, one thread; ours: %s%s; transformers %s, torch %s"
          % (PROMPT, os.path.basename(gguf), " (AVX2 forms)" if opts["avx2"] else "", transformers.__version__,
             torch.__version__))
    ratios = {name: [] for name in opts["dtypes"]}
    for r in range(opts["rounds"]):
        mine = ours_ms(program, opts["avx2"])
        parts = ["round %d: ours %.1f ms" % (r + 1, mine)]
        for name in opts["dtypes"]:
            t = theirs_ms(models[name])
            ratios[name].append(t / mine)
            parts.append("transformers %s %.1f ms (%.2f)" % (name, t, t / mine))
        print("; ".join(parts), flush=True)
    for name in opts["dtypes"]:
        print("transformers %s / ours: %.2f-%.2f" % (name, min(ratios[name]), max(ratios[name])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
