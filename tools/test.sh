#!/usr/bin/env bash
# Installs what is missing, builds both widths (and the two Windows DLLs)
# and runs every test of each.
# Ends with one line "total: N passed, M failed, K skipped".
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FERROX_BUILD_DIR:-$root/build}"
# Each part says how long it took ("time: PART N s").
if [ -z "${FERROX_TEST_NETNS:-}" ]; then
  "$root/tools/deps.sh" || exit 1
  echo "time: install $SECONDS s"
  t=$SECONDS
  "$root/tools/build.sh" || { echo "total: 0 passed, 1 failed"; exit 1; }
  echo "time: build $((SECONDS - t)) s"
  # The tests use fixed loopback addresses (127.0.0.2 is also the tour's
  # emulator): run them in a network namespace of their own, where nothing
  # else can hold those addresses. Needs root; otherwise they share the
  # machine's loopback.
  if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    echo "tests: in a private network namespace"
    exec unshare -n env FERROX_TEST_NETNS=1 bash -c 'ip link set lo up && exec bash "$0"' "$0"
  fi
  echo "tests: not root or no namespaces: sharing the machine's loopback addresses"
fi
status=0
passed=0; failed=0; skipped=0
part=""; part_start=$SECONDS
# Ends the part under way (saying its time) and starts the next.
next_part() {
  [ -z "$part" ] || echo "time: $part $((SECONDS - part_start)) s"
  part="$1"; part_start=$SECONDS
}
for w in x86 x64; do
  next_part "tests: $w"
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
next_part "tests: python"
echo "== tests: python"
# The Python package against the 64-bit library, with Debian's interpreter.
pylog="$build/x64/pytest.log"
FERROX_LIBRARY="$build/x64/lib/libFerrox64.so" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  "$root/bindings/python/tests" > "$pylog" 2>&1
py_status=$?
if [ "$py_status" -eq 0 ]; then tail -n 1 "$pylog"; else tail -n 60 "$pylog"; fi
summary=$(tail -n 1 "$pylog")
count() { grep -oE "[0-9]+ $1" <<< "$summary" | grep -oE '^[0-9]+' || echo 0; }
p=$(count passed); f=$(count failed); e=$(count 'errors?'); s=$(count skipped)
passed=$((passed + p)); failed=$((failed + f + e)); skipped=$((skipped + s))
if [ "$py_status" -ne 0 ]; then
  status=1
  [ $((f + e)) -gt 0 ] || failed=$((failed + 1))
fi

next_part "tests: windows"
echo "== tests: windows"
# The Windows DLLs of both widths under Wine, against the native emulator
# (tools/test-windows.sh; skipped, and counted so, without Wine or mingw).
winlog="$build/test-windows.log"
"$root/tools/test-windows.sh" > "$winlog" 2>&1
win_status=$?
grep -vE '^PASS ' "$winlog" | tail -n 60
read -r p f s < <(sed -nE 's/^total: ([0-9]+) passed, ([0-9]+) failed, ([0-9]+) skipped.*/\1 \2 \3/p' "$winlog" | tail -1)
passed=$((passed + ${p:-0})); failed=$((failed + ${f:-0})); skipped=$((skipped + ${s:-0}))
if [ "$win_status" -ne 0 ]; then
  status=1
  [ "${f:-0}" -gt 0 ] || failed=$((failed + 1))
fi

next_part "sanitizers"
echo "== sanitizers"
# The whole suite again in a 64-bit tree built with ASan and UBSan, and in
# one built with TSan (tools/sanitize.sh).
sanlog="$build/sanitize.log"
"$root/tools/sanitize.sh" > "$sanlog" 2>&1
san_status=$?
grep -vE '^(build|ninja): ' "$sanlog" | tail -n 80
while read -r p f s; do
  passed=$((passed + p)); failed=$((failed + f)); skipped=$((skipped + s))
done < <(sed -nE 's/^sanitize [a-z]+: ([0-9]+) passed, ([0-9]+) failed, ([0-9]+) skipped.*/\1 \2 \3/p' "$sanlog")
if [ "$san_status" -ne 0 ]; then
  status=1
  grep -qE '^sanitize [a-z]+: ' "$sanlog" || failed=$((failed + 1))
fi

next_part "fuzzing"
echo "== fuzzing"
if "$root/tools/fuzz.sh"; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; fi
next_part ""
echo "total: $passed passed, $failed failed, $skipped skipped"
exit $status
