#!/usr/bin/env bash
# The process watcher over a running service, inside a network namespace made here: real
# programs (copies of /bin/sleep at Windows paths) under the children's uids in their model
# sessions are closed by SIGKILL as the application rules say, once per scan, reported at
# most every 5 minutes; other accounts' programs are left alone; a limit is counted per child
# and minute.
# Usage: procwatch_e2e.sh BINDIR
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/procs.sh"
bin=$1
if [[ $(id -u) -ne 0 ]] || ! command -v dnsmasq ip >/dev/null; then echo "root, ip et dnsmasq nécessaires : ignoré"; exit 77; fi
work=$(mktemp -d /tmp/velmora-pw-e2e-XXXXXX)
chmod 755 "$work"  # the model's accounts run programs under it
ns=vlm-pw-$$
up=10.79.0.1
pids=()
progs=()
cleanup() {
  for p in "${progs[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  stop_pids "${pids[@]}"
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "ÉCHEC : $*"; echo "--- svc.log"; grep -v 'msg=usage' "$log" 2>/dev/null | tail -60 || true; exit 1; }

make_netns "$ns" "$up"
x=(ip netns exec "$ns")
"${x[@]}" dnsmasq --keep-in-foreground --pid-file= --no-resolv --no-hosts --bind-interfaces --listen-address="$up" &
pids+=($!)

export VELMORA_ROOT=$work/root
m=$bin/velmora-machine
mkdir -p "$work/console" "$VELMORA_ROOT/drive_c/ProgramData/Velmora/lists"
sid=$("$m" account add enfant --uid 23556)
sid2=$("$m" account add cadet --uid 23557)
"$m" account add invite --uid 23558 >/dev/null
"$m" reg set 'HKLM\SOFTWARE\Velmora' FallbackDNS sz "$up"
"$m" adapter add Ethernet --dhcp-dns "$up" >/dev/null 2>&1 || true
cat >"$work/console/policy.json" <<JSON
{"schema": 1, "version": 1, "timezone": "Europe/Paris",
 "children": [
  {"child_id": "chd_a", "name": "A", "windows_accounts": ["$sid"],
   "time": {"quota_min": {"weekday": 600, "weekend": 600}},
   "apps": [{"match": "exe", "value": "roblox*.exe", "action": "block"},
            {"match": "exe", "value": "partie*.exe", "action": "limit", "limit_min": 2}],
   "browsers_allowed": ["firefox"]},
  {"child_id": "chd_b", "name": "B", "windows_accounts": ["$sid2"],
   "time": {"quota_min": {"weekday": 600, "weekend": 600}},
   "apps": [{"match": "exe", "value": "*", "action": "always_allow"}]}]}
JSON
"${x[@]}" "$bin/console-sim" serve --state "$work/console" --listen 127.0.0.1:18281 >"$work/console.log" 2>&1 &
pids+=($!)
"$m" reg set 'HKLM\SOFTWARE\Velmora' ServerURL sz "http://127.0.0.1:18281/velmora"
"$m" reg set 'HKLM\SOFTWARE\Velmora' EnrollCode sz "$("$bin/console-sim" code --state "$work/console")"
a1=$("$m" session logon enfant)
a2=$("$m" session logon enfant)
b=$("$m" session logon cadet)
g=$("$m" session logon invite)

# Programs: copies of a real binary at Windows paths.
prog() {  # WINDOWS_PATH
  local host=$VELMORA_ROOT/drive_c/${1#C:\\}
  host=${host//\\//}
  mkdir -p "$(dirname "$host")"
  cp /bin/sleep "$host"
  chmod 755 "$host"
}
roblox='C:\Users\enfant\AppData\Local\Roblox\Versions\v1\RobloxPlayerBeta.exe'
vpn='C:\Program Files\NordVPN\nordvpn.exe'
chrome='C:\Program Files\Google\Chrome\Application\chrome.exe'
ffdesk='C:\Users\enfant\Desktop\Firefox\firefox.exe'
ff='C:\Program Files\Mozilla Firefox\firefox.exe'
jeu='C:\Users\enfant\Games\jeu.exe'
p1='C:\Jeux\partie1.exe'
p2='C:\Jeux\partie2.exe'
for p in "$roblox" "$vpn" "$chrome" "$ffdesk" "$ff" "$jeu" "$p1" "$p2"; do prog "$p"; done
"$m" file version "$jeu" --company "Google LLC" --original-name chrome.exe >/dev/null
"$m" file version "$jeu" | grep -q 'OriginalFilename=chrome.exe' || fail "bloc de version"

run() {  # SESSION PROGRAM -> pid
  local pid
  pid=$("$m" session run "$1" "$2" 600) || fail "session run $2"
  progs+=("$pid")
  echo "$pid"
}
# Running: present and not a zombie waiting to be reaped.
running() { [[ -e /proc/$1 ]] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
gone_within() {  # PID SECONDS
  for ((i = 0; i < $2 * 10; i++)); do running "$1" || return 0; sleep 0.1; done
  return 1
}
killed_by_sigkill() { ! running "$1"; }
count() { grep -c -- "$1" "$log" 2>/dev/null || true; }
# What reached the console: events and usage rows leave through the upload queue, drained
# every 10 s. Items are stored with their members in name order.
upl=$work/console/uploads.jsonl
event() { echo "\"child_id\":\"$2\",\"data\":{[^{}]*},\"kind\":\"$1\""; }  # kind, child
ucount() { grep -o -- "$1" "$upl" 2>/dev/null | wc -l; }
uwait() {  # pattern, count, seconds
  for ((i = 0; i < $3 * 5; i++)); do (($(ucount "$1") >= $2)) && return 0; sleep 0.2; done
  return 1
}

# Started before the service: closed at the first scan.
early=$(run "$a1" "$roblox")
pa=$(run "$a1" "$p1")
pb=$(run "$a2" "$p2")
root_game=$(setsid "$VELMORA_ROOT/drive_c/Users/enfant/AppData/Local/Roblox/Versions/v1/RobloxPlayerBeta.exe" 600 >/dev/null 2>&1 & echo $!)
progs+=("$root_game")
guest_game=$(run "$g" "$roblox")
guest_chrome=$(run "$g" "$chrome")

"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" VELMORA_DNS_PORT=10153 "$bin/velmora-svc" run >"$work/svc.out" 2>&1 &
pids+=($!)
log=$VELMORA_ROOT/drive_c/ProgramData/Velmora/svc.log
waitfor() {  # pattern, seconds
  for ((i = 0; i < $2 * 5; i++)); do grep -q -- "$1" "$log" 2>/dev/null && return 0; sleep 0.2; done
  return 1
}
waitfor 'service prêt' 60 || fail "service non prêt"
start=$SECONDS
gone_within "$early" 5 || fail "jeu lancé avant le service encore là"
# The kill comes before its log line: on a loaded machine the line may trail the process's end.
waitfor "msg=\"processus arrêté\" type=app_blocked app=robloxplayerbeta.exe pid=$early" 5 || fail "arrêt non journalisé"

# Restarted: closed again within one scan each time; reported once.
for n in 1 2 3; do
  r=$(run "$a1" "$roblox")
  gone_within "$r" 3 || fail "roblox relancé ($n) encore là"
done
uwait "$(event app_blocked chd_a)" 1 30 || fail "app_blocked non reçu"

# A locked session's programs are closed too.
"$m" session lock "$a2" >/dev/null
r=$(run "$a2" "$roblox")
gone_within "$r" 3 || fail "roblox dans la session verrouillée encore là"
"$m" session unlock "$a2" >/dev/null

# VPN, even under an always_allow "*" rule.
v=$(run "$b" "$vpn")
gone_within "$v" 3 || fail "nordvpn encore là"
uwait "$(event vpn_attempt chd_b)" 1 30 || fail "pas de vpn_attempt"
# The always_allow child has no browser list: its browsers run.
bchrome=$(run "$b" "$chrome")

# Browsers for the child allowed firefox only.
c=$(run "$a1" "$chrome")
fd=$(run "$a1" "$ffdesk")
f=$(run "$a1" "$ff")
j=$(run "$a1" "$jeu")
for p in $c $fd $j; do gone_within "$p" 3 || fail "navigateur $p encore là"; done
waitfor "type=browser_blocked app=chrome.exe pid=$c" 5 || fail "chrome non journalisé"
waitfor "type=browser_blocked app=firefox.exe pid=$fd" 5 || fail "firefox portable non journalisé"
waitfor "type=browser_blocked app=jeu.exe pid=$j" 5 || fail "chrome renommé non journalisé"
uwait "$(event browser_blocked chd_a)" 3 30 || fail "browser_blocked : $(ucount "$(event browser_blocked chd_a)")"
sleep 3
running "$f" || fail "firefox installé fermé"
running "$bchrome" || fail "chrome de l'enfant sans règle de navigateur fermé"

# Other accounts are left alone.
running "$guest_game" || fail "jeu du compte non filtré fermé"
running "$guest_chrome" || fail "chrome du compte non filtré fermé"
running "$root_game" || fail "jeu de root fermé"

# The 2-minute limit on partie*.exe, one program in each of the child's two sessions: one
# minute a minute for the child, so both run after the first counted minute and close after
# the second.
uwait '"app":"partie[^"]*","child_id":"chd_a"' 1 80 || fail "pas de minute comptée avec le programme limité"
first_count=$SECONDS
running "$pa" && running "$pb" || fail "programmes limités fermés après une seule minute"
for ((i = 0; i < 75 * 10; i++)); do running "$pa" || running "$pb" || break; sleep 0.1; done
! running "$pa" && ! running "$pb" || fail "programmes limités encore là après deux minutes"
((SECONDS - first_count >= 40)) || fail "fermés trop tôt ($((SECONDS - first_count)) s après la première minute)"
waitfor "type=app_limit app=partie1.exe pid=$pa" 5 || fail "partie1 non journalisé"
waitfor "type=app_limit app=partie2.exe pid=$pb" 5 || fail "partie2 non journalisé"
# Minutes later every event has been uploaded: each kind was reported once per 5 minutes.
(($(ucount "$(event app_blocked chd_a)") == 1)) || fail "app_blocked reçu $(ucount "$(event app_blocked chd_a)") fois"
(($(ucount "$(event browser_blocked chd_a)") == 3)) || fail "browser_blocked reçu $(ucount "$(event browser_blocked chd_a)") fois"
echo "OK ($((SECONDS - start)) s)"
