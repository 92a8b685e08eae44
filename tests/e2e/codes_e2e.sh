#!/usr/bin/env bash
# Parent codes and child requests over the running service, inside a network namespace made
# here: the development console keeps the device's parent-code secret, a pipe client runs as
# the child's account. A redeemed code gives 30 minutes once; codes one step off are good, two
# steps off are not; a used code is refused for the removal too; five wrong codes lock the
# codes out, and the lock-out holds across restarts and a PC clock moved a day ahead. Then
# `uninstall-auth`: wrong and right codes, the window asked without a code, and a service
# that no longer exists.
# Usage: codes_e2e.sh BINDIR
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/procs.sh"
bin=$1
if [[ $(id -u) -ne 0 ]] || ! command -v ip setpriv >/dev/null; then echo "root, ip et setpriv nécessaires : ignoré"; exit 77; fi
work=$(mktemp -d /tmp/velmora-codes-XXXXXX)
chmod 755 "$work"  # the model's accounts reach the pipe under it
ns=vlm-codes-$$
up=10.79.0.1
pids=()
svc=
cleanup() {
  stop_pids "${pids[@]}" ${svc:+"$svc"}
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "ÉCHEC : $*"; echo "--- svc.log"; cat "$log" 2>/dev/null || true; exit 1; }

# The upstream named for the filter is an address of this namespace: nothing leaves it.
make_netns "$ns" "$up"
x=(ip netns exec "$ns")

export VELMORA_ROOT=$work/root
m=$bin/velmora-machine
mkdir -p "$work/console" "$VELMORA_ROOT/drive_c/ProgramData/Velmora"
child_uid=23466
"$m" account add parent --admin --uid 23465 >/dev/null
sid=$("$m" account add enfant --uid $child_uid)
"$m" reg set 'HKLM\SOFTWARE\Velmora' FallbackDNS sz "$up"
cat >"$work/console/policy.json" <<JSON
{"schema": 1, "version": 1, "timezone": "Europe/Paris",
 "children": [{"child_id": "chd_codes", "name": "Codes", "windows_accounts": ["$sid"],
   "missions": [{"id": "m1", "title": "Ranger", "minutes": 10, "recurrence": "weekly"}],
   "time": {"quota_min": {"weekday": 120, "weekend": 120}}}]}
JSON
"${x[@]}" "$bin/console-sim" serve --state "$work/console" --listen 127.0.0.1:18182 >"$work/console.log" 2>&1 &
pids+=($!)
"$m" reg set 'HKLM\SOFTWARE\Velmora' ServerURL sz "http://127.0.0.1:18182/velmora"
"$m" reg set 'HKLM\SOFTWARE\Velmora' EnrollCode sz "$("$bin/console-sim" code --state "$work/console")"
"$m" session logon enfant >/dev/null
log=$VELMORA_ROOT/drive_c/ProgramData/Velmora/svc.log

ready=0
start_svc() {
  "${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" VELMORA_DNS_PORT=10053 "$bin/velmora-svc" run >>"$work/svc.out" 2>&1 &
  svc=$!
  ready=$((ready + 1))
  for ((i = 0; i < 300; i++)); do
    local n
    n=$(grep -c 'msg="service prêt"' "$log" 2>/dev/null || true)
    ((${n:-0} >= ready)) && return 0
    sleep 0.2
  done
  fail "service non prêt"
}
stop_svc() { stop_pids "$svc"; svc=; }
as() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$uid" --clear-groups env VELMORA_ROOT="$VELMORA_ROOT" "$@"; }
pipe() { as $child_uid "$bin/velmora-pipe-client" --timeout 1200 "$@"; }
# The reply to a request (its "result" line).
ask() { pipe "$1" | grep '"type":"result"' || true; }
redeem() { ask "{\"type\":\"redeem_code\",\"id\":\"r\",\"code\":\"$1\"}"; }
err_of() { sed -n 's/.*"error":"\([^"]*\)".*/\1/p' <<<"$1"; }
# Allowance for the day: remaining plus used, from the status of the hello set.
allowance() {
  local st
  st=$(pipe '{"type":"ping"}' | grep -m1 '"type":"status"')
  local r u
  r=$(sed -n 's/.*"remaining_min":\(-\?[0-9]*\).*/\1/p' <<<"$st")
  u=$(sed -n 's/.*"used_min":\([0-9]*\).*/\1/p' <<<"$st")
  echo $((r + ${u:-0}))
}
machine_now() { "$m" clock show | cut -d' ' -f1; }
code() { "$bin/console-sim" parent-code --state "$work/console" "$dev" --at "$(machine_now)" --step "$1"; }
# Waits until the current 30-second step has at least 15 seconds left, so that a sequence of
# codes computed now is checked within the same step.
# Between 3 and 12 s into a 30-s step: the service keeps the console's time, which may trail this
# host's clock by a second (the console sends whole seconds), so a step's first seconds are not
# yet that step for the service.
fresh_step() { while (($(date +%s) % 30 > 12 || $(date +%s) % 30 < 3)); do sleep 1; done; }
uauth() { "${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" "$bin/velmora-svc" uninstall-auth "$@"; }

start_svc
dev=$("$bin/console-sim" devices --state "$work/console" | awk 'NR == 1 {print $1}')
[[ -n $dev ]] || fail "pas d'appareil inscrit"
[[ $(stat -c %a "$work/console/secrets/$dev.totp") == 600 ]] || fail "secret du code parent mal protégé"

# A child's request reaches the console's queue without the child's words in the log.
out=$(ask '{"type":"request","id":"q1","kind":"time","minutes":20,"message":"mot secret"}')
[[ $out == *'"ok":true'* ]] || fail "demande de temps : $out"
out=$(ask '{"type":"request","id":"q2","kind":"site","domain":"exemple.fr"}')
[[ $(err_of "$out") == "une demande vient d'être envoyée, patiente un peu" ]] || fail "deuxième demande : $out"
# Requests leave through the upload queue, drained every 10 s.
for ((i = 0; i < 150; i++)); do
  grep -q '"child_id":"chd_codes","kind":"time"' "$work/console/uploads.jsonl" 2>/dev/null && break
  sleep 0.2
done
grep -q '"child_id":"chd_codes","kind":"time","message":"mot secret","minutes":20' "$work/console/uploads.jsonl" ||
  fail "demande non transmise"
grep -q 'mot secret' "$log" && fail "le message de l'enfant est dans le journal"
# A mission declared once per period; the status shows it as sent.
m1='{"type":"request","id":"m","kind":"mission","mission_id":"m1"}'
[[ $(ask "$m1") == *'"ok":true'* ]] || fail "mission"
[[ $(err_of "$(ask "$m1")") == "patiente un instant" ]] || fail "mission deux fois en 3 s"
sleep 3
[[ $(err_of "$(ask "$m1")") == "Tu as déjà déclaré cette mission : tes parents vont la regarder." ]] || fail "mission redéclarée"
out=$(pipe '{"type":"ping"}')
grep -m1 '"type":"status"' <<<"$out" | grep -q '"id":"m1"[^}]*"sent":true' || fail "mission non marquée dans le statut : $out"

# Codes: 30 minutes once; one step off is good, two are not; steps only go forward.
fresh_step
before=$(allowance)
c0=$(code +0)
out=$(redeem "  $c0 ")
[[ $out == *'"ok":true,"minutes":30'* ]] || fail "code parent : $out"
after=$(allowance)
((after == before + 30)) || fail "allocation $before -> $after"
[[ $(err_of "$(redeem "$c0")") == "ce code a déjà servi" ]] || fail "code réutilisé"
out=$(redeem "$(code +1)")
[[ $out == *'"ok":true,"minutes":30'* ]] || fail "code du pas suivant : $out"
[[ $(err_of "$(redeem "$(code -1)")") == "ce code a déjà servi" ]] || fail "pas précédent après le suivant"
[[ $(err_of "$(redeem "$(code +2)")") == "code incorrect" ]] || fail "deux pas en avant"
c_used=$(code +1)
grep -q -- "$c0" "$log" && fail "un code est dans le journal"

# The removal: a code used for time is refused, a wrong one too; a fresh one opens the window.
set +e
out=$(uauth "$c_used"); rc=$?
[[ $rc -eq 1 && $out == "ce code a déjà servi, attendez le suivant" ]] || fail "uninstall-auth code utilisé : $rc $out"
out=$(uauth 000000); rc=$?
[[ $rc -eq 1 && $out == "code incorrect" ]] || fail "uninstall-auth code faux : $rc $out"
out=$(uauth); rc=$?
[[ $rc -eq 1 && $out == "désinstallation non autorisée" ]] || fail "uninstall-auth sans fenêtre : $rc $out"
set -e
# The next step's code lies above every used one once the clock has moved on a step.
t0=$(($(date +%s) / 30))
while (($(date +%s) / 30 == t0)); do sleep 1; done
fresh_step
out=$(uauth "$(code +1)") || fail "uninstall-auth bon code : $out"
[[ -z $out ]] || fail "uninstall-auth bon code : sortie $out"
grep -q 'level=WARN msg="désinstallation autorisée par le code parent"' "$log" || fail "pas de WARN d'autorisation"
out=$(uauth) || fail "uninstall-auth dans l'heure : $out"

# The fifth wrong "unlock" code of the burst locks the codes out for 5 minutes (the accepted
# code of the next step cleared the count: a used code and one two steps off came after it).
[[ $(err_of "$(redeem 12a456)") == "code incorrect" ]] || fail "code avec une lettre"
[[ $(err_of "$(redeem '123 456')") == "code incorrect" ]] || fail "code avec un blanc"
[[ $(err_of "$(redeem 000000)") == "code incorrect" ]] || fail "cinquième code faux"
out=$(redeem 000000)
[[ $(err_of "$out") == "trop d'essais, réessaie dans quelques minutes" ]] || fail "pas de blocage : $out"

# From here the console gives no time (no session, time requests refused): the service goes by
# its saved time and the PC's clock, as a PC offline would.
"$bin/console-sim" ws-mode --state "$work/console" refuse >/dev/null
"$bin/console-sim" answer --state "$work/console" time 503 >/dev/null
sleep 1.5
# Across a restart...
stop_svc
start_svc
[[ $(err_of "$(redeem "$(code +0)")") == "trop d'essais, réessaie dans quelques minutes" ]] || fail "blocage perdu au redémarrage"
# ... the window closes when the PC's clock passes its end (no console time to go by) ...
"$m" clock shift +3660 >/dev/null
# Every account reads the PC's time; only an administrator sets it.
[[ $(as $child_uid "$m" clock show | cut -d' ' -f2) == +3660 ]] || fail "heure lue par l'enfant"
as $child_uid "$m" clock shift -3660 >/dev/null 2>&1 && fail "l'enfant a réglé l'horloge"
sleep 0.5
set +e
out=$(uauth); rc=$?
set -e
[[ $rc -eq 1 && $out == "désinstallation non autorisée" ]] || fail "fenêtre après +3660 : $rc $out"
# ... and a clock moved a day ahead, then a restart, does not end the lock-out.
"$m" clock shift +86400 >/dev/null
stop_svc
start_svc
out=$(redeem "$(code +0)")
[[ $(err_of "$out") == "trop d'essais, réessaie dans quelques minutes" ]] || fail "blocage perdu après +86400 : $out"
"$m" clock reset >/dev/null

# A service that no longer exists permits the removal; one that exists but does not answer
# asks to retry.
stop_svc
out=$(uauth 123456) || fail "service absent : $out"
[[ $out == "le service Velmora n'existe plus : désinstallation permise" ]] || fail "service absent : $out"
"$m" service create velmora "$bin/velmora-svc" >/dev/null
set +e
out=$(uauth 123456); rc=$?
set -e
[[ $rc -eq 1 && $out == "le service Velmora ne répond pas, réessayez dans un instant ("* ]] || fail "service muet : $rc $out"
echo OK
