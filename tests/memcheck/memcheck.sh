#!/usr/bin/env bash
# Runs a plain C host under valgrind's memcheck through a whole cycle
# (connect, firmware, technique, run, poll, disconnect; twice) against an
# emulator started here on its own address, whose channels run nothing.
#   memcheck.sh SIM_PROGRAM HOST_PROGRAM ADDRESS SUPPRESSIONS
# Exit 0: the cycle worked, no memory error, no definite or indirect leak;
# 77: skipped (no valgrind, or valgrind cannot run this width here);
# anything else: failed (valgrind's report is printed).
set -uo pipefail
sim=$1 host=$2 address=$3 supp=$4
if ! command -v valgrind > /dev/null; then
  echo "SKIPPED: valgrind is not installed"
  exit 77
fi
work=$(mktemp -d /tmp/ferrox-memcheck-XXXXXX)
source "$(dirname "$0")/../emulator.sh"
cleanup() {
  stop_emulator
  rm -rf "$work"
}
trap cleanup EXIT

# valgrind must be able to run a program of the host's width at all.
if ! valgrind --tool=memcheck --error-exitcode=99 "$host" --probe > "$work/probe.log" 2>&1 &&
   grep -qE 'Fatal error at startup|cannot execute|wrong ELF|mandatory' "$work/probe.log"; then
  echo "SKIPPED: valgrind cannot run $(basename "$host") here:"
  head -5 "$work/probe.log"
  exit 77
fi

start_emulator "$work/sim.log" "$sim" --address "$address" --firmware none --time-scale 20

status=0
valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --num-callers=30 \
  --suppressions="$supp" --gen-suppressions=all --log-file="$work/memcheck.log" \
  "$host" "$address" 2 || status=$?
grep -E '^cycle ' "$work/memcheck.log" 2>/dev/null || true
summary=$(grep -E 'in use at exit|ERROR SUMMARY|definitely lost|indirectly lost' "$work/memcheck.log")
echo "$summary"
if [ "$status" -ne 0 ]; then
  [ "$status" -eq 99 ] && echo "memcheck found errors or leaks:" || echo "the host failed ($status):"
  cat "$work/memcheck.log"
  echo "--- emulator:"
  tail -20 "$work/sim.log"
  exit 1
fi
exit 0
