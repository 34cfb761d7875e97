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
# PARENT, default the temporary folder: divuvez may live anywhere, as under
# /opt or a home folder). Prints progress lines and a summary; exit 0 when
# the road went through, 1 when it did not (the failing step, the reason
# from the program's log, and the logs kept), 77 when there is no Xvfb.
# Everything it starts ends with it.
set -euo pipefail
bin=$(cd "$1" && pwd)
road=gamebrowser
title="game browser demo"
# shellcheck source=demo_road.sh
source "$(dirname "$0")/demo_road.sh"
command -v Xvfb >/dev/null || { say "summary: game browser demo SKIPPED (no Xvfb)"; exit 77; }
parent=$(cd "${2:-${TMPDIR:-/tmp}}" && pwd)
TMPDIR=$parent road_begin
unset PELMORA_HEADLESS WAYLAND_DISPLAY PELMORA_MODULE_PATH
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 FAKE_TAMVEX_FETCH=1
# Our programs' libraries come from the build's folder; the framework's
# libraries are the copies divuvez fetched into its own folder.
export LD_LIBRARY_PATH="$bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
xvfb_pid=""
road_hooks+=('[ -n "$xvfb_pid" ] && road_stop "$xvfb_pid" 10 "the private X server (Xvfb)"')

say "starting a private X server"
setpriv --pdeathsig KILL Xvfb -displayfd 5 -nolisten tcp -screen 0 1024x768x24 -extension GLX 5>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
road_wait 30 test -s "$work/display" || fail "starting Xvfb" "$work/xvfb.log"
export DISPLAY=":$(head -n 1 "$work/display")"
say "X server on $DISPLAY"

say "starting the demo portal on 127.0.0.1"
road_start_portal
update=$(portal_value "solvane update")
page=$(portal_value "gamebrowser page")
game=$(portal_value "gamebrowser game")
[ -n "$update" ] || fail "starting the demo portal (it has no game browser)" "$work/portal.out" '^gamebrowser'
case "$update" in https://*) ;; *) fail "starting the demo portal (the update list is not on https)" "$work/portal.out" ;; esac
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
road_log "$work/divuvez.out" "$logs"
ui_log() { ls "$logs"/*solvaneui* 2>/dev/null | head -n 1; }
launch_log() { ls "$logs"/*exlauncher* 2>/dev/null | head -n 1; }

say "run: divuvez redirect:$page (framework not installed yet)"
# divuvez and whatever it starts (installer, patcher, game) in one process group.
road_spawn divuvez sh -c 'cd "$1" && exec timeout 240 "$2" "redirect:$3"' sh "$work" "$program/divuvez" "$page"
road_wait_group "$road_group" 250 "divuvez and what it started" ||
  fail "divuvez did not end within 250 s" "$work/divuvez.out"
[ "$road_status" -eq 124 ] && fail "divuvez did not end within 240 s" "$work/divuvez.out"
startlog=$(find "$PELMORA_ROOT" -name divuvez.log | head -n 1)
[ -n "$startlog" ] && road_log "$startlog"
[ -n "$startlog" ] && grep -q 'START:ExecuteSolvane' "$startlog" ||
  fail "divuvez did not start the runtime" "${startlog:-$work/divuvez.out}"
fetched=0
for f in $(sed -n 's/.*<file name="\([^"]*\)".*/\1/p' "$PELMORA_ROOT/drives/c/portal/www/solvane/solvaneupdate.xml"); do
  [ -f "$program/$f" ] || fail "the framework update did not bring $f" "$startlog"
  fetched=$((fetched + 1))
done
[ "$fetched" -gt 0 ] || fail "the framework update: the update list names no files" "$startlog"
say "framework updated ($fetched files) and the runtime started"
for service in systeminfo solvanereport solvaneui exlauncher; do
  ls "$logs" 2>/dev/null | grep -q "$service" || fail "starting the $service service (it left no log)" "$startlog"
done
say "services started: SolvaneSystemInfo, SolvaneReport, SolvaneUI, SolvaneExLauncher"
grep -q 'OnExLauncherStep' "$(ui_log)" || fail "the UI did not reach the page's script" "$(ui_log)"
say "the UI showed the portal page ($page); its script called startlauncher"
grep -h 'CalledScript : \(OnExLauncher\|setActionText\|setReadyToStart\)' "$(ui_log)" |
  sed 's/.*CalledScript : /  page: /'
grep -q 'OnGameAfter' "$(ui_log)" || fail "the launch did not reach the game start" "$(launch_log)"
[ -x "$game/klportal_game" ] || fail "the installer did not install the game into $game" "$(launch_log)"
say "game installed into $game"
version=$("$bin/reg" query 'HKLM\Software\Pelmora\ExDemo\xa' /v DroVersion | sed -n 's/.*REG_SZ *//p' || true)
[ "$version" = "1.0.2" ] ||
  fail "the update through Wendway (it brought the game to ${version:-no version}, not 1.0.2)" "$(launch_log)"
grep -q 'OnWendwayEnd' "$(ui_log)" || fail "the launch did not go through the patcher" "$(launch_log)"
say "updated through Wendway from the DRO list: 1.0.0 -> $version"
[ -f "$game/started.txt" ] || fail "the game did not start" "$(launch_log)"
say "game started: $(head -c 160 "$game/started.txt" | tr '\n' ' ')"
say "summary: divuvez -> framework updated ($fetched files) -> runtime and four services -> portal page -> startlauncher -> installed -> updated through Wendway ($version) -> game started: OK"
