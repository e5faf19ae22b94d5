#!/usr/bin/env bash
# Makes dist/ferrox-windows-<version>.zip from the Windows trees that
# tools/build.sh builds (build/win64, build/win32):
#
#   ferrox-windows-<version>/
#     README.txt             a C example, and how to link it with MinGW-w64 or MSVC
#     example.c              that example
#     include/FerroxDef.h    the public header
#     x64/ x86/              per width: the DLL (without its debugging
#                            sections), its module-definition file,
#                            the MinGW-w64 import library, the technique
#                            files, their schema and the firmware images
#
# The .def of each width is the one MSVC's `lib /def:` makes an import
# library from: in x86/ its names carry the stdcall decoration (name@bytes)
# that a 32-bit MSVC caller asks for, which LIB maps to the DLL's
# undecorated exports. A width that is not built is left out with a line
# that says so; with neither built the script fails.
set -euo pipefail
if ! command -v zip >/dev/null; then
  echo "package-windows: skipped (zip is not installed; tools/deps.sh installs it)"
  exit 0
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FERROX_BUILD_DIR:-$root/build}"
dist="${FERROX_DIST_DIR:-$root/dist}"
version=$(sed -nE 's/^project\(Ferrox VERSION ([0-9.]+) .*/\1/p' "$root/CMakeLists.txt")
name="ferrox-windows-$version"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
pkg="$stage/$name"
mkdir -p "$pkg/include"
cp "$root/include/FerroxDef.h" "$pkg/include/"
sed "s/@VERSION@/$version/g" "$root/tools/windows-package/README.txt" > "$pkg/README.txt"
# example.c is the README's example, as it stands there.
awk '/^    #include <stdio.h>$/ { on = 1 } on { sub(/^    /, ""); print } on && /^}$/ { exit }' \
  "$pkg/README.txt" > "$pkg/example.c"
grep -q OV_Connect "$pkg/example.c" || { echo "package-windows: no example in the README"; exit 1; }

widths=0
for w in win64 win32; do
  tree="$build/$w"
  lib=Ferrox64; dir=x64
  [ "$w" = win32 ] && { lib=Ferrox; dir=x86; }
  if [ ! -f "$tree/bin/$lib.dll" ] || [ ! -f "$tree/lib/$lib.def" ]; then
    echo "package-windows: $w left out ($tree/bin/$lib.dll not built)"
    continue
  fi
  mkdir -p "$pkg/$dir"
  cp "$tree/bin/$lib.dll" "$tree/lib/lib$lib.dll.a" "$pkg/$dir/"
  # Without the DWARF debugging sections of the build (no Windows debugger
  # reads them): a tenth of the size, the same code, exports and resources.
  arch=x86_64; [ "$w" = win32 ] && arch=i686
  if command -v "$arch-w64-mingw32-strip" >/dev/null; then
    "$arch-w64-mingw32-strip" --strip-debug "$pkg/$dir/$lib.dll"
  fi
  if [ "$w" = win32 ]; then
    # The decorated names, each exported name once (the DLL exports the
    # second names itself: no alias is needed in an import library).
    sed -E 's/[[:space:]]*=.*$//' "$tree/def/$lib-link.def" > "$pkg/$dir/$lib.def"
  else
    sed -E 's/[[:space:]]*=.*$//' "$tree/lib/$lib.def" > "$pkg/$dir/$lib.def"
  fi
  # Everything the DLL looks for in its own directory: technique files,
  # their schema and advice table, firmware images.
  find "$tree/bin" -maxdepth 1 -type f \( -name '*.ecc' -o -name '*.json' -o -name '*.bin' \
    -o -name '*.xlx' -o -name '*.bit' -o -name '*.txt' -o -name '*.flash' \) \
    -exec cp {} "$pkg/$dir/" \;
  widths=$((widths + 1))
done
[ "$widths" -gt 0 ] || { echo "package-windows: no Windows tree is built (tools/build.sh)"; exit 1; }

mkdir -p "$dist"
rm -f "$dist/$name.zip"
# Fixed times and order, so that the same trees make the same archive.
find "$pkg" -exec touch -h -d '2000-01-01 00:00:00 UTC' {} +
(cd "$stage" && find "$name" -type f | LC_ALL=C sort | TZ=UTC zip -X -q "$dist/$name.zip" -@)
echo "package-windows: $dist/$name.zip ($widths width(s))"
