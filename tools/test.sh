#!/usr/bin/env bash
# Installs what the tests and the vignette use besides the package's own
# dependencies (each install named as it goes), installs the package and
# runs the whole test suite.
# With --variants, the tests of what the variants compile differently (the
# distances, and the searches, builds and refinement over them, for every
# metric) run again against packages built to use one vector-instruction
# variant alone (baseline, and AVX2 when the CPU has it).
# Ends with a line "Tests: N passed, N failed" over all runs and exits non-zero
# on any failure.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/tools/setup.sh" --with-tests || exit 1

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
counts="$work/counts"
status=0

# A suite that has not finished within this many seconds is stopped and
# counts as a failure: the last test it began is named, and with gdb present
# the threads' backtraces are printed first.
suite_limit="${TORVINEX_SUITE_TIMEOUT:-1500}"

# Runs the suite once with the label `$1` (only the test files matching the
# regular expression `$2`, when given); returns non-zero on any failure.
run_suite() {
  local label="$1" log="$work/test-log" suite watchdog rc
  : > "$log"
  TORVINEX_TEST_LOG="$log" Rscript "$root/tools/run-tests.R" "$label" "$counts" ${2:+"$2"} &
  suite=$!
  (
    waited=0
    while kill -0 "$suite" 2> /dev/null; do
      if [ "$waited" -ge "$suite_limit" ]; then
        echo "$label: the suite did not finish within $suite_limit s; it was in:" >&2
        grep '^file ' "$log" | tail -n 1 >&2
        grep '^test ' "$log" | tail -n 1 >&2
        if command -v gdb > /dev/null 2>&1; then
          gdb -batch -p "$suite" -ex 'thread apply all bt 25' 2>&1 | grep -E '^(Thread|#)' | head -n 200 >&2
        fi
        kill -TERM "$suite" 2> /dev/null
        sleep 5
        kill -KILL "$suite" 2> /dev/null
        exit 0
      fi
      sleep 5
      waited=$((waited + 5))
    done
  ) &
  watchdog=$!
  wait "$suite"
  rc=$?
  kill "$watchdog" 2> /dev/null
  wait "$watchdog" 2> /dev/null
  if [ "$rc" -gt 128 ]; then
    echo "$label: the suite was stopped" >&2
    echo "0 1 0" >> "$counts"
  fi
  return "$rc"
}

cd "$root/tests"
run_suite "Default build" || status=1

# The test files whose results depend on the distance code each variant
# compiles; the rest (files, records, locks, workers, hand-offs) run once.
variant_tests="^(annoy-build|annoy-knn|annoy-refine|annoy-search|exact-search|eligible-rows|graph-search-floor|metrics|original-routines|radius-search|search-graph|thread-counts|tiny-values)$"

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
    R_LIBS="$library" run_suite "Variant $variant" "$variant_tests" || status=1
  done
fi

awk '{ p += $1; f += $2; s += $3 } END { printf "\nTests: %d passed, %d failed, %d skipped\n", p, f, s }' "$counts"
exit $status
