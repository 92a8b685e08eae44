#!/usr/bin/env bash
# What the running service makes of DNS answers, inside a network namespace made here with a
# test upstream that answers every name: the child's interface (a pipe client under the
# child's uid) gets one notice per blocked name every 5 s and one offer of help per keyword
# alert; the console gets "blocked" and "alert" events once, and one site row per registrable
# domain and minute, only while a single child not in trust mode is browsing. Thousands of
# blocked names do not lift the limit on the child's requests.
# Usage: webusage_e2e.sh BINDIR
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/procs.sh"
bin=$1
if [[ $(id -u) -ne 0 ]] || ! command -v dnsmasq dig dnsperf ip setpriv >/dev/null; then
  echo "root, ip, dnsmasq, dig, dnsperf et setpriv nécessaires : ignoré"
  exit 77
fi
work=$(mktemp -d /tmp/velmora-webusage-XXXXXX)
chmod 755 "$work"  # the model's accounts reach the pipe under it
ns=vlm-webusage-$$
up=10.79.6.1
port=10065
pids=()
cleanup() {
  stop_pids "${pids[@]}"
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "ÉCHEC : $*"; echo "--- svc.log"; tail -50 "$log" 2>/dev/null || true; exit 1; }

make_netns "$ns" "$up"
x=(ip netns exec "$ns")
# Every name resolves: what matters is what the service notes, not the answers.
"${x[@]}" dnsmasq --keep-in-foreground --pid-file= --no-resolv --no-hosts --bind-interfaces --listen-address="$up" \
  --address=/#/10.79.6.10 &
pids+=($!)

export VELMORA_ROOT=$work/root
m=$bin/velmora-machine
data=$VELMORA_ROOT/drive_c/ProgramData/Velmora
mkdir -p "$work/console" "$data/lists/alertes"
lea_uid=23650 tom_uid=23651
"$m" account add parent --admin --uid 23652 >/dev/null
lea=$("$m" account add lea --uid $lea_uid)
tom=$("$m" account add tom --uid $tom_uid)
"$m" reg set 'HKLM\SOFTWARE\Velmora' FallbackDNS sz "$up"
"$m" adapter add Ethernet --dhcp-dns "$up" >/dev/null 2>&1 || true
printf 'casino.test\n' | "$bin/velmora-vll" build - "$data/lists/gambling.vll" >/dev/null
# The help categories, as the child's help view names them.
printf '# harcèlement\nÉlève nul\n' >"$data/lists/alertes/harcelement.txt"
printf 'nudes\n' >"$data/lists/alertes/sextorsion.txt"
printf 'scarification\n' >"$data/lists/alertes/automutilation.txt"
printf 'en finir\n' >"$data/lists/alertes/suicide.txt"
printf 'cannabis\n' >"$data/lists/alertes/drogue.txt"
cat >"$work/console/policy.json" <<JSON
{"schema": 1, "version": 1, "timezone": "Europe/Paris",
 "children": [{"child_id": "chd_lea", "name": "Léa", "windows_accounts": ["$lea"],
               "web": {"blocked_categories": ["gambling"], "block_domains": ["perso.test"]}},
              {"child_id": "chd_tom", "name": "Tom", "windows_accounts": ["$tom"], "trust_mode": true}]}
JSON
"${x[@]}" "$bin/console-sim" serve --state "$work/console" --listen 127.0.0.1:18285 >"$work/console.log" 2>&1 &
pids+=($!)
"$m" reg set 'HKLM\SOFTWARE\Velmora' ServerURL sz "http://127.0.0.1:18285/velmora"
"$m" reg set 'HKLM\SOFTWARE\Velmora' EnrollCode sz "$("$bin/console-sim" code --state "$work/console")"
"$m" session logon lea >/dev/null
"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" "$m" serve >"$work/broker.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 50; i++)); do [[ -S $VELMORA_ROOT/run/model.sock ]] && break; sleep 0.1; done
"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" VELMORA_DNS_PORT=$port "$bin/velmora-svc" run >"$work/svc.out" 2>&1 &
pids+=($!)
log=$data/svc.log
upl=$work/console/uploads.jsonl

waitfor() {  # file, pattern, seconds
  for ((i = 0; i < $3 * 5; i++)); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.2; done
  return 1
}
waitfor "$log" 'service prêt' 60 || fail "service non prêt"
waitfor "$upl" '"kind":"service_started"' 40 || fail "service_started non reçu"
as() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$uid" --clear-groups env VELMORA_ROOT="$VELMORA_ROOT" "$@"; }
q() { "${x[@]}" dig @127.0.0.1 -p $port +short +time=2 +tries=1 "$@" >/dev/null; }
# Léa's interface: everything the service writes to her for the whole run.
as $lea_uid "$bin/velmora-pipe-client" --timeout 600000 '{"type":"ping"}' >"$work/lea.pipe" &
pids+=($!)
waitfor "$work/lea.pipe" '"type":"pong"' 10 || fail "pas de pong"
count() { grep -c -- "$2" "$1" 2>/dev/null || true; }

# Twenty queries for a blocked name within 5 s: one notice. Encrypted DNS: none. A name the
# parents blocked themselves has no category: "autre".
start=$(date +%s%N)
for i in $(seq 1 20); do q casino.test; done
(( ($(date +%s%N) - start) / 1000000 < 5000 )) || echo "(les 20 requêtes ont pris plus de 5 s)"
q dns.google
q perso.test
q perso.test
# The keyword names, A and AAAA; MX and TXT trigger nothing.
q eleve-nul.fr
q www.eleve-nul.fr AAAA
q send-nudes.example
q scarification.example
q comment-en-finir.example
q cannabis-shop.example MX
q cannabis-shop.example TXT
q cannabis.example
# Sites: sub-domains under their registrable domain, AAAA counts; MX, TXT, the local network
# and the console's own host never.
q www.lemonde.fr
q img.lemonde.fr
q www.bbc.co.uk AAAA
q www.mx-only.fr MX
q www.txt-only.fr TXT
q nas.lan
q 127.0.0.1
waitfor "$work/lea.pipe" '"category":"drogue"' 10 || fail "aide drogue absente : $(cat "$work/lea.pipe")"
sleep 1
[[ $(count "$work/lea.pipe" '"type":"blocked","domain":"casino.test"') == 1 ]] ||
  fail "une seule notice attendue pour casino.test : $(cat "$work/lea.pipe")"
[[ $(count "$work/lea.pipe" '"domain":"dns.google"') == 0 ]] || fail "notice pour le DNS chiffré"
grep -q '"type":"blocked","domain":"perso.test","category":"","reason":"block_domains"' "$work/lea.pipe" ||
  fail "notice perso.test : $(cat "$work/lea.pipe")"
for cat in harcelement sextorsion automutilation suicide drogue; do
  [[ $(count "$work/lea.pipe" "{\"type\":\"help\",\"category\":\"$cat\"}") == 1 ]] ||
    fail "aide $cat : une attendue : $(cat "$work/lea.pipe")"
done

# The events, uploaded every 10 s.
waitfor "$upl" '"category":"drogue","keyword":"cannabis","source":"dns"' 40 || fail "alerte drogue non reçue"
waitfor "$upl" '"category":"autre"' 20 || fail "bloqué sans catégorie non reçu"
ev() { grep -o "$1" "$upl" | wc -l; }
[[ $(ev '"data":{"category":"gambling"},"kind":"blocked"') == 1 ]] || fail "événements blocked casino : $(grep -o '.\{0,80\}"kind":"blocked".\{0,120\}' "$upl")"
[[ $(ev '"data":{"category":"autre"},"kind":"blocked"') == 1 ]] || fail "événements blocked autre"
[[ $(ev '"data":{"category":"doh"},"kind":"blocked"') == 0 ]] || fail "événement pour le DNS chiffré"
[[ $(ev '"category":"harcelement","keyword":"eleve nul","source":"dns"') == 1 ]] ||
  fail "alerte harcèlement : $(grep -o '"data":{"category[^}]*},"kind":"alert"' "$upl")"
[[ $(ev '"kind":"alert"') == 5 ]] || fail "cinq alertes attendues : $(grep -o '"data":{"category[^}]*},"kind":"alert"' "$upl")"
# No row before a minute's work; then one per registrable domain.
waitfor "$upl" '"domain":"lemonde.fr"' 90 || fail "ligne lemonde.fr non reçue"
waitfor "$upl" '"domain":"bbc.co.uk"' 15 || fail "ligne bbc.co.uk (AAAA) non reçue"
[[ $(ev '"domain":"lemonde.fr"') == 1 ]] || fail "une ligne lemonde.fr attendue"
for d in mx-only.fr txt-only.fr nas.lan 0.1 127.0.0.1 casino.test perso.test; do
  [[ $(ev "\"domain\":\"$d\"") == 0 ]] || fail "ligne inattendue : $d"
done

# The 201st new domain of a minute gets no row (queries sent together, in well under a minute).
for i in $(seq 1 201); do echo "www.site$i.fr A"; done >"$work/many"
"${x[@]}" dig @127.0.0.1 -p $port +short +time=2 +tries=1 -f "$work/many" >/dev/null
waitfor "$upl" '"domain":"site1.fr"' 90 || fail "lignes des 201 sites non reçues"
sleep 12  # the rest of the batch
n=$(grep -o '"domain":"site[0-9]*\.fr"' "$upl" | sort -u | wc -l)
(( n == 200 )) || fail "200 lignes attendues pour 201 sites, $n reçues"

# Two children browsing: nothing is attributed. Locking Tom brings Léa's rows back.
"$m" session logon tom >/dev/null
sleep 7  # the session refresh, every 5 s
q www.two-children.fr
tom_sess=$("$m" session list | awk -v s="$tom" '$3 == s {print $1}')
"$m" session lock "$tom_sess" >/dev/null
sleep 7
q www.after-lock.fr
waitfor "$upl" '"domain":"after-lock.fr"' 90 || fail "ligne de Léa après verrouillage de Tom non reçue"
# Tom alone, in trust mode: his sites are noted for free minutes, never sent.
lea_sess=$("$m" session list | awk -v s="$lea" '$3 == s {print $1}')
"$m" session lock "$lea_sess" >/dev/null
"$m" session unlock "$tom_sess" >/dev/null
sleep 7
q www.trusted.fr
lines=$(wc -l <"$upl")
# A later minute of Tom's: the flush after the query has happened.
for ((i = 0; i < 450; i++)); do
  tail -n +$((lines + 1)) "$upl" | grep -q '"child_id":"chd_tom".*"minutes":1' && break
  sleep 0.2
done
tail -n +$((lines + 1)) "$upl" | grep -q '"child_id":"chd_tom".*"minutes":1' || fail "minute de Tom non reçue"
for d in two-children.fr trusted.fr; do
  [[ $(ev "\"domain\":\"$d\"") == 0 ]] || fail "ligne inattendue : $d"
done

# 5,000 distinct blocked names, then a second request within 20 s: still refused.
"$m" session unlock "$lea_sess" >/dev/null
"$m" session lock "$tom_sess" >/dev/null
sleep 7
ask() { as $lea_uid "$bin/velmora-pipe-client" --timeout 1500 "$1" | grep '"type":"result"'; }
out=$(ask '{"type":"request","id":"r1","kind":"time","minutes":10}')
[[ $out == *'"ok":true'* ]] || fail "première demande : $out"
for i in $(seq 1 5000); do echo "n$i.casino.test A"; done >"$work/flood"
"${x[@]}" dnsperf -s 127.0.0.1 -p $port -d "$work/flood" -n 1 -c 2 -q 50 >"$work/flood.out" 2>&1 ||
  fail "dnsperf : $(cat "$work/flood.out")"
out=$(ask '{"type":"request","id":"r2","kind":"time","minutes":10}')
[[ $out == *"une demande vient d'être envoyée, patiente un peu"* ]] || fail "deuxième demande acceptée : $out"
echo OK
