#!/usr/bin/env bash
# scripts/fuzz.sh from a checkout whose path holds a blank and a quote, under
# a TMPDIR whose path holds them too, with one process and with several:
# the run loads its seed (a target marks the one input no fuzzer guesses),
# keeps what it finds and ends well. A run that loaded no seed or ended at
# no coverage fails, whatever libFuzzer said; a campaign's table shows the
# seeds each target loaded and marks one that did not grow past its seeds.
# fuzz.sh runs as it is in a copy of the tree whose build (a cmake
# stand-in) compiles a tiny target and copies stand-ins of blind runs.
# Exit 77 (skipped) without clang's libFuzzer.
set -euo pipefail
source_root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-seeds.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$tmp"' EXIT
cat >"$tmp/seeded.cpp" <<'CPP'
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

static uint64_t Fnv(const uint8_t* data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

static volatile int sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kSeed[] = "the seed of this test, which no fuzzer guesses";
    static const uint64_t want = Fnv(reinterpret_cast<const uint8_t*>(kSeed), sizeof kSeed - 1);
    if (Fnv(data, size) == want) {
        if (const char* mark = std::getenv("SEED_MARK")) {
            if (std::FILE* f = std::fopen(mark, "w")) std::fclose(f);
        }
    }
    // Something to find past the seed.
    if (size > 0) {
        switch (data[0]) {
            case 'a': sink = 1; break;
            case 'k': sink = 2; break;
            case 'q': sink = 3; break;
            case 'z': sink = 4; break;
        }
    }
    return 0;
}
CPP
if ! command -v clang++ >/dev/null || ! clang++ -fsanitize=fuzzer "$tmp/seeded.cpp" -o "$tmp/seeded" 2>/dev/null; then
  echo "no clang with libFuzzer: skipped"
  exit 77
fi
# A run that libFuzzer ends well having loaded no seed and covered nothing,
# in the words of both its modes; and one whose coverage stays at its seeds'.
cat >"$tmp/blind" <<'SH'
#!/bin/sh
echo "INFO: -fork=2: 0 seed inputs, starting to fuzz in /tmp/libFuzzerTemp.1.dir"
echo "INFO: seed corpus: files: 0 min: 0b max: 0b total: 0b rss: 30Mb"
echo "#1: cov: 0 ft: 0 corp: 0 exec/s 0 oom/timeout/crash: 0/0/0 time: 1s job: 1 dft_time: 0"
echo "stat::number_of_executed_units: 10"
exit 0
SH
cat >"$tmp/flat" <<'SH'
#!/bin/sh
echo "INFO: seed corpus: files: 1 min: 5b max: 5b total: 5b rss: 30Mb"
echo "#2	INITED cov: 7 ft: 7 corp: 1/5b exec/s: 0 rss: 30Mb"
echo "#100	DONE   cov: 7 ft: 7 corp: 1/5b lim: 4 exec/s: 100 rss: 30Mb"
echo "stat::number_of_executed_units: 100"
exit 0
SH
chmod +x "$tmp/blind" "$tmp/flat"

tree="$tmp/it's a tree"
mkdir -p "$tree/scripts" "$tmp/path" "$tmp/marks" "$tmp/it's a temp folder"
cp "$source_root/scripts/fuzz.sh" "$tree/scripts/"
printf '#!/bin/sh\n' >"$tree/scripts/install-deps.sh"
chmod +x "$tree/scripts/install-deps.sh"
for name in seeded blind flat; do
  mkdir -p "$tree/corpus/$name"
done
printf '%s' "the seed of this test, which no fuzzer guesses" >"$tree/corpus/seeded/seed"
printf 'seed!' >"$tree/corpus/blind/seed"
printf 'seed!' >"$tree/corpus/flat/seed"
# The build: configuring lists the targets, building copies the programs.
cat >"$tmp/path/cmake" <<SH
#!/bin/sh
if [ "\$1" = --build ]; then
  mkdir -p build/fuzz/bin && cp "$tmp/seeded" "$tmp/blind" "$tmp/flat" build/fuzz/bin/
else
  mkdir -p build/fuzz
  for name in blind flat seeded; do printf '%s\t%s\n' "\$name" "$tree/corpus/\$name"; done >build/fuzz/fuzz-targets.txt
fi
SH
chmod +x "$tmp/path/cmake"

fuzz() {
  # The run ends with this test (fuzz.sh's fuzzer ends with fuzz.sh).
  PATH="$tmp/path:$PATH" TMPDIR="$tmp/it's a temp folder" setpriv --pdeathsig KILL \
    bash "$tree/scripts/fuzz.sh" "$@" >"$tmp/out" 2>&1
}

failed=0
fail() {
  echo "FAIL $1; the run's last lines:"
  tail -n 15 "$tmp/out" | sed 's/^/  /'
  failed=1
}

for jobs in 1 2; do
  status=0
  SEED_MARK="$tmp/marks/$jobs" fuzz seeded 6 --jobs "$jobs" || status=$?
  kept=$(find "$tree/build/fuzz/corpus-seeded" -type f 2>/dev/null | wc -l)
  if [ "$status" -ne 0 ]; then
    fail "--jobs $jobs: exit $status (wanted 0)"
  elif [ ! -e "$tmp/marks/$jobs" ]; then
    fail "--jobs $jobs: the seed never reached the target"
  elif [ "$kept" -eq 0 ]; then
    fail "--jobs $jobs: nothing the run found was kept in build/fuzz/corpus-seeded"
  else
    echo "ok   --jobs $jobs: the seed was loaded and $kept new inputs kept"
  fi
  rm -rf "$tree/build/fuzz/corpus-seeded"
done

for jobs in 1 2; do
  status=0
  fuzz blind 5 --jobs "$jobs" || status=$?
  if [ "$status" -eq 0 ] || ! grep -q 'fuzzed blind: it loaded no seed of the 1 in its corpus' "$tmp/out"; then
    fail "--jobs $jobs: a blind run ended with exit $status, not as a failure that says why"
  else
    echo "ok   --jobs $jobs: a blind run fails (exit $status) and says why"
  fi
done

status=0
fuzz --all 2 --jobs 3 || status=$?
row() { grep "^$1 " "$tmp/out" | tr -s ' '; }
if [ "$status" -ne 1 ]; then
  fail "the campaign with a blind run ended with exit $status (wanted 1)"
elif ! row seeded | grep -q '^seeded [0-9]* 1/1 [0-9]* [0-9]* ok'; then
  fail "the campaign's row of the seeded target does not show its seed loaded: $(row seeded)"
elif ! row blind | grep -q ' 0/1 - 0 blind: it loaded no seed of the 1 in its corpus'; then
  fail "the campaign's row of the blind target does not say so: $(row blind)"
elif ! row flat | grep -q ' 1/1 7 7 ok (flat)$'; then
  fail "the campaign's row of a target that did not grow past its seeds does not mark it: $(row flat)"
else
  echo "ok   the campaign's table shows the seeds loaded, a blind run and a flat one"
fi
exit "$failed"
