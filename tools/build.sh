#!/usr/bin/env bash
# Configures and builds both widths: build/x64 (libFerrox64.so) and
# build/x86 (libFerrox.so). Each tree knows the other for cross-width tests.
# Then, when Debian's mingw-w64 is installed (and FERROX_WINDOWS is not 0),
# the Windows DLLs: build/win64 (Ferrox64.dll) and build/win32 (Ferrox.dll),
# with the technique files and firmware images of build/x64 beside them,
# and the package dist/ferrox-windows-<version>.zip made from them.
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

# The Windows trees, cross-built with mingw-w64 (posix threads variant).
if [ "${FERROX_WINDOWS:-1}" != 0 ]; then
  for w in win64 win32; do
    arch=x86_64; [ "$w" = win32 ] && arch=i686
    if ! command -v "$arch-w64-mingw32-g++-posix" >/dev/null; then
      echo "build: $w skipped ($arch-w64-mingw32-g++-posix not installed; tools/deps.sh installs it)"
      continue
    fi
    if [ ! -f "$build/$w/build.ninja" ]; then
      cmake -S "$root" -B "$build/$w" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
        --toolchain "$root/cmake/mingw-$arch.cmake" -DFERROX_NATIVE_BUILD_DIR="$build/x64" >/dev/null
    fi
    echo "build: $w"
    ninja -C "$build/$w" -j"$jobs" | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
    test "${PIPESTATUS[0]}" -eq 0
  done
  # The package for Windows developers: dist/ferrox-windows-<version>.zip.
  if [ -f "$build/win64/bin/Ferrox64.dll" ] || [ -f "$build/win32/bin/Ferrox.dll" ]; then
    FERROX_BUILD_DIR="$build" "$root/tools/package-windows.sh"
  fi
fi
