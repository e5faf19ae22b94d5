#!/usr/bin/env bash
# Runs the tests of the Windows DLLs under Wine, for both widths, against
# the native emulator of build/x64 on loopback addresses 127.0.19.2 to .13
# (used by no other test):
#  - win_host: the 58 exports (by name and through the import library),
#    callee-popped arguments in Ferrox.dll, by-value records, the version
#    resource, and a technique run: connect, load, start, poll, convert,
#    disconnect;
#  - win_units: the GoogleTest units that need no POSIX harness (protocol,
#    settings, conversions, USB device picking, technique files), cross-built;
#  - c_virtual_check: the simulated instrument through every export;
#  - c_usb_nolib_check: USB calls answer that the USB library is missing
#    (FERROX_WINUSB names a WinUSB that does not exist), the rest works;
#  - win_usb: WinUSB loads and lists no device (Wine's), and the USB calls
#    answer as on Linux with no device;
#  - win_usb_tcp: the USB code above the pipes, its pipes carried to the
#    emulator's TCP link ports by an in-process transport;
#  - the package (tools/package-windows.sh): unpacked, its README's example
#    built with MinGW-w64 and run, and its .def names against a compiler's
#    in MSVC mode;
#  - win_unload: loading and unloading with a connection open, then the
#    process's end with one open;
#  - win_msgbox: the technique debug display, a message box a watchdog reads
#    and answers (on an Xvfb display started for the run);
#  - cv_run: a cyclic voltammetry whose CSV must equal the Linux host's;
#  - ferrox.exe: info, and a run whose CSV must equal the Linux command's;
#  - win_lock: the system-wide lock across processes of both widths, and a
#    holder killed while it holds it;
#  - win_gauge and win_msgbox held on the screen: screenshots (kept in
#    build/shots/) read back by tests/windows/shot_check.py; win_platform:
#    COM of the loading thread and the readers' priorities; win_version:
#    the system's version; ferrox.exe's help and a plot without gnuplot.
# Needs the trees tools/build.sh makes (build/x64, build/win64, build/win32)
# and Wine (tools/deps.sh). One Wine prefix per run under build/wine/ (made
# anew, about 15 s; FERROX_WINE_PREFIX names one to keep and reuse), its
# server started before the tests and stopped at the end; the logs go with
# it unless FERROX_KEEP_WINE_LOGS is set.
# Ends with one line "total: N passed, M failed, K skipped".
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FERROX_BUILD_DIR:-$root/build}"
if [ -z "${FERROX_TEST_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  # Fixed loopback addresses: a network namespace of our own.
  exec unshare -n env FERROX_TEST_NETNS=1 bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi

passed=0; failed=0; skipped=0
pass() { passed=$((passed + 1)); echo "PASS $1 ($2 s)"; }
fail() { failed=$((failed + 1)); echo "FAIL $1 ($2 s)"; sed 's/^/    /' "$3" | tail -30; }
skip() { skipped=$((skipped + 1)); echo "SKIP $1: $2"; }
total() { echo "total: $passed passed, $failed failed, $skipped skipped"; }

sim="$build/x64/bin/ferrox-sim"
if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
  skip "windows" "Wine is not installed (tools/deps.sh installs it)"; total; exit 0
fi
if [ ! -x "$sim" ] || [ ! -x "$build/x64/bin/cv_run" ]; then
  skip "windows" "build/x64 is not built"; total; exit 1
fi
widths=()
for w in win64 win32; do
  if [ -f "$build/$w/bin/win_host.exe" ]; then widths+=("$w"); else skip "$w" "not built"; fi
done
[ ${#widths[@]} -gt 0 ] || { total; exit 0; }
version=$(sed -nE 's/^project\(Ferrox VERSION ([0-9.]+) .*/\1/p' "$root/CMakeLists.txt")

work="$build/wine/run.$$"
mkdir -p "$work"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ -n "${FERROX_WINE_PREFIX:-}" ]; then
  export WINEPREFIX="$FERROX_WINE_PREFIX"
else
  export WINEPREFIX="$work/prefix"
fi
simpid=""
xpid=""
cleanup() {
  [ -n "$simpid" ] && kill "$simpid" 2>/dev/null && wait "$simpid" 2>/dev/null
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  [ -n "${FERROX_KEEP_WINE_LOGS:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# One X server for the windows, before Wine starts anything, so that every
# Wine process (its desktop among them) sees it.
unset DISPLAY
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
  xpid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  if [ -s "$work/display" ]; then export DISPLAY=":$(head -1 "$work/display")"; fi
fi

# The prefix and its server: started before the tests, so that the
# services Wine starts do not inherit a test's pipes.
t0=$(date +%s)
mkdir -p "$WINEPREFIX"
wineserver -p
if ! nice -n 10 wine wineboot -i > "$work/wineboot.log" 2>&1; then
  fail "wine prefix" $(($(date +%s) - t0)) "$work/wineboot.log"; total; exit 1
fi
echo "wine prefix ready ($(($(date +%s) - t0)) s)"

# The emulated instruments: ORCA3s with their kernels running, 20 times
# faster than real time.
addresses=()
for n in 2 3 4 5 6 7 8 9 10 11 12 13; do addresses+=(--address "127.0.19.$n"); done
"$sim" "${addresses[@]}" --time-scale 20 > "$work/sim.log" 2>&1 &
simpid=$!
for _ in $(seq 100); do grep -qs ready "$work/sim.log" && break; sleep 0.1; done
grep -q ready "$work/sim.log" || { fail "emulator" 10 "$work/sim.log"; total; exit 1; }

# run NAME TIMEOUT COMMAND...: one test, its output in $work/NAME.log.
run() {
  local name=$1 limit=$2 start rc
  shift 2
  start=$(date +%s)
  timeout "$limit" nice -n 10 "$@" > "$work/$name.log" 2>&1
  rc=$?
  if [ $rc -eq 0 ]; then pass "$name" $(($(date +%s) - start)); else
    echo "exit status $rc" >> "$work/$name.log"; fail "$name" $(($(date +%s) - start)) "$work/$name.log"
  fi
  return $rc
}

# The Linux host's CV, which each Windows host's must equal.
run linux-cv_run 120 "$build/x64/bin/cv_run" 127.0.19.2 "$work/cv-linux.csv" 0
run linux-ferrox_run 120 "$build/x64/bin/ferrox" run 127.0.19.2 --channel 2 --technique CV \
  E1=0.6 E2=-0.2 Scan_rate=0.1 N_Cycles=2 --out "$work/run-linux.csv"

i=0
for w in "${widths[@]}"; do
  bin="$build/$w/bin"
  dll=Ferrox64.dll; [ "$w" = win32 ] && dll=Ferrox.dll
  run "$w-win_host" 120 wine "$bin/win_host.exe" "127.0.19.$((3 + i))" "$version"
  if [ -f "$bin/win_units.exe" ]; then
    run "$w-win_units" 300 wine "$bin/win_units.exe"
  else
    skip "$w-win_units" "GoogleTest's sources (googletest) were not there at configuration"
  fi
  run "$w-c_virtual_check" 120 wine "$bin/c_virtual_check.exe" normal ocv.ecc ocv4.ecc
  run "$w-c_usb_nolib_check" 120 env FERROX_WINUSB=winusb-not-installed.dll wine "$bin/c_usb_nolib_check.exe"
  run "$w-win_unload" 120 wine "$bin/win_unload.exe" "$dll" "127.0.19.$((5 + i))" 5
  if [ -n "${DISPLAY:-}" ]; then
    run "$w-win_msgbox" 120 wine "$bin/win_msgbox.exe" "127.0.19.$((3 + i))"
  else
    skip "$w-win_msgbox" "no X server (Xvfb)"
  fi
  if run "$w-cv_run" 120 wine "$bin/cv_run.exe" "127.0.19.$((7 + i))" "$work/cv-$w.csv" 0; then
    start=$(date +%s)
    # The same points as the Linux host, line ends aside.
    if tr -d '\r' < "$work/cv-$w.csv" | cmp -s - "$work/cv-linux.csv" &&
       [ -s "$work/cv-linux.csv" ]; then
      pass "$w-cv_equals_linux" $(($(date +%s) - start))
    else
      tr -d '\r' < "$work/cv-$w.csv" | diff - "$work/cv-linux.csv" > "$work/cv-diff.log" 2>&1
      fail "$w-cv_equals_linux" $(($(date +%s) - start)) "$work/cv-diff.log"
    fi
  fi
  # The command: what it says of the instrument, and a run's points equal
  # to the Linux command's.
  run "$w-ferrox_info" 120 wine "$bin/ferrox.exe" info 127.0.19.2
  if run "$w-ferrox_run" 120 wine "$bin/ferrox.exe" run "127.0.19.$((7 + i))" --channel 2 \
      --technique CV E1=0.6 E2=-0.2 Scan_rate=0.1 N_Cycles=2 --out "$work/run-$w.csv"; then
    start=$(date +%s)
    if tr -d '\r' < "$work/run-$w.csv" | cmp -s - "$work/run-linux.csv" && [ -s "$work/run-linux.csv" ]; then
      pass "$w-ferrox_run_equals_linux" $(($(date +%s) - start))
    else
      tr -d '\r' < "$work/run-$w.csv" | diff - "$work/run-linux.csv" > "$work/run-diff.log" 2>&1
      fail "$w-ferrox_run_equals_linux" $(($(date +%s) - start)) "$work/run-diff.log"
    fi
  fi
  i=$((i + 1))
done

# ---- USB through WinUSB, and the package a Windows developer gets.
# Wine's WinUSB lists no device (and cannot open one): each width's DLL
# loads it, lists nothing, and answers the USB calls as Linux does with no
# device; with FERROX_WINUSB naming a file that does not exist, as Linux
# does without libusb (c_usb_nolib_check above).
# Above the pipes, the USB code through an in-process transport that
# carries them to an emulator's TCP link ports. An emulator of this block's
# own serves 127.0.19.30 to .33.
"$sim" --address 127.0.19.30 --address 127.0.19.31 --address 127.0.19.32 --address 127.0.19.33 \
  --time-scale 20 > "$work/sim-usb.log" 2>&1 &
usbsim=$!
for _ in $(seq 100); do grep -qs ready "$work/sim-usb.log" && break; sleep 0.1; done
j=0
for w in "${widths[@]}"; do
  run "$w-win_usb" 120 wine "$build/$w/bin/win_usb.exe"
  run "$w-win_usb_tcp" 120 wine "$build/$w/bin/win_usb_tcp.exe" "127.0.19.$((32 + j))"
  j=$((j + 1))
done
# The package, made from these trees into the run's directory, unpacked
# there; the README's example built from it with MinGW-w64 and run under
# Wine against the block's emulator (127.0.19.30 and .31).
start=$(date +%s)
if ! command -v zip >/dev/null || ! command -v unzip >/dev/null; then
  skip package "zip or unzip is not installed (tools/deps.sh installs them)"
elif FERROX_DIST_DIR="$work/dist" bash "$root/tools/package-windows.sh" > "$work/package.log" 2>&1 &&
   mkdir -p "$work/unpacked" && unzip -q "$work/dist/ferrox-windows-$version.zip" -d "$work/unpacked"; then
  pass package $(($(date +%s) - start))
  pkg="$work/unpacked/ferrox-windows-$version"
  j=0
  for w in "${widths[@]}"; do
    arch=x86_64; dir=x64; lib=Ferrox64
    [ "$w" = win32 ] && { arch=i686; dir=x86; lib=Ferrox; }
    start=$(date +%s)
    {
      "$arch-w64-mingw32-gcc-posix" -std=c99 -Wall -Wextra -Werror -I"$pkg/include" "$pkg/example.c" \
        -L"$pkg/$dir" -l"$lib" -o "$pkg/$dir/example.exe" &&
      wine "$pkg/$dir/example.exe" "127.0.19.$((30 + j))" | tr -d '\r' | tee "$work/example-$w.out" &&
      grep -q "^connected to 127.0.19.$((30 + j)): [1-9][0-9]* channels$" "$work/example-$w.out"
    } > "$work/package-example-$w.log" 2>&1
    if [ $? -eq 0 ]; then pass "$w-package_example" $(($(date +%s) - start)); else
      fail "$w-package_example" $(($(date +%s) - start)) "$work/package-example-$w.log"; fi
    # The names of the package's .def against those a compiler in MSVC mode
    # asks for when it calls every function of the header (32-bit: _name@bytes).
    start=$(date +%s)
    if command -v clang >/dev/null; then
      target=x86_64-pc-windows-msvc; prefix=
      [ "$w" = win32 ] && { target=i686-pc-windows-msvc; prefix=_; }
      {
        names=$(sed -nE 's/^[[:space:]]+(OV_[A-Za-z0-9_]+).*/\1/p' "$pkg/$dir/$lib.def")
        { echo '#include "FerroxDef.h"'; echo 'void *const all[] = {'
          for n in $names; do echo "(void *)&$n,"; done; echo '};'; } > "$work/all-$w.c"
        clang --target=$target -ffreestanding -std=c99 -Wall -Werror -I"$pkg/include" \
          -c "$work/all-$w.c" -o "$work/all-$w.obj" &&
        "$arch-w64-mingw32-nm" -u "$work/all-$w.obj" | awk '{ sub(/^__imp_/, "", $NF); print $NF }' |
          LC_ALL=C sort > "$work/msvc-$w.txt" &&
        sed -nE 's/^[[:space:]]+(OV_[^[:space:]]+).*/'"$prefix"'\1/p' "$pkg/$dir/$lib.def" |
          LC_ALL=C sort > "$work/def-$w.txt" &&
        [ "$(wc -l < "$work/def-$w.txt")" -eq 58 ] &&
        diff "$work/def-$w.txt" "$work/msvc-$w.txt"
      } > "$work/msvc-names-$w.log" 2>&1
      if [ $? -eq 0 ]; then pass "$w-package_msvc_names" $(($(date +%s) - start)); else
        fail "$w-package_msvc_names" $(($(date +%s) - start)) "$work/msvc-names-$w.log"; fi
    else
      skip "$w-package_msvc_names" "clang is not installed"
    fi
    j=$((j + 1))
  done
else
  fail package $(($(date +%s) - start)) "$work/package.log"
fi
kill "$usbsim" 2>/dev/null; wait "$usbsim" 2>/dev/null

# The system-wide lock across processes of both widths (a named mutex the
# 32- and 64-bit DLLs share), and a holder killed while it holds the lock.
if [ ${#widths[@]} -eq 2 ]; then
  lock="UOCOGJ_SEP-LjszhaawuwNqmuc-nzucr3813660MKATNLrjyx-127.0.19.50"
  # await_held LOG PID: waits until the holder says it holds the lock.
  await_held() {
    for _ in $(seq 100); do grep -q held "$1" && return 0; kill -0 "$2" 2>/dev/null || break; sleep 0.1; done
    return 1
  }
  start=$(date +%s)
  wine "$build/win64/bin/win_lock.exe" hold "$lock" 3000 > "$work/holder.log" 2>&1 &
  holder=$!
  {
    await_held "$work/holder.log" $holder && echo "64-bit holder holds it" &&
    ! wine "$build/win32/bin/win_lock.exe" try "$lock" 200 && echo "the 32-bit try waits in vain" &&
    wait $holder && echo "the holder gave it back" &&
    wine "$build/win32/bin/win_lock.exe" try "$lock" 200
  } > "$work/lock-across.log" 2>&1
  if [ $? -eq 0 ]; then pass lock-across-widths $(($(date +%s) - start)); else
    kill -KILL $holder 2>/dev/null; fail lock-across-widths $(($(date +%s) - start)) "$work/lock-across.log"; fi
  wait $holder 2>/dev/null

  start=$(date +%s)
  wine "$build/win32/bin/win_lock.exe" hold "$lock" 60000 > "$work/holder.log" 2>&1 &
  holder=$!
  {
    await_held "$work/holder.log" $holder && echo "32-bit holder holds it" &&
    kill -KILL $holder && echo "holder killed" &&
    # Abandoned by the dead holder: the next waiter gets it, and is told so.
    wine "$build/win64/bin/win_lock.exe" try "$lock" 5000
  } > "$work/lock-killed.log" 2>&1
  if [ $? -eq 0 ]; then pass lock-killed-holder $(($(date +%s) - start)); else
    fail lock-killed-holder $(($(date +%s) - start)) "$work/lock-killed.log"; fi
  kill -KILL $holder 2>/dev/null; wait $holder 2>/dev/null
else
  skip "lock across widths" "needs both Windows trees"
fi

# The progress window and the message box on the screen, read back from
# screenshots kept in build/shots/; COM of the loading thread and the
# readers' priorities; the system's version as the library reads it; and
# ferrox.exe's help and plots. Emulated instruments 127.0.19.10 to .13.
shots="$build/shots"
mkdir -p "$shots"
# shoot NAME PID LOG: waits until LOG says the window is up, then takes the
# screen into $shots/NAME.png.
shoot() {
  for _ in $(seq 300); do grep -q "shown" "$3" && break; kill -0 "$2" 2>/dev/null || break; sleep 0.1; done
  grep -q "shown" "$3" || { echo "the window never came"; return 1; }
  sleep 0.5  # what was drawn reaches the X server
  xwd -root -silent -display "$DISPLAY" | convert xwd:- "png:$shots/$1.png"
}
# shot_test NAME CHECK-ARGS... -- COMMAND...: runs COMMAND in the
# background, shoots its window and checks the picture with
# tests/windows/shot_check.py; CHECK-ARGS may use @PNG@, @FACE@ and @BOX@.
shot_test() {
  local name=$1 start pid rc args=()
  shift
  while [ "$1" != "--" ]; do args+=("$1"); shift; done
  shift
  start=$(date +%s)
  timeout 120 nice -n 10 "$@" > "$work/$name.log" 2>&1 &
  pid=$!
  shoot "$name" $pid "$work/$name.log" > "$work/$name-shot.log" 2>&1
  rc=$?
  wait $pid || rc=1
  if [ $rc -eq 0 ]; then
    local box face
    face=$(sed -n 's/.*face=\([0-9A-F]*\).*/\1/p' "$work/$w-gauge-wait.log" 2>/dev/null | head -1)
    box=$(sed -n 's/^box shown at \([0-9-]*\),\([0-9-]*\) \([0-9-]*\),\([0-9-]*\).*/\1 \2 \3 \4/p' "$work/$name.log")
    local a final=()
    for a in "${args[@]}"; do
      case $a in
        @PNG@) final+=("$shots/$name.png") ;;
        @FACE@) final+=("$face") ;;
        # shellcheck disable=SC2206  # four numbers
        @BOX@) final+=($box) ;;
        *) final+=("$a") ;;
      esac
    done
    args=("${final[@]}")
    python3 "$root/tests/windows/shot_check.py" "${args[@]}" >> "$work/$name-shot.log" 2>&1 || rc=1
  fi
  cat "$work/$name.log" >> "$work/$name-shot.log"
  if [ $rc -eq 0 ]; then pass "$name" $(($(date +%s) - start)); else
    fail "$name" $(($(date +%s) - start)) "$work/$name-shot.log"; fi
}
i=0
for w in "${widths[@]}"; do
  bin="$build/$w/bin"
  dll=Ferrox64.dll; [ "$w" = win32 ] && dll=Ferrox.dll
  if [ -z "${DISPLAY:-}" ]; then
    skip "$w-screenshots" "no X server (Xvfb)"
  elif ! command -v xwd >/dev/null || ! convert -version 2>/dev/null | grep -q ImageMagick; then
    skip "$w-screenshots" "xwd (x11-apps) or ImageMagick is not installed (tools/deps.sh installs them)"
  else
    # The window with its wait line at 40 %, then without at steps adding
    # up to more than 100; the message box held on the screen 3 s.
    shot_test "$w-gauge-wait" gauge @PNG@ @FACE@ 1 40 -- wine "$bin/win_gauge.exe" wait 40 3000
    shot_test "$w-gauge-nowait" gauge @PNG@ @FACE@ 0 130 -- wine "$bin/win_gauge.exe" nowait 130 3000
    shot_test "$w-msgbox-shown" box @PNG@ @FACE@ @BOX@ -- \
      wine "$bin/win_msgbox.exe" "127.0.19.$((10 + i))" 3000
    # A real loading through the DLL shows it too.
    run "$w-firmware_gauge" 120 wine "$bin/win_firmware_gauge.exe" "127.0.19.$((13 - i))"
  fi
  run "$w-win_platform" 120 wine "$bin/win_platform.exe" "$dll" "127.0.19.$((11 + i))"

  # The version the library reads is the one the system gives `ver`; with
  # Windows 10 and then 7 set for this program alone, it follows: 10.0
  # without IsWindowsVista, 6.1 with it.
  start=$(date +%s)
  (
    ver=$(wine cmd /c ver | tr -d '\r' | sed -nE 's/.* ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p') &&
    echo "ver: $ver" &&
    wine "$bin/win_version.exe" | tr -d '\r' | tee "$work/version.out" &&
    grep -qx "library NT $ver vista=$([ "${ver%%.*}" = 6 ] && echo 1 || echo 0)" "$work/version.out" &&
    for v in "win10 10\.0 0" "win7 6\.1 1"; do
      set -- $v
      wine reg add 'HKCU\Software\Wine\AppDefaults\win_version.exe' /v Version /t REG_SZ /d "$1" /f &&
      wine "$bin/win_version.exe" | tr -d '\r' | tee "$work/version-$1.out" &&
      grep -q "^library NT $2\.[0-9]* vista=$3$" "$work/version-$1.out" || exit 1
    done
  ) > "$work/$w-version.log" 2>&1
  rc=$?
  wine reg delete 'HKCU\Software\Wine\AppDefaults\win_version.exe' /f > /dev/null 2>&1
  if [ $rc -eq 0 ]; then pass "$w-version" $(($(date +%s) - start)); else
    fail "$w-version" $(($(date +%s) - start)) "$work/$w-version.log"; fi

  # ferrox.exe: no `sim` (the emulator is Linux's); a plot asked for
  # without gnuplot says how to get it, and the points are still written.
  start=$(date +%s)
  {
    wine "$bin/ferrox.exe" --help | tr -d '\r' > "$work/help.out"
    cat "$work/help.out"
    grep -q "^ *run " "$work/help.out" && ! grep -qw "sim" "$work/help.out" &&
    ! wine "$bin/ferrox.exe" sim > /dev/null 2>&1
  } > "$work/$w-ferrox_help.log" 2>&1
  if [ $? -eq 0 ]; then pass "$w-ferrox_help_has_no_sim" $(($(date +%s) - start)); else
    fail "$w-ferrox_help_has_no_sim" $(($(date +%s) - start)) "$work/$w-ferrox_help.log"; fi
  start=$(date +%s)
  rm -f "$work/plot-$w.csv" "$work/plot-$w.png"
  {
    ! WINEPATH='C:\nowhere' wine "$bin/ferrox.exe" run "127.0.19.$((12 + i))" --channel 2 \
      --technique CV E1=0.6 E2=-0.2 Scan_rate=0.1 N_Cycles=1 --out "$work/plot-$w.csv" \
      --plot "$work/plot-$w.png" 2>&1 | tr -d '\r' | tee "$work/plot.out" &&
    grep -q "cannot start gnuplot.*gnuplot.exe on PATH" "$work/plot.out" &&
    [ "$(wc -l < "$work/plot-$w.csv")" -gt 10 ] && [ ! -e "$work/plot-$w.png" ]
  } > "$work/$w-ferrox_plot.log" 2>&1
  if [ $? -eq 0 ]; then pass "$w-ferrox_plot_without_gnuplot" $(($(date +%s) - start)); else
    fail "$w-ferrox_plot_without_gnuplot" $(($(date +%s) - start)) "$work/$w-ferrox_plot.log"; fi
  i=$((i + 1))
done

total
[ "$failed" -eq 0 ]
