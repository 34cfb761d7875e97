# Shared by run_demo.sh and acceptance.sh: starting, waiting for and stopping
# the road's programs. The sourcing script sets $work and defines
# road_fail MESSAGE (when it returns, the helper that called it returns 1).
pids=()

# Stops everything started: a clean stop first (up to 5 s), then the rest is killed.
road_stop_all() {
  local pid i
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for i in $(seq 1 50); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# Starts a program in the background, its output to $work/NAME.out.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
}

# Waits until NAME's output holds a line matching PATTERN (up to 10 s).
wait_for() {
  local name=$1 pattern=$2 i
  for i in $(seq 1 200); do
    if grep -q "$pattern" "$work/$name.out" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  cat "$work/$name.err" >&2 || true
  road_fail "$name did not start"
  return 1
}

# The value of KEY=N in NAME's output.
value() { grep -o "$2=[0-9]*" "$work/$1.out" | head -1 | cut -d= -f2; }

# A port of 127.0.0.1 held for NAME until the road stops, in $held_port: a
# socket bound with address reuse that never listens keeps it, so a server
# that binds with address reuse (nginx does) listens there while no other
# program can take the port between the pick and that bind.
hold_port() {
  local name=$1-port
  start "$name" python3 -c '
import ctypes, signal, socket
ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # ends with the road
held = socket.socket()
held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
held.bind(("127.0.0.1", 0))
print("port=%d" % held.getsockname()[1], flush=True)
while True:
    signal.pause()
'
  wait_for "$name" "^port=[0-9]" || return 1
  held_port=$(value "$name" port)
}

# Starts nginx serving ROOT; its port in $nginx_port.
start_nginx() {
  local name=$1 root=$2 port dir
  dir="$work/$name"
  mkdir -p "$dir/tmp"
  hold_port "$name" || return 1
  port=$held_port
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
error_log "$dir/error.log" error;
pid "$dir/nginx.pid";
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path "$dir/tmp/body";
  proxy_temp_path "$dir/tmp/proxy";
  fastcgi_temp_path "$dir/tmp/fastcgi";
  uwsgi_temp_path "$dir/tmp/uwsgi";
  scgi_temp_path "$dir/tmp/scgi";
  server { listen 127.0.0.1:$port; root "$root"; }
}
EOF
  start "$name" /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log"
  local i
  for i in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      nginx_port=$port
      return 0
    fi
    sleep 0.05
  done
  cat "$dir/error.log" >&2 || true
  road_fail "nginx did not start"
  return 1
}
