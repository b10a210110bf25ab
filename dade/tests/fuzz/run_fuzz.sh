#!/usr/bin/env bash
# Runs the GGUF fuzz target for a few seconds, starting from the containers
# that the GGUF tests write.
#   run_fuzz.sh <fuzz_gguf binary or empty> <test_gguf binary> <work dir> [seconds]
# Exits 77 (skipped) when the fuzz target could not be built.
set -euo pipefail

FUZZER="${1:-}"
TEST_BIN="$2"
WORK="$3"
SECONDS_TO_RUN="${4:-10}"

if [ -z "$FUZZER" ] || [ ! -x "$FUZZER" ]; then
  echo "fuzz_gguf was not built (clang++ with libFuzzer is not available): skipped"
  exit 77
fi

rm -rf "$WORK"
mkdir -p "$WORK/seeds" "$WORK/corpus"

GGUF_FUZZ_CORPUS_DIR="$WORK/seeds" "$TEST_BIN" --gtest_filter='GgufSeedCorpus.*' --gtest_brief=1
n_seeds=$(find "$WORK/seeds" -type f | wc -l)
if [ "$n_seeds" -eq 0 ]; then
  echo "no seed containers were written" >&2
  exit 1
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-}:abort_on_error=0:detect_leaks=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-}:print_stacktrace=1:halt_on_error=1"

# New inputs go to the scratch corpus; crash reproducers land in the work dir.
exec "$FUZZER" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$WORK/" -print_final_stats=1 "$WORK/corpus" "$WORK/seeds"
