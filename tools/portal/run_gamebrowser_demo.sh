#!/usr/bin/env bash
# The game-browser road against the demo portal (tools/portal), under a
# private X server:
#   divuvez brings its framework up to date from the portal's update list
#   (runtime, the four services, catalogues, descriptions), starts the
#   runtime, which starts SolvaneSystemInfo, SolvaneReport, SolvaneUI and
#   SolvaneExLauncher; the UI shows the portal page, whose script asks the
#   launch service to start the game ("xa" of the portal); the game is
#   installed, updated through the standalone patcher Wendway and started;
#   the page then closes the framework.
# The patcher downloads through the portal's stand-in of the download
# engine (the portal publishes plain archives, no metainfo).
# Usage: run_gamebrowser_demo.sh BINDIR [PARENT]   (BINDIR holds divuvez,
# klportal*, the framework libraries, Wendway, reg and patch_apply_demo; the
# installation, the state root and the logs go into a fresh folder in
# PARENT, default /tmp: divuvez may live anywhere, as under /opt or a home
# folder). Prints progress lines and
# a summary; exit 0 when the road went through, 1 when it did not, 77 when
# there is no Xvfb. Everything it starts ends with it (parent-death signal).
set -euo pipefail
bin=$(cd "$1" && pwd)
say() { echo "[gamebrowser] $*"; }
command -v Xvfb >/dev/null || { say "summary: game browser demo SKIPPED (no Xvfb)"; exit 77; }
parent=$(cd "${2:-/tmp}" && pwd)
work=$(mktemp -d "$parent/gbdemo.XXXXXX")
export PELMORA_ROOT="$work/root"
mkdir -p "$PELMORA_ROOT"
unset PELMORA_HEADLESS WAYLAND_DISPLAY PELMORA_MODULE_PATH
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 FAKE_TAMVEX_FETCH=1
# Our programs' libraries come from the build's folder; the framework's
# libraries are the copies divuvez fetched into its own folder.
export LD_LIBRARY_PATH="$bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
xvfb_pid="" portal_pid="" divuvez_pid=""
cleanup() {
  exec 7>&- 2>/dev/null || true
  [ -n "$divuvez_pid" ] && kill "$divuvez_pid" 2>/dev/null || true
  [ -n "$portal_pid" ] && wait "$portal_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && wait "$xvfb_pid" 2>/dev/null || true
  [ -n "${GBDEMO_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
fail() {
  say "FAILED: $*"
  for f in "$work"/divuvez.out "$PELMORA_ROOT"/drives/c/portal/logs/*; do
    [ -f "$f" ] && { say "--- $f"; tail -n 40 "$f" | sed 's/^/  /'; }
  done
  say "summary: game browser demo FAILED ($*)"
  exit 1
}
# Waits up to $1 seconds for the command in the rest of the arguments.
wait_for() {
  local seconds=$1; shift
  local end=$((SECONDS + seconds))
  while [ $SECONDS -lt $end ]; do "$@" && return 0; sleep 0.2; done
  "$@"
}

say "starting a private X server"
setpriv --pdeathsig KILL Xvfb -displayfd 5 -nolisten tcp -screen 0 1024x768x24 5>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for 30 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"
say "X server on $DISPLAY"

say "starting the demo portal on 127.0.0.1"
mkfifo "$work/in"
setpriv --pdeathsig TERM "$bin/klportal" "$bin" "$bin/patch_apply_demo" <"$work/in" >"$work/portal.out" 2>&1 &
portal_pid=$!
exec 7>"$work/in"
wait_for 60 grep -q '^portal ready' "$work/portal.out" || { cat "$work/portal.out"; fail "the portal did not come up"; }
update=$(sed -n 's/^solvane update //p' "$work/portal.out")
page=$(sed -n 's/^gamebrowser page //p' "$work/portal.out")
game=$(sed -n 's/^gamebrowser game //p' "$work/portal.out")
[ -n "$update" ] || fail "the portal has no game browser: $(grep '^gamebrowser' "$work/portal.out")"
case "$update" in https://*) ;; *) fail "the update list is not on https" ;; esac
say "update list $update (https with the portal's own CA, trusted through CAFile; UpdateHosts=127.0.0.1)"

# A fresh installation: divuvez in its folder with the launcher's patcher
# (and the engine stand-in beside it), its settings file naming the
# portal's update list; the services log into the portal's log folder.
program="$work/divuvez"
mkdir -p "$program"
cp "$bin/divuvez" "$bin/Wendway" "$bin/klportal_engine/libTamvex.so" "$program/"
printf '<?xml version="1.0"?>\n<solvane><updateurl>%s</updateurl></solvane>\n' "$update" >"$program/Solvane.xml"
logs="$PELMORA_ROOT/drives/c/portal/logs"
mkdir -p "$logs" "$PELMORA_ROOT/drives/c/PelDrovan/Debug"
"$bin/reg" add 'HKCU\Software\PelDrovan\Solvane' /v loglevel /d trace /f >/dev/null
"$bin/reg" add 'HKCU\Software\PelDrovan\Solvane' /v logfilepath /d 'C:\portal\logs' /f >/dev/null
say "run: divuvez redirect:$page (framework not installed yet)"
(cd "$work" && exec setpriv --pdeathsig TERM timeout 240 "$program/divuvez" "redirect:$page") \
  >"$work/divuvez.out" 2>&1 &
divuvez_pid=$!
status=0
wait "$divuvez_pid" || status=$?
divuvez_pid=""
[ "$status" -eq 124 ] && fail "divuvez did not end within 240 s"
startlog=$(find "$PELMORA_ROOT" -name divuvez.log | head -1)
[ -n "$startlog" ] && grep -q 'START:ExecuteSolvane' "$startlog" || fail "divuvez did not start the runtime"
fetched=0
for f in $(sed -n 's/.*<file name="\([^"]*\)".*/\1/p' "$PELMORA_ROOT/drives/c/portal/www/solvane/solvaneupdate.xml"); do
  [ -f "$program/$f" ] || fail "the update did not bring $f"
  fetched=$((fetched + 1))
done
[ "$fetched" -gt 0 ] || fail "the update list names no files"
say "framework updated ($fetched files) and the runtime started"
for service in systeminfo solvanereport solvaneui exlauncher; do
  ls "$logs" 2>/dev/null | grep -q "$service" || fail "no log of the $service service"
done
say "services started: SolvaneSystemInfo, SolvaneReport, SolvaneUI, SolvaneExLauncher"
grep -q 'OnExLauncherStep' "$logs"/*solvaneui* || fail "the UI did not reach the page's script"
say "the UI showed the portal page ($page); its script called startlauncher"
grep -h 'CalledScript : \(OnExLauncher\|setActionText\|setReadyToStart\)' "$logs"/*solvaneui* |
  sed 's/.*CalledScript : /  page: /'
grep -q 'OnGameAfter' "$logs"/*solvaneui* || fail "the launch did not reach the game start"
[ -x "$game/klportal_game" ] || fail "the installer did not install the game"
say "game installed into $game"
version=$("$bin/reg" query 'HKLM\Software\Pelmora\ExDemo\xa' /v DroVersion | sed -n 's/.*REG_SZ *//p')
[ "$version" = "1.0.2" ] || fail "Wendway did not bring the game to 1.0.2 (it says ${version:-nothing})"
grep -q 'OnWendwayEnd' "$logs"/*solvaneui* || fail "the launch did not go through the patcher"
say "updated through Wendway from the DRO list: 1.0.0 -> $version"
[ -f "$game/started.txt" ] || fail "the game did not start"
say "game started: $(head -c 160 "$game/started.txt" | tr '\n' ' ')"
say "summary: divuvez -> framework updated ($fetched files) -> runtime and four services -> portal page -> startlauncher -> installed -> updated through Wendway ($version) -> game started: OK"
