#!/usr/bin/env bash
# Runs every benchmark one after the other against the installed torvinex.
# Pass --quick to shrink the data for a fast check.
# Usage: bash bench/run-all.sh [--quick]
set -euo pipefail
dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for script in search search-fashion build build-fashion knn-graph memory; do
  echo "### $script"
  Rscript "$dir/$script.R" "$@"
done
