#!/usr/bin/env bash
# scripts/fuzz.sh NAME SECONDS: builds the fuzz targets with clang and libFuzzer
# (ASan and UBSan on) and runs target NAME for SECONDS on its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: scripts/fuzz.sh NAME SECONDS}
secs=${2:-60}
scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DPELMORA_SANITIZE=ON -DPELMORA_FUZZ=ON -DPELMORA_TESTS=OFF -DPELMORA_BENCH=OFF
cmake --build build/fuzz -j "$(nproc)" --target "$name"
corpus=$(find . -path ./build -prune -o -type d -path "*/fuzz/corpus/$name" -print | head -n 1)
work=build/fuzz/corpus-$name
mkdir -p "$work"
exec build/fuzz/bin/"$name" -max_total_time="$secs" -print_final_stats=1 "$work" ${corpus:+"$corpus"}
