#!/usr/bin/env bash
# The running service end to end, inside a network namespace made here: it enrolls with the
# development console, answers DNS for the child's rules from a test upstream on the
# namespace's own address, counts the child's minutes and, the day's minute being used up with
# no interface connected, the service locks the child's session.
# Usage: service_e2e.sh BINDIR
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/procs.sh"
bin=$1
if [[ $(id -u) -ne 0 ]] || ! command -v dnsmasq dig ip >/dev/null; then echo "root, ip, dnsmasq et dig nécessaires : ignoré"; exit 77; fi
work=$(mktemp -d /tmp/velmora-e2e-XXXXXX)
chmod 755 "$work"  # the model's accounts reach the pipe under it
ns=vlm-e2e-$$
up=10.78.0.1
pids=()
cleanup() {
  stop_pids "${pids[@]}"
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "ÉCHEC : $*"; echo "--- svc.log"; cat "$log" 2>/dev/null || true; exit 1; }

make_netns "$ns" "$up"
x=(ip netns exec "$ns")
"${x[@]}" dnsmasq --keep-in-foreground --pid-file= --no-resolv --no-hosts --bind-interfaces --listen-address="$up" \
  --address=/ok.test/10.78.0.10 --address=/forcesafesearch.google.com/10.78.0.20 &
pids+=($!)

export VELMORA_ROOT=$work/root
m=$bin/velmora-machine
mkdir -p "$work/console" "$VELMORA_ROOT/drive_c/ProgramData/Velmora/lists"
# Accounts on uids of their own: no Linux user is made for them.
child_uid=23456 guest_uid=23457
"$m" account add parent --admin --uid 23455 >/dev/null
sid=$("$m" account add enfant --uid $child_uid)
"$m" account add invite --uid $guest_uid >/dev/null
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
# The model's broker: the child's processes (the session lock the service starts) reach the
# model through it.
"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" "$m" serve >"$work/broker.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 50; i++)); do [[ -S $VELMORA_ROOT/run/model.sock ]] && break; sleep 0.1; done
# The service runs from a folder without the interface program, so no interface is ever
# connected and the locks checked here are the service's own.
mkdir -p "$work/svcbin"
cp "$(readlink -f "$bin/velmora-svc")" "$work/svcbin/velmora-svc.exe"
"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" VELMORA_DNS_PORT=10053 "$work/svcbin/velmora-svc.exe" run >"$work/svc.out" 2>&1 &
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
# The console session and the uploads: "service_started" and the counted minute arrive in
# batches; an unknown command is logged and acknowledged.
cwait() {  # file, pattern, seconds
  for ((i = 0; i < $3 * 5; i++)); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.2; done
  return 1
}
cwait "$work/console.log" 'session authentifiée' 30 || fail "session non authentifiée : $(cat "$work/console.log")"
upl=$work/console/uploads.jsonl
cwait "$upl" '"kind":"service_started"' 40 || fail "service_started non reçu"
cwait "$upl" '"child_id":"chd_e2e".*"minutes":1.*"path":"/api/v1/agent/usage"' 40 || fail "minute non reçue : $(cat "$upl")"
grep '"path":"/api/v1/agent/usage"' "$upl" | grep -q '"batch_id":"[0-9a-f-]\{36\}"' || fail "lot sans identifiant"
dev=$(ls "$work/console/devices" | sed -n 's/\.json$//p' | head -1)
cid=$("$bin/console-sim" command --state "$work/console" "$dev" add_time --child chd_e2e --args '{"minutes":5}')
waitfor "commande inconnue ignorée.*nom=add_time" 20 || fail "commande $cid non vue"
cwait "$work/console/acks.jsonl" "$cid" 20 || fail "commande inconnue non acquittée"

# The pipe, with callers known by their uid: the child gets the hello set around the pong, an
# account that is no child gets no hello and no bank.
as() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$uid" --clear-groups env VELMORA_ROOT="$VELMORA_ROOT" "$@"; }
out=$(as $child_uid "$bin/velmora-pipe-client" --timeout 1500 '{"type":"ping"}')
types=$(sed 's/^{"type":"\([a-z_]*\)".*/\1/' <<<"$out" | tr '\n' ' ')
[[ $types == "status pong status " ]] || fail "hello de l'enfant : $out"
grep -q '"child_id":"chd_e2e"' <<<"$(head -1 <<<"$out")" || fail "statut de l'enfant : $out"
out=$(as $guest_uid "$bin/velmora-pipe-client" --timeout 1500 '{"type":"ping"}' '{"type":"use_bank","id":"b1","minutes":5}')
[[ $out == $'{"type":"pong","ok":true}\n{"type":"result","id":"b1","ok":false,"error":"compte non filtré"}' ]] ||
  fail "compte non filtré : $out"

# A second instance cannot take the pipe from the running one.
"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" VELMORA_DNS_PORT=10054 "$work/svcbin/velmora-svc.exe" run >"$work/svc2.out" 2>&1 &
second=$!
for ((i = 0; i < 150; i++)); do grep -q 'msg="tube nommé"' "$work/svc2.out" && break; sleep 0.2; done
kill -INT $second; wait $second || true
grep -q 'level=ERROR msg="tube nommé"' "$work/svc2.out" || fail "second service : $(cat "$work/svc2.out")"
out=$(as $child_uid "$bin/velmora-pipe-client" --timeout 1500 '{"type":"ping"}')
grep -q '"type":"pong"' <<<"$out" || fail "le premier service ne répond plus : $out"

# The minute counted at start used the quota up.
waitfor 'temps écoulé : verrouillage par le service' 10 || fail "pas de verrouillage"
sess=$("$m" session list | awk -v s="$sid" '$3 == s {print $1}')
locked() { "$m" session list | awk -v s="$sid" '$3 == s {print $NF}'; }
# The copy started in the session locks it on its own, through the model's broker.
for ((i = 0; i < 40; i++)); do [[ $(locked) == locked=1 ]] && break; sleep 0.25; done
[[ $(locked) == locked=1 ]] || fail "session non verrouillée : $("$m" session list)"

# Unlocked while time stays out: locked again within the next 10 seconds.
"$m" session unlock "$sess" >/dev/null
[[ $(locked) == locked=0 ]] || fail "déverrouillage sans effet"
for ((i = 0; i < 80; i++)); do [[ $(locked) == locked=1 ]] && break; sleep 0.25; done
[[ $(locked) == locked=1 ]] || fail "pas de reverrouillage"
# The locked child's rules still filter the PC.
[[ $(q casino.test) == 0.0.0.0 ]] || fail "filtrage pendant le verrouillage : $(q casino.test)"
echo OK
