#!/usr/bin/env bash
# List bundles from the development console to the running service, inside a network namespace
# made here: a bundle is live about 30 s after start with its names blocked; after a restart the
# next bundle downloads only its changed file while a dig loop sees no failure; a damaged
# download leaves the active folder, "lists.current" and the answers as they were; a 100 MB
# list downloads with the service's anonymous memory flat.
# Usage: lists_e2e.sh BINDIR
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/procs.sh"
bin=$1
if [[ $(id -u) -ne 0 ]] || ! command -v dnsmasq dig ip python3 >/dev/null; then
  echo "root, ip, dnsmasq, dig et python3 nécessaires : ignoré"
  exit 77
fi
work=$(mktemp -d /tmp/velmora-lists-e2e-XXXXXX)
chmod 755 "$work"
ns=vlm-lists-$$
up=10.79.0.1
pids=()
svc=
cleanup() {
  [[ -n $svc ]] && stop_pids "$svc"
  stop_pids "${pids[@]}"
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
data=$work/root/drive_c/ProgramData/Velmora
log=$data/svc.log
fail() { echo "ÉCHEC : $*"; echo "--- svc.log"; tail -n 60 "$log" 2>/dev/null || true; echo "--- console"; tail -n 30 "$work/console.log"; exit 1; }

make_netns "$ns" "$up"
x=(ip netns exec "$ns")
# Every name under .test resolves upstream, so an answer of 0.0.0.0 can only be a block.
"${x[@]}" dnsmasq --keep-in-foreground --pid-file= --no-resolv --no-hosts --bind-interfaces --listen-address="$up" \
  --address=/test/10.79.0.9 &
pids+=($!)

export VELMORA_ROOT=$work/root
m=$bin/velmora-machine
cs=$bin/console-sim
mkdir -p "$work/console" "$data/lists" "$work/src"
"$m" account add parent --admin --uid 23630 >/dev/null
sid=$("$m" account add enfant --uid 23631)
"$m" reg set 'HKLM\SOFTWARE\Velmora' FallbackDNS sz "$up"
"$m" adapter add Ethernet --dhcp-dns "$up" >/dev/null 2>&1 || true
cat >"$work/console/policy.json" <<JSON
{"schema": 1, "version": 1, "timezone": "Europe/Paris",
 "children": [{"child_id": "chd_lists", "name": "Listes", "windows_accounts": ["$sid"],
   "web": {"blocked_categories": ["gambling", "jeux_video"]},
   "time": {"quota_min": {"weekday": 1440, "weekend": 1440}}}]}
JSON
"${x[@]}" "$cs" serve --state "$work/console" --listen 127.0.0.1:18630 >"$work/console.log" 2>&1 &
pids+=($!)
"$m" reg set 'HKLM\SOFTWARE\Velmora' ServerURL sz "http://127.0.0.1:18630/velmora"
"$m" reg set 'HKLM\SOFTWARE\Velmora' EnrollCode sz "$("$cs" code --state "$work/console")"
"$m" session logon enfant >/dev/null

vll() {  # category, names...
  local cat=$1
  shift
  printf '%s\n' "$@" | "$bin/velmora-vll" build - "$work/src/$cat.vll" >/dev/null
}
publish() { "$cs" lists publish --state "$work/console" "$work/src" --generated-at "$1" >/dev/null; }
count() {
  local n
  n=$(grep -c -- "$1" "$log" 2>/dev/null) || true
  echo "${n:-0}"
}
waitcount() {  # pattern, count, seconds
  for ((i = 0; i < $3 * 5; i++)); do (($(count "$1") >= $2)) && return 0; sleep 0.2; done
  return 1
}
start_svc() {  # occurrences of "service prêt" to wait for, [extra environment]
  "${x[@]}" env VELMORA_ROOT="$VELMORA_ROOT" VELMORA_DNS_PORT=10053 ${2:-} "$bin/velmora-svc" run >>"$work/svc.out" 2>&1 &
  svc=$!
  waitcount 'service prêt' "$1" 60 || fail "service non prêt"
}
stop_svc() {
  stop_pids "$svc"
  svc=
}
q() { "${x[@]}" dig @127.0.0.1 -p 10053 +short +time=2 +tries=1 "$1" 2>/dev/null || true; }
# The list requests console-sim printed from a line number on: "NAME STATUS" each.
requests_since() { tail -n +"$1" "$work/console.log" | sed -n 's|^listes : /velmora/lists/||p'; }

# 1. The first bundle is live some 30 s after start.
vll gambling casino.test
vll jeux_video jeux.test
publish 2026-12-01T02:00:00Z
start_svc 1
started=$(date +%s)
[[ $(q casino.test) == 10.79.0.9 ]] || fail "avant les listes : $(q casino.test)"
waitcount 'nouvelles listes téléchargées' 1 75 || fail "listes non téléchargées"
elapsed=$(($(date +%s) - started))
((elapsed >= 25)) || fail "listes téléchargées après $elapsed s seulement"
waitcount 'listes chargées' 2 10 || fail "listes non chargées"
[[ $(q www.casino.test) == 0.0.0.0 ]] || fail "gambling non bloqué : $(q www.casino.test)"
[[ $(q jeux.test) == 0.0.0.0 ]] || fail "jeux_video non bloqué : $(q jeux.test)"
first=$(cat "$data/lists.current")
[[ $first =~ ^lists-[0-9a-f]{12}$ && -f $data/$first/manifest.json ]] || fail "dossier actif : $first"

# 2. After a restart the next bundle downloads only its changed file, and a dig loop running
# through the switch sees every answer.
stop_svc
vll jeux_video jeux.test autre.test
publish 2026-12-02T02:00:00Z
from=$(($(wc -l <"$work/console.log") + 1))
start_svc 2
(
  while [[ ! -e $work/stop-loop ]]; do
    a=$(q casino.test)
    echo "${a:-ÉCHEC}" >>"$work/loop.txt"
    sleep 0.05
  done
) &
loop=$!
waitcount 'nouvelles listes téléchargées' 2 75 || fail "deuxième lot non téléchargé"
waitcount 'listes chargées' 4 10 || fail "deuxième lot non chargé"
sleep 1
touch "$work/stop-loop"
wait $loop
[[ $(q autre.test) == 0.0.0.0 ]] || fail "nouveau nom non bloqué : $(q autre.test)"
got=$(requests_since "$from" | tr '\n' ',')
[[ $got == "manifest.json 200,jeux_video.vll 200," ]] || fail "téléchargements du deuxième lot : $got"
n=$(wc -l <"$work/loop.txt")
bad=$(grep -vc '^0\.0\.0\.0$' "$work/loop.txt" || true)
((n >= 20 && bad == 0)) || fail "boucle dig : $bad échec(s) sur $n"
second=$(cat "$data/lists.current")
[[ $second != "$first" ]] || fail "lists.current inchangé"

# 3. A damaged download: nothing changes, neither the files nor the answers.
stop_svc
vll gambling casino.test poker.test
publish 2026-12-03T02:00:00Z
"$cs" lists fault --state "$work/console" gambling.vll flip
before=$(cd "$data" && find lists* -type f -exec sha256sum {} + | sort; cat lists.current)
start_svc 3
waitcount 'taille ou somme sha256 différente du manifeste' 1 75 || fail "téléchargement abîmé non refusé"
grep 'téléchargement des listes' "$log" | tail -1 | grep -q 'erreur="gambling.vll : taille ou somme sha256 différente du manifeste"' ||
  fail "texte d'erreur : $(grep 'téléchargement des listes' "$log" | tail -1)"
after=$(cd "$data" && find lists* -type f -exec sha256sum {} + | sort; cat lists.current)
[[ $before == "$after" ]] || fail "dossiers modifiés par un échec"
[[ $(q poker.test) == 10.79.0.9 && $(q casino.test) == 0.0.0.0 ]] || fail "réponses modifiées par un échec"

# 4. A 100 MB list: the service's anonymous memory stays flat while it downloads.
stop_svc
"$cs" lists fault --state "$work/console" gambling.vll none
python3 - "$work/src/grand.vll" <<'PY'
import array, struct, sys
n = 100 * 1024 * 1024 // 8 - 2
with open(sys.argv[1], "wb") as f:
    f.write(b"VLL1" + b"\0" * 4 + struct.pack("<Q", n))
    step = (1 << 64) // (n + 1)
    chunk = 1 << 20
    for s in range(0, n, chunk):
        array.array("Q", range((s + 1) * step, (min(s + chunk, n) + 1) * step, step)).tofile(f)
PY
[[ $(stat -c %s "$work/src/grand.vll") == 104857600 ]] || fail "taille du grand fichier"
publish 2026-12-04T02:00:00Z
# Under AddressSanitizer freed blocks wait in a quarantine of up to 256 MB before reuse, which
# would read as growth here; without it the figure is the program's own holdings.
start_svc 4 "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0"
anon() { awk '/^RssAnon:/ {print $2}' "/proc/$svc/status"; }
base=$(anon)
peak=$base
for ((i = 0; i < 75 * 10; i++)); do
  a=$(anon)
  ((a > peak)) && peak=$a
  (($(count 'nouvelles listes téléchargées') >= 3)) && break
  (($(count 'téléchargement des listes') >= 2)) && fail "grand lot refusé"
  sleep 0.1
done
(($(count 'nouvelles listes téléchargées') >= 3)) || fail "grand lot non téléchargé"
grew=$(((peak - base) / 1024))
echo "mémoire anonyme : départ $((base / 1024)) Mo, pic $((peak / 1024)) Mo (+$grew Mo) pour 100 Mo téléchargés"
((grew < 32)) || fail "mémoire non plate : +$grew Mo"
[[ $(stat -c %s "$data/$(cat "$data/lists.current")/grand.vll") == 104857600 ]] || fail "grand fichier absent"
echo OK
