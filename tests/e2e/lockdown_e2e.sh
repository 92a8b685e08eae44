#!/usr/bin/env bash
# Network lock-down end to end, inside a network namespace made here, the service on port 53:
# every adapter on the local resolver, the firewall rules realised on the namespace's nftables
# (the child's uid reaches no other resolver, no DoT, no known DoH address), a hand edit undone
# and reported, a deleted rule put back and reported, port 53 held by another program (all given
# back, reported once, protections back after the back-off), then SIGKILLs at random moments of
# start-up and of a repair: after each one every adapter keeps either its original servers or a
# backup holding them, and a fresh helper gives everything back.
# Usage: lockdown_e2e.sh BINDIR HELPER
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/procs.sh"
bin=$1
helper=$2
if [[ $(id -u) -ne 0 ]] || ! command -v dnsmasq dig ip nft python3 setpriv >/dev/null; then
  echo "root, ip, nft, python3, dnsmasq et dig nécessaires : ignoré"
  exit 77
fi
# The child's probes need an interpreter every uid may run (not a per-user shim).
py=/usr/bin/python3
[[ -x $py ]] || { echo "/usr/bin/python3 nécessaire : ignoré"; exit 77; }
work=$(mktemp -d /tmp/velmora-lockdown-XXXXXX)
chmod 755 "$work"
ns=vlm-lock-$$
up=10.79.0.1
doh=94.140.14.14  # one of the encrypted-DNS addresses, put on the namespace's own link
pids=()
svc=
cleanup() {
  [[ -n $svc ]] && kill -9 "$svc" 2>/dev/null || true
  stop_pids "${pids[@]}"
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
log=
fail() {
  echo "ÉCHEC : $*"
  echo "--- svc.log (fin)"
  tail -40 "$log" 2>/dev/null || true
  echo "--- pare-feu"
  "$m" firewall list 2>&1 || true
  exit 1
}

make_netns "$ns" "$up"
x=(ip netns exec "$ns")
"${x[@]}" ip addr add "$doh/32" dev v0
"${x[@]}" dnsmasq --keep-in-foreground --pid-file= --no-resolv --no-hosts --bind-interfaces --listen-address="$up" \
  --address=/ok.test/10.79.0.10 &
pids+=($!)
# Listeners behind the ports the child must not reach, so that a refusal is the firewall's.
"${x[@]}" "$py" - "$up" "$doh" <<'PY' &
import socket, sys, threading
def serve(addr, port):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port)); s.listen(16)
    while True:
        c, _ = s.accept(); c.close()
for a, p in ((sys.argv[1], 853), (sys.argv[2], 443)):
    threading.Thread(target=serve, args=(a, p), daemon=True).start()
threading.Event().wait()
PY
pids+=($!)

export VELMORA_ROOT=$work/root
m=$bin/velmora-machine
child_uid=23640
mkdir -p "$work/console" "$VELMORA_ROOT/drive_c/ProgramData/Velmora/lists"
"$m" account add parent --admin --uid 23641 >/dev/null
sid=$("$m" account add enfant --uid $child_uid)
"$m" reg set 'HKLM\SOFTWARE\Velmora' FallbackDNS sz "$up"
eth=$("$m" adapter add Ethernet --dhcp-dns "$up")
wifi=$("$m" adapter add Wi-Fi --dhcp-dns "$up")
"$m" adapter dns "$wifi" 4 " $up "   # set by hand before the service ever ran
"$m" firewall netns "$ns"
cat >"$work/console/policy.json" <<JSON
{"schema": 1, "version": 1, "timezone": "Europe/Paris",
 "children": [{"child_id": "chd_lock", "name": "Lock", "windows_accounts": ["$sid"],
   "web": {"blocked_categories": [], "safesearch": false}}]}
JSON
"${x[@]}" "$bin/console-sim" serve --state "$work/console" --listen 127.0.0.1:18182 >"$work/console.log" 2>&1 &
pids+=($!)
"$m" reg set 'HKLM\SOFTWARE\Velmora' ServerURL sz "http://127.0.0.1:18182/velmora"
"$m" reg set 'HKLM\SOFTWARE\Velmora' EnrollCode sz "$("$bin/console-sim" code --state "$work/console")"
"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" "$m" serve >"$work/broker.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 50; i++)); do [[ -S $VELMORA_ROOT/run/model.sock ]] && break; sleep 0.1; done
log=$VELMORA_ROOT/drive_c/ProgramData/Velmora/svc.log
upl=$work/console/uploads.jsonl

start_svc() {
  "${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" "$bin/velmora-svc" run >>"$work/svc.out" 2>&1 &
  svc=$!
}
stop_svc() {
  [[ -n $svc ]] || return 0
  kill -INT "$svc" 2>/dev/null || true
  wait "$svc" 2>/dev/null || true
  svc=
}
# grep that reads its whole input: with pipefail, grep -q may leave its writer on SIGPIPE.
has() { grep "$@" >/dev/null; }
lines() { wc -l <"$log" 2>/dev/null || echo 0; }
waitlog() {  # pattern, seconds, [from line]
  local from=${3:-0}
  for ((i = 0; i < $2 * 10; i++)); do tail -n +"$((from + 1))" "$log" 2>/dev/null | has -- "$1" && return 0; sleep 0.1; done
  return 1
}
count() { "$m" firewall list | grep -c '^{' || true; }
ns_of() { "$m" reg get "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip$([[ $2 == 6 ]] && echo 6)\\Parameters\\Interfaces\\$1" NameServer 2>/dev/null | xargs; }
uploads() { grep -c "\"kind\":\"$1\"" "$upl" 2>/dev/null || true; }

# ---- Start: 8 rules, 10 with one VPN program present.
start_svc
waitlog 'protections actives' 60 || fail "protections absentes"
[[ $(count) == 8 ]] || fail "8 filtres attendus : $(count)"
[[ $(ns_of "$eth" 4) == 127.0.0.1 && $(ns_of "$eth" 6) == ::1 && $(ns_of "$wifi" 4) == 127.0.0.1 ]] ||
  fail "cartes non forcées : $(ns_of "$eth" 4) $(ns_of "$wifi" 4)"
stop_svc
mkdir -p "$VELMORA_ROOT/drive_c/Program Files/WireGuard"
echo MZ >"$VELMORA_ROOT/drive_c/Program Files/WireGuard/wireguard.exe"
from=$(lines)
start_svc
waitlog 'protections actives' 60 "$from" || fail "protections absentes au redémarrage"
[[ $(count) == 10 ]] || fail "10 filtres attendus avec un VPN : $(count)"
"$m" firewall list | has 'block w=15 persistant app=.*wireguard.exe.* nft=non "VL bloque VPN/proxy"' ||
  fail "règle VPN : $("$m" firewall list)"
rm -rf "$VELMORA_ROOT/drive_c/Program Files/WireGuard"
stop_svc
from=$(lines)
start_svc
waitlog 'protections actives' 60 "$from" || fail "protections absentes"
[[ $(count) == 8 ]] || fail "8 filtres attendus sans VPN : $(count)"

# ---- The child's uid reaches no other resolver; the local one answers through the service.
"${x[@]}" setpriv --reuid=$child_uid --regid=$child_uid --clear-groups "$py" - "$up" "$doh" <<'PY' || fail "sondes de l'enfant"
import errno, socket, sys
up, doh = sys.argv[1], sys.argv[2]
bad = []
for port in (53, 853):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.sendto(b"x" * 12, (up, port)); bad.append(f"udp {port} envoyé")
    except PermissionError:
        pass
for addr, port in ((up, 53), (up, 853), (doh, 443)):
    t = socket.socket(); t.settimeout(3)
    try:
        t.connect((addr, port)); bad.append(f"tcp {addr}:{port} ouvert")
    except ConnectionRefusedError:
        pass
    except OSError as e:
        bad.append(f"tcp {addr}:{port} : {e}")
if bad:
    print(bad); sys.exit(1)
PY
# The listeners are there: root (the service's account) reaches 853; 443 is cut for every
# account, so its listener is only looked at.
"${x[@]}" "$py" -c "import socket,sys; socket.create_connection((sys.argv[1], 853), 3)" "$up" || fail "témoin 853"
"${x[@]}" ss -ltn | has "$doh:443" || fail "témoin 443"
[[ $("${x[@]}" setpriv --reuid=$child_uid --regid=$child_uid --clear-groups dig @127.0.0.1 +short +time=2 +tries=1 ok.test) == 10.79.0.10 ]] ||
  fail "dig @127.0.0.1 de l'enfant"
[[ $("${x[@]}" setpriv --reuid=$child_uid --regid=$child_uid --clear-groups env VELMORA_ROOT="$VELMORA_ROOT" "$m" dns resolve ok.test) == 10.79.0.10 ]] ||
  fail "dns resolve de l'enfant"

# ---- A hand edit is undone, with one "dns_changed".
for ((i = 0; i < 300; i++)); do [[ -s $upl ]] && break; sleep 0.1; done
"$m" adapter dns "$eth" 4 10.79.0.99
for ((i = 0; i < 100; i++)); do [[ $(ns_of "$eth" 4) == 127.0.0.1 ]] && break; sleep 0.1; done
[[ $(ns_of "$eth" 4) == 127.0.0.1 ]] || fail "modification manuelle non défaite"
for ((i = 0; i < 200; i++)); do [[ $(uploads dns_changed) -ge 1 ]] && break; sleep 0.2; done
sleep 2
[[ $(uploads dns_changed) == 1 ]] || fail "un dns_changed attendu : $(uploads dns_changed)"
grep '"kind":"dns_changed"' "$upl" | has '"previous":"10.79.0.99"' || fail "dns_changed : $(grep dns_changed "$upl")"
[[ $("$m" reg get 'HKLM\SOFTWARE\Velmora\DnsBackup' "$wifi|4" | xargs) == "$up" ]] || fail "copie Wi-Fi"

# ---- A deleted rule is back within 30 s, reported found 7 expected 8; a restart of Windows keeps 8.
"$m" firewall del "$("$m" firewall list | grep '"VL bloque DNS 53/853"' | head -1 | cut -d' ' -f1)"
[[ $(count) == 7 ]] || fail "suppression"
for ((i = 0; i < 350; i++)); do [[ $(count) == 8 ]] && break; sleep 0.1; done
[[ $(count) == 8 ]] || fail "filtre non rétabli en 35 s"
for ((i = 0; i < 100; i++)); do [[ $(uploads firewall_changed) -ge 1 ]] && break; sleep 0.2; done
grep '"kind":"firewall_changed"' "$upl" | has '"expected":8,"found":7\|"found":7,"expected":8' ||
  fail "firewall_changed : $(grep firewall_changed "$upl")"
"$m" firewall boot
[[ $(count) == 8 ]] || fail "après redémarrage de Windows : $(count)"
table=$("${x[@]}" nft list table inet velmora_wfp)
grep -q 'th dport { 53, 853 } meta skuid 0 accept' <<<"$table" || fail "table nft : $table"
stop_svc

# ---- Port 53 held by another program: nothing left, adapters given back, the marker, one report.
"${x[@]}" "$py" -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', 53)); time.sleep(600)" &
squat=$!
pids+=($squat)
sleep 0.5
from=$(lines)
start_svc
waitlog 'résolveur local indisponible' 60 "$from" || fail "pas d'indisponibilité"
[[ $(count) == 0 ]] || fail "des filtres restent : $(count)"
[[ -z $(ns_of "$eth" 4) && $(ns_of "$wifi" 4) == "$up" ]] || fail "cartes non rendues : '$(ns_of "$eth" 4)' '$(ns_of "$wifi" 4)'"
[[ -f $VELMORA_ROOT/drive_c/ProgramData/Velmora/dns.unavailable ]] || fail "marqueur absent"
for ((i = 0; i < 150; i++)); do [[ $(uploads dns_unavailable) -ge 1 ]] && break; sleep 0.2; done
grep '"kind":"dns_unavailable"' "$upl" | has 'port tenu par .*python' || fail "dns_unavailable : $(grep dns_unavailable "$upl")"
[[ $("${x[@]}" setpriv --reuid=$child_uid --regid=$child_uid --clear-groups env VELMORA_ROOT="$VELMORA_ROOT" "$m" dns resolve ok.test) == 10.79.0.10 ]] ||
  fail "l'enfant ne résout plus par le serveur d'origine"
kill "$squat"
# Back after the back-off (30 s) at the next maintenance.
waitlog 'protections actives' 75 "$from" || fail "protections non revenues"
[[ $(count) == 8 ]] || fail "filtres non revenus"
[[ $(uploads dns_unavailable) == 1 ]] || fail "un seul dns_unavailable attendu"
[[ ! -f $VELMORA_ROOT/drive_c/ProgramData/Velmora/dns.unavailable ]] || fail "marqueur resté"
stop_svc

# ---- SIGKILL at random moments of start-up and of a repair, 50 seeded rounds.
declare -A orig=(["$eth|4"]="" ["$eth|6"]="" ["$wifi|4"]="$up" ["$wifi|6"]="")
invariant() {
  local k g f cur bk
  for k in "${!orig[@]}"; do
    g=${k%|*} f=${k#*|}
    cur=$(ns_of "$g" "$f")
    [[ $cur == "${orig[$k]}" ]] && continue
    bk=$("$m" reg get 'HKLM\SOFTWARE\Velmora\DnsBackup' "$k" 2>/dev/null) || fail "round $1 : $k vaut '$cur' sans copie"
    [[ $(xargs <<<"$bk") == "${orig[$k]}" ]] || fail "round $1 : copie de $k = '$bk', originale '${orig[$k]}'"
  done
}
RANDOM=1515
for ((r = 1; r <= 50; r++)); do
  from=$(lines)
  start_svc
  if ((r % 2 == 0)); then
    # A repair: a hand edit while the watcher runs, killed some time into its work.
    waitlog 'protections actives' 60 "$from" || fail "round $r : démarrage"
    "$m" adapter dns "$eth" 4 10.79.0.$((100 + r))
    sleep "0.$(printf '%03d' $((RANDOM % 1000)))"
  else
    sleep "0.$(printf '%03d' $((RANDOM % 1000)))"
  fi
  kill -9 "$svc"
  wait "$svc" 2>/dev/null || true
  svc=
  invariant "$r"
  # A hand edit left over by the kill counts as the original from now on only if the service
  # never saw it: put it back so that every round starts from the same originals.
  [[ $(ns_of "$eth" 4) == 10.79.0.* ]] && "$m" adapter dns "$eth" 4 ""
done

# ---- A fresh helper gives everything back; the child resolves through the original server.
"$helper" || fail "aide : Restore + RemoveAll"
"$helper" || fail "aide : seconde passe"
[[ $(count) == 0 ]] || fail "filtres restants après l'aide"
[[ -z $(ns_of "$eth" 4) && -z $(ns_of "$eth" 6) && $(ns_of "$wifi" 4) == "$up" ]] || fail "cartes après l'aide"
"$m" reg get 'HKLM\SOFTWARE\Velmora\DnsBackup' "$wifi|4" >/dev/null 2>&1 && fail "copie restante"
! "${x[@]}" nft list table inet velmora_wfp >/dev/null 2>&1 || fail "table nft restante"
[[ $("${x[@]}" setpriv --reuid=$child_uid --regid=$child_uid --clear-groups env VELMORA_ROOT="$VELMORA_ROOT" "$m" dns resolve ok.test) == 10.79.0.10 ]] ||
  fail "l'enfant ne résout pas après l'aide"
echo OK
