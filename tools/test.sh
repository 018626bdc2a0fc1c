#!/usr/bin/env bash
# Installs what the tests and the vignette use besides the package's own
# dependencies (each install named as it goes), installs the package and
# runs the whole test suite.
# With --variants, the suite runs again against packages built to use one
# vector-instruction variant alone (baseline, and AVX2 when the CPU has it).
# Ends with a line "Tests: N passed, N failed" over all runs and exits non-zero
# on any failure.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh" --with-tests || exit 1

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
counts="$work/counts"
status=0

cd "$root/tests"
Rscript "$root/tools/run-tests.R" "Default build" "$counts" || status=1

if [ "${1:-}" = "--variants" ]; then
  variants="baseline"
  if grep -qw avx2 /proc/cpuinfo 2>/dev/null && grep -qw fma /proc/cpuinfo 2>/dev/null; then
    variants="$variants avx2"
  fi
  for variant in $variants; do
    # Each variant is compiled from a copy, so the checkout's objects stay those of the default build.
    source_copy="$work/src-$variant/torvinex"
    library="$work/lib-$variant"
    mkdir -p "$source_copy" "$library"
    tar -C "$root" --exclude=.git --exclude='*.o' --exclude='*.so' --exclude=bench -cf - . |
      tar -C "$source_copy" -xf -
    if ! TORVINEX_VARIANT="$variant" MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}" R CMD INSTALL --preclean -l "$library" "$source_copy" \
        > "$work/install-$variant.log" 2>&1; then
      cat "$work/install-$variant.log" >&2
      echo "0 1 0" >> "$counts"
      status=1
      continue
    fi
    R_LIBS="$library" Rscript "$root/tools/run-tests.R" "Variant $variant" "$counts" || status=1
  done
fi

awk '{ p += $1; f += $2; s += $3 } END { printf "\nTests: %d passed, %d failed, %d skipped\n", p, f, s }' "$counts"
exit $status
