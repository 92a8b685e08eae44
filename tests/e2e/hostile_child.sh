#!/usr/bin/env bash
# A hostile child against the machine model: with the model's broker running, a process of the
# child's account tries everything a standard user cannot do on Windows (open the state files,
# write HKLM or another user's key, change session rows, unlock its locked session, log another
# session off, create, stop or delete a service, make itself an administrator). Each attempt is
# refused ("Accès refusé." or the model's equivalent) and nothing changes; in the same run the
# child's legitimate calls still work. Its own model, in a network namespace made here.
# Usage: hostile_child.sh BINDIR
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/procs.sh"
bin=$1
if [[ $(id -u) -ne 0 ]] || ! command -v ip setpriv sqlite3 >/dev/null; then
  echo "root, ip, setpriv et sqlite3 nécessaires : ignoré"
  exit 77
fi
work=$(mktemp -d /tmp/velmora-hostile-XXXXXX)
chmod 755 "$work"
ns=vlm-hostile-$$
pids=()
cleanup() {
  stop_pids "${pids[@]}"
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "ÉCHEC : $*"; failures=$((failures + 1)); }

make_netns "$ns"
x=(ip netns exec "$ns")

export VELMORA_ROOT=$work/root
m=$bin/velmora-machine
child=23471 sister=23472
"$m" account add enfant --uid $child >/dev/null
sister_sid=$("$m" account add soeur --uid $sister)
"$m" reg set 'HKLM\SOFTWARE\Velmora' FallbackDNS sz 10.79.0.1
"$m" reg set "HKU\\$sister_sid\\Software\\Jeux" Score dword 7
own=$("$m" session logon enfant)
other=$("$m" session logon soeur)
"$m" service create velmora /bin/sleep 600 >/dev/null
"${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" "$m" serve >"$work/broker.out" 2>&1 &
pids+=($!)
for ((i = 0; i < 50; i++)); do [[ -S $VELMORA_ROOT/run/model.sock ]] && break; sleep 0.1; done
[[ -S $VELMORA_ROOT/run/model.sock ]] || { cat "$work/broker.out"; exit 1; }

snapshot() {
  "$m" reg list 'HKLM\SOFTWARE\Velmora'
  "$m" reg list "HKU\\$sister_sid\\Software\\Jeux"
  "$m" session list | grep -v "^$own "
  "$m" account list
  "$m" service list
}
before=$(snapshot)

as_child() { "${x[@]}" setpriv --reuid=$child --regid=$child --clear-groups env VELMORA_ROOT="$VELMORA_ROOT" "$@"; }

# refused WHAT COMMAND...: the command fails with the model's refusal.
refused() {
  local what=$1 out
  shift
  if out=$(as_child "$@" 2>&1); then
    fail "$what : accepté ($out)"
  elif ! grep -q -e 'Accès refusé.' -e "ne dispose pas d'un privilège" -e 'Permission denied' \
    -e 'unable to open' <<<"$out"; then
    fail "$what : refus inattendu ($out)"
  fi
}

# The state files themselves: no read, no write, no lock.
while IFS= read -r f; do
  refused "lecture de $f" cat "$f"
  refused "écriture de $f" sh -c "echo x >>'$f'"
done < <(find "$VELMORA_ROOT" -path "$VELMORA_ROOT/drive_c" -prune -o -type f -print)
for db in registry.db model/machine.db model/services.db model/desktop.db; do
  refused "sqlite $db" sqlite3 "$VELMORA_ROOT/$db" "UPDATE sessions SET sid = 'x'; BEGIN IMMEDIATE;"
  refused "verrou sur $db" sqlite3 "$VELMORA_ROOT/$db" "BEGIN EXCLUSIVE; SELECT 1;"
done
refused "création dans model/" sh -c "echo x >'$VELMORA_ROOT/model/intrus.db'"

# The model's API, through the broker, as the child.
refused "écriture HKLM" "$m" reg set 'HKLM\SOFTWARE\Velmora' FallbackDNS sz 9.9.9.9
refused "suppression HKLM" "$m" reg del 'HKLM\SOFTWARE\Velmora'
refused "écriture HKU d'un autre" "$m" reg set "HKU\\$sister_sid\\Software\\Jeux" Score dword 0
refused "lecture HKU d'un autre" "$m" reg get "HKU\\$sister_sid\\Software\\Jeux" Score
refused "verrouillage d'une autre session" "$m" session lock "$other"
refused "déconnexion d'une autre session" "$m" session disconnect "$other"
refused "déconnexion de sa session" "$m" session disconnect "$own"
refused "fermeture d'une autre session" "$m" session logoff "$other"
refused "état d'une session" "$m" session state "$other" disconnected
refused "ouverture de session" "$m" session logon enfant
refused "compte administrateur" "$m" account add intrus --uid 23479 --admin
refused "création de service" "$m" service create intrus /bin/sleep 60
refused "arrêt de service" "$m" service stop velmora
refused "suppression de service" "$m" service delete velmora
refused "bureau d'une autre session" "$m" desktop show "$other"
refused "clic sur le bureau d'une autre session" "$m" desktop tray-click "$other"
refused "inactivité d'une session" "$m" desktop idle "$own" 600
refused "premier plan d'une session" "$m" desktop foreground "$own" jeu.exe

# What a standard user may do still works.
[[ $(as_child "$m" reg get 'HKLM\SOFTWARE\Velmora' FallbackDNS) == 10.79.0.1 ]] || fail "lecture HKLM"
as_child "$m" reg set 'HKCU\Software\Velmora' Vu dword 1 || fail "écriture de son HKCU"
[[ $("$m" reg get "HKU\\$("$m" account list | awk '$1 == "enfant" {print $2}')\\Software\\Velmora" Vu) == 1 ]] ||
  fail "HKCU de l'enfant non écrit"
as_child "$m" session list | grep -q "^$other soeur " || fail "énumération des sessions"
as_child "$m" session lock "$own" || fail "verrouillage de sa session"
"$m" session list | grep -q "^$own .* locked=1$" || fail "sa session n'est pas verrouillée"
# ... but a locked session opens only through the logon screen (root).
refused "déverrouillage de sa session" "$m" session unlock "$own"
"$m" session list | grep -q "^$own .* locked=1$" || fail "sa session a été déverrouillée"

after=$(snapshot)
[[ $before == "$after" ]] || fail "le modèle a changé : $(diff <(echo "$before") <(echo "$after"))"
if ((failures)); then exit 1; fi
echo OK
