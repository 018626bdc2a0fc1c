#!/usr/bin/env bash
# Installs what torvinex needs to run (its imports, nothing for the tests)
# and the package itself from this checkout, then runs the demonstration in
# demo.R: 200,000 rows, an index, every row's neighbours into file-backed
# outputs, and the recall of a sample, each long step with its progress.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh"
Rscript "$root/tools/demo.R"
