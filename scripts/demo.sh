#!/usr/bin/env bash
# Builds the release tree and runs the main job against the local test setup:
# the five roads a user meets, each with its progress lines and a summary
# line, then how long each took. Every road runs even when one before it
# failed; the demo exits 1 when any did.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF
cmake --build build/release -j "$(nproc)"
bin=build/release/bin

results=()
failed=0
ok=0
demo_start=$SECONDS
# run_road NAME COMMAND...: one road; its time and outcome for the end.
# Each road bounds its own waits; past road_bound seconds it is ended all
# the same (SIGTERM, on which it ends what it started; SIGKILL 30 s later).
road_bound=900
run_road() {
  local name=$1 start=$SECONDS status=0
  shift
  timeout --foreground -k 30 "$road_bound" "$@" || status=$?
  local took=$((SECONDS - start))
  if [ "$status" -eq 0 ]; then
    results+=("$name: OK in $took s")
    ok=$((ok + 1))
  elif [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "[demo] $name did not end within $road_bound s: ended" >&2
    results+=("$name: FAILED (it did not end within $road_bound s)")
    failed=1
  else
    results+=("$name: FAILED (status $status) after $took s")
    failed=1
  fi
  echo "[demo] $name took $took s"
}

# The launcher road: the headless launcher against the demo portal on
# 127.0.0.1 (game missing, install, QIV update, game start with the
# refreshed game string; then a patcher update reaching ready).
run_road "launcher road" tools/portal/run_demo.sh "$bin"
# The game-browser road under a private X server: divuvez updates its
# framework from the portal and starts the runtime and its four services;
# the UI shows the portal page, whose script starts the launch; the game is
# installed, updated through Wendway and started.
run_road "game-browser road" tools/portal/run_gamebrowser_demo.sh "$bin"
# The starter road: the page starts the pre-starter, which starts the
# starter; the starter installs the game from its update lists and starts
# it with its game string; a second visit finds it current.
run_road "starter road" tools/portal/run_starter_demo.sh "$bin"
# The setup road: the page starts the setup manager through the browser
# plug-in; it installs a set of components from its update list while the
# page reads its statuses up to 100.
run_road "setup road" tools/portal/run_setup_demo.sh "$bin"
# Also: a Quor request/response exchange between two processes on 127.0.0.1.
run_road "Quor exchange" sh -c 'timeout 120 "$1/orbal_demo" && sh tools/quor_echo/run_pair.sh "$1/quor_echo" 1000' sh "$bin"
# Then the download road: a 256 MiB file from two nginx CDN servers and a
# seeding tamvex_get at once (netchecker, crestpeer and tracker on 127.0.0.1),
# verified, with one summary line.
run_road "download road" bash tools/tamvex_get/run_demo.sh "$bin" 256

echo "[demo] roads:"
for r in "${results[@]}"; do echo "[demo]   $r"; done
echo "[demo] summary: $ok of ${#results[@]} roads OK in $((SECONDS - demo_start)) s"
exit "$failed"
