#!/usr/bin/env bash
# Runs the test suite against a build of the package with AddressSanitizer
# and UndefinedBehaviorSanitizer, for CI to run when asked. The checkout's
# files are installed into a library of the run's own, R (which was not built
# with the sanitizers) preloads their runtime, and the first report of either
# ends the run with a failure. Leaks are not reported: R keeps memory to the
# end by design.
#   bash tools/sanitize.sh            # the whole suite
#   bash tools/sanitize.sh "graph"    # the test files whose names match
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
filter="${1:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pkg" "$work/lib"
# The files git knows, as they are in the checkout.
git -C "$root" ls-files -z | (cd "$root" && tar --null -T - -cf -) | tar -xf - -C "$work/pkg"

flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
cat > "$work/Makevars" <<MAKEVARS
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MAKEVARS
R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS="${MAKEFLAGS:--j2}" \
  R CMD INSTALL --no-test-load -l "$work/lib" "$work/pkg"

asan="$(${CXX:-g++} -print-file-name=libasan.so)"
ubsan="$(${CXX:-g++} -print-file-name=libubsan.so)"
cd "$work/pkg/tests"
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" LD_PRELOAD="$asan $ubsan" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  Rscript -e 'testthat::test_dir("testthat", package = "torvinex", load_package = "installed",
                                 filter = if (nzchar(commandArgs(TRUE)[1])) commandArgs(TRUE)[1],
                                 stop_on_failure = TRUE)' "$filter"
