# Sourced by the test scripts: the emulator as a process of its own, started
# and waited for ("ready" on its output), stopped by its process id.
#   start_emulator LOG PROGRAM ARGS...   sets sim_pid; ends the script (status
#                                        1) when the emulator does not start
#   stop_emulator                        SIGTERM, then waits for it
sim_pid=""

start_emulator() {
  local log=$1
  shift
  "$@" > "$log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do
    grep -q '^ready$' "$log" && return 0
    kill -0 "$sim_pid" 2>/dev/null || { echo "the emulator ended:"; cat "$log"; exit 1; }
    sleep 0.1
  done
  echo "the emulator did not start:"
  cat "$log"
  exit 1
}

stop_emulator() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  fi
}
