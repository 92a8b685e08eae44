#!/usr/bin/env bash
# The console link end to end, inside a network namespace made here, against console-sim in
# --strict mode (every deviation from the wire refused with 400): the session authenticates,
# "service_started" and the counted minutes arrive in batches; the service is killed (-9) while
# console-sim holds a usage upload unanswered, and after the restart the same batch id with the
# same rows comes again and is stored once; with the console refusing uploads across restarts,
# every counted minute still arrives once.
# Usage: link_e2e.sh BINDIR
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/procs.sh"
bin=$1
if [[ $(id -u) -ne 0 ]] || ! command -v ip >/dev/null; then echo "root et ip nécessaires : ignoré"; exit 77; fi
work=$(mktemp -d /tmp/velmora-link-e2e-XXXXXX)
chmod 755 "$work"
ns=vlm-link-$$
pids=()
svc=
cleanup() {
  [[ -n $svc ]] && stop_pids "$svc"
  stop_pids "${pids[@]}"
  # Whatever the killed service left behind on this machine root (its child interfaces).
  for e in /proc/[0-9]*/environ; do
    if { tr '\0' '\n' <"$e"; } 2>/dev/null | grep -qx "VELMORA_ROOT=$work/root"; then
      p=${e#/proc/}; kill -9 "${p%/environ}" 2>/dev/null || true
    fi
  done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
log=$work/root/drive_c/ProgramData/Velmora/svc.log
fail() { echo "ÉCHEC : $*"; echo "--- console"; cat "$work/console.log"; echo "--- svc.log"; cat "$log" 2>/dev/null || true; exit 1; }

make_netns "$ns" 10.79.0.1
x=(ip netns exec "$ns")

export VELMORA_ROOT=$work/root
m=$bin/velmora-machine
c() { "$bin/console-sim" "$@" --state "$work/console"; }
mkdir -p "$work/console" "$VELMORA_ROOT/drive_c/ProgramData/Velmora/lists"
sid=$("$m" account add enfant --uid 23486)
"$m" reg set 'HKLM\SOFTWARE\Velmora' FallbackDNS sz 10.79.0.1
cat >"$work/console/policy.json" <<JSON
{"schema": 1, "version": 1, "timezone": "Europe/Paris",
 "children": [{"child_id": "chd_link", "name": "L", "windows_accounts": ["$sid"],
   "time": {"quota_min": {"weekday": 600, "weekend": 600}}}]}
JSON
"${x[@]}" "$bin/console-sim" serve --state "$work/console" --listen 127.0.0.1:18281 --strict >"$work/console.log" 2>&1 &
pids+=($!)
"$m" reg set 'HKLM\SOFTWARE\Velmora' ServerURL sz "http://127.0.0.1:18281/velmora"
"$m" reg set 'HKLM\SOFTWARE\Velmora' EnrollCode sz "$(c code)"
"$m" session logon enfant >/dev/null

runs=0
start() {
  : >"$log" 2>/dev/null || true
  "${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" VELMORA_DNS_PORT=10153 "$bin/velmora-svc" run >>"$work/svc.out" 2>&1 &
  svc=$!
  runs=$((runs + 1))
  waitfor "$log" 'service prêt' 60 || fail "service non prêt"
}
waitfor() {  # file, pattern, seconds
  for ((i = 0; i < $3 * 5; i++)); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.2; done
  return 1
}
upl=$work/console/uploads.jsonl
usage_lines() { grep '"path":"/api/v1/agent/usage"' "$upl" 2>/dev/null || true; }
# Minutes of the child received by the console, each stored batch counted once.
minutes() { usage_lines | grep -o '"minutes":[0-9]*' | cut -d: -f2 | awk '{s += $1} END {print s + 0}'; }

# The session and the first batches.
start
waitfor "$work/console.log" 'session authentifiée' 30 || fail "session non authentifiée"
waitfor "$upl" '"kind":"service_started"' 40 || fail "service_started non reçu"
waitfor "$upl" '"path":"/api/v1/agent/usage"' 40 || fail "minute non reçue"
[[ $(minutes) -eq 1 ]] || fail "minutes reçues : $(minutes)"

# A usage upload held without an answer, the service killed meanwhile.
c answer usage hang
kill -9 "$svc"; wait "$svc" 2>/dev/null || true; svc=
start
waitfor "$work/console.log" 'usage.*sans réponse' 40 || fail "envoi non retenu"
held=$(usage_lines | tail -1 | grep -o '"batch_id":"[0-9a-f-]*"')
kill -9 "$svc"; wait "$svc" 2>/dev/null || true; svc=
c answer usage normal
start
waitfor "$work/console.log" 'lot répété' 40 || fail "le lot retenu n'est pas revenu"
[[ $(usage_lines | grep -c "$held") -eq 1 ]] || fail "lot $held enregistré $(usage_lines | grep -c "$held") fois"

# The console refusing uploads across restarts: nothing counted is lost or doubled.
c answer usage 503
stop_pids "$svc"; svc=
start
stop_pids "$svc"; svc=
start
c answer usage normal
for ((i = 0; i < 150 && $(minutes) < runs; i++)); do sleep 0.2; done
[[ $(minutes) -eq $runs ]] || fail "minutes reçues $(minutes), comptées $runs"
grep -q 'écart' "$work/console.log" && fail "écart au format"
grep -q 'refusée (401)' "$work/console.log" && fail "requête refusée pour sa signature"
echo OK
