#!/usr/bin/env bash
# Installs what torvinex needs (the system libraries of install-system.sh and
# the R packages of install-deps.R) and then the package itself
# from this checkout, with its help pages and the prebuilt vignette of
# inst/doc. Extra arguments name further R packages to install.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/install-system.sh"
Rscript "$root/tools/install-deps.R" "$@"
R CMD INSTALL --no-multiarch "$root" > "${TMPDIR:-/tmp}/torvinex-install.log" 2>&1 || {
  cat "${TMPDIR:-/tmp}/torvinex-install.log" >&2
  exit 1
}
