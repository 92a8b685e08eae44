#!/usr/bin/env bash
# The console's commands and pushed policies acting on a running service, inside a network
# namespace made here, with console-sim as the console, a child's session and a pipe client
# under the child's uid. Each command is acknowledged once per delivery: minutes added (30.9
# gives 30, 0.5 nothing), a lock with no interface connected, an accented announcement cut to
# 120 characters with its pause in UTC that comes again in the hello set, a counter-offer
# without empty members, the family's shared time, a pause answered 204, an unknown "Lock",
# the Wi-Fi location over French netsh output (20 strongest of 25) and a hung netsh (empty
# list after 15 s). Then policies: a newer one blocks a domain and pauses the child at once,
# the same again leaves no record, a broken signature and another device's are refused.
# Last the ordered uninstall: acknowledged at once, msiexec 15 s later with its exact arguments.
# Usage: commands_e2e.sh BINDIR
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/procs.sh"
bin=$1
if [[ $(id -u) -ne 0 ]] || ! command -v ip setpriv dnsmasq dig >/dev/null; then
  echo "root, ip, setpriv, dnsmasq et dig nécessaires : ignoré"; exit 77
fi
work=$(mktemp -d /tmp/velmora-cmds-XXXXXX)
chmod 755 "$work"  # the model's accounts reach the pipe under it
ns=vlm-cmds-$$
up=10.81.0.1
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
  --address=/newblock.test/10.81.0.30 --address=/ok.test/10.81.0.31 &
pids+=($!)

export VELMORA_ROOT=$work/root
m=$bin/velmora-machine
c() { "$bin/console-sim" "$@" --state "$work/console"; }
mkdir -p "$work/console" "$VELMORA_ROOT/drive_c/ProgramData/Velmora/lists"
child_uid=23621
"$m" account add parent --admin --uid 23620 >/dev/null
sid=$("$m" account add enfant --uid $child_uid)
"$m" reg set 'HKLM\SOFTWARE\Velmora' FallbackDNS sz "$up"
"$m" adapter add Ethernet --dhcp-dns "$up" >/dev/null 2>&1 || true
product='{6F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B}'
"$m" reg set 'HKLM\SOFTWARE\Velmora' ProductCode sz "$product"
policy() {  # version, extra child members, extra top-level members
  cat >"$work/console/policy.json" <<JSON
{"schema": 1, "version": $1, "timezone": "Europe/Paris", $3
 "children": [{"child_id": "chd_cmd", "name": "Cmd", "windows_accounts": ["$sid"], $2
   "time": {"quota_min": {"weekday": 300, "weekend": 300}}}]}
JSON
}
policy 1 "" ""
"${x[@]}" "$bin/console-sim" serve --state "$work/console" --listen 127.0.0.1:18381 >"$work/console.log" 2>&1 &
pids+=($!)
"$m" reg set 'HKLM\SOFTWARE\Velmora' ServerURL sz "http://127.0.0.1:18381/velmora"
"$m" reg set 'HKLM\SOFTWARE\Velmora' EnrollCode sz "$(c code)"
session=$("$m" session logon enfant | awk '{print $1}')
# French netsh output with 25 networks, signals 1..25 % in a shuffled order, BSSIDs in capitals.
{
  printf '\r\nNom de l’interface : Wi-Fi\r\nIl existe actuellement 25 réseaux visibles.\r\n\r\n'
  for i in $(seq 1 25 | shuf --random-source=<(yes)); do
    printf 'SSID %d : Réseau %d\r\n    Type de réseau          : Infrastructure\r\n' "$i" "$i"
    printf '    BSSID 1                 : AA:BB:CC:00:00:%02X\r\n         Signal             : %d%%\r\n\r\n' "$i" "$i"
  done
} >"$work/wifi.txt"
"$m" wifi set "$work/wifi.txt"

waitfor() {  # file, pattern, seconds
  for ((i = 0; i < $3 * 5; i++)); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.2; done
  return 1
}
# The model's broker: the lock of a session runs in it as the child's account.
"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" "$m" serve >"$work/broker.out" 2>&1 &
pids+=($!)
# The service runs from a folder without the interface program, so no interface is ever
# connected: "lock" and a paused child are then locked by the service itself.
mkdir -p "$work/svcbin"
cp "$(readlink -f "$bin/velmora-svc")" "$work/svcbin/velmora-svc.exe"
"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" VELMORA_DNS_PORT=10353 "$work/svcbin/velmora-svc.exe" run >"$work/svc.out" 2>&1 &
svc=$!
waitfor "$log" 'service prêt' 60 || fail "service non prêt"
waitfor "$work/console.log" 'session authentifiée' 30 || fail "session non authentifiée"
dev=$(c devices | awk 'NR == 1 {print $1}')

as() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$uid" --clear-groups env VELMORA_ROOT="$VELMORA_ROOT" "$@"; }
pipe() { as $child_uid "$bin/velmora-pipe-client" "$@"; }
# The whole output first: grep -m1 ending the pipe early would fail it under pipefail.
status() { local out; out=$(pipe --timeout 1200 '{"type":"ping"}') || true; grep -m1 '"type":"status"' <<<"$out" || true; }
field() { sed -n "s/.*\"$1\":\(-\?[0-9]*\).*/\1/p" <<<"$2"; }
remaining() { field remaining_min "$(status)"; }
count() { grep -c -- "$2" "$1" 2>/dev/null || true; }
# Sends a command and waits for its acknowledgement; fails unless it is acknowledged once.
send() {  # name child args
  local id
  id=$(c command "$dev" "$1" --child "$2" --args "$3")
  waitfor "$work/console/acks.jsonl" "\"id\":\"$id\"" 20 || fail "commande $1 non acquittée"
  sleep 0.5
  [[ $(count "$work/console/acks.jsonl" "\"id\":\"$id\"") == 1 ]] || fail "commande $1 acquittée plusieurs fois"
}

# Minutes: 30.9 adds 30, 0.5 nothing; a number written as text nothing.
r0=$(remaining)
send add_minutes chd_cmd '{"minutes":30.9,"ref":"e2e-1"}'
sleep 1
[[ $(remaining) == $((r0 + 30)) ]] || fail "30.9 minutes : $r0 -> $(remaining)"
send add_minutes chd_cmd '{"minutes":0.5,"ref":"e2e-2"}'
send add_minutes chd_cmd '{"minutes":"10","ref":"e2e-3"}'
sleep 1
[[ $(remaining) == $((r0 + 30)) ]] || fail "0.5 minute : $(remaining)"

# "Lock" is not "lock".
send Lock chd_cmd '{}'
waitfor "$log" 'commande inconnue ignorée.*nom=Lock' 5 || fail "Lock inconnu"
"$m" session list | grep -q "^$session .*locked=0" || fail "Lock a verrouillé"

# An accented announcement of 150 characters: 120 reach the child with the pause in UTC.
msg=$(printf 'é%.0s' $(seq 150))
want=$(printf 'é%.0s' $(seq 120))
t=$(($(date +%s) + 3600))
pause_at=$(TZ=Asia/Kolkata date -d "@$t" +%Y-%m-%dT%H:%M:%S%:z)
pause_z=$(date -u -d "@$t" +%Y-%m-%dT%H:%M:%SZ)
# A pipe client that stays connected a few seconds, in the background.
pipe --timeout 4000 '{"type":"ping"}' >"$work/announce.out" 2>&1 &
lp=$!
sleep 1
send announce chd_cmd "{\"message\":\"  $msg \",\"minutes\":15.9,\"pause_at\":\"$pause_at\"}"
wait "$lp" || true
expected="{\"type\":\"announce\",\"message\":\"$want\",\"minutes\":15,\"pause_at\":\"$pause_z\"}"
grep -qxF -- "$expected" "$work/announce.out" || fail "annonce : $(cat "$work/announce.out")"
hello=$(pipe --timeout 1200 '{"type":"ping"}')
grep -qxF -- "$expected" <<<"$hello" || fail "annonce absente du hello : $hello"
send announce chd_cmd "{\"message\":\"sans fuseau\",\"pause_at\":\"2026-12-15T16:00:00\"}"
waitfor "$log" 'annonce invalide ignorée' 5 || fail "annonce sans fuseau acceptée"

# A counter-offer without empty members; a 65-byte request id is refused.
pipe --timeout 3000 '{"type":"ping"}' >"$work/deal.out" 2>&1 &
lp=$!
sleep 1
send deal_counter chd_cmd '{"request_id":"req-1","minutes":20.7,"offer":"ranger ta chambre","message":""}'
wait "$lp" || true
grep -qxF '{"type":"deal_counter","request_id":"req-1","minutes":20,"offer":"ranger ta chambre"}' "$work/deal.out" ||
  fail "contre-offre : $(cat "$work/deal.out")"
send deal_counter chd_cmd "{\"request_id\":\"$(printf 'r%.0s' $(seq 65))\",\"minutes\":20}"
waitfor "$log" 'contre-offre invalide ignorée' 5 || fail "identifiant de 65 octets accepté"

# The family's shared time: 25 minutes used elsewhere; a bank reported higher is not taken.
st=$(status)
r1=$(field remaining_min "$st") b1=$(field bank_min "$st")
send sync chd_cmd "{\"used_elsewhere_min\":25,\"date\":\"$(TZ=Europe/Paris date +%F)\",\"bank_min\":5000}"
sleep 1
st=$(status)
[[ $(field remaining_min "$st") == $((r1 - 25)) ]] || fail "temps partagé : $r1 -> $st"
[[ $(field bank_min "$st") == "${b1:-}" ]] || fail "banque relevée : $b1 -> $st"

# "pause" with the console answering 204 (no newer policy) changes nothing.
applied=$(count "$log" 'politique appliquée')
send pause chd_cmd '{}'
sleep 2
[[ $(count "$log" 'politique appliquée') == "$applied" ]] || fail "pause : politique appliquée"
[[ $(remaining) == $((r1 - 25)) ]] || fail "pause : temps changé"

# "lock" with no interface connected: the service locks the session itself.
send lock chd_cmd '{}'
for ((i = 0; i < 50; i++)); do "$m" session list | grep -q "^$session .*locked=1" && break; sleep 0.2; done
"$m" session list | grep -q "^$session .*locked=1" || fail "session non verrouillée : $("$m" session list)"
"$m" session unlock "$session"

# Location: the 20 strongest of 25, lower-case BSSIDs, strongest first.
upl=$work/console/uploads.jsonl
send locate '' '{}'
waitfor "$upl" '"kind":"location"' 30 || fail "position non reçue"
loc=$(grep -m1 '"kind":"location"' "$upl")
[[ $(grep -o '"bssid"' <<<"$loc" | wc -l) == 20 ]] || fail "20 réseaux attendus : $loc"
# The console records members sorted by name; the order of the networks is the agent's.
[[ $(grep -o '"signal":[0-9]*' <<<"$loc" | cut -d: -f2 | tr '\n' ' ') == "$(seq -s ' ' 25 -1 6) " ]] ||
  fail "les 20 plus forts dans l'ordre : $loc"
grep -q '"bssid":"aa:bb:cc:00:00:19","signal":25,"ssid":"Réseau 25"}' <<<"$loc" || fail "le plus fort : $loc"
grep -q '"bssid":"[^"]*[A-F]' <<<"$loc" && fail "BSSID en capitales : $loc"
waitfor "$log" 'position demandée.*réseaux=20' 5 || fail "journal de la position"
# A netsh that never ends: an empty list after the 15-second limit.
"$m" wifi hang
start=$(date +%s)
send locate '' '{}'
waitfor "$upl" '"networks":\[\]' 40 || fail "liste vide non reçue"
(($(date +%s) - start >= 15)) || fail "liste vide avant 15 s"

# Policies: v2 blocks a domain and pauses the child, applied at once.
# Asked up to three times: a loaded machine may let one query time out.
q() {
  local a i
  for i in 1 2 3; do
    a=$("${x[@]}" dig @127.0.0.1 -p 10353 +short +time=3 +tries=1 "$1" 2>/dev/null | grep -E '^[0-9.]+$' || true)
    [[ -n $a ]] && break
  done
  echo "$a"
}
[[ $(q newblock.test) == 10.81.0.30 ]] || fail "avant la politique : $(q newblock.test)"
policy 2 '"paused": true, "web": {"block_domains": ["newblock.test"]},' ""
c push-policy "$dev"
waitfor "$log" 'politique appliquée.*version=2' 15 || fail "politique 2 non appliquée"
[[ $(q newblock.test) == 0.0.0.0 ]] || fail "domaine non bloqué : $(q newblock.test)"
[[ $(q ok.test) == 10.81.0.31 ]] || fail "autre nom : $(q ok.test)"
for ((i = 0; i < 75; i++)); do "$m" session list | grep -q "^$session .*locked=1" && break; sleep 0.2; done
"$m" session list | grep -q "^$session .*locked=1" || fail "enfant en pause non verrouillé"
lines=$(wc -l <"$log")
c push-policy "$dev"
c push-policy "$dev" bad-sig
waitfor "$log" 'politique refusée.*politique : signature invalide' 15 || fail "signature invalide acceptée"
c push-policy "$dev" for:dev_autre
waitfor "$log" 'politique refusée.*politique : autre appareil' 15 || fail "politique d'un autre appareil acceptée"
[[ $(tail -n +$((lines + 1)) "$log" | grep -c 'politique') == 2 ]] || fail "la même version a laissé une trace"

# The ordered uninstall: acknowledged at once, msiexec at least 15 s later, exactly so.
sent=$(date +%s.%N)
send uninstall '' '{}'
acked=$(date +%s.%N)
awk -v a="$acked" -v s="$sent" 'BEGIN { exit !(a - s < 5) }' || fail "accusé tardif"
waitfor "$log" "désinstallation ordonnée par la console.*produit=\"\\?$product" 5 || fail "journal de la désinstallation"
for ((i = 0; i < 150; i++)); do "$m" programs | grep -q msiexec && break; sleep 0.2; done
call=$("$m" programs | grep msiexec) || fail "msiexec non lancé"
[[ ${call#* } == "msiexec.exe /x $product /qn /norestart" ]] || fail "appel : $call"
at=$(date -d "${call%% *}" +%s.%N)
awk -v a="$at" -v s="$sent" 'BEGIN { exit !(a - s >= 14.9) }' || fail "msiexec trop tôt : $call"
waitfor "$upl" '"data":{"by":"console"},"kind":"uninstall_started"' 20 || fail "uninstall_started non reçu"
echo "commandes : OK"
