#!/usr/bin/env bash
# The child's interface over the running service and the development console, inside a
# network namespace made here: with a quota of 3 minutes the service starts the interface in
# the child's session, the interface warns as the end-of-time machine says, ending with "Plus
# qu'une minute", shows the end-of-time window when the time is out and locks the session
# itself when its countdown ends (before the service would); a killed interface is started
# again by the service.
# Usage: ui_service_e2e.sh BINDIR
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/procs.sh"
bin=$1
if [[ $(id -u) -ne 0 ]] || ! command -v dnsmasq ip >/dev/null; then echo "root, ip et dnsmasq nécessaires : ignoré"; exit 77; fi
work=$(mktemp -d /tmp/velmora-uisvc-XXXXXX)
chmod 755 "$work"
ns=vlm-uisvc-$$
up=10.79.0.1
pids=()
cleanup() {
  stop_pids "${pids[@]}"
  # The interface and its windows, started in the session by the service.
  if [[ -n ${sess:-} ]]; then
    for p in $("$m" process list --session "$sess" 2>/dev/null | awk '{print $1}'); do kill -KILL "$p" 2>/dev/null || true; done
  fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export VELMORA_ROOT=$work/root
m=$bin/velmora-machine
log=$VELMORA_ROOT/drive_c/ProgramData/Velmora/svc.log
uilog=$VELMORA_ROOT/drive_c/Users/enfant/AppData/Local/Velmora/ui.log
fail() {
  echo "ÉCHEC : $*"
  echo "--- desktop"; "$m" desktop show "${sess:-1}" 2>&1 || true
  echo "--- ui.log"; cat "$uilog" 2>/dev/null || true
  echo "--- svc.log"; cat "$log" 2>/dev/null || true
  exit 1
}

make_netns "$ns" "$up"
x=(ip netns exec "$ns")
"${x[@]}" dnsmasq --keep-in-foreground --pid-file= --no-resolv --no-hosts --bind-interfaces --listen-address="$up" \
  --address=/ok.test/10.79.0.10 &
pids+=($!)

mkdir -p "$work/console" "$VELMORA_ROOT/drive_c/ProgramData/Velmora"
"$m" account add parent --admin --uid 23601 >/dev/null
sid=$("$m" account add enfant --uid 23602)
"$m" reg set 'HKLM\SOFTWARE\Velmora' FallbackDNS sz "$up"
"$m" adapter add Ethernet --dhcp-dns "$up" >/dev/null 2>&1 || true
cat >"$work/console/policy.json" <<JSON
{"schema": 1, "version": 1, "timezone": "Europe/Paris",
 "children": [{"child_id": "chd_ui", "name": "Léa", "windows_accounts": ["$sid"],
   "time": {"quota_min": {"weekday": 3, "weekend": 3}}}]}
JSON
"${x[@]}" "$bin/console-sim" serve --state "$work/console" --listen 127.0.0.1:18281 >"$work/console.log" 2>&1 &
pids+=($!)
"$m" reg set 'HKLM\SOFTWARE\Velmora' ServerURL sz "http://127.0.0.1:18281/velmora"
"$m" reg set 'HKLM\SOFTWARE\Velmora' EnrollCode sz "$("$bin/console-sim" code --state "$work/console")"
sess=$("$m" session logon enfant)
"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" "$m" serve >"$work/broker.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 50; i++)); do [[ -S $VELMORA_ROOT/run/model.sock ]] && break; sleep 0.1; done
"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" VELMORA_DNS_PORT=10063 "$bin/velmora-svc" run >"$work/svc.out" 2>&1 &
pids+=($!)

waitfor() {  # file, pattern, seconds
  for ((i = 0; i < $3 * 5; i++)); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.2; done
  return 1
}
waitfor "$log" 'service prêt' 60 || fail "service non prêt"
waitfor "$uilog" 'tube ouvert' 30 || fail "interface non connectée"
waitfor "$uilog" 'état reçu' 20 || fail "pas de statut"

# The warnings of the state table, in order, ending with the last minute.
waitfor "$uilog" 'avertissement minutes=1' 150 || fail "pas d'avertissement d'une minute"
titles=$("$m" desktop show "$sess" | sed -n 's/^balloon [^ ]* "\([^"]*\)".*/\1/p' | tr '\n' '|')
case $titles in
  "Plus que 5 minutes|Plus qu'une minute|" | "Plus que 10 minutes|Plus que 5 minutes|Plus qu'une minute|") ;;
  *) fail "bulles : $titles" ;;
esac

# Time out: the end-of-time window for 120 s, then the interface locks the session.
waitfor "$uilog" 'écran de fin de temps' 90 || fail "pas d'écran de fin de temps"
"$m" desktop show "$sess" | grep -q 'running overlay-end .*"variant=end" "secs=120" "reason=quota"' ||
  fail "fenêtre de fin de temps"
waitfor "$uilog" 'verrouillage de la session' 140 || fail "pas de verrouillage par l'interface"
locked() { "$m" session list | awk -v s="$sess" '$1 == s {print $NF}'; }
for ((i = 0; i < 20; i++)); do [[ $(locked) == locked=1 ]] && break; sleep 0.25; done
[[ $(locked) == locked=1 ]] || fail "session non verrouillée"
grep -q 'verrouillage par le service' "$log" && fail "le service a verrouillé à la place de l'interface"

# A killed interface is back: the service starts it again.
ui=$("$m" process list --session "$sess" | awk '$4 ~ /velmora-ui.exe$/ {print $1}' | head -1)
[[ -n $ui ]] || fail "interface introuvable : $("$m" process list --session "$sess")"
start=$(date +%s.%N)
kill -KILL "$ui"
back=
for ((i = 0; i < 50; i++)); do
  back=$("$m" process list --session "$sess" | awk -v old="$ui" '$4 ~ /velmora-ui.exe$/ && $1 != old {print $1}' | head -1)
  [[ -n $back ]] && break
  sleep 0.2
done
[[ -n $back ]] || fail "interface non relancée en 10 s"
echo "interface relancée en $(echo "$(date +%s.%N) - $start" | bc) s"
waitfor "$uilog" 'interface lancée.*' 5 || true
echo OK
