#!/usr/bin/env bash
# The launcher's headless road against the demo portal (tools/portal):
#   1. game "g": missing, installed from the portal's package, brought up to
#      date from the QIV list, started with the refreshed game string;
#   2. game "w": updated by the stand-in patcher, which reaches ready.
# Usage: run_demo.sh BINDIR   (BINDIR holds KLauncher, klportal*, the portal
# libraries and patch_apply_demo). Prints progress lines and a summary; exit
# 0 when the road went through, 1 when it did not (the failing step, the
# reason from the launcher's log, and the logs kept). DEMO_KEEP=1 keeps the
# work folder after a run that went through.
set -euo pipefail
bin=$(cd "$1" && pwd)
road=launcher
title="launcher demo"
# shellcheck source=demo_road.sh
source "$(dirname "$0")/demo_road.sh"
road_begin
export PELMORA_HEADLESS=1

say "starting the demo portal on 127.0.0.1"
road_start_portal
arg_g=$(portal_value "argument g")
arg_w=$(portal_value "argument w")
game=$(portal_value "game folder")
case "$arg_g" in *klii=https://*) ;; *) fail "starting the demo portal (it does not serve https)" "$work/portal.out" ;; esac
say "portal ready on https (its own local CA, trusted through the CAFile setting): ${arg_g%%&pub1e*}..."

log_of() { find "$PELMORA_ROOT" -name drovanlog.txt | head -n 1; }

# run_launcher N ARGUMENT: KLauncher in the foreground with its lines
# indented; its output in $work/runN.txt, its log copied to $work/logN.txt,
# its exit status in $launcher_status (checked by launcher_ended_well once
# the run's steps are checked, so that a failure names its step).
run_launcher() {
  local n=$1 log
  launcher_status=0
  # klportal_reap: the bound covers what the launcher started too (the
  # game, the patcher), which would otherwise hold the pipe to tee open.
  "$bin/klportal_reap" --within 120 "$bin/KLauncher" "$2" 2>&1 | tee "$work/run$n.txt" | sed 's/^/  /' ||
    launcher_status=$?
  log=$(log_of)
  if [ -n "$log" ]; then cp "$log" "$work/log$n.txt"; else : >"$work/log$n.txt"; fi
  road_log "$work/log$n.txt" "$work/run$n.txt"
  [ "$launcher_status" -eq 124 ] && fail "run $n: KLauncher did not end within 120 s" "$work/log$n.txt"
  return 0
}
launcher_ended_well() {
  [ "$launcher_status" -eq 0 ] || fail "run $1: KLauncher ended with status $launcher_status" "$work/log$1.txt"
}

say "run 1: KLauncher for game g (not installed yet)"
run_launcher 1 "$arg_g"
grep -q 'There is no game folder information in registry' "$work/log1.txt" ||
  fail "run 1: the game was not missing" "$work/log1.txt"
say "game missing: yes"
grep -q 'Installation is completed' "$work/log1.txt" || fail "run 1: installation" "$work/log1.txt"
[ -x "$game/klportal_game" ] || fail "run 1: the installer did not install the game into $game" "$work/log1.txt"
say "installed into $game"
grep -q '\[INFORM\] End Update' "$work/log1.txt" || fail "run 1: QIV update" "$work/log1.txt"
files=$(grep -c '^\[frame\] file: Current file : .*\.zip' "$work/run1.txt" || true)
[ "$(cat "$game/bin/game.exe" 2>/dev/null)" = "new program!" ] ||
  fail "run 1: the QIV update did not change bin/game.exe" "$work/log1.txt"
say "QIV update applied ($files files fetched)"
grep -q 'Execution has been succeeded' "$work/log1.txt" || fail "run 1: game start" "$work/log1.txt"
grep -q 'refreshed-cookie' "$game/started.txt" 2>/dev/null ||
  fail "run 1: the game did not get the refreshed game string" "$work/log1.txt"
launcher_ended_well 1
say "game started with the refreshed game string: $(sed -n 2p "$game/started.txt" | sed 's/pub1e:[0-9]*=[^&]*/pub1e=<cookie>/')"

rm -f "$game/started.txt"
say "run 2: KLauncher for game w (update type \"wendway\")"
run_launcher 2 "$arg_w"
[ -f "$game/patcher_args.txt" ] || fail "run 2: the patcher was not started" "$work/log2.txt"
say "patcher started with: $(tr '\n' ' ' <"$game/patcher_args.txt")"
grep -q '^\[frame\] state ready' "$work/run2.txt" || fail "run 2: the patcher did not reach ready" "$work/log2.txt"
grep -q 'Ready to Run Client' "$work/log2.txt" || fail "run 2: ready state" "$work/log2.txt"
[ -f "$game/started.txt" ] || fail "run 2: the game did not start after the patcher" "$work/log2.txt"
launcher_ended_well 2
say "patcher reached ready; game started"
say "summary: game missing -> installed -> QIV updated ($files files) -> game started with the refreshed game string; wendway patcher -> ready -> game started: OK"
