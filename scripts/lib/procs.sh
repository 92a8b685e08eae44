# Shell helpers shared by the demo, the end-to-end test and the benchmarks (sourced, not run).

# stop_pids PID...: interrupts the processes (the service and console-sim stop on SIGINT), then
# sends TERM (dnsmasq ignores SIGINT) and finally KILL to whatever is still there, waiting up to
# five seconds before each, so a stuck process never holds the caller; then reaps them.
stop_pids() {
  local p i sig alive
  for p in "$@"; do kill -INT "$p" 2>/dev/null || true; done
  for sig in TERM KILL; do
    for ((i = 0; i < 25; i++)); do
      alive=0
      for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
      ((alive)) || break
      sleep 0.2
    done
    for p in "$@"; do kill -"$sig" "$p" 2>/dev/null || true; done
  done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
}
