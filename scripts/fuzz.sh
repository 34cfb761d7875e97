#!/usr/bin/env bash
# scripts/fuzz.sh NAME [SECONDS] [--jobs N]: builds fuzz target NAME with clang
# and libFuzzer (ASan and UBSan on), N compile jobs (default: as many as there
# are cores), and runs it for SECONDS (default 60) on its corpus in N
# processes at once (libFuzzer's fork mode when N is above 1; default 1).
#
# scripts/fuzz.sh --all SECONDS [--jobs N]: a campaign. Builds the whole fuzz
# tree, then runs every target for SECONDS, N at once (default: as many as
# there are cores; N also bounds the build), each on a working copy of its
# corpus under build/fuzz/campaign/<target>. Ends with a table (target,
# executions, coverage, result) and the paths of what the runs found; the
# exit status is 1 when any run found something.
#
# Either way one input that runs longer than PER_INPUT_SECONDS (25) is a
# finding ("timeout", the input kept), so a hanging input ends its run
# (libFuzzer's exit 70) instead of holding its slot until SECONDS are up;
# with --jobs above 1 too: that run's other processes end with it.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/fuzz.sh NAME [SECONDS] [--jobs N] | scripts/fuzz.sh --all SECONDS [--jobs N]" >&2
  exit 2
}

# The longest one input may run: far above any harness's slowest real input
# (a few seconds under the sanitizers), far below a campaign's SECONDS.
per_input=${PER_INPUT_SECONDS:-25}

configure() {
  scripts/install-deps.sh
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DPELMORA_SANITIZE=ON -DPELMORA_FUZZ=ON -DPELMORA_TESTS=OFF -DPELMORA_BENCH=OFF >/dev/null
}

# The corpus folder of a target, from the list the configure step writes.
corpus_of() {
  awk -F '\t' -v n="$1" '$1 == n { print $2 }' build/fuzz/fuzz-targets.txt
}

# One run of a campaign: its working corpus, log and findings stay in $dir.
run_one() {
  local name=$1 secs=$2 dir=$3 seeds
  seeds=$(corpus_of "$name")
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [ -n "$seeds" ] && [ -d "$seeds" ]; then cp -R "$seeds/." "$dir/corpus/"; fi
  local status=0
  # The run's own folder is its current one: files a harness leaves stay there.
  (cd "$dir" && exec "$root/build/fuzz/bin/$name" -max_total_time="$secs" -timeout="$per_input" \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus") >"$dir/log" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

# A finished run's line of the table: target, executions, coverage, result.
report_one() {
  local name=$1 dir=$2 status execs cov result
  status=$(cat "$dir/status" 2>/dev/null || echo "?")
  execs=$(awk '/stat::number_of_executed_units:/ { n = $2 } END { print n == "" ? "-" : n }' "$dir/log")
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -n 1 | awk '{ print $2 }')
  if [ "$status" = 0 ]; then
    result=ok
  elif grep -q 'ERROR: libFuzzer: out-of-memory' "$dir/log"; then
    result=oom
  elif grep -q 'ERROR: libFuzzer: timeout' "$dir/log"; then
    result=timeout
  elif grep -q 'ERROR: LeakSanitizer' "$dir/log"; then
    result=leak
  elif grep -q 'ERROR: AddressSanitizer\|runtime error:\|ERROR: UndefinedBehaviorSanitizer\|ERROR: libFuzzer: deadly signal' "$dir/log"; then
    result=crash
  else
    result="failed($status)"
  fi
  printf '%-40s %12s %8s  %s\n' "$name" "$execs" "${cov:--}" "$result"
  [ "$result" = ok ]
}

campaign() {
  local secs=$1 jobs=$2
  configure
  cmake --build build/fuzz -j "$jobs"
  root=$(pwd)
  local base=$root/build/fuzz/campaign
  mkdir -p "$base"
  mapfile -t targets < <(cut -f 1 build/fuzz/fuzz-targets.txt | sed '/^$/d')
  echo "campaign: ${#targets[@]} targets, ${secs} s each, ${jobs} at once"
  local running=0 name
  for name in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    run_one "$name" "$secs" "$base/$name" &
    running=$((running + 1))
  done
  wait || true

  local found=0
  printf '%-40s %12s %8s  %s\n' target executions coverage result
  for name in "${targets[@]}"; do
    report_one "$name" "$base/$name" || found=1
  done
  local artifacts
  artifacts=$(find "$base" -path '*/artifacts/*' -type f | sort)
  if [ -n "$artifacts" ]; then
    echo "artifacts:"
    echo "$artifacts"
  else
    echo "artifacts: none"
  fi
  echo "logs: $base/<target>/log"
  return "$found"
}

[ $# -ge 1 ] || usage
all=0
if [ "$1" = "--all" ]; then all=1; fi
name=$1
shift
# SECONDS: a campaign's must be given; one target runs 60 without.
secs=60
if [ $# -ge 1 ] && [ "$1" != --jobs ]; then
  secs=$1
  shift
elif [ "$all" = 1 ]; then
  usage
fi
jobs=
while [ $# -gt 0 ]; do
  case $1 in
    --jobs) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
    *) usage ;;
  esac
done
case $secs${jobs:-1}$per_input in *[!0-9]*) usage ;; esac
[ "${jobs:-1}" -ge 1 ] || usage

if [ "$all" = 1 ]; then
  campaign "$secs" "${jobs:-$(nproc)}"
  exit $?
fi

configure
cmake --build build/fuzz -j "${jobs:-$(nproc)}" --target "$name"
corpus=$(corpus_of "$name")
# Absolute paths, whatever folder a harness works in.
work=$(pwd)/build/fuzz/corpus-$name
artifacts=$(pwd)/build/fuzz/artifacts-$name
mkdir -p "$work" "$artifacts"
echo "findings go to $artifacts/"
if [ "${jobs:-1}" -gt 1 ]; then
  # libFuzzer starts its fork-mode workers through a command line that it
  # splits at blanks: the program and the findings' folder reach the
  # workers by paths relative to build/fuzz (no harness changes its current
  # folder), and its temporary folder is an absolute one without blanks,
  # as the code under test reads TMPDIR as it does in every other run.
  cd build/fuzz
  fork_tmp=$(pwd)/fork-tmp-$name
  case "$fork_tmp" in *[[:space:]]*) fork_tmp=$(mktemp -d "/tmp/pelmora-fuzz-$name.XXXXXX") ;; esac
  mkdir -p "$fork_tmp"
  # In fork mode libFuzzer would count a timeout and go on to SECONDS.
  TMPDIR="$fork_tmp" exec "bin/$name" -max_total_time="$secs" -timeout="$per_input" -print_final_stats=1 \
    -artifact_prefix="artifacts-$name/" -fork="$jobs" -ignore_timeouts=0 "$work" ${corpus:+"$corpus"}
fi
exec "$(pwd)/build/fuzz/bin/$name" -max_total_time="$secs" -timeout="$per_input" -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$work" ${corpus:+"$corpus"}
