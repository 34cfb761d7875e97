#!/usr/bin/env bash
# The starter road against the demo portal (tools/portal), as a portal page
# drives it, without a display:
#   run 1: the page starts the pre-starter ozzoPreStarter2 with the game's
#   link; no starter is installed yet, so the pre-starter starts the copy
#   the browser keeps in "Downloaded Program Files", then fetches the
#   portal's starter for the next run. The starter ozzostarter2 reads the
#   game string from the game's page, shows its start page (the demo's user
#   presses Enter), installs the portal's base files and the game "SAME"
#   from their update lists, registers it and starts it with its game string.
#   run 2: the page again; the pre-starter puts the fetched starter in place
#   and starts it; the game is current and starts at once.
# Usage: run_starter_demo.sh BINDIR   (BINDIR holds ozzoPreStarter2,
# ozzostarter2, klportal*, reg and patch_apply_demo). Prints progress lines and
# a summary; exit 0 when the road went through, 1 when it did not (the
# failing step, the reason from the program's log, and the logs kept).
# DEMO_KEEP=1 keeps the work folder after a run that went through.
set -euo pipefail
bin=$(cd "$1" && pwd)
road=starter
title="starter demo"
# shellcheck source=demo_road.sh
source "$(dirname "$0")/demo_road.sh"
road_begin
unset DISPLAY WAYLAND_DISPLAY
# The starter's boxes go to a log without a display.
export PELMORA_HEADLESS=1 PELMORA_DIALOG_LOG="$work/boxes.log"
road_log "$work/boxes.log"

say "starting the demo portal on 127.0.0.1"
road_start_portal
link=$(portal_value starter)
fallback=$(portal_value "prestarter fallback")
installed=$(portal_value "prestarter installed")
prelog=$(portal_value "prestarter log")
game=$(portal_value "SAME folder")
case "$link" in pelmora://https://*) ;; *) fail "starting the demo portal (no starter game on https)" "$work/portal.out" ;; esac
say "portal ready; the game's link on its page: $link"

# The browser's copy from the page's earlier visit; none installed yet.
mkdir -p "$(dirname "$fallback")"
cp "$bin/ozzostarter2" "$fallback"
say "the browser's copy of the starter: $fallback"

# The first of the logs given that has something in it.
first_log() {
  local f
  for f in "$@"; do [ -s "$f" ] && { echo "$f"; return; }; done
  echo "$1"
}

# run_page N: the page starts the pre-starter; waits until it, the starter
# and the game have ended. The pre-starter's log is copied to
# $work/prestartN.log.
run_page() {
  local n=$1
  road_spawn "prestart$n" "$bin/ozzoPreStarter2" "$link"
  if ! road_wait_group "$road_group" 180 "run $n: the pre-starter, the starter and the game"; then
    cp "$prelog" "$work/prestart$n.log" 2>/dev/null || true
    road_log "$work/prestart$n.log" "$work/prestart$n.out"
    fail "run $n: the starter did not end within 180 s" \
      "$(first_log "$work/boxes.log" "$work/enter.out" "$work/prestart$n.log")"
  fi
  cp "$prelog" "$work/prestart$n.log" 2>/dev/null || : >"$work/prestart$n.log"
  road_log "$work/prestart$n.log" "$work/prestart$n.out"
  grep -q 'ozzostarter started' "$work/prestart$n.log" ||
    fail "run $n: the pre-starter did not start the starter" \
      "$(first_log "$work/prestart$n.log" "$work/prestart$n.out")"
  if [ -s "$work/boxes.log" ]; then
    fail "run $n: the starter stopped with a box" "$work/boxes.log" .
  fi
}

say "run 1: the page starts ozzoPreStarter2 with the game's link (game not installed)"
setpriv --pdeathsig TERM "$bin/klportal_enter" PMSTART 180 >"$work/enter.out" 2>&1 &
enter_pid=$!
road_hooks+=('road_stop "$enter_pid" 10 "klportal_enter"')
run_page 1
road_stop "$enter_pid" 10 "klportal_enter"
road_log "$work/enter.out"
grep -qF "[path : $(dirname "$fallback")]" "$work/prestart1.log" ||
  fail "run 1: the pre-starter did not start the browser's copy" "$work/prestart1.log"
say "pre-starter: started the browser's copy of the starter"
grep -q 'target file downloading success' "$work/prestart1.log" ||
  fail "run 1: the pre-starter did not fetch the portal's starter" "$work/prestart1.log"
server=$(sed -n 's/^ozzoStarter :: server :: *//p' "$work/prestart1.log" | head -n 1)
say "pre-starter: fetched the portal's starter $server for the next run"
grep -q '^window' "$work/enter.out" || fail "run 1: the starter opened no window" "$work/enter.out"
say "the starter showed its start page; Enter pressed (its Start button)"
count=0
for f in base.dat common/Images/pmc2008.ico SAME.exe data/maps.txt; do
  [ -f "$game/$f" ] || fail "run 1: installation ($f is not in $game)" "$work/boxes.log"
  count=$((count + 1))
done
version=$("$bin/reg" query 'HKCU\Software\Pelmora.Com\ENGLISH\SAME' /v Version 2>/dev/null | sed -n 's/.*REG_SZ *//p' || true)
[ "$version" = "1.05" ] || fail "run 1: registration (game version ${version:-none}, not 1.05)" "$work/boxes.log"
say "installed into C:\\ozzo\\ENGLISH ($game): $count files of the base and game lists; SAME $version registered"
[ -f "$game/started.txt" ] || fail "run 1: the game did not start" "$work/boxes.log"
grep -q 'k22e:4=SAME' "$game/started.txt" || fail "run 1: the game did not get its game string" "$game/started.txt"
say "game started with its game string: $(head -n 1 "$game/started.txt" | cut -c1-100)..."
positions=$(portal_positions | tr ' ' '\n' | sort -n | tr '\n' ' ' | sed 's/ $//')
[ -n "$positions" ] && say "the starter's position logs (as the portal received them, sorted): $positions"

rm -f "$game/started.txt"
say "run 2: the page starts ozzoPreStarter2 again (no key pressed)"
run_page 2
grep -q 'new started copied' "$work/prestart2.log" ||
  fail "run 2: the pre-starter did not put the fetched starter in place" "$work/prestart2.log"
[ -x "$installed" ] || fail "run 2: no starter at $installed" "$work/prestart2.log"
grep -qF "[path : $(dirname "$installed")]" "$work/prestart2.log" ||
  fail "run 2: the pre-starter did not start the installed starter" "$work/prestart2.log"
say "pre-starter: put the fetched starter in place ($installed) and started it"
grep -q 'Local ozzoStarter has enough version' "$work/prestart2.log" ||
  fail "run 2: the pre-starter's version check" "$work/prestart2.log"
say "pre-starter: the portal has nothing newer"
[ -f "$game/started.txt" ] || fail "run 2: the game did not start" "$work/boxes.log"
say "the game was current: started at once, without the start page"
say "summary: page -> ozzoPreStarter2 -> ozzostarter2 -> game string -> start page -> installed ($count files) -> game started with its game string; again: fetched starter in place -> game current -> started at once: OK"
