#!/usr/bin/env bash
# run_fuzz.sh FUZZER SECONDS SEED...: a bounded run from a fresh corpus of the seeds.
set -euo pipefail
fuzzer=$1 seconds=$2
shift 2
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
for seed in "$@"; do
  if [ -d "$seed" ]; then cp "$seed"/* "$corpus"/; elif [ -f "$seed" ]; then cp "$seed" "$corpus"/; fi
done
cd "$corpus"
# Targets that make their own seeds write them here before the corpus is read.
export BRINEFALL_FUZZ_SEED_DIR="$corpus"
exec "$fuzzer" -max_total_time="$seconds" -max_len=1048576 -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 "$corpus"
