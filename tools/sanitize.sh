#!/usr/bin/env bash
# Builds the 64-bit tree twice more, once with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan) and once with ThreadSanitizer
# (build/tsan), and runs the whole test suite in each. Any sanitizer report
# fails the test that raised it. Ends with one line per tree
# "sanitize NAME: N passed, M failed, K skipped" and exits non-zero when
# something failed. The 32-bit tree of build/x86 serves the cross-width
# tests (tools/build.sh builds it first).
#   FERROX_SANITIZERS="asan tsan"  which trees (default: both)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FERROX_BUILD_DIR:-$root/build}"
jobs="${FERROX_JOBS:-2}"
trees="${FERROX_SANITIZERS:-asan tsan}"
supp="$root/tools/sanitizers"
status=0

# Reports go to the test's standard error and end the process with this code.
# The link-order check is off for the USB tests that run under umockdev's
# preloaded library (ASan's interceptors still come first in our programs).
# The soak runs for 30 s here (two minutes in the plain trees).
export FERROX_SOAK_SECONDS="${FERROX_SOAK_SECONDS:-30}"
asan_options="detect_leaks=1:verify_asan_link_order=0:abort_on_error=0:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
ubsan_options="print_stacktrace=1:halt_on_error=1:exitcode=86"
tsan_options="halt_on_error=0:exitcode=86:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"

for t in $trees; do
  case "$t" in
    asan) kind=address ;;
    tsan) kind=thread ;;
    *) echo "sanitize: unknown tree $t"; exit 2 ;;
  esac
  dir="$build/$t"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROX_SANITIZE=$kind \
      -DFERROX_BENCH=OFF -DFERROX_OTHER_BUILD_DIR="$build/x86" >/dev/null || { status=1; continue; }
  fi
  echo "build: $t"
  ninja -C "$dir" -j"$jobs" | grep -vE '^\[[0-9]+/[0-9]+\] '
  if [ "${PIPESTATUS[0]}" -ne 0 ]; then
    echo "sanitize $t: 0 passed, 1 failed, 0 skipped (the tree did not build)"; status=1; continue
  fi
  # Reports also go to files of their own: a test that takes over its
  # standard error (the progress bar's) would otherwise hide them.
  reports="$dir/reports"
  rm -rf "$reports"; mkdir -p "$reports"
  export ASAN_OPTIONS="$asan_options:log_path=$reports/asan"
  export UBSAN_OPTIONS="$ubsan_options:log_path=$reports/ubsan"
  export TSAN_OPTIONS="$tsan_options:log_path=$reports/tsan"
  log="$dir/ctest.log"
  # Sanitized code runs several times slower: longer time-outs, and the
  # tests that load the library into programs built without the sanitizer
  # (the Python interpreter, outside installs) are left to the plain trees.
  # So are the page's tests in a real browser: beside a sanitized server
  # they would time the sanitizer; the server's paths are the Serve tests'.
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 900 -LE 'unsanitized|browser' > "$log" 2>&1
  rc=$?
  grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^ +Start +[0-9]+: ' "$log" || true
  total=$(sed -nE 's/.* tests failed out of ([0-9]+).*/\1/p' "$log" | tail -1)
  f=$(sed -nE 's/.*, ([0-9]+) tests failed out of.*/\1/p' "$log" | tail -1)
  s=$(grep -cE '\*\*\*Skipped|Skipped +[0-9.]+ sec' "$log" || true)
  total=${total:-0}; f=${f:-0}
  if [ "$rc" -ne 0 ] || [ "$total" -eq 0 ]; then status=1; [ "$f" -gt 0 ] || f=1; fi
  nreports=$(find "$reports" -type f | wc -l)
  if [ "$nreports" -gt 0 ]; then
    echo "sanitize $t: $nreports report(s); the first:"
    find "$reports" -type f | head -3 | xargs -r head -n 40
    status=1; [ "$f" -gt 0 ] || f=1
  fi
  echo "sanitize $t: $((total - f - s)) passed, $f failed, $s skipped"
done
exit $status
