#!/usr/bin/env bash
# The whole service's DNS cost beside the bench server's, in one run: the enrolled service with a
# child logged on and a list of many names, beside dnsfilter_server with the same list and the
# same upstream, both pinned to CPU 0 with dnsperf on CPU 1, on the blocked and the forwarded
# path; the two servers' runs alternate.
#
#   bench/svc_dns_load.sh BIN_DIR [NAMES] [SECONDS] [RUNS]
#
# BIN_DIR holds velmora-svc, velmora-machine, console-sim, velmora-vll and dnsfilter_server (a
# release build). Defaults: 1000000 names, 10 s per run, 3 runs (medians). Everything runs in a
# private network namespace: loopback, and a veth address of its own for the upstream (unbound
# answering 1000 local names), which the service's resolver choice accepts.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/procs.sh"

BIN=${1:?usage: svc_dns_load.sh BIN_DIR [NAMES] [SECONDS] [RUNS]}
NAMES=${2:-1000000}
SECS=${3:-10}
RUNS=${4:-3}
for p in velmora-svc velmora-machine console-sim velmora-vll dnsfilter_server; do
  [ -x "$BIN/$p" ] || { echo "svc_dns_load: $BIN/$p manquant" >&2; exit 1; }
done
for p in dnsperf unbound dig taskset; do command -v $p >/dev/null || { echo "svc_dns_load: $p manquant" >&2; exit 1; }; done
[ "$(id -u)" -eq 0 ] || { echo "svc_dns_load: root requis (espace de noms réseau)" >&2; exit 1; }

work=$(mktemp -d /tmp/velmora-svcdns-XXXXXX)
chmod 755 "$work"
ns=velmora-svcdns-$$
up=10.79.0.1
port=10053
pids=()
cleanup() {
  stop_pids "${pids[@]}"
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
make_netns "$ns" "$up"
x=(ip netns exec "$ns")

{
  echo "server:"
  echo "  interface: $up"
  echo "  port: 53"
  echo "  num-threads: 1"
  echo "  do-daemonize: no"
  echo "  chroot: \"\""
  echo "  username: \"\""
  echo "  directory: \"$work\""
  echo "  pidfile: \"\""
  echo "  use-syslog: no"
  echo "  logfile: \"\""
  echo "  access-control: 0.0.0.0/0 allow"
  echo "  do-ip6: no"
  echo "  local-zone: \"fwd.test.\" static"
  for i in $(seq 1 1000); do echo "  local-data: \"f$i.fwd.test. 300 IN A 192.0.2.1\""; done
  echo "remote-control:"
  echo "  control-enable: no"
} >"$work/unbound.conf"
# The upstream on CPU 1 beside dnsperf: CPU 0 is the filter's alone.
"${x[@]}" taskset -c 1 unbound -d -c "$work/unbound.conf" >"$work/unbound.log" 2>&1 &
pids+=($!)

echo "== préparation : $NAMES noms"
awk -v n="$NAMES" 'BEGIN { srand(20261215);
  for (i = 0; i < n; i++) printf "s%d-%06x.site%03d.com\n", i, int(rand() * 16777215), i % 997 }' >"$work/names"
shuf -n 200000 -r --random-source=<(yes) "$work/names" | awk '{ print $1 " A" }' >"$work/q-blocked"
for i in $(seq 1 1000); do echo "f$i.fwd.test A"; done >"$work/q-fwd"

export VELMORA_ROOT=$work/root
m=$BIN/velmora-machine
lists=$VELMORA_ROOT/drive_c/ProgramData/Velmora/lists
mkdir -p "$work/console" "$lists"
"$BIN/velmora-vll" build - "$lists/adult.vll" <"$work/names" >/dev/null
"$m" account add parent --admin --uid 23455 >/dev/null
sid=$("$m" account add enfant --uid 23456)
cat >"$work/console/policy.json" <<JSON
{"schema": 1, "version": 1, "timezone": "Europe/Paris",
 "children": [{"child_id": "chd_load", "name": "Load", "windows_accounts": ["$sid"],
   "web": {"blocked_categories": ["adult"], "safesearch": true}}]}
JSON
"${x[@]}" taskset -c 1 "$BIN/console-sim" serve --state "$work/console" --listen 127.0.0.1:18183 >"$work/console.log" 2>&1 &
pids+=($!)
"$m" reg set 'HKLM\SOFTWARE\Velmora' ServerURL sz "http://127.0.0.1:18183/velmora"
"$m" reg set 'HKLM\SOFTWARE\Velmora' EnrollCode sz "$("$BIN/console-sim" code --state "$work/console")"
"$m" reg set 'HKLM\SOFTWARE\Velmora' FallbackDNS sz "$up"
"$m" adapter add Ethernet --dhcp-dns "$up" >/dev/null 2>&1 || true
"$m" session logon enfant >/dev/null

blocked_probe=$(head -1 "$work/names")
ready() {  # ready PORT: both paths answer as expected
  "${x[@]}" dig @127.0.0.1 -p "$1" +time=1 +tries=1 +short "$blocked_probe" A 2>/dev/null | grep -qx 0.0.0.0 &&
    "${x[@]}" dig @127.0.0.1 -p "$1" +time=1 +tries=1 +short f1.fwd.test A 2>/dev/null | grep -qx 192.0.2.1
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
TICKS=$(getconf CLK_TCK)
median() { tr ' ' '\n' | grep . | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
declare -A CPU QPS
# once NAME PID PORT QFILE: one dnsperf run; appends its CPU µs per answered query and its
# queries/s to CPU[NAME] and QPS[NAME].
once() {
  local name=$1 pid=$2 p=$3 qfile=$4 t0 t1 done qps cpu
  t0=$(cpu_ticks "$pid")
  "${x[@]}" taskset -c 1 dnsperf -s 127.0.0.1 -p "$p" -d "$qfile" -c 4 -q 100 -t 2 -l "$SECS" >"$work/perf" 2>&1
  t1=$(cpu_ticks "$pid")
  done=$(awk '/Queries completed:/ { print $3 }' "$work/perf")
  qps=$(awk '/Queries per second:/ { print $4 }' "$work/perf")
  cpu=$(awk -v a="$t0" -v b="$t1" -v t="$TICKS" -v q="$done" 'BEGIN { printf "%.2f", (b - a) / t * 1e6 / q }')
  CPU[$name]="${CPU[$name]:-} $cpu"
  QPS[$name]="${QPS[$name]:-} $qps"
  echo "   $name: $qps qps, $cpu µs CPU/requête, $(awk '/Queries lost/ { print $3 }' "$work/perf") perdues"
}

# Both run side by side on CPU 0 (the one not asked is idle), and their runs alternate: a
# change in the machine's speed during the benchmark weighs on both alike.
"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" VELMORA_DNS_PORT=$port taskset -c 0 "$BIN/velmora-svc" run >"$work/svc.out" 2>&1 &
svc=$!
pids+=($svc)
for ((i = 0; i < 300; i++)); do ready $port && break; sleep 0.2; done
ready $port || { echo "svc_dns_load: le service ne filtre pas" >&2; tail -20 "$VELMORA_ROOT/drive_c/ProgramData/Velmora/svc.log" >&2; exit 1; }
bport=$((port + 1))
"${x[@]}" taskset -c 0 "$BIN/dnsfilter_server" "$lists" 127.0.0.1:$bport "$up" >"$work/server.out" 2>&1 &
srv=$!
pids+=($srv)
for ((i = 0; i < 300; i++)); do ready $bport && break; sleep 0.2; done
ready $bport || { echo "svc_dns_load: le serveur de banc ne répond pas" >&2; exit 1; }

for path in blocked fwd; do
  echo "== $path"
  for r in $(seq 1 "$RUNS"); do
    once "svc_$path" "$svc" $port "$work/q-$path"
    once "bench_$path" "$srv" $bport "$work/q-$path"
  done
done

echo
printf "%-10s %16s %16s %16s %16s %8s\n" chemin "service µs/req." "banc µs/req." "service req/s" "banc req/s" "ratio"
for p in blocked fwd; do
  awk -v p="$p" -v sc="$(echo "${CPU[svc_$p]}" | median)" -v bc="$(echo "${CPU[bench_$p]}" | median)" \
    -v sq="$(echo "${QPS[svc_$p]}" | median)" -v bq="$(echo "${QPS[bench_$p]}" | median)" 'BEGIN {
    printf "%-10s %16.2f %16.2f %16.0f %16.0f %7.2fx\n", p, sc, bc, sq, bq, sc / bc }'
done
