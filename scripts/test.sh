#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test. Extra arguments go to ctest (e.g. -L OrbalCore, -R Name).
#
# scripts/test.sh --tsan [ctest arguments]: the same with ThreadSanitizer in
# its own build folder (build/tsan). With -L LABELS only the test programs of
# those deliverables (named <Label>_*) are built, as a full ThreadSanitizer
# build is long; without, everything is.
#
# --build-only (first, or right after --tsan) stops after the build, and
# --tests-only runs the tests of an earlier build: .ci/run builds
# ThreadSanitizer's tree beside the checked run's tests.
# PELMORA_DEPS_INSTALLED=1: the packages were just installed by the caller;
# the install phase is left out.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase's time as one line ("[ci] build: 812 s"), so a slow phase shows
# in every log; ThreadSanitizer's phases carry its name.
phase_prefix=""
[[ "${1:-}" == "--tsan" ]] && phase_prefix="ThreadSanitizer "
phase_start=$SECONDS
phase_done() {
  echo "[ci] ${phase_prefix}$1: $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

if [[ "${PELMORA_DEPS_INSTALLED:-}" != 1 ]]; then
  scripts/install-deps.sh
  phase_done install
fi
jobs=$(nproc)

# Runs the ThreadSanitizer tests in the current folder (build/tsan) and exits.
tsan_run_tests() {
  # Some kernels randomise mappings more than ThreadSanitizer's layout allows.
  local run=()
  if [[ -r /proc/sys/vm/mmap_rnd_bits ]] && (($(cat /proc/sys/vm/mmap_rnd_bits) > 28)) &&
    command -v setarch > /dev/null; then
    run=(setarch "$(uname -m)" -R)
  fi
  export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:halt_on_error=0}
  local status=0
  "${run[@]}" ctest --output-on-failure -j "$jobs" --timeout 900 "$@" || status=$?
  phase_done tests
  exit "$status"
}

tsan=0
if [[ "${1:-}" == "--tsan" ]]; then
  tsan=1
  shift
fi
steps=all
case "${1:-}" in
  --build-only) steps=build; shift ;;
  --tests-only) steps=tests; shift ;;
esac
# ctest ignores what it does not know: a mode given out of place would build
# or test another tree than the one asked for, without a word.
for arg in "$@"; do
  case "$arg" in
    --tsan | --build-only | --tests-only)
      echo "test.sh: $arg goes first (--tsan, then --build-only or --tests-only, then ctest's arguments)" >&2
      exit 2 ;;
  esac
done

if ((tsan)); then
  if [[ "$steps" == tests ]]; then
    [[ -f build/tsan/CTestTestfile.cmake ]] || { echo "test.sh: no ThreadSanitizer build in build/tsan" >&2; exit 1; }
    cd build/tsan
    tsan_run_tests "$@"
  fi
  tsan_flags="-fsanitize=thread -fno-omit-frame-pointer -O1 -g1"
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMORA_SANITIZE=OFF -DPELMORA_BENCH=OFF \
    "-DCMAKE_C_FLAGS=$tsan_flags" "-DCMAKE_CXX_FLAGS=$tsan_flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread" \
    "-DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread"
  phase_done configure
  # The labels asked for, from "-L X", "-LX", "--label-regex X".
  labels=""
  args=("$@")
  for ((i = 0; i < ${#args[@]}; ++i)); do
    case "${args[i]}" in
      -L | --label-regex) labels="${args[i + 1]:-}" ;;
      -L?*) labels="${args[i]#-L}" ;;
    esac
  done
  targets=()
  if [[ -n "$labels" ]]; then
    mapfile -t targets < <(ninja -C build/tsan -t targets all |
      sed -n 's/^\([A-Za-z0-9_]*\): phony$/\1/p' | grep -E "^($labels)_[A-Za-z0-9_]*_test$" || true)
  fi
  if ((${#targets[@]} > 0)); then
    cmake --build build/tsan -j "$jobs" --target "${targets[@]}"
  else
    cmake --build build/tsan -j "$jobs"
  fi
  phase_done build
  [[ "$steps" == build ]] && exit 0
  cd build/tsan
  tsan_run_tests "$@"
fi

if [[ "$steps" != tests ]]; then
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMORA_SANITIZE=ON -DPELMORA_BENCH=OFF
  phase_done configure
  # The build lists each test program's cases as soon as it is linked; a
  # listing allocates nothing to check, and the leak check at its exit was a
  # third of each listing's time. The tests themselves keep it (below).
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" cmake --build build/test -j "$jobs"
  phase_done build
  [[ "$steps" == build ]] && exit 0
elif [[ ! -f build/test/CTestTestfile.cmake ]]; then
  echo "test.sh: no checked build in build/test" >&2
  exit 1
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build/test
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 "$@" || status=$?
phase_done tests
exit "$status"
