#!/usr/bin/env bash
# Installs a build tree into a temporary prefix and builds outside programs
# against the installed tree only, then runs them against the installed
# emulator.
#   consumers.sh 64 BUILD_X64 SOURCE_DIR ADDRESS
#     installs the 64-bit tree; a C program and a C++ program via CMake
#     (find_package(Ferrox)), a C++ program via pkg-config (ferroxpp); the
#     installed ferrox command runs and plots.
#   consumers.sh 32 BUILD_X64 SOURCE_DIR ADDRESS BUILD_X86
#     installs both trees into one prefix (lib and lib32); a 32-bit C program
#     via pkg-config (lib32/pkgconfig/ferrox.pc) runs against the emulator.
#     Exit 77 (skipped) when the 32-bit tree is not built.
set -euo pipefail
mode=$1 x64=$2 src=$3 address=$4 x86=${5:-}
here="$src/tests/install"
if [ "$mode" = 32 ] && [ ! -f "$x86/lib/libFerrox.so" ]; then
  echo "SKIPPED: no 32-bit build in '$x86'"
  exit 77
fi
work=$(mktemp -d /tmp/ferrox-install-XXXXXX)
source "$(dirname "$0")/../emulator.sh"
cleanup() {
  stop_emulator
  rm -rf "$work"
}
trap cleanup EXIT
prefix="$work/prefix"
cmake --install "$x64" --prefix "$prefix" > "$work/install.log"
[ "$mode" = 32 ] && cmake --install "$x86" --prefix "$prefix" >> "$work/install.log"

for f in bin/ferrox bin/ferrox-sim bin/ferrox-ecc include/FerroxDef.h include/ferrox/ferrox.hpp \
         lib/libFerrox64.so lib/libferroxpp.so lib/ferrox-techniques.json lib/ferrox-advice.json \
         lib/cv.ecc lib/cv4.ecc \
         lib/pkgconfig/ferrox.pc lib/pkgconfig/ferroxpp.pc lib/cmake/Ferrox/FerroxConfig.cmake; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

# The emulator, as installed, started through the installed command.
start_emulator "$work/sim.log" "$prefix/bin/ferrox" sim --address "$address" --time-scale 50

if [ "$mode" = 32 ]; then
  for f in lib32/libFerrox.so lib32/libferroxpp.so lib32/ferrox-techniques.json lib32/ferrox-advice.json \
           lib32/ocv.ecc \
           lib32/pkgconfig/ferrox.pc lib32/cmake/Ferrox/FerroxConfig.cmake; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
  done
  # shellcheck disable=SC2046
  cc -m32 -std=c99 -Wall -Werror -o "$work/consumer_c32" "$here/c/main.c" \
    $(PKG_CONFIG_PATH="$prefix/lib32/pkgconfig" pkg-config --cflags --libs ferrox)
  "$work/consumer_c32" "$address" > "$work/c32.txt"
  tail -1 "$work/c32.txt"
  grep -q '^device 5, [0-9]* points, status 0$' "$work/c32.txt"
  # The same program through find_package(Ferrox) in a -m32 project: the
  # 32-bit package is chosen, the 64-bit one beside it refused.
  cmake -S "$here/c" -B "$work/build-c32" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS=-m32 -DCMAKE_EXE_LINKER_FLAGS=-m32 > "$work/configure-c32.log" ||
    { cat "$work/configure-c32.log"; exit 1; }
  grep -q 'i386-linux-gnu/cmake/Ferrox' "$work/build-c32/CMakeCache.txt" ||
    { echo "a -m32 project did not get the 32-bit package"; grep Ferrox_DIR "$work/build-c32/CMakeCache.txt"; exit 1; }
  cmake --build "$work/build-c32" > "$work/build-c32.log" || { cat "$work/build-c32.log"; exit 1; }
  "$work/build-c32/consumer_c" "$address" > "$work/c32cmake.txt"
  grep -q '^device 5, [0-9]* points, status 0$' "$work/c32cmake.txt"
  # And a 64-bit project pointed at the 32-bit package refuses it and takes
  # the 64-bit one.
  cmake -S "$here/c" -B "$work/build-c64" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DFerrox_DIR="$prefix/lib32/cmake/Ferrox" > "$work/configure-c64.log" ||
    { cat "$work/configure-c64.log"; exit 1; }
  grep -qx "Ferrox_DIR:PATH=$prefix/lib/cmake/Ferrox" "$work/build-c64/CMakeCache.txt" ||
    { echo "a 64-bit project took another package"; grep Ferrox_DIR "$work/build-c64/CMakeCache.txt"; exit 1; }
  echo "32-bit consumer: ok"
  exit 0
fi

# C and C++ through find_package(Ferrox), with only the prefix known.
for kind in c cpp; do
  cmake -S "$here/$kind" -B "$work/build-$kind" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    > "$work/configure-$kind.log" || { cat "$work/configure-$kind.log"; exit 1; }
  cmake --build "$work/build-$kind" > "$work/build-$kind.log" || { cat "$work/build-$kind.log"; exit 1; }
done
"$work/build-c/consumer_c" "$address" > "$work/c.txt"
tail -1 "$work/c.txt"
grep -q '^device 5, [0-9]* points, status 0$' "$work/c.txt"
"$work/build-cpp/consumer_cpp" "$address" | tee "$work/cpp.txt"
grep -q 'points, anodic peak' "$work/cpp.txt"

# C++ through pkg-config.
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Werror -o "$work/consumer_pc" "$here/cpp/main.cpp" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs ferroxpp)
"$work/consumer_pc" "$address" | tee "$work/pc.txt"
grep -q 'points, anodic peak' "$work/pc.txt"

# The installed command finds its schema, technique files and gnuplot.
"$prefix/bin/ferrox" run "$address" -c 2 -t CA Duration_step[0]=1 --out "$work/ca.csv" \
  --plot "$work/ca.png" --quiet
head -c 8 "$work/ca.png" | od -An -c | grep -q 'P   N   G'
echo "consumers: ok"
