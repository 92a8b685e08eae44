#!/usr/bin/env bash
# The night fields of the child's status over the running service, inside a network namespace
# made here: in a policy zone where it is afternoon, with a bedtime 10 minutes ahead, the
# child's status carries the bedtime, the grey period's start 30 minutes before it and its end;
# a child whose lead is 0 gets the bedtime only. The interface the service starts in each
# session follows it: Léa's screen turns grey, and her eye breaks (1 minute every minute) open
# the break overlay after her first active minute; Tom's session, idle since before his
# interface started, gets no break.
# Usage: comfort_e2e.sh BINDIR
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/procs.sh"
bin=$1
if [[ $(id -u) -ne 0 ]] || ! command -v dnsmasq ip setpriv >/dev/null; then echo "root, ip, dnsmasq et setpriv nécessaires : ignoré"; exit 77; fi
work=$(mktemp -d /tmp/velmora-comfort-XXXXXX)
chmod 755 "$work"  # the model's accounts reach the pipe under it
ns=vlm-comfort-$$
up=10.79.0.1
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
  --address=/ok.test/10.79.0.10 &
pids+=($!)

# A whole-hour zone in which it is about 15:00 now (Etc/GMT-N is N hours ahead of UTC), so
# that bedtime, 10 minutes ahead, and the grey start, 30 minutes before it, fall on today.
now=$(date -u +%s)
off=$(( (15 - 10#$(date -u -d "@$now" +%H) + 36) % 24 - 12 ))
if (( off > 0 )); then zone=Etc/GMT-$off; elif (( off < 0 )); then zone=Etc/GMT+$((-off)); else zone=Etc/GMT; fi
bed=$(( now / 60 * 60 + 600 ))
bedtime=$(TZ=$zone date -d "@$bed" +%H:%M)
want_bed=$(date -u -d "@$bed" +%Y-%m-%dT%H:%M:%SZ)
want_from=$(date -u -d "@$((bed - 1800))" +%Y-%m-%dT%H:%M:%SZ)
# No windows: the wake time is 06:00 the next local morning.
want_to=$(date -u -d "@$(TZ=$zone date -d "$(TZ=$zone date -d "@$bed" +%F) 06:00 tomorrow" +%s)" +%Y-%m-%dT%H:%M:%SZ)

export VELMORA_ROOT=$work/root
m=$bin/velmora-machine
mkdir -p "$work/console" "$VELMORA_ROOT/drive_c/ProgramData/Velmora/lists"
# Accounts on uids of their own: no Linux user is made for them.
lea_uid=23496 tom_uid=23497
"$m" account add parent --admin --uid 23495 >/dev/null
lea=$("$m" account add lea --uid $lea_uid)
tom=$("$m" account add tom --uid $tom_uid)
"$m" reg set 'HKLM\SOFTWARE\Velmora' FallbackDNS sz "$up"
"$m" adapter add Ethernet --dhcp-dns "$up" >/dev/null 2>&1 || true
cat >"$work/console/policy.json" <<JSON
{"schema": 1, "version": 1, "timezone": "$zone",
 "children": [{"child_id": "chd_lea", "name": "Léa", "windows_accounts": ["$lea"],
               "time": {"bedtime": " $bedtime ", "eye_break_every_min": 1, "eye_break_min": 1}},
              {"child_id": "chd_tom", "name": "Tom", "windows_accounts": ["$tom"],
               "time": {"bedtime": "$bedtime", "grayscale_before_bed_min": 0,
                        "eye_break_every_min": 1, "eye_break_min": 1}}]}
JSON
"${x[@]}" "$bin/console-sim" serve --state "$work/console" --listen 127.0.0.1:18281 >"$work/console.log" 2>&1 &
pids+=($!)
"$m" reg set 'HKLM\SOFTWARE\Velmora' ServerURL sz "http://127.0.0.1:18281/velmora"
"$m" reg set 'HKLM\SOFTWARE\Velmora' EnrollCode sz "$("$bin/console-sim" code --state "$work/console")"
lea_s=$("$m" session logon lea)
tom_s=$("$m" session logon tom)
# Tom has not touched his PC for five minutes.
"$m" desktop idle "$tom_s" 300 >/dev/null
"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" "$m" serve >"$work/broker.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 50; i++)); do [[ -S $VELMORA_ROOT/run/model.sock ]] && break; sleep 0.1; done
"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" VELMORA_DNS_PORT=10063 "$bin/velmora-svc" run >"$work/svc.out" 2>&1 &
pids+=($!)
log=$VELMORA_ROOT/drive_c/ProgramData/Velmora/svc.log

waitfor() {  # pattern, seconds
  for ((i = 0; i < $2 * 5; i++)); do grep -q -- "$1" "$log" 2>/dev/null && return 0; sleep 0.2; done
  return 1
}
waitfor 'service prêt' 60 || fail "service non prêt"
grep -q 'appareil inscrit' "$log" || fail "pas d'inscription"

as() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$uid" --clear-groups env VELMORA_ROOT="$VELMORA_ROOT" "$@"; }
status() { as "$1" "$bin/velmora-pipe-client" --timeout 1500 '{"type":"ping"}' | sed -n 1p; }
field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" <<<"$2"; }

s=$(status $lea_uid)
grep -q '"child_id":"chd_lea"' <<<"$s" || fail "statut de Léa : $s"
[[ $(field bedtime "$s") == "$want_bed" ]] || fail "coucher ($zone, $bedtime) : attendu $want_bed : $s"
[[ $(field gray_from "$s") == "$want_from" ]] || fail "début du gris : attendu $want_from : $s"
[[ $(field gray_to "$s") == "$want_to" ]] || fail "fin du gris : attendu $want_to : $s"

s=$(status $tom_uid)
grep -q '"child_id":"chd_tom"' <<<"$s" || fail "statut de Tom : $s"
[[ $(field bedtime "$s") == "$want_bed" ]] || fail "coucher de Tom : attendu $want_bed : $s"
if grep -q '"gray_from"\|"gray_to"' <<<"$s"; then fail "avance 0 : pas de période grise attendue : $s"; fi

# The interfaces over the same service.
ui_log() { echo "$VELMORA_ROOT/drive_c/Users/$1/AppData/Local/Velmora/ui.log"; }
uiwait() {  # file, pattern, seconds
  for ((i = 0; i < $3 * 5; i++)); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.2; done
  return 1
}
uifail() { echo "--- ui.log ($1)"; cat "$(ui_log "$1")" 2>/dev/null || true; "$m" desktop show "$2" 2>&1 || true; fail "$3"; }
uiwait "$(ui_log lea)" 'niveaux de gris.*actifs=true' 60 || uifail lea "$lea_s" "pas de niveaux de gris"
"$m" desktop show "$lea_s" | grep -qx 'gray on' || uifail lea "$lea_s" "écran de Léa pas en gris"
uiwait "$(ui_log tom)" 'état reçu' 60 || uifail tom "$tom_s" "interface de Tom sans statut"
tom_up=$SECONDS
uiwait "$(ui_log lea)" 'pause des yeux' 150 || uifail lea "$lea_s" "pas de pause des yeux"
"$m" desktop show "$lea_s" | grep -Eq '^window [0-9]+ running overlay-eye .*"secs=(5[6-9]|60)"' ||
  uifail lea "$lea_s" "pas d'écran de pause des yeux"
# Tom's interface has had a whole minute of its own, all of it idle.
while ((SECONDS - tom_up < 65)); do sleep 1; done
! grep -q 'pause des yeux' "$(ui_log tom)" || uifail tom "$tom_s" "pause des yeux pour une session inactive"
! "$m" desktop show "$tom_s" | grep -q 'overlay-eye' || uifail tom "$tom_s" "écran de pause pour Tom"
"$m" desktop show "$tom_s" | grep -qx 'gray off' || uifail tom "$tom_s" "écran de Tom en gris sans période grise"
echo OK
