# Shared by the demo portal's roads (run_demo.sh, run_gamebrowser_demo.sh,
# run_starter_demo.sh, run_setup_demo.sh): progress lines, the demo portal,
# programs started in process groups of their own, and failures that name
# their step and the reason from the program's log.
#
# The sourcing script sets `road` (the tag of its lines), `title` (its name
# in the summary line) and `bin`, then calls road_begin. Its work folder
# ($work) holds every log; it is removed when the road went through and kept,
# with its path printed, when it did not (DEMO_KEEP=1 keeps it always).
# Everything the road started ends with it: the portal when its input
# closes, the process groups by signal.

say() { echo "[$road] $*"; }

road_failed=""
road_err=""
road_logs=()     # logs a failure points at
road_groups=()   # process groups started by road_spawn
road_hooks=()    # commands run at exit, before the process groups end
road_portal_pid=""
road_guard_pid=""

road_begin() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-$road.XXXXXX")
  export PELMORA_ROOT="$work/root"
  mkdir -p "$PELMORA_ROOT"
  : >"$work/groups"
  set -E
  trap 'road_err="line $LINENO: $BASH_COMMAND (status $?)"' ERR
  trap road_exit EXIT
  trap 'exit 130' INT TERM
  # A guard that ends the process groups when this script dies without its
  # exit trap (SIGKILL): the parent-death signal reaches it.
  setpriv --pdeathsig TERM bash -c '
    trap "while read -r g; do kill -KILL -- -\$g; done <\"\$1\"; exit 0" TERM
    while :; do sleep 1 & wait $!; done' guard "$work/groups" >/dev/null 2>&1 &
  road_guard_pid=$!
}

# road_log FILE...: logs a failure lists (those that exist then).
road_log() { road_logs+=("$@"); }

# road_reason LOG [PATTERN]: the reason in LOG, its last line matching the
# extended PATTERN (by default words that name a failure), else its last
# line that is not empty.
road_reason() {
  local log=$1 pattern=${2:-'[Ee]rror|ERROR|[Ff]ail|FAIL|[Rr]efus|[Cc]annot|[Uu]nable|[Nn]ot found|[Uu]nknown|[Ii]nvalid|denied|timed out|no such'}
  local line
  [ -s "$log" ] || return 0
  line=$(grep -a -E -- "$pattern" "$log" | tail -n 1 || true)
  [ -n "$line" ] || line=$(grep -a -v '^[[:space:]]*$' "$log" | tail -n 1 || true)
  # A box of the dialog log: its caption and text, without style and answer.
  [ "$log" = "${PELMORA_DIALOG_LOG:-}" ] && line=$(printf '%s' "$line" | cut -f1-2)
  printf '%s' "$line" | tr -d '\r' | tr '\t' ' ' | sed 's/^ *//' | cut -c1-240
}

road_show_logs() {
  local f shown=" "
  for f in "${road_logs[@]}"; do
    case "$shown" in *" $f "*) continue ;; esac
    shown+="$f "
    [ -e "$f" ] && say "log kept: $f"
  done
  say "work folder kept: $work"
}

# fail STEP [LOG [PATTERN]]: names the failing step and the reason taken
# from LOG (with its last lines), lists the logs kept, prints the summary
# line and ends the road with 1.
fail() {
  local step=$1 log=${2:-} pattern=${3:-} reason=""
  trap - ERR
  road_failed=1
  if [ -n "$log" ]; then
    reason=$(road_reason "$log" ${pattern:+"$pattern"})
  fi
  say "FAILED at: $step"
  if [ -n "$reason" ]; then
    say "reason (from $log): $reason"
    say "--- last lines of $log"
    tail -n 12 "$log" | tr -d '\r' | sed 's/^/  /'
  elif [ -n "$log" ]; then
    say "reason: $log is empty or missing"
  fi
  [ -n "$log" ] && road_logs=("$log" "${road_logs[@]}")
  road_show_logs
  say "summary: $title FAILED at: $step${reason:+ ($reason)}"
  exit 1
}

road_exit() {
  local status=$? g i
  set +e
  trap - ERR
  if [ "$status" -ne 0 ] && [ -z "$road_failed" ] && [ "$status" -ne 77 ]; then
    say "FAILED: the script stopped at ${road_err:-an unexpected exit (status $status)}"
    road_show_logs
    say "summary: $title FAILED (the script stopped at ${road_err:-status $status})"
  fi
  for ((i = ${#road_hooks[@]} - 1; i >= 0; i--)); do eval "${road_hooks[i]}"; done
  # The portal ends when its input closes.
  exec 7>&- 2>/dev/null
  [ -n "$road_portal_pid" ] && wait "$road_portal_pid" 2>/dev/null
  for g in "${road_groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
  for i in $(seq 1 50); do
    local alive=""
    for g in "${road_groups[@]}"; do road_group_alive "$g" && alive=1; done
    [ -z "$alive" ] && break
    sleep 0.1
  done
  for g in "${road_groups[@]}"; do
    kill -KILL -- "-$g" 2>/dev/null
    wait "$g" 2>/dev/null
  done
  [ -n "$road_guard_pid" ] && { kill "$road_guard_pid"; wait "$road_guard_pid"; } 2>/dev/null
  if [ "$status" -eq 0 ] && [ -z "${DEMO_KEEP:-}" ]; then
    rm -rf "$work"
  elif [ "$status" -eq 0 ] || [ "$status" -eq 77 ]; then
    say "work folder kept: $work"
  fi
  exit "$status"
}

# Waits up to $1 seconds for the command in the rest of the arguments.
road_wait() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  while [ $SECONDS -lt $end ]; do "$@" && return 0; sleep 0.2; done
  "$@"
}

# Starts the demo portal (klportal) on 127.0.0.1, its lines in
# $work/portal.out; it serves until its input (fd 7) closes at exit.
road_start_portal() {
  mkfifo "$work/in"
  setpriv --pdeathsig TERM "$bin/klportal" "$bin" "$bin/patch_apply_demo" <"$work/in" >"$work/portal.out" 2>&1 &
  road_portal_pid=$!
  exec 7>"$work/in"
  road_log "$work/portal.out"
  local end=$((SECONDS + 60))
  until grep -q '^portal ready' "$work/portal.out"; do
    kill -0 "$road_portal_pid" 2>/dev/null || fail "starting the demo portal (it ended)" "$work/portal.out"
    [ $SECONDS -lt $end ] || fail "starting the demo portal (it did not come up within 60 s)" "$work/portal.out"
    sleep 0.2
  done
}

# The portal's line "KEY VALUE": its VALUE.
portal_value() { sed -n "s|^$1 ||p" "$work/portal.out" | head -n 1; }

# The position-log values the portal's pages server received, in order.
portal_positions() {
  local before
  before=$(wc -l <"$work/portal.out")
  echo requests >&7
  road_wait 10 sh -c "tail -n +$((before + 1)) '$work/portal.out' | grep -q '^end'" || return 0
  tail -n +"$((before + 1))" "$work/portal.out" | sed -n 's|^request GET /kelvo/post.php?.*[?&]value=\([0-9]*\).*|\1|p' |
    tr '\n' ' ' | sed 's/ $//'
}

# road_spawn NAME COMMAND...: runs COMMAND in the background in a process
# group of its own (setsid), which also holds whatever it starts; output in
# $work/NAME.out. Its process id, also the group's, is in $road_group.
road_spawn() {
  local name=$1
  shift
  setsid "$@" >"$work/$name.out" 2>&1 &
  road_group=$!
  road_groups+=("$road_group")
  echo "$road_group" >>"$work/groups"
}

# Whether a process of group $1 still runs (zombies do not count).
road_group_alive() {
  local group=$1 f s fields
  for f in /proc/[0-9]*/stat; do
    { read -r s <"$f"; } 2>/dev/null || continue
    # After the name in parentheses: state, parent, process group.
    read -r -a fields <<<"${s##*) }"
    [ "${fields[2]:-}" = "$group" ] && [ "${fields[0]}" != Z ] && return 0
  done
  return 1
}

# road_wait_group GROUP SECONDS: waits until every process of the group has
# ended; false when one still runs after SECONDS. The group's first
# process's exit status in $road_status.
road_wait_group() {
  local g=$1 seconds=$2
  local end=$((SECONDS + seconds))
  road_status=""
  while road_group_alive "$g"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
  road_status=0
  wait "$g" || road_status=$?
  return 0
}
