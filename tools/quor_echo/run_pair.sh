#!/bin/sh
# Runs quor_echo as a server and a client in two processes on 127.0.0.1:
#   run_pair.sh <path of quor_echo> <request count>
# Exit status: the client's (0 when every answer checked out).
set -u
program=$1
count=$2
out=$(mktemp)
"$program" --server 0 >"$out" &
server=$!
port=
tries=0
while [ -z "$port" ] && [ $tries -lt 200 ]; do
    port=$(sed -n 's/^port=\([0-9][0-9]*\)$/\1/p' "$out")
    [ -n "$port" ] || { kill -0 $server 2>/dev/null || break; sleep 0.05; }
    tries=$((tries + 1))
done
if [ -z "$port" ]; then
    echo "quor_echo server did not report its port" >&2
    kill $server 2>/dev/null
    rm -f "$out"
    exit 1
fi
timeout 120 "$program" --client 127.0.0.1 "$port" "$count"
status=$?
[ $status -eq 124 ] && echo "quor_echo client did not end within 120 s" >&2
kill $server 2>/dev/null
# Up to 5 s for the server to end, then it is killed.
tries=0
while kill -0 $server 2>/dev/null && [ $tries -lt 50 ] &&
    ! grep -q '^[^ ]* [^ ]* Z' "/proc/$server/stat" 2>/dev/null; do
    sleep 0.1
    tries=$((tries + 1))
done
if [ $tries -ge 50 ]; then
    echo "quor_echo server (process $server) did not end within 5 s of SIGTERM: killing it" >&2
    kill -9 $server 2>/dev/null
fi
wait $server 2>/dev/null
rm -f "$out"
exit $status
