#!/usr/bin/env bash
# The build's own commands work in a build folder whose name holds blanks
# and a quote ("it's a build"), as a checkout or a CI runner's folder may:
# the tree is configured there, every command the build would run must be
# one the shell reads as meant (sh -n), and a step that copies a file
# (the runtime's message catalogue) is run and leaves the file.
# Given a build tree and labels (quoted_folder_test.sh BUILD [-R REGEX]
# LABEL...), the tree's tests of those labels (chosen for the shell lines
# they build with paths; REGEX narrows them to those cases) then run with a
# temporary folder (TMPDIR) whose name holds a blank and a quote, where a
# path put in a shell line unquoted breaks.
# Exit 77 (skipped) without ninja.
set -euo pipefail
source_root=$(cd "$(dirname "$0")/../.." && pwd)
tests_tree=${1:-}
[ $# -eq 0 ] || shift
only=()
if [ "${1:-}" = -R ] && [ $# -ge 2 ]; then
  only=(-R "$2")
  shift 2
fi
labels=("$@")
command -v ninja >/dev/null || { echo "no ninja: skipped"; exit 77; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quoted-folder.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
build="$tmp/it's a build"

if ! cmake -S "$source_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMORA_SANITIZE=OFF \
  -DPELMORA_BENCH=ON >"$tmp/configure.log" 2>&1; then
  tail -n 30 "$tmp/configure.log"
  echo "FAIL the tree does not configure in $build"
  exit 1
fi

failed=0
count=0
while IFS= read -r line; do
  count=$((count + 1))
  if ! sh -n -c "$line" 2>"$tmp/sh.err"; then
    echo "FAIL the shell cannot read: $line"
    sed 's/^/  /' "$tmp/sh.err"
    failed=1
  fi
done < <(ninja -C "$build" -t commands)
echo "read $count commands"
[ "$count" -gt 0 ] || { echo "FAIL ninja lists no command"; failed=1; }

if ! cmake --build "$build" --target SolvaneRuntime_catalogue >"$tmp/build.log" 2>&1 ||
  [ ! -s "$build/bin/message.runtime.xml" ]; then
  tail -n 20 "$tmp/build.log"
  echo "FAIL the catalogue was not copied into $build/bin"
  failed=1
fi
[ "$failed" -eq 0 ] && echo "ok   every command reads as meant in $build"

if [ -n "$tests_tree" ] && [ "${#labels[@]}" -gt 0 ]; then
  # CTest runs the tree's tests from a folder of its own (its records stay
  # there, apart from those of the run this test is part of).
  runner="$tmp/runner"
  temp="$tmp/it's a temp folder"
  mkdir -p "$runner" "$temp"
  printf 'subdirs("%s")\n' "$(printf '%s' "$tests_tree" | sed 's/[\\"$]/\\&/g')" >"$runner/CTestTestfile.cmake"
  pattern="^($(IFS='|'; echo "${labels[*]}"))\$"
  if (cd "$runner" && TMPDIR="$temp" ctest -L "$pattern" -LE '^scripts$' ${only[@]+"${only[@]}"} -j 2 \
    --output-on-failure) \
    >"$tmp/tests.log" 2>&1 && grep -q '100% tests passed' "$tmp/tests.log"; then
    echo "ok   the tests of ${labels[*]} pass with TMPDIR=$temp ($(grep -o '[0-9]* tests passed\|out of [0-9]*' "$tmp/tests.log" | tail -n 1))"
  else
    grep -A 40 'The following tests FAILED\|tests failed out of\|No tests were found' "$tmp/tests.log" | head -n 60
    grep -B 2 -A 30 '\*\*\*Failed\|\*\*\*Exception\|\*\*\*Timeout' "$tmp/tests.log" | head -n 150
    echo "FAIL tests of ${labels[*]} fail with TMPDIR=$temp"
    failed=1
  fi
fi
exit "$failed"
