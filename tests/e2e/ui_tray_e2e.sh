#!/usr/bin/env bash
# The real interface in a child's session, against a scripted pipe server (the real server
# driven line by line), watched and driven with `velmora-machine desktop` as the child would:
# tips and colours, balloons, the end-of-time window and its lock, the lock order, counter-
# offers, announcements, blocked sites, the menu, a second copy, the service going away and
# the shell restarting. Time is moved by the "now" the statuses carry, never by waiting.
# Usage: ui_tray_e2e.sh BINDIR
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/procs.sh"
bin=$1
if [[ $(id -u) -ne 0 ]]; then echo "root nécessaire : ignoré"; exit 77; fi
work=$(mktemp -d /tmp/velmora-uitray-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  stop_pids "${pids[@]}"
  # The interface and its windows, in the session.
  if [[ -n ${sess:-} ]]; then
    for p in $("$m" process list --session "$sess" 2>/dev/null | awk '{print $1}'); do kill -KILL "$p" 2>/dev/null || true; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export VELMORA_ROOT=$work/root
m=$bin/velmora-machine
uilog=$VELMORA_ROOT/drive_c/Users/enfant/AppData/Local/Velmora/ui.log
fail() {
  echo "ÉCHEC : $*"
  echo "--- desktop"; "$m" desktop show "$sess" 2>&1 || true
  echo "--- ui.log"; cat "$uilog" 2>/dev/null || true
  echo "--- sessions"; "$m" session list 2>&1 || true
  echo "--- serveur"; cat "$work/srv.out" 2>/dev/null || true
  exit 1
}

"$m" account add enfant --uid 23600 >/dev/null
sess=$("$m" session logon enfant)
"$m" serve >"$work/broker.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 50; i++)); do [[ -S $VELMORA_ROOT/run/model.sock ]] && break; sleep 0.1; done

mkfifo "$work/in"
"$bin/ui-script-server" "$work/requests.jsonl" <"$work/in" >"$work/srv.out" 2>&1 &
pids+=($!)
exec 3>"$work/in"
for ((i = 0; i < 50; i++)); do grep -q prêt "$work/srv.out" && break; sleep 0.1; done

T=2026-12-15T10:00:00Z
at() { date -u -d "$T $1 seconds" +%Y-%m-%dT%H:%M:%SZ; }  # T shifted by ±N seconds
# push JSON: the line to every connection; waits for the server's answer.
push() {
  local n
  n=$(wc -l <"$work/srv.out")
  echo "$1" >&3
  for ((i = 0; i < 50; i++)); do (($(wc -l <"$work/srv.out") > n)) && return 0; sleep 0.1; done
  fail "le serveur ne répond pas à $1"
}
# status ALLOWED REMAINING REASON SHIFT [extra JSON members]
status() {
  push "{\"type\":\"status\",\"child_id\":\"c1\",\"child\":\"Léa\",\"allowed\":$1,\"reason\":\"$3\",\"remaining_min\":$2,\"now\":\"$(at "$4")\"${5:+,$5},\"missions\":[]}"
}
show() { "$m" desktop show "$sess"; }
# waitshow FIXED-TEXT [SECONDS]: until `desktop show` holds the text.
waitshow() {
  for ((i = 0; i < ${2:-5} * 5; i++)); do show | grep -qF -- "$1" && return 0; sleep 0.2; done
  fail "attendu sur le bureau : $1"
}
windows() { show | grep "^window .* running $1" || true; }
locked() { "$m" session list | awk -v s="$sess" '$1 == s {print $NF}'; }

uipid=$("$m" session run "$sess" "$bin/velmora-ui.exe")
waitshow 'icon 7C8AA0'
waitshow 'tip "Velmora : connexion au service…"'
for ((i = 0; i < 50; i++)); do grep -q 'tube ouvert' "$uilog" 2>/dev/null && break; sleep 0.1; done

# A second copy in the session leaves at once.
second=$("$m" session run "$sess" "$bin/velmora-ui.exe")
for ((i = 0; i < 50; i++)); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
kill -0 "$second" 2>/dev/null && fail "la seconde copie tourne encore"
[[ $(grep -c 'interface lancée' "$uilog") == 1 ]] || fail "deux interfaces lancées"

# Tips and colours.
status true 45 "" 0
waitshow 'tip "Temps restant : 45 min"'
waitshow 'icon 3DA58E'
status true 90 "" 0 '"homework":true'
waitshow 'tip "Temps restant : 1 h 30 — mode devoirs"'
waitshow 'icon 5E6BC4'
status true -1 "" 0
waitshow 'tip "Temps restant : pas de limite pour l'"'"'instant"'
waitshow 'icon 3DA58E'
# Warnings, once each.
status true 8 "" 0
waitshow 'icon E8A83C'
waitshow '"Plus que 10 minutes"'
status true 4 "" 0
status true 4 "" 0
waitshow '"Plus que 5 minutes"'
[[ $(show | grep -c '"Plus que 5 minutes"') == 1 ]] || fail "avertissement répété"
# A click on the warning opens "time".
"$m" desktop balloon-click "$sess" >/dev/null
waitshow 'running time'

# The menu: 5 grayed without bank minutes; menu 1 twice opens one "time".
menu=$("$m" desktop menu "$sess")
grep -q '^5 grayed "Utiliser ma tirelire"$' <<<"$menu" || fail "menu : $menu"
"$m" desktop click "$sess" 5 >/dev/null 2>&1 && fail "article grisé choisi"
"$m" desktop click "$sess" 1 >/dev/null
"$m" desktop click "$sess" 1 >/dev/null
sleep 1
[[ $(windows time | wc -l) == 1 ]] || fail "fenêtres time : $(windows time)"

# Counter-offers: the same one twice opens one window; its message keeps blanks and quotes.
push '{"type":"deal_counter","request_id":"q1","minutes":20,"offer":"ranger","message":"Dis \"oui\" !"}'
push '{"type":"deal_counter","request_id":"q1","minutes":20,"offer":"ranger","message":"Dis \"oui\" !"}'
waitshow '"Tes parents te répondent"'
waitshow 'running deal "ppid='
sleep 1
[[ $(windows deal | wc -l) == 1 ]] || fail "fenêtres deal : $(windows deal)"
windows deal | grep -qF '"message=Dis \"oui\" !"' || fail "message du parent : $(windows deal)"

# Announcements: 30 s past opens with secs=-30; more than a minute past is ignored.
status true 60 "" 0
push "{\"type\":\"announce\",\"message\":\"Pause\",\"minutes\":5,\"pause_at\":\"$(at -30)\"}"
waitshow 'running announce'
windows announce | grep -q '"secs=-30"' || fail "annonce : $(windows announce)"
push "{\"type\":\"announce\",\"message\":\"Vieille\",\"minutes\":5,\"pause_at\":\"$(at -120)\"}"
sleep 1
windows announce | grep -q Vieille && fail "annonce périmée ouverte"

# Blocked sites: one balloon within the gap; a click asks for the site.
push '{"type":"blocked","domain":"jeu.example","category":"games","reason":"category"}'
push '{"type":"blocked","domain":"autre.example","category":"games","reason":"category"}'
waitshow '"jeu.example (catégorie : Jeux en ligne). Demander à tes parents ?"'
sleep 1
show | grep -q 'autre.example' && fail "bulle dans l'intervalle"
"$m" desktop balloon-click "$sess" >/dev/null
waitshow 'running request-site'
windows request-site | grep -q '"domain=jeu.example" "category=games"' || fail "demande de site : $(windows request-site)"

# A parent's lock order: "lockcmd" for 60 s, held through allowed statuses; a killed window
# comes back with fewer seconds; the session is locked when the time has passed.
push '{"type":"lock"}'
waitshow 'variant=lockcmd" "secs=60"'
status true 60 "" 0
ov=$(windows overlay-end | awk '{print $2}')
[[ -n $ov ]] || fail "écran de fin de temps fermé par un statut autorisé"
status true 60 "" 20  # twenty seconds later
kill -KILL "$ov"
back=
for ((i = 0; i < 10; i++)); do
  back=$(windows overlay-end | grep -v "^window $ov " || true)
  [[ -n $back ]] && break
  sleep 0.2
done
[[ -n $back ]] || fail "écran de fin de temps non relancé en 2 s"
secs=$(sed -n 's/.*"variant=lockcmd" "secs=\([0-9]*\)".*/\1/p' <<<"$back")
[[ -n $secs ]] && ((secs > 30 && secs < 60)) || fail "relancé : $back"
status true 60 "" 70
for ((i = 0; i < 20; i++)); do [[ $(locked) == locked=1 ]] && break; sleep 0.25; done
[[ $(locked) == locked=1 ]] || fail "session non verrouillée : $("$m" session list)"
grep -q 'verrouillage de la session' "$uilog" || fail "verrouillage non journalisé"

# Time out, then the child unlocks: "relock" 30 s, then a lock.
status false 0 quota 75
"$m" session unlock "$sess" >/dev/null
waitshow 'variant=relock" "secs=30"' 3
status false 0 quota 110
for ((i = 0; i < 20; i++)); do [[ $(locked) == locked=1 ]] && break; sleep 0.25; done
[[ $(locked) == locked=1 ]] || fail "pas de reverrouillage"
"$m" session unlock "$sess" >/dev/null
status true 30 "" 115

# Grayscale in the period before bedtime, switched off after it by the interface that set it.
status true 30 "" 115 "\"gray_from\":\"$(at 100)\",\"gray_to\":\"$(at 200)\""
waitshow 'gray on' 10
waitshow 'filter active=1 type=0 byus=1'
status true 30 "" 201 "\"gray_from\":\"$(at 100)\",\"gray_to\":\"$(at 200)\""
waitshow 'gray off' 10
waitshow 'filter active=0 type=0 byus=0'
grep -q 'niveaux de gris.*actifs=true' "$uilog" || fail "niveaux de gris non journalisés"

# The shell restarts: the icon comes back with its tip and colour.
"$m" desktop shell-restart "$sess" >/dev/null
waitshow 'tip "Temps restant : 30 min"'
waitshow 'icon 3DA58E'

# The foreground program is reported once it changes.
"$m" desktop foreground "$sess" 'C:\Program Files\Jeu\Jeu.exe' >/dev/null
for ((i = 0; i < 20; i++)); do grep -q '"app":"jeu.exe"' "$work/requests.jsonl" 2>/dev/null && break; sleep 0.2; done
grep -q '{"type":"foreground","app":"jeu.exe"}' "$work/requests.jsonl" || fail "premier plan : $(cat "$work/requests.jsonl")"

# The service goes away: the tip says so and the failure is logged once.
echo quit >&3
waitshow 'tip "Velmora : service injoignable"'
waitshow 'icon 7C8AA0'
sleep 5
[[ $(grep -c 'connexion au service impossible' "$uilog") == 1 ]] || fail "échec journalisé $(grep -c 'connexion au service impossible' "$uilog") fois"
echo OK
