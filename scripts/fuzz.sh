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
#
# A run that loaded no seed from a corpus that has some, or that ended at no
# coverage, fuzzed blind: it fails (exit 1), saying so, whatever libFuzzer
# said. With --jobs above 1 libFuzzer passes its folders to its workers
# through shell lines it does not quote, so the run works in a folder of
# plain characters of its own (under TMPDIR, or /tmp where TMPDIR's path is
# not plain) that links to the program, the corpus and the findings' folder,
# and it refuses (exit 2) when there is no such folder to be had. The code
# under test gets a temporary folder (TMPDIR) in there.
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

# How many files the folders hold (missing ones hold none).
count_files() {
  local folder n=0
  for folder in "$@"; do
    if [ -n "$folder" ] && [ -d "$folder" ]; then n=$((n + $(find -L "$folder" -type f | wc -l))); fi
  done
  echo "$n"
}

# What a run's log says: the seeds it loaded, the coverage its seeds gave
# (one process only) and the coverage it ended at; "-" where it says nothing.
seeds_loaded() {
  sed -n -e 's/.*INFO: -fork=[0-9]*: \([0-9]*\) seed inputs.*/\1/p' \
    -e 's/.*INFO: seed corpus: files: \([0-9]*\).*/\1/p' "$1" | head -n 1 | grep . || echo -
}
seed_coverage() {
  sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' "$1" | head -n 1 | grep . || echo -
}
final_coverage() {
  grep -o 'cov: [0-9]*' "$1" | tail -n 1 | awk '{ print $2 }' | grep . || echo -
}

# Why a run that libFuzzer ended well fuzzed blind, or nothing when it did
# not: no seed loaded of the `given` ones, or no coverage at its end.
blind_reason() {
  local log=$1 given=$2 loaded cov
  loaded=$(seeds_loaded "$log")
  cov=$(final_coverage "$log")
  if [ "$given" -gt 0 ] && { [ "$loaded" = - ] || [ "$loaded" -eq 0 ]; }; then
    echo "it loaded no seed of the $given in its corpus"
  elif [ "$cov" = - ] || [ "$cov" -eq 0 ]; then
    echo "it ended at no coverage"
  fi
}

# One run of a campaign: its working corpus, log and findings stay in $dir.
run_one() {
  local name=$1 secs=$2 dir=$3 seeds
  seeds=$(corpus_of "$name")
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [ -n "$seeds" ] && [ -d "$seeds" ]; then cp -R "$seeds/." "$dir/corpus/"; fi
  count_files "$dir/corpus" >"$dir/given"
  local status=0
  # The run's own folder is its current one: files a harness leaves stay there.
  (cd "$dir" && exec "$root/build/fuzz/bin/$name" -max_total_time="$secs" -timeout="$per_input" \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus") >"$dir/log" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

# A finished run's line of the table: target, executions, seeds loaded of
# those given, coverage of the seeds and at the end, result; a run whose
# coverage did not grow past its seeds' is marked "(flat)" after its result.
report_one() {
  local name=$1 dir=$2 status execs given loaded seedcov cov result blind note=
  status=$(cat "$dir/status" 2>/dev/null || echo "?")
  execs=$(awk '/stat::number_of_executed_units:/ { n = $2 } END { print n == "" ? "-" : n }' "$dir/log")
  given=$(cat "$dir/given" 2>/dev/null || echo 0)
  loaded=$(seeds_loaded "$dir/log")
  seedcov=$(seed_coverage "$dir/log")
  cov=$(final_coverage "$dir/log")
  blind=$(blind_reason "$dir/log" "$given")
  if [ "$status" = 0 ] && [ -n "$blind" ]; then
    result="blind: $blind"
  elif [ "$status" = 0 ]; then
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
  case $seedcov$cov in *-*) ;; *) [ "$cov" -gt "$seedcov" ] || note=" (flat)" ;; esac
  printf '%-40s %12s %9s %8s %8s  %s\n' "$name" "$execs" "$loaded/$given" "$seedcov" "$cov" "$result$note"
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
  printf '%-40s %12s %9s %8s %8s  %s\n' target executions seeds seedcov coverage result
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
  echo "logs: $base/<target>/log; (flat): no coverage past the seeds'"
  return "$found"
}

# Runs a fuzzer, its output shown as it comes and kept in the log file $1;
# its exit status in $status. It ends with this script, also when this
# script is killed; a signal to this script is passed on to it.
run_fuzzer() {
  local log=$1 tailer fuzzer
  shift
  : >"$log"
  local pdeath=()
  if command -v setpriv >/dev/null; then pdeath=(setpriv --pdeathsig KILL); fi
  ${pdeath[@]+"${pdeath[@]}"} "$@" >"$log" 2>&1 &
  fuzzer=$!
  tail -n +1 -f --pid="$fuzzer" "$log" &
  tailer=$!
  trap 'kill -TERM "$fuzzer" 2>/dev/null || true' INT TERM HUP
  status=0
  wait "$fuzzer" || status=$?
  # A signal ends the wait, not the fuzzer: wait for it to end.
  while [ "$status" -gt 128 ] && kill -0 "$fuzzer" 2>/dev/null; do
    status=0
    wait "$fuzzer" || status=$?
  done
  trap - INT TERM HUP
  wait "$tailer" || true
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
# A target's name is a plain word: it names the run's folder and its link.
case $name in '' | *[!A-Za-z0-9_.-]*) usage ;; esac
[ "${jobs:-1}" -ge 1 ] || usage

if [ "$all" = 1 ]; then
  campaign "$secs" "${jobs:-$(nproc)}"
  exit $?
fi

configure
cmake --build build/fuzz -j "${jobs:-$(nproc)}" --target "$name"
corpus=$(corpus_of "$name")
root=$(pwd)
program=$root/build/fuzz/bin/$name
# Absolute paths, whatever folder a harness works in.
work=$root/build/fuzz/corpus-$name
artifacts=$root/build/fuzz/artifacts-$name
log=$root/build/fuzz/log-$name
mkdir -p "$work" "$artifacts"
given=$(count_files "$work" "$corpus")
echo "findings go to $artifacts/"
args=(-max_total_time="$secs" -timeout="$per_input" -print_final_stats=1)

if [ "${jobs:-1}" -gt 1 ]; then
  # libFuzzer's fork mode runs its workers and merges as shell lines that
  # hold the program's, the folders' and its temporary folder's paths
  # unquoted: a blank splits one, a quote breaks the line. The run works in
  # a fresh folder whose path holds none, with links to ours.
  plain() { case $1 in /*) case $1 in *[!A-Za-z0-9._/+-]*) return 1 ;; esac ;; *) return 1 ;; esac; }
  base=${TMPDIR:-/tmp}
  plain "$base" && [ -d "$base" ] && [ -w "$base" ] || base=/tmp
  if ! plain "$base" || ! [ -d "$base" ] || ! [ -w "$base" ] ||
    ! run=$(mktemp -d "$base/pelmora-fuzz-$name.XXXXXX" 2>/dev/null) || ! plain "$run"; then
    echo "fuzz.sh: --jobs $jobs needs a writable folder whose path holds only letters, digits and ._+-/" \
      "(libFuzzer passes it to its workers unquoted); neither TMPDIR (${TMPDIR:-unset}) nor /tmp is one:" \
      "set TMPDIR to such a folder, or run with --jobs 1" >&2
    exit 2
  fi
  trap 'rm -rf "$run"' EXIT
  ln -s "$program" "$run/$name"
  ln -s "$work" "$run/corpus"
  ln -s "$artifacts" "$run/artifacts"
  mkdir "$run/tmp"
  seeds=()
  if [ -n "$corpus" ]; then
    ln -s "$corpus" "$run/seeds"
    seeds=("$run/seeds")
  fi
  # The workers start in the run's folder: files a harness leaves go with it.
  cd "$run"
  # libFuzzer's own temporary folder and the code under test's: the
  # harnesses keep their scratch files in the temporary folder.
  export TMPDIR=$run/tmp
  # In fork mode libFuzzer would count a timeout and go on to SECONDS.
  run_fuzzer "$log" "$run/$name" "${args[@]}" -artifact_prefix="$run/artifacts/" -fork="$jobs" \
    -ignore_timeouts=0 "$run/corpus" ${seeds[@]+"${seeds[@]}"}
  if grep -qF "$run/artifacts/" "$log"; then
    echo "fuzz.sh: what the lines above put in $run/artifacts/ is in $artifacts/" >&2
  fi
else
  run_fuzzer "$log" "$program" "${args[@]}" -artifact_prefix="$artifacts/" "$work" ${corpus:+"$corpus"}
fi
if [ "$status" -eq 0 ]; then
  blind=$(blind_reason "$log" "$given")
  if [ -n "$blind" ]; then
    echo "fuzz.sh: the run of $name fuzzed blind: $blind (its log: $log)" >&2
    exit 1
  fi
fi
exit "$status"
