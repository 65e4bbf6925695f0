#!/bin/sh
# The installer under wine, silently (/S) as an administrator's script would
# run it: per user into the user's own program folder, Start menu entry,
# start with Windows in exactly the form the program itself writes (so its
# card shows it as on), an entry among the installed programs; uninstalling
# removes all of that and leaves a folder with houses in place.
#
# tests/windows/installer.sh <orvanta-setup.exe>   (inside xvfb-run)
set -eu

setup=$(readlink -f "$1")
wine=/usr/lib/wine/wine64
work=$(mktemp -d /tmp/orvanta-wine-setup-XXXXXX)
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { printf 'installer: %s\n' "$*" >&2; exit 1; }
# Waits until every program of this wine prefix has ended (the uninstaller
# runs on from a copy of itself).
settle() { /usr/lib/wine/wineserver64 -w; }
unixpath() { $wine winepath -u "$1" 2>/dev/null | tr -d '\r'; }
winvar() { $wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\orvanta'
has_value() { $wine reg query "$1" /v "$2" >/dev/null 2>&1; }
value_of() { $wine reg query "$1" /v "$2" 2>/dev/null | iconv -f CP850 -t UTF-8 | tr -d '\r' | sed -n "s/^ *$2 *REG_SZ *//p"; }

$wine wineboot -i >/dev/null 2>&1
install_win="$(winvar LOCALAPPDATA)\\Programs\\orvanta"
install=$(unixpath "$install_win")
menu=$(unixpath "$(winvar APPDATA)\\Microsoft\\Windows\\Start Menu\\Programs\\orvanta.lnk")

$wine "$setup" /S
settle
[ -f "$install/orvanta.exe" ] || fail "no program in $install"
[ -f "$install/uninstall.exe" ] || fail "no uninstaller"
[ -f "$menu" ] || fail "no Start menu entry"
[ "$(value_of "$run_key" orvanta)" = "\"$install_win\\orvanta.exe\" -no-browser" ] ||
  fail "start with Windows: $(value_of "$run_key" orvanta)"
[ "$(value_of "$uninstall_key" DisplayName)" = "orvanta" ] || fail "not among the installed programs"

# The program started as Windows starts it at log-on sees its own command in
# the registry. It needs the default port for that, so only when it is free.
rc=0; curl -s -m 2 -o /dev/null http://127.0.0.1:8228/ || rc=$?
if [ "$rc" -eq 7 ]; then
  $wine "$install/orvanta.exe" -no-browser >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do [ -s "$install/.orvanta-start" ] && break; sleep 0.2; done
  url=$(tr -d '\r\n' <"$install/.orvanta-start")
  curl -s -m 60 -c "$work/jar" -o /dev/null "$url"
  curl -s -m 60 -b "$work/jar" http://127.0.0.1:8228/ | grep -q 'name="on" value="1" checked' ||
    fail "the installed program does not see start with Windows as on"
  $wine taskkill /IM orvanta.exe >/dev/null
  wait "$pid" || fail "installed program ended with $?"
  pid=""
else
  echo "installer: port 8228 is in use; the installed program's own view of the log-on start is not checked"
fi

# A house in the program folder survives uninstalling.
mkdir -p "$install/Haus Lindenweg"
echo '{}' >"$install/Haus Lindenweg/house.json"
$wine "$install/uninstall.exe" /S
settle
[ ! -e "$install/orvanta.exe" ] || fail "program left after uninstalling"
[ ! -e "$install/uninstall.exe" ] || fail "uninstaller left after uninstalling"
[ ! -e "$menu" ] || fail "Start menu entry left after uninstalling"
if has_value "$run_key" orvanta; then fail "start with Windows left after uninstalling"; fi
if has_value "$uninstall_key" DisplayName; then fail "still among the installed programs"; fi
[ -f "$install/Haus Lindenweg/house.json" ] || fail "uninstalling removed a house"

# Without houses nothing of the program's folder stays.
rm -rf "$install/Haus Lindenweg" "$install/orvanta.log"
$wine "$setup" /S
settle
$wine "$install/uninstall.exe" /S
settle
[ ! -e "$install" ] || fail "empty program folder left after uninstalling: $(ls -A "$install")"
echo "installer: passed"
