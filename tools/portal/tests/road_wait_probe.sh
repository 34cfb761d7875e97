#!/usr/bin/env bash
# Runs the demo roads' wait (demo_road.sh) on probes whose first process
# starts another and exits at once, as the pre-starter starts the starter:
#   road_wait_probe.sh BINDIR MARKER
# Prints "missed: ..." for each probe whose wait ended while a process it
# started still ran, then "probes: N" and "done". Last, a probe that
# outlives a short bound (the road's, then klportal_reap's own) and a portal
# that does not end: each wait gives up and names on stderr what it waited
# for, and the road (or klportal_reap) ends them. A pipe the road closes
# reaches its reader's end while a program the road started runs
# ("pipe reader: 0").
# They run "sleep MARKER", so the test can look for what outlived the road.
set -euo pipefail
bin=$(cd "$1" && pwd)
marker=$2
road=probe
title="road wait probe"
# shellcheck source=../demo_road.sh
source "$(dirname "$0")/../demo_road.sh"
road_begin

probes=0
# probe NAME SCRIPT: the wait for bash running SCRIPT, which starts a
# process that outlives it and leaves the file $1 once its sleep has ended.
probe() {
  local name=$1
  road_spawn "$name" bash -c "$2" probe "$work/$name.done"
  road_wait_group "$road_group" 120 "probe $name" || fail "probe $name did not end within 120 s"
  [ -e "$work/$name.done" ] || echo "missed: $name"
  probes=$((probes + 1))
}

# A relay: each link starts the next and exits at once; the last sleeps.
relay() {
  if [ "$1" -gt 0 ]; then
    relay $(($1 - 1)) "$2" &
    exit 0
  fi
  sleep 1
  : >"$2"
}
export -f relay

for i in $(seq 1 10); do
  probe "leader$i" '(sleep 1; : >"$1") & exit 0'
done
for i in $(seq 1 5); do
  probe "relay$i" 'relay 20 "$1"'
done
echo "probes: $probes"

# Past its bound the wait gives up, naming what it waited for; the road's
# exit ends it.
road_spawn long sh -c 'sleep "$0" & exit 0' "$marker"
if road_wait_group "$road_group" 1 "the long probe"; then
  echo "the long probe's wait ended while its sleep ran"
fi
# A bound of klportal_reap's own (as the launcher runs have) covers what
# its command started: past it, it names and ends that, and exits 124.
within=0
"$bin/klportal_reap" --within 1 sh -c 'sleep "$0" & exit 0' "$marker" || within=$?
echo "within: $within"

# The road's end of a pipe, as the portal's input is: a program the road
# started, still running, holds none of it, so the reader sees the pipe's
# end once the road closes it (the exit's wait for the portal relies on it).
mkfifo "$work/input"
cat <"$work/input" >/dev/null &
reader=$!
exec 8>"$work/input"
road_spawn holder sleep "$marker"
holder=$road_group
exec 8>&-
road_await "$reader" 30 "the reader of the road's pipe to see its end"
road_running "$holder" && echo "holder running"
echo "pipe reader: $road_status"

# A portal that does not end when its input closes: the exit's wait for it
# gives up after its bound, naming it, and ends it.
setpriv --pdeathsig TERM sleep "$marker" &
road_portal_pid=$!
road_portal_bound=1
echo "done"
