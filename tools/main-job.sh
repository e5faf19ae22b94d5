#!/usr/bin/env bash
# The main job: installs what is missing, builds both libraries and runs
# the library against itself, writing its results under out/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FERROX_BUILD_DIR:-$root/build}"
out="$root/out"
"$root/tools/deps.sh"
"$root/tools/build.sh"
mkdir -p "$out"
for w in x64 x86; do
  "$build/$w/bin/lib_info" | tee "$out/lib_info-$w.txt"
done
echo "main job: results in $out"
