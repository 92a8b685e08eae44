#!/usr/bin/env bash
# Resident memory of the whole service after start-up, with a list folder of many names.
#
#   bench/svc_memory.sh BIN_DIR [NAMES]
#
# BIN_DIR holds velmora-svc, velmora-machine, console-sim and velmora-vll (a release build:
# build/release/bin). Default: 1000000 names in one list file. The service enrolls with the
# development console and runs inside a private network namespace with loopback only, so
# nothing reaches the host's resolver or the outside. Prints VmRSS and VmHWM once the service
# is ready and after one more minute of work.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/procs.sh"

BIN=${1:?usage: svc_memory.sh BIN_DIR [NAMES]}
NAMES=${2:-1000000}
for p in velmora-svc velmora-machine console-sim velmora-vll; do
  [ -x "$BIN/$p" ] || { echo "svc_memory: $BIN/$p manquant" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "svc_memory: root requis (espace de noms réseau)" >&2; exit 1; }

work=$(mktemp -d /tmp/velmora-mem-XXXXXX)
ns=velmora-mem-$$
pids=()
cleanup() {
  stop_pids "${pids[@]}"
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

make_netns "$ns"
x=(ip netns exec "$ns")

export VELMORA_ROOT=$work/root
m=$BIN/velmora-machine
lists=$VELMORA_ROOT/drive_c/ProgramData/Velmora/lists
mkdir -p "$work/console" "$lists"
sid=$("$m" account add enfant --uid 23456)
awk -v n="$NAMES" 'BEGIN { for (i = 0; i < n; i++) printf "site%07d.example%d.test\n", i, i % 97 }' |
  "$BIN/velmora-vll" build - "$lists/adult.vll" >/dev/null
cat >"$work/console/policy.json" <<JSON
{"schema": 1, "version": 1, "timezone": "Europe/Paris",
 "children": [{"child_id": "chd_mem", "name": "Mem", "windows_accounts": ["$sid"],
   "web": {"blocked_categories": ["adult"], "safesearch": true}}]}
JSON
"${x[@]}" "$BIN/console-sim" serve --state "$work/console" --listen 127.0.0.1:18182 >"$work/console.log" 2>&1 &
pids+=($!)
"$m" reg set 'HKLM\SOFTWARE\Velmora' ServerURL sz "http://127.0.0.1:18182/velmora"
"$m" reg set 'HKLM\SOFTWARE\Velmora' EnrollCode sz "$("$BIN/console-sim" code --state "$work/console")"
"$m" reg set 'HKLM\SOFTWARE\Velmora' FallbackDNS sz "127.0.0.1"
"$m" session logon enfant >/dev/null
"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" VELMORA_DNS_PORT=10053 "$BIN/velmora-svc" run >"$work/svc.out" 2>&1 &
svc=$!
pids+=($svc)
log=$VELMORA_ROOT/drive_c/ProgramData/Velmora/svc.log
for ((i = 0; i < 300; i++)); do grep -q 'service prêt' "$log" 2>/dev/null && break; sleep 0.2; done
grep -q 'service prêt' "$log" || { echo "svc_memory: service non prêt" >&2; cat "$work/svc.out" >&2; exit 1; }
grep -q 'listes' "$log" && grep 'listes' "$log" | tail -1
mem() { grep -E '^(VmRSS|VmHWM)' "/proc/$svc/status" | tr -s ' \t' ' ' | tr '\n' ' '; echo; }
sleep 2
echo "noms=$NAMES prêt : $(mem)"
sleep 60
echo "noms=$NAMES après une minute : $(mem)"
