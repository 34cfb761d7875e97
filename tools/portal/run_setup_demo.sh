#!/usr/bin/env bash
# The setup road against the demo portal (tools/portal), without a display:
# the portal's setup page loads the plug-in npozzoautoinstallpluginff in a
# stand-in browser (klportal_setuppage, through the plug-in host), gives it
# the setup manager's argument (the portal's update list, mode "gamestart")
# and calls LaunchSetup; the plug-in starts ozzoSetup from the system
# folder, which fetches the list, downloads the set "ozzoComponents" and
# installs it into the system folder, posting its statuses to the
# plug-in's window; the page reads them until 100.
# Usage: run_setup_demo.sh BINDIR   (BINDIR holds ozzoSetup, the plug-in,
# klportal*, reg and patch_apply_demo). Prints progress lines and a summary;
# exit 0 when the road went through, 1 when it did not (the failing step,
# the reason from the program's log, and the logs kept). DEMO_KEEP=1 keeps
# the work folder after a run that went through.
set -euo pipefail
bin=$(cd "$1" && pwd)
road=setup
title="setup demo"
# shellcheck source=demo_road.sh
source "$(dirname "$0")/demo_road.sh"
road_begin
unset DISPLAY WAYLAND_DISPLAY
export PELMORA_HEADLESS=1 PELMORA_DIALOG_LOG="$work/boxes.log"
road_log "$work/boxes.log"
plugin="$bin/libnpozzoautoinstallpluginff.so"
[ -f "$plugin" ] || fail "finding the plug-in ($plugin is missing)"

say "starting the demo portal on 127.0.0.1"
road_start_portal
list=$(portal_value "setup list")
mode=$(portal_value "setup mode")
system=$(portal_value "setup system folder")
case "$list" in https://127.0.0.1:*) ;; *) fail "starting the demo portal (no setup list on https)" "$work/portal.out" ;; esac
files=$(grep -c '^setup file ' "$work/portal.out" || true)
bytes=0
# "setup file SERVED<TAB>TARGET": the paths may hold blanks.
while IFS=$'\t' read -r served _; do
  bytes=$((bytes + $(stat -c %s "$served")))
done < <(sed -n 's/^setup file //p' "$work/portal.out")
size=$(awk -v b="$bytes" 'BEGIN { printf "%.1f MiB", b / 1048576 }')
say "update list $list: set \"ozzoComponents\", mode $mode, $files files ($size); https with the portal's CA (CAFile), SetupDomainSuffixes 127.0.0.1"

# The plug-in's installation leaves the setup manager in the system folder;
# its log (level 2) goes beside it.
[ -f "$bin/ozzoSetup" ] || fail "placing the setup manager ($bin/ozzoSetup is missing)"
cp "$bin/ozzoSetup" "$system/ozzoSetup"
"$bin/reg" add 'HKLM\Software\Pelmora.Com\ENGLISH' /v ozzoSetUpLog /t REG_DWORD /d 2 /f >/dev/null
setuplog="$system/ozzoSetup.log"
road_log "$setuplog"
say "the setup manager in the system folder: $system/ozzoSetup (its log: $setuplog)"

say "the page loads the plug-in and calls LaunchSetup"
road_spawn page "$bin/klportal_setuppage" "$plugin" "$list" "$mode" 180
road_log "$work/page.out"
road_wait_group "$road_group" 240 "the setup page and the setup manager it started" ||
  fail "the setup run did not end within 240 s" "$setuplog"
grep -a '^\(plug-in \|argument \|LaunchSetup:\|status \)' "$work/page.out" | sed 's/^/  page: /' || true
if [ "$road_status" -ne 0 ]; then
  if ! grep -q '^LaunchSetup: 0' "$work/page.out"; then
    fail "the plug-in starting the setup manager" "$work/page.out" 'klportal_setuppage:'
  fi
  step=$(sed -n 's/^klportal_setuppage: //p' "$work/page.out" | tail -n 1)
  if [ -s "$setuplog" ]; then
    fail "the setup run (${step:-the page ended with status $road_status})" "$setuplog" '[Ff]ail|[Ee]rror|[Cc]annot|refused'
  fi
  # Without its log: what the setup manager wrote on its standard error.
  grep -a -v '^\(plug-in \|argument \|LaunchSetup:\|status \|klportal_setuppage: \)' "$work/page.out" \
    >"$work/ozzoSetup.err" || true
  fail "the setup run (${step:-the page ended with status $road_status})" "$work/ozzoSetup.err"
fi
statuses=$(sed -n 's/^status \([0-9]*\):.*/\1/p' "$work/page.out" | tr '\n' ' ' | sed 's/ $//')
for s in 20 21 22 40 100; do
  case " $statuses " in *" $s "*) ;; *) fail "the page's statuses (no $s in: $statuses)" "$setuplog" ;; esac
done
say "the page read the statuses $statuses"
while IFS=$'\t' read -r served target; do
  cmp -s "$served" "$target" ||
    fail "installation ($(basename "$target") in the system folder is missing or differs from the portal's copy)" "$setuplog"
done < <(sed -n 's/^setup file //p' "$work/portal.out")
say "installed: $files files ($size) into ${system}/pelmora, each equal to the portal's copy"
say "summary: page -> plug-in -> ozzoSetup -> update list -> $files files downloaded ($size) -> installed -> statuses $statuses read by the page: OK"
