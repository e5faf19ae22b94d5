#!/usr/bin/env bash
# Configures and builds both widths: build/x64 (libFerrox64.so) and
# build/x86 (libFerrox.so). Each tree knows the other for cross-width tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FERROX_BUILD_DIR:-$root/build}"
jobs="${FERROX_JOBS:-2}"
type="${FERROX_BUILD_TYPE:-RelWithDebInfo}"
for w in x86 x64; do
  other=x64; [ "$w" = x64 ] && other=x86
  m32=OFF; [ "$w" = x86 ] && m32=ON
  if [ ! -f "$build/$w/build.ninja" ]; then
    cmake -S "$root" -B "$build/$w" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
      -DFERROX_M32=$m32 -DFERROX_OTHER_BUILD_DIR="$build/$other" >/dev/null
  fi
done
# The 32-bit tree first: the 64-bit tests use its helpers.
for w in x86 x64; do
  echo "build: $w"
  ninja -C "$build/$w" -j"$jobs" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
  test "${PIPESTATUS[0]}" -eq 0
done
