#!/usr/bin/env bash
# Acceptance runs of the download road, all on 127.0.0.1 (not run by CI):
# a netchecker, a crestpeer broker, the tracker (with its load balancer), two
# nginx CDN servers and a seeding tamvex_get; a large generated file (1 GiB
# by default) is then downloaded by leechers:
#   1. CDN and peers at once; the file is compared with the served one and the
#      peer table of both sides must show the other side;
#   2. a rerun into the same folder completes at once from the resume record;
#   3. the CDN servers alone (their rate is step 1's yardstick), then one CDN
#      answering 404: the download warns (20) and completes;
#   4. a download limit of 10 MB/s holds within 10% (measured over a slice of
#      the run with peers and CDN); the run is ended with SIGTERM (the end of
#      the user's session), then the download resumes without the limit to
#      the end;
#   5. a leecher killed with SIGKILL half-way (held to an eighth of the file a
#      second until then) resumes and completes with a correct file.
# Each step prints its figures; the last line sums them up.
#   acceptance.sh BIN_DIR [SIZE_MIB]
# ACCEPT_LIMIT (bytes per second, default 10000000) and ACCEPT_LIMIT_SECONDS
# (default 25) shape step 4; ACCEPT_KEEP=1 keeps the work folder.
set -euo pipefail
bin=$(cd "$1" && pwd)
size_mib=${2:-1024}
limit=${ACCEPT_LIMIT:-10000000}
limit_seconds=${ACCEPT_LIMIT_SECONDS:-25}
size=$((size_mib * 1024 * 1024))
# The limited run must end before the download does: at most 60% of it.
if [ $((limit_seconds * limit)) -gt $((size * 6 / 10)) ]; then limit_seconds=$((size * 6 / 10 / limit)); fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tamvex-accept-XXXXXX")
cleanup() {
  road_stop_all
  if [ -z "${ACCEPT_KEEP:-}" ]; then rm -rf "$work"; else echo "kept $work" >&2; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "acceptance: FAILED: $*" >&2
  exit 1
}

road_fail() { fail "$*"; }
# shellcheck source=road_common.sh
source "$(dirname "$0")/road_common.sh"

# A field KEY=V of the summary line of a tamvex_get output file.
summary() { grep '^seconds=' "$1" | tail -1 | grep -o "$2=[0-9.]*" | cut -d= -f2; }
result_of() { grep '^result=' "$1" | tail -1 | cut -d= -f2; }
mbs() { awk -v b="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.1f", b / 1000000 / s; else print "0" }'; }

# A leecher in the foreground: leech NAME SAVE_DIR META [options...]; its
# exit code in $leech_rc, its output in $work/NAME.out.
leech() {
  local name=$1 save=$2 meta=$3
  shift 3
  mkdir -p "$save"
  leech_rc=0
  PELMORA_ROOT="$work/root-get" "$bin/tamvex_get" --quiet --user leecher "$@" --netchecker "$netchecker" \
    "$meta" "$save" >"$work/$name.out" 2>"$work/$name.err" || leech_rc=$?
}

# tamvex_get exits 0 when the file is complete (fresh, resumed or kept).
completed() { [ "$1" -eq 0 ]; }

verify() {
  cmp -s "$work/www/big.bin" "$1/big.bin" || fail "$2: the downloaded file differs from the served file"
}

echo "== acceptance: ${size_mib} MiB, two CDN servers and a seeder on 127.0.0.1"
mkdir -p "$work/www" "$work/seed" "$work/root-seed" "$work/root-get"
head -c "$size" /dev/urandom >"$work/www/big.bin"
cp "$work/www/big.bin" "$work/seed/big.bin"

start crestpeer "$bin/crestpeer" --port 0 --control 0
wait_for crestpeer 'port='
broker="127.0.0.1:$(value crestpeer port)"
start netchecker "$bin/netchecker" --port 0 --udp1 0 --udp2 0 --crestpeer "$broker"
wait_for netchecker 'udp2='
netchecker="127.0.0.1:$(value netchecker port)"
# The swarm settings prescribe a request queue of 32 slices (1 MiB, one
# piece) for a peer until its rate is first measured a second after it
# joins: with the default 4 slices in flight a peer on this loopback swarm
# sits idle most of each round trip, and a download that ends within that
# second never has its queue grown.
start tracker "$bin/tracker" --port 0 --lb-port 0 --min-req-queue 32
wait_for tracker 'lb='
lb="127.0.0.1:$(value tracker lb)"
start_nginx cdn1 "$work/www"
cdn1=$nginx_port
start_nginx cdn2 "$work/www"
cdn2=$nginx_port

"$bin/tamvex_makemeta" --file "$work/www/big.bin" --out "$work/www/big.meta" --lb "$lb" \
  --cdn "http://127.0.0.1:$cdn1/big.bin" --cdn "http://127.0.0.1:$cdn2/big.bin" >/dev/null
meta="http://127.0.0.1:$cdn1/big.meta"
# The same content with a second CDN that answers every range with 404.
"$bin/tamvex_makemeta" --file "$work/www/big.bin" --out "$work/www/big404.meta" --lb "$lb" \
  --cdn "http://127.0.0.1:$cdn1/big.bin" --cdn "http://127.0.0.1:$cdn2/missing/big.bin" >/dev/null
meta404="http://127.0.0.1:$cdn1/big404.meta"

PELMORA_ROOT="$work/root-seed" start seeder "$bin/tamvex_get" --quiet --seed-only --stay --user seeder \
  --netchecker "$netchecker" "$meta" "$work/seed"
seeder_pid=${pids[-1]}
for i in $(seq 1 1200); do
  grep -q 'result=' "$work/seeder.out" 2>/dev/null && break
  kill -0 "$seeder_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'result=' "$work/seeder.out" || { cat "$work/seeder.out" "$work/seeder.err" >&2; fail "the seeder did not start"; }

# 1. CDN and peers at once.
leech full "$work/save-full" "$meta"
completed "$leech_rc" || { cat "$work/full.out" "$work/full.err" >&2; fail "download ended with $leech_rc"; }
verify "$work/save-full" "download"
full_s=$(summary "$work/full.out" seconds)
full_b=$(summary "$work/full.out" bytes)
full_cdn=$(summary "$work/full.out" cdn)
full_peer=$(summary "$work/full.out" peer)
[ "${full_peer:-0}" -gt 0 ] || fail "download: no bytes came from the peer"
[ "${full_cdn:-0}" -gt 0 ] || fail "download: no bytes came from the CDN servers"
leecher_sees=$(grep -c '^peer=' "$work/full.out" || true)
seeder_sees=$(grep -c '^peer=' "$work/seeder.out" || true)
[ "$leecher_sees" -gt 0 ] || fail "the leecher's peer table never showed the seeder"
[ "$seeder_sees" -gt 0 ] || fail "the seeder's peer table never showed the leecher"
echo "download: ${size_mib} MiB in ${full_s} s, $(mbs "$full_b" "$full_s") MB/s," \
  "CDN $((full_cdn * 100 / full_b))%, peers $((full_peer * 100 / full_b))%, file verified"
echo "peer tables: leecher shows $(grep '^peer=' "$work/full.out" | head -1 | cut -d' ' -f1-2)," \
  "seeder shows $(grep '^peer=' "$work/seeder.out" | head -1 | cut -d' ' -f1-2)"

# 2. A rerun into the same folder.
leech rerun "$work/save-full" "$meta"
completed "$leech_rc" || fail "rerun ended with $leech_rc"
rerun_s=$(summary "$work/rerun.out" seconds)
rerun_b=$(summary "$work/rerun.out" bytes)
[ "$rerun_b" -eq 0 ] || fail "rerun fetched $rerun_b bytes again"
verify "$work/save-full" "rerun"
echo "rerun: result=$(result_of "$work/rerun.out") in ${rerun_s} s, ${rerun_b} bytes fetched"

# 3. The CDN servers alone (peers off): the rate that step 1, with the seeder
# added, must reach. Then one CDN answering 404, with peers on: without the
# P2P endpoint the tracker cannot be asked, and a tracker warning (10) takes
# precedence over a CDN one, so the CDN's warning 20 shows only while the
# tracker answers.
leech cdnonly "$work/save-cdn" "$meta" --no-peers
completed "$leech_rc" || { cat "$work/cdnonly.out" "$work/cdnonly.err" >&2; fail "CDN-only run ended with $leech_rc"; }
verify "$work/save-cdn" "CDN-only run"
cdn_s=$(summary "$work/cdnonly.out" seconds)
cdn_b=$(summary "$work/cdnonly.out" bytes)
peers_add=$(awk -v a="$full_b" -v as="$full_s" -v b="$cdn_b" -v bs="$cdn_s" \
  'BEGIN { if (as > 0 && b > 0 && bs > 0) printf "%.2f", (a / as) / (b / bs); else print "0" }')
echo "CDN alone: ${size_mib} MiB in ${cdn_s} s, $(mbs "$cdn_b" "$cdn_s") MB/s, file verified;" \
  "CDN and peers (step 1) at ${peers_add} x that rate"
rm -rf "$work/save-cdn"
leech cdn404 "$work/save-404" "$meta404"
completed "$leech_rc" || { cat "$work/cdn404.out" "$work/cdn404.err" >&2; fail "404 run ended with $leech_rc"; }
grep -q '^warning=20$' "$work/cdn404.out" || { cat "$work/cdn404.out" >&2; fail "404 run: no warning 20"; }
verify "$work/save-404" "404 run"
c404_s=$(summary "$work/cdn404.out" seconds)
c404_b=$(summary "$work/cdn404.out" bytes)
echo "one CDN 404: warning 20, completed in ${c404_s} s, $(mbs "$c404_b" "$c404_s") MB/s, file verified"
rm -rf "$work/save-404"

# 4. The rate limit, with the seeder and both CDN servers serving. Tried a
# second time (in a new folder) when the peer took no part in the first.
limit_run() {
  local save=$1 out=$2 i
  mkdir -p "$save"
  PELMORA_ROOT="$work/root-get" "$bin/tamvex_get" --quiet --progress-lines --user leecher --limit "$limit" \
    --netchecker "$netchecker" "$meta" "$save" >"$out" 2>"${out%.out}.err" &
  limit_pid=$!
  pids+=("$limit_pid")
  # The measured slice starts with the first second that brought bytes.
  for i in $(seq 1 600); do
    grep -q '^progress .*present=[1-9]' "$out" 2>/dev/null && break
    kill -0 "$limit_pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep "$limit_seconds"
  # Stopped as when the user's session ends (SIGTERM): the engine stops its
  # job itself and keeps its resume record.
  kill -TERM "$limit_pid" 2>/dev/null || true
  limit_rc=0
  wait "$limit_pid" 2>/dev/null || limit_rc=$?
  [ "$limit_rc" -eq 143 ] || fail "limit run: ended with $limit_rc after SIGTERM, not 143"
  grep -q '^seconds=' "$out" || fail "limit run: no summary line after SIGTERM"
  # Rate over the slice: from the first progress line with bytes (plus 2 s
  # of settling) to the last one, over bytes fetched from every source.
  read -r limit_rate limit_peer limit_span < <(awk '
    /^progress / {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      got = v["cdn"] + v["peer"]
      if (got > 0 && t0 == "") { t0 = v["seconds"] + 2; }
      if (t0 != "" && v["seconds"] >= t0 && b0 == "") { b0 = got; p0 = v["peer"]; s0 = v["seconds"] }
      if (b0 != "") { b1 = got; p1 = v["peer"]; s1 = v["seconds"] }
    }
    END {
      if (b0 == "" || s1 <= s0) { print "0 0 0"; exit }
      printf "%.0f %.0f %.1f\n", (b1 - b0) / (s1 - s0), (p1 - p0) / (s1 - s0), s1 - s0
    }' "$out")
  [ "$limit_rate" -gt 0 ] || fail "limit run: nothing measured"
}
limit_save="$work/save-limit"
limit_run "$limit_save" "$work/limit.out"
if [ "$limit_peer" -eq 0 ]; then
  echo "rate limit: the peer took no part (${limit_rate} B/s from the CDN servers alone); once more"
  limit_save="$work/save-limit2"
  limit_run "$limit_save" "$work/limit2.out"
fi
limit_pct=$(awk -v r="$limit_rate" -v l="$limit" 'BEGIN { printf "%.1f", r * 100 / l }')
echo "rate limit ${limit} B/s: measured ${limit_rate} B/s over ${limit_span} s (${limit_pct}% of the limit," \
  "peers ${limit_peer} B/s)"
awk -v r="$limit_rate" -v l="$limit" 'BEGIN { exit !(r <= l * 1.1 && r >= l * 0.9) }' ||
  fail "limit run: ${limit_rate} B/s is not within 10% of ${limit}"
[ "$limit_peer" -gt 0 ] || fail "limit run: the peer took no part"
# The limit lifted: the same folder resumes and completes.
leech unlimited "$limit_save" "$meta"
completed "$leech_rc" || fail "the resumed unlimited run ended with $leech_rc"
verify "$limit_save" "resumed unlimited run"
echo "limit lifted: resumed, completed in $(summary "$work/unlimited.out" seconds) s, file verified"

# 5. SIGKILL half-way, then a resumed run. The run to be killed is held to an
# eighth of the file a second, so that its first half takes about 4 s on any
# machine: unlimited, 256 MiB can arrive between two of its progress lines,
# and the kill would find it done.
mkdir -p "$work/save-kill"
kill_limit=$((size / 8))
[ "$kill_limit" -le 2000000000 ] || kill_limit=2000000000
PELMORA_ROOT="$work/root-get" "$bin/tamvex_get" --quiet --progress-lines --user leecher --limit "$kill_limit" \
  --netchecker "$netchecker" "$meta" "$work/save-kill" >"$work/kill.out" 2>"$work/kill.err" &
kill_pid=$!
pids+=("$kill_pid")
killed_at=0
for i in $(seq 1 6000); do
  present=$(grep '^progress ' "$work/kill.out" 2>/dev/null | tail -1 | grep -o 'present=[0-9]*' | cut -d= -f2 || true)
  if [ -n "$present" ] && [ "$present" -ge $((size / 2)) ]; then
    kill -9 "$kill_pid" 2>/dev/null || true  # it may have ended meanwhile (checked below)
    killed_at=$present
    break
  fi
  kill -0 "$kill_pid" 2>/dev/null || break
  sleep 0.02
done
wait "$kill_pid" 2>/dev/null || true
[ "$killed_at" -gt 0 ] || fail "the leecher ended before it could be killed half-way"
[ "$killed_at" -lt "$size" ] || fail "the leecher had everything before the kill"
leech resumed "$work/save-kill" "$meta"
completed "$leech_rc" || fail "the run after SIGKILL ended with $leech_rc"
verify "$work/save-kill" "run after SIGKILL"
resumed_b=$(summary "$work/resumed.out" bytes)
echo "SIGKILL at $((killed_at * 100 / size))%: resumed, fetched $((resumed_b / 1048576)) MiB more in" \
  "$(summary "$work/resumed.out" seconds) s, file verified"

echo "acceptance: all passed (download $(mbs "$full_b" "$full_s") MB/s, ${peers_add} x the CDN alone," \
  "rerun ${rerun_s} s, limit ${limit_pct}%, SIGKILL at $((killed_at * 100 / size))% resumed)"
