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

# make_netns NAME [ADDR]: a private network namespace with loopback up and, given ADDR, a veth
# pair with both ends inside and ADDR/24 on v0: the namespace's own address for a test
# upstream, with no way out of the namespace.
make_netns() {
  ip netns add "$1"
  ip netns exec "$1" ip link set lo up
  [[ -n ${2:-} ]] || return 0
  ip netns exec "$1" ip link add v0 type veth peer name v1
  ip netns exec "$1" ip link set v1 up
  ip netns exec "$1" ip addr add "$2/24" dev v0
  ip netns exec "$1" ip link set v0 up
}
