#!/usr/bin/env bash
# Runs every benchmark one after the other against the torvinex that R finds
# first in its library path (set R_LIBS to measure another build). A script
# that fails is reported and the others still run.
# Usage: bash bench/run-all.sh [--quick]
set -uo pipefail
dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
failed=()
for script in search search-fashion build build-fashion knn-graph threads refine refine-threads \
  knn-defaults graph-search graph-memory validate checksum rows-checksum memory memory-budget \
  parallel shards shards-workers metric-scales exact; do
  echo "### $script"
  Rscript "$dir/$script.R" "$@" || failed+=("$script")
done
if (( ${#failed[@]} )); then
  echo "Failed: ${failed[*]}" >&2
  exit 1
fi
