#!/usr/bin/env bash
# Builds the package (with its vignette) from a clean copy of this checkout and
# runs R CMD check --as-cran on the tarball. Installs what the check needs
# first: the R packages of install-deps.R and pandoc. Exits non-zero when the
# check reports an ERROR or a WARNING.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

Rscript "$root/tools/install-deps.R"
if ! command -v pandoc > /dev/null 2>&1; then
  if command -v apt-get > /dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    echo "Installing pandoc from Debian"
    apt-get update -qq > /dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq pandoc > /dev/null
  else
    echo "pandoc is missing and cannot be installed here; the vignette cannot be built" >&2
    exit 1
  fi
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/torvinex-check.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# A copy without compiled objects, so the build never touches this checkout.
mkdir "$work/torvinex"
tar -C "$root" --exclude=./.git --exclude='./src/*.o' --exclude='./src/*.so' \
  --exclude='./*.Rcheck' --exclude='./*.tar.gz' -cf - . | tar -C "$work/torvinex" -xf -

cd "$work"
echo "Building the package"
R CMD build torvinex > build.log 2>&1 || { cat build.log; exit 1; }
tarball="$(ls torvinex_*.tar.gz)"

# No network here: skip the remote parts of the CRAN incoming checks and the
# clock check, and do not insist on suggested packages that could not be installed.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=0
export _R_CHECK_FORCE_SUGGESTS_=false
echo "Checking $tarball"
R CMD check --as-cran --no-manual "$tarball" > check.out 2>&1 || true
cat check.out

log="torvinex.Rcheck/00check.log"
if [ ! -f "$log" ]; then
  echo "R CMD check did not run" >&2
  exit 1
fi
status="$(grep '^Status:' "$log" | tail -n 1 || true)"
echo "R CMD check ${status:-Status: unknown}"
if [ -z "$status" ] || echo "$status" | grep -q -E 'ERROR|WARNING'; then
  for out in torvinex.Rcheck/tests/*.Rout.fail; do
    [ -f "$out" ] && tail -n 60 "$out"
  done
  exit 1
fi
