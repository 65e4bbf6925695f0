#!/bin/sh
# The Windows program as a user meets it, under wine: it starts on a data
# folder with umlauts and a blank in its name, serves the start link, the
# house list and the demo house's month page, switches start with Windows
# on (read back from the registry) and off, lets a second start end quietly,
# and ends in order when Windows asks its window to close.
#
# tests/windows/smoke.sh <orvanta.exe>   (inside xvfb-run)
set -eu

exe=$(readlink -f "$1")
wine=/usr/lib/wine/wine64
work=$(mktemp -d /tmp/orvanta-wine-smoke-XXXXXX)
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { printf 'smoke: %s\n' "$*" >&2; exit 1; }

# Windows paths of this machine's files: wine shows / as drive Z:.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

# A port nobody listens on: curl is refused there (exit code 7).
port=""
for p in $(seq $((20000 + $$ % 20000)) $((20050 + $$ % 20000))); do
  rc=0; curl -s -m 2 -o /dev/null "http://127.0.0.1:$p/" || rc=$?
  if [ "$rc" -eq 7 ]; then port=$p; break; fi
done
[ -n "$port" ] || fail "no free port"

$wine wineboot -i >/dev/null 2>&1

data="$work/Häuser Lindenweg"
$wine "$exe" -no-browser -data "$(winpath "$data")" -port "$port" >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 1 600); do [ -s "$data/.orvanta-start" ] && break; sleep 0.2; done
[ -s "$data/.orvanta-start" ] || fail "no start file in $data"
url=$(tr -d '\r\n' <"$data/.orvanta-start")
case "$url" in "http://127.0.0.1:$port/start?k="*) ;; *) fail "start link: $url" ;; esac
grep -q "level=INFO msg=started" "$data/orvanta.log" || fail "no start record in the log"

jar="$work/cookies"
base="http://127.0.0.1:$port"
get() { curl -s -m 60 -b "$jar" "$base$1"; }
# Browsers always send a body length with a form; so does this.
post() { curl -s -m 120 -b "$jar" -o /dev/null -w '%{http_code} %{redirect_url}' -d "$2" "$base$1"; }

code=$(curl -s -m 60 -c "$jar" -o /dev/null -w '%{http_code}' "$url")
[ "$code" = 303 ] || fail "start link answered $code"
houses=$(get /)
printf '%s' "$houses" | grep -q "<h1>Häuser</h1>" || fail "no house list"
printf '%s' "$houses" | grep -q "Mit Windows starten" || fail "no card for start with Windows"

answer=$(post /demo "")
[ "$answer" = "303 $base/house/Testhaus" ] || fail "demo house: $answer"
month=$(get /house/Testhaus)
printf '%s' "$month" | grep -q "Testhaus" || fail "month page without the house"
printf '%s' "$month" | grep -q "EG links" || fail "month page without the units"
printf '%s' "$month" | grep -q "Heizung" || fail "month page without consumption"
[ -f "$data/Testhaus/archive.db" ] || fail "no archive in the demo house's folder"

run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
# reg writes in the console's (OEM) code page.
reg_value() { $wine reg query "$run_key" /v orvanta 2>/dev/null | iconv -f CP850 -t UTF-8 | tr -d '\r'; }
answer=$(post /autostart "on=1")
[ "$answer" = "303 $base/" ] || fail "switching start with Windows on: $answer"
expected="\"$(winpath "$exe")\" -no-browser -data \"$(winpath "$data")\" -port $port"
reg_value | grep -qF "REG_SZ    $expected" || fail "registry value: $(reg_value), expected $expected"
get / | grep -q 'name="on" value="1" checked' || fail "card does not show start with Windows as on"
post /autostart "" >/dev/null
if $wine reg query "$run_key" /v orvanta >/dev/null 2>&1; then fail "registry value left: $(reg_value)"; fi

# A second start on the same folder and port ends at once and quietly.
$wine "$exe" -no-browser -data "$(winpath "$data")" -port "$port" || fail "second start ended with $?"
get / | grep -q "<h1>Häuser</h1>" || fail "first instance gone after the second start"

# Windows asks the program's window to close (as at the end of a session
# or from the task manager): the program ends in order.
$wine taskkill /IM orvanta.exe >/dev/null
for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$pid" 2>/dev/null && fail "program still running after the close request"
wait "$pid" || fail "program ended with $?"
pid=""
[ ! -e "$data/.orvanta-start" ] || fail "start file left behind"
echo "smoke: passed (port $port)"
