#!/usr/bin/env bash
# CI's handling of signals (.ci/steps.sh, as .ci/run uses it) with stand-in
# steps: a step that is a tree of processes ignoring SIGINT (as a build's
# or a test's helpers may), one of them stopped (SIGSTOP), one in a session
# of its own whose parent has ended (an orphan, as a daemon is), and a tree
# running beside it as the ThreadSanitizer build does. A first signal, to
# the run or to its whole process group, starts the clean-up; a second one
# comes while it runs (as soon as it is seen running, or 0.1 to 0.3 s after
# the first). Each round checks the exit status (129, 130 or 143) and that
# nothing of the trees is left. Exit 0 when every round passed.
#   signals_test.sh
# (Its other roles, "harness" and "node", are its own stand-ins.)
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
root=$(cd "$(dirname "$0")/../.." && pwd)

# node DEPTH WIDTH MARKER [stopped]: WIDTH nodes of DEPTH - 1 beneath this
# one, a sleep at depth 0; with "stopped", also a sleep held by SIGSTOP.
# Every process has MARKER on its command line.
node() {
  local depth=$1 width=$2 marker=$3 i
  trap '' INT
  if [ "$depth" -eq 0 ]; then exec sleep "$marker"; fi
  for ((i = 0; i < width; i++)); do bash "$self" node $((depth - 1)) "$width" "$marker" & done
  if [ "${4:-}" = stopped ]; then
    sleep "$marker" &
    kill -STOP $!
    (setsid sleep "$marker" &)
  fi
  wait
}

# harness MARKER: the run, as .ci/run runs its steps.
harness() {
  local marker=$1
  # shellcheck source=../steps.sh
  source "$root/.ci/steps.sh"
  ci_become_subreaper "$self" harness "$marker"
  tsan_build=""
  ci_trees=(step tsan_build)
  ci_traps
  bash "$self" node 2 3 "$marker" &
  tsan_build=$!
  run_step bash "$self" node 3 4 "$marker" stopped
  exit 0
}

case "${1:-}" in
  node) shift; node "$@"; exit 0 ;;
  harness) shift; harness "$@" ;;
esac

# The processes (not zombies) with one of the MARKERs as an argument.
marked() {
  local dir state arg m hit args
  for dir in /proc/[0-9]*; do
    { mapfile -d '' -t args <"$dir/cmdline"; } 2>/dev/null || continue
    hit=""
    for arg in "${args[@]:1}"; do
      for m in "$@"; do [ "$arg" = "$m" ] && hit=1; done
    done
    [ -n "$hit" ] || continue
    { read -r state <"$dir/stat"; } 2>/dev/null || continue
    state=${state##*) }
    [ "${state%% *}" = Z ] || echo "${dir#/proc/}"
  done
}
# Whether one of process $1's children is stopped.
held() {
  local pid state
  for pid in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    { read -r state <"/proc/$pid/stat"; } 2>/dev/null || continue
    state=${state##*) }
    [ "${state%% *}" = T ] && return 0
  done
  return 1
}
# Whether process $1 still runs (a zombie does not).
running() {
  local state
  { read -r state <"/proc/$1/stat"; } 2>/dev/null || return 1
  state=${state##*) }
  [ "${state%% *}" != Z ]
}
# (1 + 3 + 9) beside, (1 + 4 + 16 + 64 + 1 + 1) in the step.
expected=100

# guard FILE: ends the processes marked with one of FILE's markers when this
# test ends, also when it is killed (the parent-death signal reaches it).
guard() {
  trap 'mapfile -t m <"$1"; [ ${#m[@]} -eq 0 ] || for p in $(marked "${m[@]}"); do kill -KILL "$p"; done; exit 0' TERM
  while :; do sleep 1 & wait $!; done
}
case "${1:-}" in
  guard) shift; guard "$@" ;;
esac
markers=$(mktemp)
setpriv --pdeathsig TERM bash "$self" guard "$markers" &
guard_pid=$!
leftovers() {
  kill -TERM "$guard_pid" 2>/dev/null
  wait "$guard_pid" 2>/dev/null
  rm -f "$markers"
}
trap leftovers EXIT
trap 'exit 130' INT TERM HUP

failed=0
# round SIGNAL STATUS TARGET GAP: TARGET "run" signals the run's process,
# "group" its whole process group; GAP "seen" sends the second signal as
# soon as the clean-up is seen running, else after GAP seconds.
round() {
  local sig=$1 want=$2 target=$3 gap=$4 marker harness n i status left
  marker=$((7000000 + RANDOM * 64 + $(wc -l <"$markers")))
  echo "$marker" >>"$markers"
  # As .ci/run starts from a shell: SIGINT not ignored (bash ignores it in
  # what it runs in the background).
  setpriv --pdeathsig KILL env --default-signal=INT setsid bash "$self" harness "$marker" &
  harness=$!
  for ((i = 0; i < 600; i++)); do
    n=$(marked "$marker" | wc -l)
    [ "$n" -ge "$expected" ] && break
    sleep 0.1
  done
  if [ "$n" -lt "$expected" ]; then
    echo "FAIL $sig to the $target: only $n of the $expected stand-in processes started within 60 s"
    failed=1
    return
  fi
  local to=$harness
  [ "$target" = group ] && to=-$harness
  kill "-$sig" -- "$to"
  if [ "$gap" = seen ]; then
    # The clean-up holds each process (SIGSTOP) before it ends it: the
    # second signal as soon as one of the run's children is held.
    for ((i = 0; i < 3000; i++)); do
      held "$harness" && break
      sleep 0.01
    done
  else
    sleep "$gap"
  fi
  kill "-$sig" -- "$to" 2>/dev/null || true
  status=0
  for ((i = 0; i < 600; i++)); do
    running "$harness" || break
    sleep 0.1
  done
  if running "$harness"; then
    echo "the run still runs 60 s after the second signal: killing it"
    kill -KILL "$harness"
  fi
  wait "$harness" || status=$?
  left=$(marked "$marker" | wc -l)
  if [ "$status" -ne "$want" ] || [ "$left" -ne 0 ]; then
    echo "FAIL $sig to the $target, the second $gap: exit $status (wanted $want), $left processes left"
    for p in $(marked "$marker"); do ps -o pid,ppid,stat,cmd -p "$p" | tail -1; done
    failed=1
  else
    echo "ok   $sig to the $target, the second $gap: exit $status, nothing left"
  fi
}

round INT 130 run seen
round INT 130 group seen
round TERM 143 run 0.1
round INT 130 group 0.2
round HUP 129 run 0.3
exit "$failed"
