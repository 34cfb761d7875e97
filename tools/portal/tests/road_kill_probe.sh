#!/usr/bin/env bash
# A road ended by a signal while a program it started runs, the program's
# processes ignoring SIGTERM, one of them in a session of its own:
#   road_kill_probe.sh BINDIR MARKER
# Prints "ready PID PGID" (this script's process and group) and waits to
# be ended; the processes run "sleep MARKER", so the test can look for what
# outlived the road.
set -euo pipefail
bin=$(cd "$1" && pwd)
marker=$2
road=killprobe
title="road kill probe"
# shellcheck source=../demo_road.sh
source "$(dirname "$0")/../demo_road.sh"
road_begin

road_spawn holder bash -c 'trap "" TERM; (setsid sleep "$0" &); sleep "$0"' "$marker"
echo "ready $$ $(ps -o pgid= -p $$ | tr -d ' ')"
road_wait_group "$road_group" 600 "the holder" || fail "the holder did not end within 600 s"
