#!/usr/bin/env bash
# Builds and runs every benchmark of the 64-bit tree (each bench_* program
# found in build/x64/bench, and bench/bench_*.py with the library beside it)
# and prints one table: each figure, its floor measured in the same run, the
# ratio, the goal and whether it is met, and beside it the raw loopback round
# trip of this machine measured just before that program ran (a bare TCP
# client against a ferrox-sim process: the floor of every round trip, which
# says what kind of machine produced the figures); then the system calls of
# one uncontended awaited round trip (OV_SendMsgToRcvt) and of the bare
# client's, counted by strace -f -c over every thread of a small host; then
# the scale curve.
#
# A benchmark reports its figures on lines of the form
#   FIGURE <name> <value> <unit> <floor> <ratio> <goal>
# (bench/bench_common.h) and the scale curve on lines
#   SCALE <instruments> <points/s> <host us/point> <emulator us/point>
#         <host cpu %> <emulator cpu %> <offered points/s> <polls/s>
# Everything else they print goes to the log only.
#
# A goal that ends with the unit's name ("<2ms", "<=5calls/call") is on the
# value itself; "<=X" or ">=X" alone is on the ratio.
#
#   tools/bench.sh [filter]    only the programs whose name contains filter
#
# How fast an idle core wakes decides much of a round trip: an idle virtual
# machine may take 60 us to wake where a busy one takes 5. With
# FERROX_BENCH_FAST_WAKE=1 (root), the run holds /dev/cpu_dma_latency at 0,
# so that cores poll instead of sleeping: the figures of a fast-waking
# machine. The table says which kind of run it was.
# The probes use 127.0.11.1 (ferrox-sim, started and stopped here).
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
wake="as the machine is (its idle cores sleep)"
if [ "${FERROX_BENCH_FAST_WAKE:-0}" = 1 ]; then
  if exec 9>/dev/cpu_dma_latency 2>/dev/null && printf '\0\0\0\0' >&9; then
    wake="fast (cores kept awake: /dev/cpu_dma_latency held at 0)"
  else
    echo "bench: cannot hold /dev/cpu_dma_latency (needs root); cores sleep as usual" >&2
  fi
fi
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

# The probes' emulator: a process of its own, so that strace and the CPU
# clocks count the host alone.
probe="$build/bench/floor_probe"
probe_address=127.0.11.1
sim_pid=""
stop_sim() { [ -z "$sim_pid" ] || { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; sim_pid=""; }; }
trap stop_sim EXIT
start_sim() {
  local out="$logs/probe-sim.log"
  "$build/bin/ferrox-sim" --address "$probe_address" > "$out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do
    grep -qx ready "$out" 2>/dev/null && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench: ferrox-sim did not start on $probe_address, see $out" >&2
  sim_pid=""
  return 1
}
have_sim=0
start_sim && have_sim=1

# The raw loopback round trip now, in microseconds (median of 2000), or "-".
raw_rtt() {
  local line
  [ "$have_sim" = 1 ] || { echo -; return; }
  line="$("$probe" rtt "$probe_address" 2000 2>>"$logs/probe.log")" || { echo -; return; }
  echo "$line" | awk '$1 == "RTT" { print $2 }'
}

for exe in "$build"/bench/bench_*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  name="$(basename "$exe")"
  [ -z "$filter" ] || [[ "$name" == *"$filter"* ]] || continue
  rtt="$(raw_rtt)"
  echo "$name RTT $rtt" >> "$results"
  run "$name" "$exe"
done

# System calls of one awaited round trip: two runs of the same host under
# strace -f -c, with 200 and with 2200 round trips after connecting; the
# difference of the totals over 2000 leaves connecting and ending out.
syscalls_per_call() {  # library|raw -> calls per round trip, or nothing
  local mode="${1/library/}" a c
  strace -f -c -o "$logs/strace-$1-200.txt" "$probe" calls "$probe_address" 200 $mode \
    >/dev/null 2>>"$logs/probe.log" || return 1
  strace -f -c -o "$logs/strace-$1-2200.txt" "$probe" calls "$probe_address" 2200 $mode \
    >/dev/null 2>>"$logs/probe.log" || return 1
  a="$(awk '$NF == "total" { print $4 }' "$logs/strace-$1-200.txt")"
  c="$(awk '$NF == "total" { print $4 }' "$logs/strace-$1-2200.txt")"
  [ -n "$a" ] && [ -n "$c" ] && awk -v a="$a" -v c="$c" 'BEGIN { printf "%.2f\n", (c - a) / 2000 }'
}
if [ -z "$filter" ] || [[ "floor_probe" == *"$filter"* ]]; then
  if [ "$have_sim" != 1 ]; then
    echo "bench: system calls per call not counted (no emulator)" >&2; status=1
  elif ! command -v strace >/dev/null; then
    echo "bench: system calls per call not counted: strace missing (tools/deps.sh installs it)" >&2
    status=1
  else
    echo "== system calls per round trip (strace -f -c)" >&2
    lib="$(syscalls_per_call library)"; bare="$(syscalls_per_call raw)"
    if [ -n "$lib" ] && [ -n "$bare" ]; then
      echo "floor_probe RTT $(raw_rtt)" >> "$results"
      awk -v l="$lib" -v b="$bare" 'BEGIN {
        printf "floor_probe FIGURE syscalls_per_rcvt_roundtrip %s calls/call %s %.4g <=5calls/call\n", l, b, l / b }' \
        >> "$results"
    else
      echo "bench: system calls per call could not be counted, see $logs/probe.log" >&2; status=1
    fi
  fi
fi
for py in "$root"/bench/bench_*.py; do
  [ -f "$py" ] || continue
  name="$(basename "$py" .py)"
  [ -z "$filter" ] || [[ "$name" == *"$filter"* ]] || continue
  if /usr/bin/python3 -c 'import numpy' 2>/dev/null; then
    echo "$name RTT $(raw_rtt)" >> "$results"
    run "$name" env FERROX_LIBRARY="$build/lib/libFerrox64.so" /usr/bin/python3 "$py"
  else
    echo "bench: $name skipped (python3 numpy missing)" >&2
  fi
done
stop_sim

echo
echo "wake-up of idle cores: $wake"
printf '%-20s %-34s %12s %-9s %12s %8s %-14s %-8s %s\n' \
  program figure value unit floor ratio goal verdict raw_rtt_us
awk '$2 == "RTT" { rtt[$1] = $3 }
$2 == "FIGURE" {
  prog = $1; name = $3; value = $4; unit = $5; floor = $6; ratio = $7; goal = $8
  verdict = "-"
  op = goal; sub(/[0-9.eE+-].*$/, "", op)
  g = substr(goal, length(op) + 1)
  onValue = g ~ /[a-zA-Z]$/
  sub(/[^0-9.eE+-]+$/, "", g)
  x = onValue ? value : ratio
  if (op != "" && g != "" && x != "-") {
    if (op == "<=") verdict = (x + 0 <= g + 0) ? "met" : "NOT met"
    else if (op == ">=") verdict = (x + 0 >= g + 0) ? "met" : "NOT met"
    else if (op == "<") verdict = (x + 0 < g + 0) ? "met" : "NOT met"
    else if (op == ">") verdict = (x + 0 > g + 0) ? "met" : "NOT met"
  }
  r = (prog in rtt) ? rtt[prog] : "-"
  printf "%-20s %-34s %12s %-9s %12s %8s %-14s %-8s %s\n", prog, name, value, unit, floor, ratio, goal, verdict, r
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
