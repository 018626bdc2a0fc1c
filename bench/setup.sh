#!/usr/bin/env bash
# Prepares a machine for the benchmarks: installs torvinex from this checkout
# with what it needs (through the project's installer), the peers RcppHNSW and
# rnndescent into bench/.peers-lib (a library of the benchmarks alone, which
# every script puts first on its library path), and Debian's Fashion-MNIST
# package. With --deps-only the package itself is left as it is.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ "${1:-}" == "--deps-only" ]]; then
  Rscript "$root/tools/install-deps.R" future parallelly
else
  bash "$root/tools/setup.sh" future parallelly
fi
Rscript "$root/tools/install-deps.R" --only-into "$root/bench/.peers-lib" RcppHNSW rnndescent
if command -v apt-get > /dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq dataset-fashion-mnist
else
  echo "apt-get not found: Fashion-MNIST (Debian's dataset-fashion-mnist) not installed" >&2
fi
