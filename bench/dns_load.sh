#!/usr/bin/env bash
# Blocked-name load test of the DNS filter against dnsmasq and unbound, in one run, with the same
# list of names blocked by all three.
#
#   bench/dns_load.sh BIN_DIR [NAMES] [SECONDS] [RUNS] [forward]
#
# BIN_DIR holds dnsfilter_server (a release build: build/release/bin). Defaults: 1000000 names,
# 20 s per run, 3 runs per server (the median is reported). Everything runs inside a private
# network namespace with loopback only, so no packet can reach the host's resolver or the
# outside. Each server is pinned to CPU 0 and dnsperf to CPU 1. For each server: queries per
# second, server CPU time per answered query (utime+stime over the run), resident memory after
# the runs, start-up time, and the ratios of the peers to the filter. With "forward", also the cost
# of the forwarding path: unbound answering 1000 local names, queried directly and through the
# filter (nothing blocked), both pinned to CPU 0. With BASE=DIR in the environment, the
# dnsfilter_server of DIR (an earlier build) is measured too on the blocked path, in the same run,
# as "base": on a shared machine only figures of one run compare.
set -euo pipefail

BIN=${1:?usage: dns_load.sh BIN_DIR [NAMES] [SECONDS] [RUNS]}
NAMES=${2:-1000000}
SECS=${3:-20}
RUNS=${4:-3}
FORWARD=${5:-}
QUERIES=200000
PORT=5399
UPORT=5400
SERVER_CPU=0
CLIENT_CPU=1

for p in dnsperf dnsmasq unbound ip taskset; do
  command -v "$p" >/dev/null || { echo "dns_load: $p manquant" >&2; exit 1; }
done
[ -x "$BIN/dnsfilter_server" ] || { echo "dns_load: $BIN/dnsfilter_server manquant" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "dns_load: root requis (espace de noms réseau)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/dns-load.XXXXXX)
NS="velmora-dnsload-$$"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
inns() { ip netns exec "$NS" "$@"; }

echo "== préparation : $NAMES noms, $QUERIES requêtes, $RUNS x ${SECS}s par serveur"
# Distinct random-looking names under a few hundred registrable domains.
awk -v n="$NAMES" 'BEGIN { srand(20261215);
  for (i = 0; i < n; i++) printf "s%d-%06x.site%03d.com\n", i, int(rand() * 16777215), i % 997 }' >"$WORK/names"
shuf -n "$QUERIES" -r --random-source=<(yes) "$WORK/names" | awk '{ print $1 " A" }' >"$WORK/queries"

mkdir "$WORK/lists"
"$BIN/dnsfilter_server" --make-list "$WORK/names" "$WORK/lists/adult.vll"

awk '{ print "address=/" $1 "/#" }' "$WORK/names" >"$WORK/dnsmasq.conf"
# unbound_conf PORT: an unbound configuration on 127.0.0.1:PORT, one thread, no daemon and no
# logging, whose zone lines come from standard input.
unbound_conf() {
  echo "server:"
  echo "  interface: 127.0.0.1"
  echo "  port: $1"
  echo "  num-threads: 1"
  echo "  do-daemonize: no"
  echo "  chroot: \"\""
  echo "  username: \"\""
  echo "  directory: \"$WORK\""
  echo "  pidfile: \"\""
  echo "  use-syslog: no"
  echo "  logfile: \"\""
  echo "  access-control: 127.0.0.0/8 allow"
  echo "  do-ip6: no"
  cat
  echo "remote-control:"
  echo "  control-enable: no"
}
awk '{ print "  local-zone: \"" $1 ".\" always_null" }' "$WORK/names" | unbound_conf "$PORT" >"$WORK/unbound.conf"

# Waits until the server answers a blocked name, prints the seconds it took.
wait_ready() {
  local start=$1 probe
  probe=${PROBE:-$(head -1 "$WORK/names")}
  for _ in $(seq 1 600); do
    if inns dig @127.0.0.1 -p "$PORT" +time=1 +tries=1 +short "$probe" A 2>/dev/null | grep -q "${PROBE_ANSWER:-^0\.0\.0\.0\$}"; then
      echo "$(( $(date +%s%N) - start ))" | awk '{ printf "%.1f", $1 / 1e9 }'
      return 0
    fi
    sleep 0.2
  done
  echo "dns_load: le serveur ne répond pas" >&2
  return 1
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
TICKS=$(getconf CLK_TCK)

declare -A QPS CPUUS RSS START
bench_one() {
  local name=$1; shift
  local start; start=$(date +%s%N)
  # Started directly (not through a shell function) so that $! is the server itself: ip netns
  # exec and taskset both exec their command.
  ip netns exec "$NS" taskset -c "$SERVER_CPU" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  SERVER_PID=$!
  local up; up=$(wait_ready "$start")
  # ip netns exec and taskset exec the server itself: $SERVER_PID is the server's pid.
  local qps_list="" cpu_list=""
  for r in $(seq 1 "$RUNS"); do
    local t0; t0=$(cpu_ticks "$SERVER_PID")
    inns taskset -c "$CLIENT_CPU" dnsperf -s 127.0.0.1 -p "$PORT" -d "${QFILE:-$WORK/queries}" \
      -c 4 -q 100 -t 2 -l "$SECS" >"$WORK/$name.perf.$r" 2>&1
    local t1; t1=$(cpu_ticks "$SERVER_PID")
    local done qps
    done=$(awk '/Queries completed:/ { print $3 }' "$WORK/$name.perf.$r")
    qps=$(awk '/Queries per second:/ { print $4 }' "$WORK/$name.perf.$r")
    qps_list="$qps_list $qps"
    cpu_list="$cpu_list $(awk -v a="$t0" -v b="$t1" -v t="$TICKS" -v q="$done" 'BEGIN { printf "%.2f", (b - a) / t * 1e6 / q }')"
    echo "   $name run $r: $qps qps, $(echo "$cpu_list" | awk '{ print $NF }') µs CPU/requête, $(grep 'Queries lost' "$WORK/$name.perf.$r" | awk '{ print $3 }') perdues"
  done
  RSS[$name]=$(rss_kib "$SERVER_PID")
  START[$name]=$up
  QPS[$name]=$(echo "$qps_list" | tr ' ' '\n' | grep . | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  CPUUS[$name]=$(echo "$cpu_list" | tr ' ' '\n' | grep . | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=""
}

echo "== filtre velmora"
bench_one filter "$BIN/dnsfilter_server" "$WORK/lists" "127.0.0.1:$PORT"
SERVERS="filter"
if [ -n "${BASE:-}" ]; then
  echo "== filtre velmora, version de base ($BASE)"
  bench_one base "$BASE/dnsfilter_server" "$WORK/lists" "127.0.0.1:$PORT"
  SERVERS="filter base"
fi
echo "== dnsmasq"
bench_one dnsmasq dnsmasq --keep-in-foreground --no-resolv --no-hosts --no-poll --pid-file= --user=root \
  --conf-file="$WORK/dnsmasq.conf" --listen-address=127.0.0.1 --bind-interfaces --port="$PORT"
echo "== unbound"
bench_one unbound unbound -d -c "$WORK/unbound.conf"

echo
printf "%-9s %12s %14s %12s %10s\n" serveur "requêtes/s" "µs CPU/req." "RSS (MiB)" "démarrage"
for s in $SERVERS dnsmasq unbound; do
  printf "%-9s %12s %14s %12.1f %9ss\n" "$s" "${QPS[$s]}" "${CPUUS[$s]}" "$(echo "${RSS[$s]}" | awk '{ print $1 / 1024 }')" "${START[$s]}"
done
echo
for f in $SERVERS; do
  for s in dnsmasq unbound; do
    awk -v f="$f" -v n="$s" -v fq="${QPS[$f]}" -v pq="${QPS[$s]}" -v fc="${CPUUS[$f]}" -v pc="${CPUUS[$s]}" \
        -v fr="${RSS[$f]}" -v pr="${RSS[$s]}" 'BEGIN {
      printf "%-6s / %-8s : débit x%.2f, CPU par requête x%.2f, mémoire x%.3f\n", f, n, fq / pq, fc / pc, fr / pr }'
  done
done

[ "$FORWARD" = forward ] || exit 0
echo
echo "== chemin de transfert (rien de bloqué)"
for i in $(seq 1 1000); do echo "f$i.fwd.test A"; done >"$WORK/fwd-queries"
{
  echo "  local-zone: \"fwd.test.\" static"
  for i in $(seq 1 1000); do echo "  local-data: \"f$i.fwd.test. 300 IN A 192.0.2.1\""; done
} | unbound_conf "$UPORT" >"$WORK/unbound-fwd.conf"
mkdir "$WORK/nolists"
export QFILE="$WORK/fwd-queries" PROBE=f1.fwd.test PROBE_ANSWER='^192\.0\.2\.1$'
PORT=$UPORT bench_one unbound_direct unbound -d -c "$WORK/unbound-fwd.conf"
ip netns exec "$NS" taskset -c "$SERVER_CPU" unbound -d -c "$WORK/unbound-fwd.conf" >/dev/null 2>&1 &
UNBOUND_PID=$!
bench_one filter_fwd "$BIN/dnsfilter_server" "$WORK/nolists" "127.0.0.1:$PORT" "127.0.0.1:$UPORT"
# dnsmasq as a plain forwarder to the same upstream, no cache: the peer for the forwarding cost.
bench_one dnsmasq_fwd dnsmasq --keep-in-foreground --no-resolv --no-hosts --no-poll --pid-file= --user=root \
  --server="127.0.0.1#$UPORT" --cache-size=0 --listen-address=127.0.0.1 --bind-interfaces --port="$PORT"
kill "$UNBOUND_PID"; wait "$UNBOUND_PID" 2>/dev/null || true
printf "%-15s %12s %14s\n" chemin "requêtes/s" "µs CPU/req."
printf "%-15s %12s %14s\n" "unbound seul" "${QPS[unbound_direct]}" "${CPUUS[unbound_direct]}"
printf "%-15s %12s %14s  (CPU du filtre seul, unbound en plus)\n" "filtre+unbound" "${QPS[filter_fwd]}" "${CPUUS[filter_fwd]}"
printf "%-15s %12s %14s  (CPU de dnsmasq seul, unbound en plus)\n" "dnsmasq+unbound" "${QPS[dnsmasq_fwd]}" "${CPUUS[dnsmasq_fwd]}"
awk -v fq="${QPS[filter_fwd]}" -v pq="${QPS[dnsmasq_fwd]}" -v fc="${CPUUS[filter_fwd]}" -v pc="${CPUUS[dnsmasq_fwd]}" 'BEGIN {
  printf "transfert, filtre / dnsmasq : débit x%.2f, CPU par requête x%.2f\n", fq / pq, fc / pc }'
