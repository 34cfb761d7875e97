#!/usr/bin/env bash
# The launcher's headless road against the demo portal (tools/portal):
#   1. game "g": missing, installed from the portal's package, brought up to
#      date from the QIV list, started with the refreshed game string;
#   2. game "w": updated by the stand-in patcher, which reaches ready.
# Usage: run_demo.sh BINDIR   (BINDIR holds KLauncher, klportal*, the portal
# libraries and patch_apply_demo). Prints progress lines and a summary.
set -euo pipefail
bin=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/kldemo.XXXXXX)
export PELMORA_ROOT="$work/root" PELMORA_HEADLESS=1
mkdir -p "$PELMORA_ROOT"
portal_pid=""
cleanup() {
  exec 7>&- 2>/dev/null || true
  [ -n "$portal_pid" ] && wait "$portal_pid" 2>/dev/null || true
  [ -n "${KLDEMO_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

say() { echo "[demo] $*"; }
fail() { say "FAILED: $*"; say "summary: launcher demo FAILED ($*)"; exit 1; }

say "starting the demo portal on 127.0.0.1"
mkfifo "$work/in"
"$bin/klportal" "$bin" "$bin/patch_apply_demo" <"$work/in" >"$work/portal.out" 2>&1 &
portal_pid=$!
exec 7>"$work/in"
for _ in $(seq 1 150); do grep -q '^portal ready' "$work/portal.out" && break; sleep 0.2; done
grep -q '^portal ready' "$work/portal.out" || { cat "$work/portal.out"; fail "the portal did not come up"; }
arg_g=$(sed -n 's/^argument g //p' "$work/portal.out")
arg_w=$(sed -n 's/^argument w //p' "$work/portal.out")
game=$(sed -n 's/^game folder //p' "$work/portal.out")
case "$arg_g" in *klii=https://*) ;; *) fail "the portal does not serve https" ;; esac
say "portal ready on https (its own local CA, trusted through the CAFile setting): ${arg_g%%&pub1e*}..."

log_of() { find "$PELMORA_ROOT" -name drovanlog.txt | head -1; }

say "run 1: KLauncher for game g (not installed yet)"
timeout 120 "$bin/KLauncher" "$arg_g" | tee "$work/run1.txt" | sed 's/^/  /'
log1=$(log_of); cp "$log1" "$work/log1.txt"
grep -q 'There is no game folder information in registry' "$work/log1.txt" || fail "the game was not missing"
say "game missing: yes"
grep -q 'Installation is completed' "$work/log1.txt" || fail "installation"
[ -x "$game/klportal_game" ] || fail "the installer did not install the game"
say "installed into $game"
grep -q '\[INFORM\] End Update' "$work/log1.txt" || fail "QIV update"
files=$(grep -c '^\[frame\] file: Current file : .*\.zip' "$work/run1.txt" || true)
[ "$(cat "$game/bin/game.exe")" = "new program!" ] || fail "the QIV update did not change bin/game.exe"
say "QIV update applied ($files files fetched)"
grep -q 'Execution has been succeeded' "$work/log1.txt" || fail "game start"
grep -q 'refreshed-cookie' "$game/started.txt" || fail "the game did not get the refreshed game string"
say "game started with the refreshed game string: $(sed -n 2p "$game/started.txt" | sed 's/pub1e:[0-9]*=[^&]*/pub1e=<cookie>/')"

rm -f "$game/started.txt"
say "run 2: KLauncher for game w (update type \"wendway\")"
timeout 120 "$bin/KLauncher" "$arg_w" | tee "$work/run2.txt" | sed 's/^/  /'
log2=$(log_of); cp "$log2" "$work/log2.txt"
[ -f "$game/patcher_args.txt" ] || fail "the patcher was not started"
say "patcher started with: $(tr '\n' ' ' <"$game/patcher_args.txt")"
grep -q '^\[frame\] state ready' "$work/run2.txt" || fail "the patcher did not reach ready"
grep -q 'Ready to Run Client' "$work/log2.txt" || fail "ready state"
[ -f "$game/started.txt" ] || fail "the game did not start after the patcher"
say "patcher reached ready; game started"
say "summary: game missing -> installed -> QIV updated ($files files) -> game started with the refreshed game string; wendway patcher -> ready -> game started: OK"
