#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# on a copy of its kept corpus (fuzz/corpus/NAME). Any finding fails.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FERROX_BUILD_DIR:-$root/build}/fuzz"
seconds="${FERROX_FUZZ_SECONDS:-30}"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFERROX_FUZZ=ON -DFERROX_TESTS=OFF -DFERROX_BENCH=OFF >/dev/null || exit 1
fi
targets=$(cd "$root/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')
# shellcheck disable=SC2086
ninja -C "$build" -j"${FERROX_JOBS:-2}" $targets | grep -vE '^\[[0-9]+/[0-9]+\] '
if [ "${PIPESTATUS[0]}" -ne 0 ]; then
  echo "fuzz: the targets did not build"
  exit 1
fi
status=0
for t in $targets; do
  name=${t#fuzz_}
  work=$(mktemp -d)
  [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$work/"
  echo "fuzz: $t for ${seconds}s on $(ls "$work" | wc -l) kept inputs"
  if "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$build/$t-" "$work" > "$build/$t.log" 2>&1; then
    runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$build/$t.log" | tail -1)
    rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$build/$t.log" | tail -1)
    echo "fuzz: $t: ${runs:-?} inputs, ${rate:-?} exec/s, no finding"
  else
    echo "fuzz: $t FOUND A FAULT"; tail -40 "$build/$t.log"; status=1
  fi
  rm -rf "$work"
done
exit $status
