#!/usr/bin/env bash
# Installs what torvinex needs and then the package itself from this
# checkout, with its help pages and the prebuilt vignette of inst/doc.
#
# Usage: bash tools/setup.sh [--with-tests] [PACKAGE ...]
# By default only what building and running torvinex takes (see
# install-deps.R); --with-tests adds what the tests and the vignette use.
# Extra arguments name further R packages to install. The package compiles
# on every core unless MAKEFLAGS says otherwise.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# System libraries come first.
bash "$root/tools/install-system.sh"

Rscript "$root/tools/install-deps.R" "$@"

log="$(mktemp "${TMPDIR:-/tmp}/torvinex-install.XXXXXX")"
trap 'rm -f "$log"' EXIT
echo "Installing torvinex from $root"
started=$SECONDS
MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}" \
  R CMD INSTALL --no-multiarch "$root" > "$log" 2>&1 || {
  cat "$log" >&2
  exit 1
}
echo "Installed torvinex in $((SECONDS - started)) s"
