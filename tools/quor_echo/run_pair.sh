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
"$program" --client 127.0.0.1 "$port" "$count"
status=$?
kill $server 2>/dev/null
wait $server 2>/dev/null
rm -f "$out"
exit $status
