#!/usr/bin/env bash
# scripts/fuzz.sh NAME SECONDS --jobs N: one input that hangs ends the run
# (libFuzzer's exit 70, a "timeout-" artifact) well before SECONDS, with
# one process as with several. fuzz.sh runs as it is in a copy of the tree
# whose build (a cmake stand-in) compiles a tiny target that hangs on an
# input starting with "H"; its path and the temporary folder's hold blanks.
# Exit 77 (skipped) without clang's libFuzzer.
set -euo pipefail
source_root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-hang.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/hang.cpp" <<'CPP'
#include <cstddef>
#include <cstdint>
#include <unistd.h>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0 && data[0] == 'H') {
        while (true) pause();
    }
    return 0;
}
CPP
if ! command -v clang++ >/dev/null || ! clang++ -fsanitize=fuzzer "$tmp/hang.cpp" -o "$tmp/hang" 2>/dev/null; then
  echo "no clang with libFuzzer: skipped"
  exit 77
fi

# Blanks in the checkout's path and in the temporary folder's, as
# libFuzzer's workers must still be started.
tree="$tmp/a tree"
mkdir -p "$tmp/a temp folder"
mkdir -p "$tree/scripts" "$tree/corpus" "$tmp/path"
cp "$source_root/scripts/fuzz.sh" "$tree/scripts/"
printf '#!/bin/sh\n' >"$tree/scripts/install-deps.sh"
chmod +x "$tree/scripts/install-deps.sh"
printf 'H' >"$tree/corpus/hang"
printf 'a' >"$tree/corpus/plain"
# The build: configuring lists the target, building it copies the program.
cat >"$tmp/path/cmake" <<SH
#!/bin/sh
if [ "\$1" = --build ]; then
  mkdir -p build/fuzz/bin && cp "$tmp/hang" build/fuzz/bin/hang
else
  mkdir -p build/fuzz && printf 'hang\t%s\n' "$tree/corpus" >build/fuzz/fuzz-targets.txt
fi
SH
chmod +x "$tmp/path/cmake"

failed=0
for jobs in 1 2; do
  status=0
  # The run ends with this test (the fuzzer takes fuzz.sh's process).
  PATH="$tmp/path:$PATH" PER_INPUT_SECONDS=2 TMPDIR="$tmp/a temp folder" setpriv --pdeathsig KILL bash "$tree/scripts/fuzz.sh" hang 90 \
    --jobs "$jobs" >"$tmp/out" 2>&1 || status=$?
  if [ "$status" -ne 70 ] || grep -q 'fuzzed for 90 seconds' "$tmp/out" ||
    [ -z "$(ls "$tree/build/fuzz/artifacts-hang/" | grep '^timeout-')" ]; then
    echo "FAIL --jobs $jobs: exit $status (wanted 70, at the hanging input); the run's last lines:"
    tail -n 15 "$tmp/out"
    failed=1
  else
    echo "ok   --jobs $jobs: the hanging input ended the run (exit 70, $(ls "$tree/build/fuzz/artifacts-hang/" | head -n 1))"
  fi
  rm -rf "$tree/build/fuzz/artifacts-hang" "$tree/build/fuzz/corpus-hang"
done
exit "$failed"
