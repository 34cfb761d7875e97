#!/usr/bin/env bash
# Builds the release tree and runs the main job against the local test setup.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF
cmake --build build/release -j "$(nproc)"
exec build/release/bin/orbal_demo
