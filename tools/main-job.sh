#!/usr/bin/env bash
# The main job: installs what is missing, builds both widths, starts the
# instrument emulator on 127.0.0.2 with channels that run no firmware (its
# cell simulated 20 times faster than real time), connects to it from a
# 64-bit and a 32-bit host, loads the kernels and FPGA images into channels
# 1 to 4 (channels numbered from 1, as on the front panel), then runs at the
# same time a cyclic voltammetry on channel 1, a chronoamperometry on
# channel 2 and an impedance sweep on channel 3 through the ferrox command,
# writes out/<technique>.csv and out/<technique>.png, runs the CV once more
# from a plain C host of each width (out/cv-<width>.csv), and from the same
# host cross-built for Windows of each width under Wine (out/cv-win64.csv,
# out/cv-win32.csv; skipped with a line that says so without Wine or
# mingw-w64), and prints a
# summary: points and duration of each run, and the CV's anodic peak against
# Randles-Sevcik for the emulator's cell.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FERROX_BUILD_DIR:-$root/build}"
out="$root/out"
address="${FERROX_SIM_ADDRESS:-127.0.0.2}"
"$root/tools/deps.sh"
"$root/tools/build.sh"
mkdir -p "$out"
ferrox="$build/x64/bin/ferrox"
for w in x64 x86; do
  "$build/$w/bin/lib_info" > "$out/lib_info-$w.txt"
done

"$ferrox" sim --address "$address" --time-scale 20 --firmware none > "$out/sim.log" 2>&1 &
sim_pid=$!
trap 'kill -TERM "$sim_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q '^ready$' "$out/sim.log" && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$out/sim.log"; exit 1; }
  sleep 0.1
done
grep -q '^ready$' "$out/sim.log" || { echo "the emulator did not start"; exit 1; }

status=0
for w in x64 x86; do
  if "$build/$w/bin/connect_info" "$address" 5 > "$out/connect-$w.txt"; then :; else
    cat "$out/connect-$w.txt"; status=1
  fi
done
"$ferrox" info "$address" > "$out/info-before.txt"
# Firmware: the progress bar shows on a terminal.
echo "main job: loading firmware into channels 1-4"
"$ferrox" firmware "$address" --channels 1-4
"$ferrox" info "$address" > "$out/info.txt"
cat "$out/info.txt"

# Three techniques on three channels at once, one ferrox process each.
scan_rate=0.1
"$ferrox" run "$address" --channel 1 --technique CV Ei=0 E1=0.6 E2=-0.2 Ef=0 \
  Scan_rate=$scan_rate N_Cycles=2 Record_every_dE=0.001 I_Range=7 \
  --out "$out/cv.csv" --plot "$out/cv.png" --quiet 2> "$out/cv.log" &
cv_pid=$!
"$ferrox" run "$address" --channel 2 --technique CA \
  'Voltage_step[0]=0.5' 'vs_initial[0]=false' 'Duration_step[0]=5' \
  'Voltage_step[1]=0' 'vs_initial[1]=false' 'Duration_step[1]=5' Step_number=2 \
  Record_every_dT=0.02 --out "$out/ca.csv" --plot "$out/ca.png" --quiet 2> "$out/ca.log" &
ca_pid=$!
"$ferrox" run "$address" --channel 3 --technique PEIS E_DC=0.2 Amplitude=0.01 \
  Initial_frequency=100000 Final_frequency=0.1 Points_per_decade=10 \
  --out "$out/peis.csv" --plot "$out/peis.png" --quiet 2> "$out/peis.log" &
peis_pid=$!
for p in "$cv_pid" "$ca_pid" "$peis_pid"; do wait "$p" || status=1; done
cat "$out/cv.log" "$out/ca.log" "$out/peis.log"

# The same CV from a plain C host of each width, on the freshly loaded channel.
for w in x64 x86; do
  if "$build/$w/bin/cv_run" "$address" "$out/cv-$w.csv" 0 > "$out/cv-$w.txt"; then :; else status=1; fi
  sed "s/^/  C host $w: /" "$out/cv-$w.txt"
done

# And from a Windows host of each width, under Wine (a prefix of its own
# under the build tree, made once and kept): the same program cross-built
# against Ferrox64.dll and Ferrox.dll, whose peak must be the Linux hosts'.
peak() { sed -nE 's/.*anodic peak ([^ ]+) A.*/\1/p' "$1" | tr -d '\r'; }
if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
  echo "main job: Windows hosts skipped (Wine is not installed; tools/deps.sh installs it)"
else
  export WINEPREFIX="$build/wine/main-job-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  wineserver -p
  wine wineboot -i > "$out/wineboot.log" 2>&1 || { cat "$out/wineboot.log"; status=1; }
  for w in win64 win32; do
    if [ ! -f "$build/$w/bin/cv_run.exe" ]; then
      echo "main job: Windows host $w skipped (build/$w is not built: tools/build.sh builds it when mingw-w64 is installed)"
      continue
    fi
    if wine "$build/$w/bin/cv_run.exe" "$address" "$out/cv-$w.csv" 0 > "$out/cv-$w.txt"; then :; else
      status=1
    fi
    tr -d '\r' < "$out/cv-$w.txt" | sed "s/^/  Windows host $w: /"
    if [ -z "$(peak "$out/cv-$w.txt")" ] || [ "$(peak "$out/cv-$w.txt")" != "$(peak "$out/cv-x64.txt")" ]; then
      echo "main job: the $w host's peak ($(peak "$out/cv-$w.txt")) is not the Linux hosts' ($(peak "$out/cv-x64.txt"))"
      status=1
    else
      echo "main job: the $w host's CV peak is the Linux hosts': $(peak "$out/cv-$w.txt") A"
    fi
  done
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
fi

kill -TERM "$sim_pid"
wait "$sim_pid" || status=1
trap - EXIT

# Summary from the CSV files (header line first, time in seconds in column 1).
echo "main job: results in $out"
for t in cv ca peis; do
  awk -F, -v t="$t" 'NR > 1 { n++; last = $1 }
    END { printf "  %-5s %6d points, %8.3f s of experiment\n", t, n, last }' "$out/$t.csv"
done
# Randles-Sevcik for the emulator's default cell (n 1, A 1 cm2, C 1 mM,
# D 1e-5 cm2/s, 298.15 K): ip = 0.4463 n F A C sqrt(n F v D / (R T)).
awk -F, -v v="$scan_rate" 'NR > 1 && $4 == 0 && $3 > ip { ip = $3; ep = $2 }
  END {
    F = 96485.33212; R = 8.314462618; T = 298.15; A = 1; C = 1e-6; D = 1e-5
    rs = 0.4463 * F * A * C * sqrt(F * v * D / (R * T))
    printf "  CV anodic peak %.4f mA at %.3f V; Randles-Sevcik %.4f mA (%+.1f %%)\n",
           ip * 1e3, ep, rs * 1e3, (ip / rs - 1) * 100
  }' "$out/cv.csv"
exit $status
