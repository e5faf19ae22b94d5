#!/usr/bin/env bash
# Builds and runs every benchmark of the 64-bit tree (each bench_* program
# found in build/x64/bench, and bench/bench_*.py with the library beside it)
# and prints one table: each figure, its floor measured in the same run, the
# ratio, the goal and whether it is met; then the scale curve.
#
# A benchmark reports its figures on lines of the form
#   FIGURE <name> <value> <unit> <floor> <ratio> <goal>
# (bench/bench_common.h) and the scale curve on lines
#   SCALE <instruments> <points/s> <host us/point> <emulator us/point>
#         <host cpu %> <emulator cpu %> <offered points/s> <polls/s>
# Everything else they print goes to the log only.
#
#   tools/bench.sh [filter]    only the programs whose name contains filter
# Logs: build/x64/bench/logs/<program>.log
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FERROX_BUILD_DIR:-$root/build}/x64"
filter="${1:-}"
jobs="${FERROX_JOBS:-2}"

if [ ! -f "$build/build.ninja" ]; then
  "$root/tools/build.sh" >/dev/null || exit 1
fi
# Everything, so that the benchmarks find the library, the emulator and the
# technique files beside it; every bench_* target is part of it.
ninja -C "$build" -j"$jobs" >/dev/null || { echo "bench: build failed" >&2; exit 1; }

logs="$build/bench/logs"
mkdir -p "$logs"
results="$logs/results.txt"
: > "$results"
status=0

run() {  # name, command...
  local name="$1"; shift
  echo "== $name" >&2
  if "$@" > "$logs/$name.log" 2>&1; then :; else
    echo "bench: $name failed (status $?), see $logs/$name.log" >&2; status=1
  fi
  grep -E '^(FIGURE|SCALE) ' "$logs/$name.log" | sed "s/^/$name /" >> "$results"
  grep -E '^summary' "$logs/$name.log" | grep -q 'incomplete' &&
    { echo "bench: $name incomplete, see $logs/$name.log" >&2; status=1; }
}

for exe in "$build"/bench/bench_*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  name="$(basename "$exe")"
  [ -z "$filter" ] || [[ "$name" == *"$filter"* ]] || continue
  run "$name" "$exe"
done
for py in "$root"/bench/bench_*.py; do
  [ -f "$py" ] || continue
  name="$(basename "$py" .py)"
  [ -z "$filter" ] || [[ "$name" == *"$filter"* ]] || continue
  if /usr/bin/python3 -c 'import numpy' 2>/dev/null; then
    run "$name" env FERROX_LIBRARY="$build/lib/libFerrox64.so" /usr/bin/python3 "$py"
  else
    echo "bench: $name skipped (python3 numpy missing)" >&2
  fi
done

echo
printf '%-20s %-34s %12s %-9s %12s %8s %-8s %s\n' \
  program figure value unit floor ratio goal verdict
awk '$2 == "FIGURE" {
  prog = $1; name = $3; value = $4; unit = $5; floor = $6; ratio = $7; goal = $8
  verdict = "-"
  if (goal ~ /^<=/ && ratio != "-") verdict = (ratio + 0 <= substr(goal, 3) + 0) ? "met" : "NOT met"
  else if (goal ~ /^>=/ && ratio != "-") verdict = (ratio + 0 >= substr(goal, 3) + 0) ? "met" : "NOT met"
  else if (goal ~ /^</) { g = substr(goal, 2); sub(/[^0-9.eE+-]+$/, "", g); verdict = (value + 0 < g + 0) ? "met" : "NOT met" }
  else if (goal ~ /^>/) { g = substr(goal, 2); sub(/[^0-9.eE+-]+$/, "", g); verdict = (value + 0 > g + 0) ? "met" : "NOT met" }
  printf "%-20s %-34s %12s %-9s %12s %8s %-8s %s\n", prog, name, value, unit, floor, ratio, goal, verdict
}' "$results"

if grep -q ' SCALE ' "$results"; then
  echo
  echo "scale curve (one host process, 16 channels per instrument, emulators in processes of their own):"
  printf '%11s %12s %12s %11s %11s %9s %9s %10s\n' instruments points/s offered host_us/pt emu_us/pt host_cpu emu_cpu polls/s
  awk '$2 == "SCALE" {
    printf "%11s %12s %12s %11s %11s %8s%% %8s%% %10s\n", $3, $4, $9, $5, $6, $7, $8, $10
  }' "$results"
fi
exit $status
