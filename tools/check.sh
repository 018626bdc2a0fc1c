#!/usr/bin/env bash
# Builds the package (with its prebuilt vignette) from a clean copy of this
# checkout and runs R CMD check --as-cran on the tarball, which renders the
# vignette again against the package it installed. Installs what the check needs
# first: the system libraries of install-system.sh, the R packages of
# install-deps.R (with those of the tests), pandoc and qpdf. Exits non-zero when the
# check reports an ERROR or a WARNING.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/install-system.sh"

# Debian's r-cran-bh ships no headers of its own (it relies on the system's
# Boost), which R CMD check reports as an unused LinkingTo; install-deps.R then
# puts BH with its headers into a library of the check's own.
check_lib="${XDG_CACHE_HOME:-$HOME/.cache}/torvinex/check-library"
Rscript "$root/tools/install-deps.R" --with-tests --check-library "$check_lib"
if [ -d "$check_lib/BH" ]; then
  export R_LIBS="$check_lib${R_LIBS:+:$R_LIBS}"
fi

# pandoc renders the vignette; qpdf is what --as-cran uses to check PDF sizes;
# checkbashisms (Debian's devscripts) is what it uses to check the configure
# script.
missing_tools=""
for tool in pandoc qpdf checkbashisms; do
  if ! command -v "$tool" > /dev/null 2>&1; then
    case "$tool" in
      checkbashisms) missing_tools="$missing_tools devscripts" ;;
      *) missing_tools="$missing_tools $tool" ;;
    esac
  fi
done
if [ -n "$missing_tools" ]; then
  if command -v apt-get > /dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    echo "Installing from Debian:$missing_tools"
    apt-get update -qq > /dev/null
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing_tools > /dev/null
  else
    echo "Missing and cannot be installed here:$missing_tools" >&2
    exit 1
  fi
fi

# R CMD INSTALL of a checkout installs the prebuilt vignette under inst/doc:
# it must have been built from the current source.
if ! cmp -s "$root/vignettes/torvinex.Rmd" "$root/inst/doc/torvinex.Rmd"; then
  echo "inst/doc is older than vignettes/torvinex.Rmd: run bash tools/build-vignette.sh" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/torvinex-check.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# A copy without compiled objects, so the build never touches this checkout.
mkdir "$work/torvinex"
tar -C "$root" --exclude=./.git --exclude='./src/*.o' --exclude='./src/*.so' \
  --exclude='./*.Rcheck' --exclude='./*.tar.gz' -cf - . | tar -C "$work/torvinex" -xf -

# The copy's prebuilt vignette, checked above to be of the current source,
# is as new as its source, whatever times the checkout gave the files (R CMD
# check warns of a source newer than every output).
touch "$work/torvinex/inst/doc/"*

cd "$work"
# The check compiles the package: on every core.
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}"
# The tarball takes the prebuilt vignette of inst/doc: rebuilding it here
# would install (compile) the package once more, only to write the same
# files, and R CMD build warns that it ignored them. R CMD check renders it
# again all the same ("checking re-building of vignette outputs"), and notes
# that the tarball has no vignette index of R CMD build's making.
echo "Building the package"
R CMD build --no-build-vignettes torvinex > build.log 2>&1 || { cat build.log; exit 1; }
tarball="$(ls torvinex_*.tar.gz)"

# No network here: skip the remote parts of the CRAN incoming checks and the
# clock check, and do not insist on suggested packages that could not be installed.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=0
export _R_CHECK_FORCE_SUGGESTS_=false
# The tests take a few minutes: a run that hangs is stopped and reported.
export _R_CHECK_TESTS_ELAPSED_TIMEOUT_="${_R_CHECK_TESTS_ELAPSED_TIMEOUT_:-1500}"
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
