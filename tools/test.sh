#!/usr/bin/env bash
# Sets up everything, installs the package and runs the whole test suite.
# Ends with a line "N passed, N failed" and exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh"
cd "$root/tests"
Rscript "$root/tools/run-tests.R"
