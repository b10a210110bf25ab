#!/usr/bin/env bash
# Runs a fuzz target for a few seconds, starting from the seeds that a test
# binary writes into the directory named by an environment variable (by
# default the GGUF containers of test_gguf).
#   run_fuzz.sh <fuzz binary or empty> <seed test binary> <work dir> [seconds]
#               [gtest filter of the seed writer] [seed directory variable]
# Exits 77 (skipped) when the fuzz target could not be built.
set -euo pipefail

FUZZER="${1:-}"
TEST_BIN="$2"
WORK="$3"
SECONDS_TO_RUN="${4:-10}"
SEED_FILTER="${5:-GgufSeedCorpus.*}"
SEED_ENV="${6:-GGUF_FUZZ_CORPUS_DIR}"

if [ -z "$FUZZER" ] || [ ! -x "$FUZZER" ]; then
  echo "the fuzz target was not built (clang++ with libFuzzer is not available): skipped"
  exit 77
fi

rm -rf "$WORK"
mkdir -p "$WORK/seeds" "$WORK/corpus"

env "$SEED_ENV=$WORK/seeds" "$TEST_BIN" --gtest_filter="$SEED_FILTER" --gtest_brief=1
n_seeds=$(find "$WORK/seeds" -type f | wc -l)
if [ "$n_seeds" -eq 0 ]; then
  echo "no seeds were written" >&2
  exit 1
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-}:abort_on_error=0:detect_leaks=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-}:print_stacktrace=1:halt_on_error=1"

# New inputs go to the scratch corpus; crash reproducers land in the work dir.
exec "$FUZZER" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$WORK/" -print_final_stats=1 "$WORK/corpus" "$WORK/seeds"
