#!/usr/bin/env bash
# The DNS filter under a flood, inside a network namespace made here (loopback only): 100,000
# malformed datagrams and 100 idle TCP connections, while a lookup loop asks a blocked and an
# allowed name every 100 ms over UDP, and the blocked one over TCP too. Every lookup must succeed
# and the filter's resident memory must stay flat. Bounded to about 30 s.
# Usage: dns_flood_e2e.sh BINDIR   (BINDIR holds dnsfilter_server)
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/procs.sh"
bin=$1
if [[ $(id -u) -ne 0 ]] || ! command -v dnsmasq dig ip >/dev/null || [[ ! -x $bin/dnsfilter_server ]]; then
  echo "root, ip, dnsmasq, dig et dnsfilter_server nécessaires : ignoré"; exit 77
fi
work=$(mktemp -d /tmp/velmora-flood-XXXXXX)
ns=vlm-flood-$$
pids=()
cleanup() {
  stop_pids "${pids[@]}"
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
make_netns "$ns"
x=(ip netns exec "$ns")

port=5300 uport=5301
"${x[@]}" dnsmasq --keep-in-foreground --pid-file= --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1 \
  --port=$uport --address=/ok.test/192.0.2.10 &
pids+=($!)
mkdir "$work/lists"
echo blocked.test >"$work/names"
"$bin/dnsfilter_server" --make-list "$work/names" "$work/lists/adult.vll"
# A small quarantine under AddressSanitizer, so that freed memory shows as freed.
"${x[@]}" env ASAN_OPTIONS="${ASAN_OPTIONS:-}:quarantine_size_mb=4" \
  "$bin/dnsfilter_server" "$work/lists" 127.0.0.1:$port 127.0.0.1:$uport >"$work/filter.out" 2>&1 &
filter=$!
pids+=($filter)

ask() {  # ask NAME EXPECTED [+tcp]
  "${x[@]}" dig @127.0.0.1 -p $port +time=2 +tries=1 +short ${3:-} "$1" A 2>/dev/null | grep -qx "$2"
}
for _ in $(seq 1 100); do ask ok.test 192.0.2.10 && ask blocked.test 0.0.0.0 && break; sleep 0.1; done
ask ok.test 192.0.2.10 || { echo "ÉCHEC : le filtre ne répond pas"; cat "$work/filter.out"; exit 1; }
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$filter/status"; }
# Warm up the paths the flood takes before the first memory reading.
"${x[@]}" bash -c "exec 3>/dev/udp/127.0.0.1/$port; for i in \$(seq 1 2000); do printf 'xy\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x07' >&3; done"
sleep 1
rss0=$(rss)

# The lookup loop: 100 ms apart, each round a blocked and an allowed name over UDP and the
# blocked one over TCP.
(
  end=$((SECONDS + 15)); n=0
  while ((SECONDS < end)); do
    ask blocked.test 0.0.0.0 || echo "udp blocked.test $n" >>"$work/failures"
    ask ok.test 192.0.2.10 || echo "udp ok.test $n" >>"$work/failures"
    ask blocked.test 0.0.0.0 +tcp || echo "tcp blocked.test $n" >>"$work/failures"
    n=$((n + 1)); sleep 0.1
  done
  echo $n >"$work/rounds"
) &
loop=$!

# 100 idle TCP connections, held open by one process for the whole run.
"${x[@]}" bash -c "for i in \$(seq 1 100); do exec {fd}<>/dev/tcp/127.0.0.1/$port || true; done; sleep 20" &
pids+=($!)
# 100,000 malformed datagrams: too short, a body cut short under a header asking one question,
# a response posing as a query, a compression loop.
"${x[@]}" bash -c "exec 3>/dev/udp/127.0.0.1/$port
for i in \$(seq 1 25000); do
  printf 'xx\\x01' >&3
  printf '\\x12\\x34\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x07exa' >&3
  printf '\\x12\\x34\\x81\\x80\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x01\\x00\\x01' >&3
  printf '\\x12\\x34\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\xc0\\x0c\\x00\\x01\\x00\\x01' >&3
done" || true
wait $loop
rss1=$(rss)
rounds=$(cat "$work/rounds")
echo "tours de requêtes : $rounds, mémoire résidente : ${rss0} Kio avant, ${rss1} Kio après"
kill -0 $filter || { echo "ÉCHEC : le filtre s'est arrêté"; cat "$work/filter.out"; exit 1; }
if [[ -s $work/failures ]]; then echo "ÉCHEC : requêtes sans réponse juste :"; cat "$work/failures"; exit 1; fi
((rounds >= 20)) || { echo "ÉCHEC : trop peu de tours ($rounds)"; exit 1; }
# Flat: at most 8 MiB more than before the flood (allocator and sanitizer noise).
((rss1 <= rss0 + 8192)) || { echo "ÉCHEC : la mémoire a grandi de $((rss1 - rss0)) Kio"; exit 1; }
echo "OK"
