#!/usr/bin/env bash
# The main job: installs what is missing, builds both libraries, starts the
# instrument emulator on 127.0.0.2 (its cell simulated 20 times faster than
# real time), connects to it from a 64-bit and a 32-bit host and writes what
# they report under out/, then runs a cyclic voltammetry on channel 1 from
# each width and writes its converted points to out/cv-<width>.csv.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FERROX_BUILD_DIR:-$root/build}"
out="$root/out"
address="${FERROX_SIM_ADDRESS:-127.0.0.2}"
"$root/tools/deps.sh"
"$root/tools/build.sh"
mkdir -p "$out"
for w in x64 x86; do
  "$build/$w/bin/lib_info" > "$out/lib_info-$w.txt"
done

sim="$build/x64/bin/ferrox-sim"
cat > "$out/sim.json" <<'JSON'
{ "preset": "orca3", "board": { "timeScale": 20 } }
JSON
"$sim" --address "$address" --config "$out/sim.json" > "$out/sim.log" 2>&1 &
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
  if "$build/$w/bin/connect_info" "$address" 5 | tee "$out/connect-$w.txt"; then :; else status=1; fi
done
for w in x64 x86; do
  if "$build/$w/bin/cv_run" "$address" "$out/cv-$w.csv" 0 | tee "$out/cv-$w.txt"; then :; else status=1; fi
done
kill -TERM "$sim_pid"
wait "$sim_pid" || status=1
trap - EXIT
echo "main job: results in $out"
exit $status
