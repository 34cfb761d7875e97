#!/usr/bin/env bash
# What CI's start and clean-up (.ci/steps.sh) say when things go wrong:
# - on an architecture it knows no prctl number for, the run says on stderr
#   that it is no child subreaper (as when prctl refuses) and goes on;
# - without perl, it fails with a "[ci]" line that says what needs perl and
#   how to install it;
# - a step that outlives its SIGTERM is named once on the "killed:" line.
# Exit 0 when every check passed.
#   messages_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
steps=$root/.ci/steps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset CI_SUBREAPER
failed=0
fail() {
  echo "FAIL $1"
  failed=1
}

# A folder of commands: uname answering -m with $2, and links to the
# commands the start needs (never perl).
commands() {
  local dir=$1 machine=$2 c
  mkdir -p "$dir"
  printf '#!%s\necho %s\n' "$(command -v bash)" "$machine" >"$dir/uname"
  chmod +x "$dir/uname"
  for c in bash env sleep cat; do ln -sf "$(command -v "$c")" "$dir/$c"; done
}

# An architecture without a known prctl number.
commands "$work/odd" s390x
status=0
PATH=$work/odd:$PATH bash -c 'source "$1"; ci_become_subreaper "$0"; echo went on' \
  "$work/none" "$steps" >"$work/odd.out" 2>"$work/odd.err" || status=$?
if [ "$status" -ne 0 ] || [ "$(cat "$work/odd.out")" != "went on" ]; then
  fail "unknown architecture: exit $status, output: $(cat "$work/odd.out" "$work/odd.err")"
elif ! grep -q '^\[ci\] not a child subreaper: .*s390x' "$work/odd.err"; then
  fail "unknown architecture: nothing said on stderr: '$(cat "$work/odd.err")'"
else
  echo "ok   unknown architecture: said on stderr, the run went on"
fi

# No perl on PATH.
commands "$work/noperl" x86_64
status=0
PATH=$work/noperl "$work/noperl/bash" -c 'source "$1"; ci_become_subreaper "$0"; echo went on' \
  "$work/none" "$steps" >"$work/noperl.out" 2>"$work/noperl.err" || status=$?
said=$(cat "$work/noperl.out" "$work/noperl.err")
if [ "$status" -eq 0 ] || grep -q 'went on' <<<"$said"; then
  fail "without perl: the run went on (exit $status): $said"
elif ! grep -q '^\[ci\] start: .*perl.*subreaper.*apt-get install perl' <<<"$said"; then
  fail "without perl: no [ci] line saying what needs perl and how to get it: '$said'"
else
  echo "ok   without perl: exit $status, $(head -1 <<<"$said")"
fi

# A step that ignores SIGTERM: ended by SIGKILL after 10 s, named once.
marker=$((8000000 + RANDOM))
status=0
setpriv --pdeathsig KILL bash -c '
  source "$1"
  ci_trees=(step)
  ci_traps
  setpriv --pdeathsig KILL bash -c "trap \"\" TERM; : >\"\$0\"; exec sleep $2" "$3/ready" &
  step=$!
  for ((i = 0; i < 600; i++)); do [ -e "$3/ready" ] && break; sleep 0.1; done
  echo "step=$step"
  exit 3' _ "$steps" "$marker" "$work" >"$work/kill.out" 2>"$work/kill.err" || status=$?
step=$(sed -n 's/^step=//p' "$work/kill.out")
killed=$(sed -n 's/^\[ci\] still running 10 s after SIGTERM, killed: //p' "$work/kill.err")
if [ "$status" -ne 3 ]; then
  fail "a step that ignores SIGTERM: exit $status (wanted 3): $(cat "$work/kill.err")"
elif [ -z "$step" ] || [ "$killed" != "$step" ]; then
  fail "a step that ignores SIGTERM: 'killed: $killed', wanted 'killed: $step'"
elif pgrep -f "^sleep $marker\$" >/dev/null; then
  fail "a step that ignores SIGTERM: still running after the run ended"
else
  echo "ok   a step that ignores SIGTERM: killed: $killed"
fi
exit "$failed"
