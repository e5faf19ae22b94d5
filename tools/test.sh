#!/usr/bin/env bash
# Installs what is missing, builds both widths and runs every test of both.
# Ends with one line "total: N passed, M failed, K skipped".
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FERROX_BUILD_DIR:-$root/build}"
"$root/tools/deps.sh" || exit 1
"$root/tools/build.sh" || { echo "total: 0 passed, 1 failed"; exit 1; }
status=0
passed=0; failed=0; skipped=0
for w in x86 x64; do
  echo "== tests: $w"
  log="$build/$w/ctest.log"
  ctest --test-dir "$build/$w" -j2 --output-on-failure --timeout 300 > "$log" 2>&1
  ctest_status=$?
  grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^ +Start +[0-9]+: ' "$log" || true
  [ "$ctest_status" -eq 0 ] || status=1
  total=$(sed -nE 's/.* tests failed out of ([0-9]+).*/\1/p' "$log" | tail -1)
  f=$(sed -nE 's/.*, ([0-9]+) tests failed out of.*/\1/p' "$log" | tail -1)
  s=$(grep -cE '\*\*\*Skipped|Skipped +[0-9.]+ sec' "$log" || true)
  total=${total:-0}; f=${f:-0}
  passed=$((passed + total - f - s)); failed=$((failed + f)); skipped=$((skipped + s))
  [ "$total" -gt 0 ] || status=1
  [ "$f" -eq 0 ] || status=1
done
echo "== fuzzing"
if "$root/tools/fuzz.sh"; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; fi
echo "total: $passed passed, $failed failed, $skipped skipped"
exit $status
