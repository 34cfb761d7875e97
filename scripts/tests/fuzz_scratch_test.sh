#!/usr/bin/env bash
# scripts/tests/fuzz_scratch_test.sh BUILD: the fuzz targets keep their
# scratch files in the temporary folder they are given (TMPDIR), which the
# platform counts as a host folder, never under a literal /tmp: the tree's
# corpus replays (label fuzz) run with /tmp read-only and TMPDIR a folder
# of the test's own. A target that wrote under /tmp instead would read back
# its input as a path on drive C under any other TMPDIR, and fuzz blind.
# Exit 77 (skipped) where no mount namespace can be made (not root).
set -euo pipefail
tests_tree=${1:?usage: fuzz_scratch_test.sh BUILD}
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "no mount namespace can be made here: skipped"
  exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-scratch.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/runner" "$tmp/t"
printf 'subdirs("%s")\n' "$(printf '%s' "$tests_tree" | sed 's/[\\"$]/\\&/g')" >"$tmp/runner/CTestTestfile.cmake"

# In a mount namespace of its own: /tmp read-only, the test's folder and
# the build tree (either may lie beneath /tmp) writable as before.
status=0
# shellcheck disable=SC2016
unshare -m --propagation private sh -c '
  set -e
  mount --bind /tmp /tmp
  mount -o remount,bind,ro /tmp
  for folder in "$1" "$2"; do
    mount --bind "$folder" "$folder"
    mount -o remount,bind,rw "$folder"
  done
  if touch /tmp/.fuzz-scratch-probe 2>/dev/null; then echo "/tmp stayed writable" >&2; exit 3; fi
  cd "$1/runner"
  TMPDIR="$1/t" exec ctest -L "^fuzz\$" -j 2 --output-on-failure
' sh "$tmp" "$tests_tree" >"$tmp/log" 2>&1 || status=$?
if [ "$status" -eq 0 ] && grep -q '100% tests passed' "$tmp/log"; then
  echo "ok   the fuzz targets' replays pass with /tmp read-only ($(grep -o 'out of [0-9]*' "$tmp/log" | tail -n 1))"
  exit 0
fi
grep -A 40 'The following tests FAILED\|No tests were found' "$tmp/log" | head -n 50
grep -B 2 -A 20 '\*\*\*Failed\|\*\*\*Exception\|\*\*\*Timeout' "$tmp/log" | head -n 120
tail -n 5 "$tmp/log"
echo "FAIL fuzz targets' replays fail with /tmp read-only and TMPDIR=$tmp/t (exit $status)"
exit 1
