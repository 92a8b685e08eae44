#!/usr/bin/env bash
# Revocation end to end, inside a network namespace made here, with console-sim as the
# console. Refusals (4401 on the session, 401 on uploads) alone never make the service ask or
# stand down; with the first refusal more than a day old (the machine's clock moved on), it
# asks once, and not again within the hour; {"revoked": false} changes nothing; {"revoked":
# true} stops the DNS filter, removes "dns.unavailable" and leaves the service idle across a
# restart; a new enrollment code then enrolls the PC as a new device whose uploads carry
# nothing queued for the old one.
# Usage: revoke_e2e.sh BINDIR
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/procs.sh"
bin=$1
if [[ $(id -u) -ne 0 ]] || ! command -v ip dnsmasq dig >/dev/null; then
  echo "root, ip, dnsmasq et dig nécessaires : ignoré"; exit 77
fi
work=$(mktemp -d /tmp/velmora-revoke-XXXXXX)
chmod 755 "$work"
ns=vlm-revoke-$$
up=10.82.0.1
pids=()
svc=
cleanup() {
  stop_pids ${svc:+"$svc"} "${pids[@]}"
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
log=$work/root/drive_c/ProgramData/Velmora/svc.log
fail() { echo "ÉCHEC : $*"; echo "--- console"; cat "$work/console.log"; echo "--- svc.log"; cat "$log" 2>/dev/null || true; exit 1; }

make_netns "$ns" "$up"
x=(ip netns exec "$ns")
"${x[@]}" dnsmasq --keep-in-foreground --pid-file= --no-resolv --no-hosts --bind-interfaces --listen-address="$up" \
  --address=/ok.test/10.82.0.31 &
pids+=($!)

export VELMORA_ROOT=$work/root
m=$bin/velmora-machine
c() { "$bin/console-sim" "$@" --state "$work/console"; }
mkdir -p "$work/console" "$VELMORA_ROOT/drive_c/ProgramData/Velmora/lists"
sid=$("$m" account add enfant --uid 23622)
"$m" reg set 'HKLM\SOFTWARE\Velmora' FallbackDNS sz "$up"
"$m" adapter add Ethernet --dhcp-dns "$up" >/dev/null 2>&1 || true
cat >"$work/console/policy.json" <<JSON
{"schema": 1, "version": 1, "timezone": "Europe/Paris",
 "children": [{"child_id": "chd_rev", "name": "R", "windows_accounts": ["$sid"],
   "time": {"quota_min": {"weekday": 300, "weekend": 300}}}]}
JSON
"${x[@]}" "$bin/console-sim" serve --state "$work/console" --listen 127.0.0.1:18481 >"$work/console.log" 2>&1 &
pids+=($!)
"$m" reg set 'HKLM\SOFTWARE\Velmora' ServerURL sz "http://127.0.0.1:18481/velmora"
"$m" reg set 'HKLM\SOFTWARE\Velmora' EnrollCode sz "$(c code)"
"$m" session logon enfant >/dev/null

waitfor() {  # file, pattern, seconds
  for ((i = 0; i < $3 * 5; i++)); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.2; done
  return 1
}
count() { grep -c -- "$2" "$1" 2>/dev/null || true; }
runs=0
start() {
  "${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" VELMORA_DNS_PORT=10453 "$bin/velmora-svc" run >>"$work/svc.out" 2>&1 &
  svc=$!
  runs=$((runs + 1))
  for ((i = 0; i < 300; i++)); do
    (($(count "$log" 'msg="service prêt"') >= runs)) && return 0
    sleep 0.2
  done
  fail "service non prêt"
}
stop() { stop_pids "$svc"; svc=; }
# The address answered, empty when nothing answers (dig's own complaints left out).
# Asked up to three times: a loaded machine may let one query time out.
q() {
  local a i
  for i in 1 2 3; do
    a=$("${x[@]}" dig @127.0.0.1 -p 10453 +short +time=3 +tries=1 "$1" 2>/dev/null | grep -E '^[0-9.]+$' || true)
    [[ -n $a ]] && break
  done
  echo "$a"
}
asked() { count "$work/console.log" 'statut demandé'; }

start
waitfor "$work/console.log" 'session authentifiée' 30 || fail "session non authentifiée"
old=$(c devices | awk 'NR == 1 {print $1}')

# Refused on the session (4401) and on uploads (401): no question, filtering stays.
c ws-mode refuse
c answer events 401
c answer usage 401
c close "$old" 1000
waitfor "$work/console.log" 'session refusée (4401)' 30 || fail "pas de refus 4401"
sleep 35  # beyond one maintenance tick
[[ $(asked) == 0 ]] || fail "statut demandé après quelques refus"
[[ $(q ok.test) == 10.82.0.31 ]] || fail "filtrage arrêté : $(q ok.test)"

# The first refusal 25 hours old: one question at the next maintenance; {"revoked": false}.
stop
"$m" clock shift +90000 >/dev/null
start
waitfor "$work/console.log" 'statut demandé.*non révoqué' 45 || fail "statut non demandé après 25 h"
sleep 35
[[ $(asked) == 1 ]] || fail "statut demandé plus d'une fois dans l'heure : $(asked)"
[[ $(q ok.test) == 10.82.0.31 ]] || fail "filtrage arrêté après une réponse négative"

# An hour later, revoked: the protections go and the marker with them.
c revoke "$old"
touch "$VELMORA_ROOT/drive_c/ProgramData/Velmora/dns.unavailable"
"$m" clock shift +3600 >/dev/null
waitfor "$log" 'appareil retiré de la console : nettoyage et arrêt du filtrage' 45 || fail "révocation non appliquée"
[[ $(asked) == 2 ]] || fail "questions : $(asked)"
sleep 1
[[ -z $(q ok.test) ]] || fail "le filtre DNS répond encore : $(q ok.test)"
[[ ! -e $VELMORA_ROOT/drive_c/ProgramData/Velmora/dns.unavailable ]] || fail "dns.unavailable toujours là"

# A restart stays idle.
stop
start
waitfor "$log" 'appareil révoqué : aucune protection mise en place' 5 || fail "redémarrage non inactif"
sleep 2
[[ -z $(q ok.test) ]] || fail "filtre DNS relancé"

# A new code: a new device, and nothing queued for the old one reaches it.
stop
c ws-mode normal
c answer events normal
c answer usage normal
"$m" reg set 'HKLM\SOFTWARE\Velmora' EnrollCode sz "$(c code)"
start
waitfor "$log" 'appareil révoqué réinscrit avec un nouveau code' 5 || fail "pas de réinscription"
new=$(c devices | awk -v o="$old" '$1 != o {print $1; exit}')
[[ -n $new ]] || fail "pas de nouvel appareil : $(c devices)"
[[ $(q ok.test) == 10.82.0.31 ]] || fail "filtrage non rétabli"
upl=$work/console/uploads.jsonl
waitfor "$upl" "\"device_id\":\"$new\"" 40 || fail "aucun envoi du nouvel appareil"
sleep 12  # one more drain
n=$(grep "\"device_id\":\"$new\"" "$upl" | grep -o '"kind":"service_started"' | wc -l)
[[ $n == 1 ]] || fail "le nouvel appareil a envoyé $n service_started (file de l'ancien non vidée)"
echo "révocation : OK"
