#!/usr/bin/env bash
# The running service end to end, inside a network namespace made here: it enrolls with the
# development console, answers DNS for the child's rules from a test upstream on the
# namespace's own address, counts the child's minutes and, the day's minute being used up with
# no interface connected, the service locks the child's session.
# Usage: service_e2e.sh BINDIR
set -euo pipefail
bin=$1
if [[ $(id -u) -ne 0 ]] || ! command -v dnsmasq dig ip >/dev/null; then echo "root, ip, dnsmasq et dig nécessaires : ignoré"; exit 77; fi
work=$(mktemp -d /tmp/velmora-e2e-XXXXXX)
ns=vlm-e2e-$$
up=10.78.0.1
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "ÉCHEC : $*"; echo "--- svc.log"; cat "$log" 2>/dev/null || true; exit 1; }

ip netns add "$ns"
x=(ip netns exec "$ns")
"${x[@]}" ip link set lo up
"${x[@]}" ip link add v0 type veth peer name v1
"${x[@]}" ip link set v1 up
"${x[@]}" ip addr add "$up/24" dev v0
"${x[@]}" ip link set v0 up
"${x[@]}" dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces --listen-address="$up" \
  --address=/ok.test/10.78.0.10 --address=/forcesafesearch.google.com/10.78.0.20 &
pids+=($!)

export VELMORA_ROOT=$work/root
m=$bin/velmora-machine
mkdir -p "$work/console" "$VELMORA_ROOT/drive_c/ProgramData/Velmora/lists"
"$m" account add parent --admin >/dev/null
sid=$("$m" account add enfant)
"$m" reg set 'HKLM\SOFTWARE\Velmora' FallbackDNS sz "$up"
"$m" adapter add Ethernet --dhcp-dns "$up" >/dev/null 2>&1 || true
printf 'casino.test\n' | "$bin/velmora-vll" build - "$VELMORA_ROOT/drive_c/ProgramData/Velmora/lists/gambling.vll" >/dev/null
cat >"$work/console/policy.json" <<JSON
{"schema": 1, "version": 1, "timezone": "Europe/Paris",
 "children": [{"child_id": "chd_e2e", "name": "E2E", "windows_accounts": ["$sid"],
   "web": {"blocked_categories": ["gambling"], "safesearch": true},
   "time": {"quota_min": {"weekday": 1, "weekend": 1}}}]}
JSON
"${x[@]}" "$bin/console-sim" serve --state "$work/console" --listen 127.0.0.1:18181 >"$work/console.log" 2>&1 &
pids+=($!)
"$m" reg set 'HKLM\SOFTWARE\Velmora' ServerURL sz "http://127.0.0.1:18181/velmora"
"$m" reg set 'HKLM\SOFTWARE\Velmora' EnrollCode sz "$("$bin/console-sim" code --state "$work/console")"
"$m" session logon enfant >/dev/null
"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" VELMORA_DNS_PORT=10053 "$bin/velmora-svc" run >"$work/svc.out" 2>&1 &
pids+=($!)
log=$VELMORA_ROOT/drive_c/ProgramData/Velmora/svc.log

waitfor() {  # pattern, seconds
  for ((i = 0; i < $2 * 5; i++)); do grep -q -- "$1" "$log" 2>/dev/null && return 0; sleep 0.2; done
  return 1
}
waitfor 'service prêt' 60 || fail "service non prêt"
grep -q 'appareil inscrit' "$log" || fail "pas d'inscription"
q() { "${x[@]}" dig @127.0.0.1 -p 10053 +short +time=2 +tries=1 "$1"; }
[[ $(q casino.test) == 0.0.0.0 ]] || fail "catégorie bloquée : $(q casino.test)"
q www.google.fr | grep -q '^forcesafesearch.google.com.$' || fail "recherche sécurisée : $(q www.google.fr)"
[[ $(q ok.test) == 10.78.0.10 ]] || fail "nom autorisé : $(q ok.test)"
grep -q 'msg=usage enfant=chd_e2e' "$log" || fail "minute non comptée"

# The minute counted at start used the quota up.
waitfor 'temps écoulé : verrouillage par le service' 10 || fail "pas de verrouillage"
echo OK
