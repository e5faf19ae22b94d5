#!/usr/bin/env bash
# The README's C++ and C programs, as a reader copies them: built with the
# README's own command lines plus -Werror, run with no instrument (the C++
# one must say what to do and exit 1, not abort), then against the emulator.
#   snippets.sh SOURCE_DIR BUILD_X64 SIM_PROGRAM ADDRESS
set -euo pipefail
src=$1 build=$2 sim=$3 address=$4
work=$(mktemp -d /tmp/ferrox-readme-XXXXXX)
source "$(dirname "$0")/../emulator.sh"
cleanup() {
  stop_emulator
  rm -rf "$work"
}
trap cleanup EXIT

# Each fenced block of a language, the README's address replaced by ours.
block() {
  awk -v lang="$1" '$0 == "```" lang { on = 1; next } on && $0 == "```" { exit } on { print }' \
    "$src/README.md" | sed "s/127\.0\.0\.2/$address/g"
}
block cpp > "$work/cv.cpp"
block c > "$work/ocv.c"
for f in cv.cpp ocv.c; do
  [ -s "$work/$f" ] || { echo "the README has no $f block"; exit 1; }
done
lib="$build/lib"
c++ -std=c++17 -Wall -Werror "$work/cv.cpp" -o "$work/cv" -I"$src/include" -L"$lib" \
  -Wl,-rpath,"$lib" -lferroxpp -lFerrox64
cc -std=c99 -Wall -Werror "$work/ocv.c" -o "$work/ocv" -I"$src/include" -L"$lib" \
  -Wl,-rpath,"$lib" -lFerrox64

# Nothing listens yet: the C++ program explains and fails cleanly.
status=0
"$work/cv" > /dev/null 2> "$work/none.err" || status=$?
if [ "$status" -ne 1 ] || ! grep -q "no instrument answers at $address" "$work/none.err"; then
  echo "without an instrument the C++ program gave status $status:"; cat "$work/none.err"; exit 1
fi

start_emulator "$work/sim.log" "$sim" --address "$address" --time-scale 50

"$work/cv" > "$work/cv.out"
"$work/ocv" > "$work/ocv.out"
# CV rows "time,Ewe,I" reaching E1 = 0.6 V; OCV rows "time Ewe" over its 2 s.
awk -F, 'NF == 3 && $2 > 0.59 { hit = 1 } END { exit !(NR > 100 && hit) }' "$work/cv.out" ||
  { echo "the C++ program's CV:"; head "$work/cv.out"; exit 1; }
awk 'NF == 2 { last = $1; n++ } END { exit !(n >= 15 && last >= 1.8) }' "$work/ocv.out" ||
  { echo "the C program's OCV:"; cat "$work/ocv.out"; exit 1; }
echo "README programs: $(wc -l < "$work/cv.out") CV rows, $(wc -l < "$work/ocv.out") OCV rows"
