#!/usr/bin/env bash
# The download road of the demo, all on 127.0.0.1: a netchecker, a crestpeer
# broker, the tracker (with its load balancer), two nginx CDN servers and a
# seeding tamvex_get; then a second tamvex_get downloads a generated file
# from the CDN and the seeder at once, the file is compared with the
# original, and one summary line is printed.
#   run_demo.sh BIN_DIR [SIZE_MIB]
# Everything it starts is stopped on exit. A failure names its step and the
# reason from the program's output, and keeps the work folder with the logs
# (its path is printed). DEMO_GET_OPTIONS adds options to the downloading
# tamvex_get; DEMO_KEEP=1 keeps the work folder after a run that went through.
set -euo pipefail
bin=$(cd "$1" && pwd)
size_mib=${2:-256}

work=$(mktemp -d "${TMPDIR:-/tmp}/tamvex-demo-XXXXXX")
cleanup() {
  local status=$?
  road_stop_all
  if [ "$status" -eq 0 ] && [ -z "${DEMO_KEEP:-}" ]; then
    rm -rf "$work"
  else
    echo "download: logs kept in $work:" $(cd "$work" && ls -- *.out *.err 2>/dev/null)
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

road_fail() { echo "download: FAILED at: $* (its output: $work)"; }
# fail STEP LOG: the failing step, the reason (LOG's last line that names an
# error, else its last line; a progress line's updates count as lines) and
# the summary line; exit 1.
fail() {
  local reason=""
  if [ -s "$2" ]; then
    reason=$(tr '\r' '\n' <"$2" | grep -a -E '^tamvex_get: |rror|ail|efus|annot|nable|nknown|nvalid|denied|result=' | tail -n 1 || true)
    [ -n "$reason" ] || reason=$(tr '\r' '\n' <"$2" | grep -a -v '^[[:space:]]*$' | tail -n 1 || true)
    reason=$(printf '%s' "$reason" | cut -c1-240)
  fi
  echo "download: FAILED at: $1${reason:+ (from $2: $reason)}"
  exit 1
}
# shellcheck source=road_common.sh
source "$(dirname "$0")/road_common.sh"


echo "== download road: ${size_mib} MiB from two CDN servers and a seeder on 127.0.0.1"
mkdir -p "$work/www" "$work/seed" "$work/save" "$work/root-seed" "$work/root-get"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/demo.bin"
cp "$work/www/demo.bin" "$work/seed/demo.bin"

start crestpeer "$bin/crestpeer" --port 0 --control 0
wait_for crestpeer 'port='
broker="127.0.0.1:$(value crestpeer port)"
start netchecker "$bin/netchecker" --port 0 --udp1 0 --udp2 0 --crestpeer "$broker"
wait_for netchecker 'udp2='
netchecker="127.0.0.1:$(value netchecker port)"
start tracker "$bin/tracker" --port 0 --lb-port 0
wait_for tracker 'lb='
lb="127.0.0.1:$(value tracker lb)"
start_nginx cdn1 "$work/www"
cdn1=$nginx_port
start_nginx cdn2 "$work/www"
cdn2=$nginx_port

"$bin/tamvex_makemeta" --file "$work/www/demo.bin" --out "$work/www/demo.meta" --lb "$lb" \
  --cdn "http://127.0.0.1:$cdn1/demo.bin" --cdn "http://127.0.0.1:$cdn2/demo.bin" >/dev/null
meta="http://127.0.0.1:$cdn1/demo.meta"

# The seeder: the complete file, checked once, then served until stopped.
PELMORA_ROOT="$work/root-seed" start seeder "$bin/tamvex_get" --quiet --seed-only --stay --user seeder \
  --netchecker "$netchecker" "$meta" "$work/seed"
for i in $(seq 1 600); do
  grep -q 'result=' "$work/seeder.out" 2>/dev/null && break
  if ! kill -0 "${pids[-1]}" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! grep -q 'result=' "$work/seeder.out"; then
  cat "$work/seeder.out" "$work/seeder.err" >&2
  fail "the seeder did not start" "$work/seeder.err"
fi

# The leecher, in the foreground with its progress line; at least 1 MiB/s,
# or it is ended.
bound=$((120 + size_mib))
rc=0
PELMORA_ROOT="$work/root-get" timeout --foreground -k 10 "$bound" "$bin/tamvex_get" --user leecher ${DEMO_GET_OPTIONS:-} \
  --netchecker "$netchecker" "$meta" "$work/save" 2>&1 >"$work/get.out" | tee "$work/get.err" >&2 || rc=$?
if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
  fail "the download (tamvex_get did not end within $bound s)" "$work/get.err"
fi
if [ "$rc" -ne 0 ]; then
  cat "$work/get.out" >&2
  if [ -s "$work/get.err" ]; then fail "the download (tamvex_get ended with $rc)" "$work/get.err"; fi
  fail "the download (tamvex_get ended with $rc)" "$work/get.out"
fi
if ! cmp -s "$work/www/demo.bin" "$work/save/demo.bin"; then
  fail "verifying the file (the downloaded file differs from the served file)" "$work/get.out"
fi
line=$(grep '^seconds=' "$work/get.out")
get() { echo "$line" | grep -o "$1=[0-9.]*" | cut -d= -f2; }
seconds=$(get seconds)
bytes=$(get bytes)
cdn=$(get cdn)
peer=$(get peer)
share() { if [ "$bytes" -gt 0 ]; then echo $(($1 * 100 / bytes)); else echo 0; fi; }
mbs=$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { if (s > 0) printf "%.1f", b / 1048576 / s; else print "0" }')
echo "download: ${size_mib} MiB in ${seconds} s, ${mbs} MiB/s, CDN $(share "$cdn")%, peers $(share "$peer")%, file verified"
