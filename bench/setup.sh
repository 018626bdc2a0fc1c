#!/usr/bin/env bash
# Prepares a machine for the benchmarks: installs the optional peer RcppHNSW
# (through the project's installer, which also installs torvinex from this
# checkout) and Debian's Fashion-MNIST package. With --deps-only the package
# itself is left as it is and only RcppHNSW is added.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ "${1:-}" == "--deps-only" ]]; then
  Rscript "$root/tools/install-deps.R" RcppHNSW
else
  bash "$root/tools/setup.sh" RcppHNSW
fi
if command -v apt-get > /dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq dataset-fashion-mnist
else
  echo "apt-get not found: Fashion-MNIST (Debian's dataset-fashion-mnist) not installed" >&2
fi
