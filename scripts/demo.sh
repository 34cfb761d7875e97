#!/usr/bin/env bash
# Builds the release tree and runs the main job against the local test setup.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF
cmake --build build/release -j "$(nproc)"
# The main job: the headless launcher against the demo portal on 127.0.0.1
# (game missing, install, QIV update, game start with the refreshed game
# string; then a patcher update reaching ready).
tools/portal/run_demo.sh build/release/bin
# The game-browser road under a private X server: divuvez updates its
# framework from the portal and starts the runtime and its four services;
# the UI shows the portal page, whose script starts the launch; the game is
# installed, updated through Wendway and started.
tools/portal/run_gamebrowser_demo.sh build/release/bin
# Also: a Quor request/response exchange between two processes on 127.0.0.1.
build/release/bin/orbal_demo
sh tools/quor_echo/run_pair.sh build/release/bin/quor_echo 1000
# Then the download road: a 256 MiB file from two nginx CDN servers and a
# seeding tamvex_get at once (netchecker, crestpeer and tracker on 127.0.0.1),
# verified, with one summary line.
exec bash tools/tamvex_get/run_demo.sh build/release/bin 256
