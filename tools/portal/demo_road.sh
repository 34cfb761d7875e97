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
# closes, the process groups by signal. Every wait has a bound; past it the
# road says on stderr what it waited for and ends it.

say() { echo "[$road] $*"; }

road_failed=""
road_err=""
road_logs=()     # logs a failure points at
road_groups=()   # process groups started by road_spawn
road_hooks=()    # commands run at exit, before the process groups end
road_portal_pid=""
road_portal_bound=30  # seconds the portal has to end once its input closed
road_guard_pid=""

road_begin() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-$road.XXXXXX")
  export PELMORA_ROOT="$work/root"
  mkdir -p "$PELMORA_ROOT"
  : >"$work/groups"
  set -E
  trap 'road_err="line $LINENO: $BASH_COMMAND (status $?)"' ERR
  trap road_exit EXIT
  # Without a trap of its own, a hang-up would run the exit trap with
  # status 0: the road would pass for one that went through.
  trap 'exit 130' INT TERM
  trap 'exit 129' HUP
  # A guard that ends the process groups when this script dies without its
  # exit trap (SIGKILL): the parent-death signal reaches it. Each group's
  # klportal_reap has beneath it also what left the group (a session of its
  # own): that is killed first, each process held while its children are
  # read (road_kill_tree, handed to it).
  setpriv --pdeathsig TERM bash -c "$(declare -f road_kill_tree)"'
    trap "while read -r g; do road_kill_tree \$g; kill -KILL -- -\$g; done <\"\$1\"; exit 0" TERM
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
  # A second signal would end the script in the middle of its clean-up.
  trap '' INT TERM HUP
  set +e
  trap - ERR
  if [ "$status" -ne 0 ] && [ -z "$road_failed" ] && [ "$status" -ne 77 ]; then
    say "FAILED: the script stopped at ${road_err:-an unexpected exit (status $status)}"
    road_show_logs
    say "summary: $title FAILED (the script stopped at ${road_err:-status $status})"
  fi
  for ((i = ${#road_hooks[@]} - 1; i >= 0; i--)); do eval "${road_hooks[i]}"; done
  # The portal ends when its input closes.
  { exec 7>&-; } 2>/dev/null
  [ -n "$road_portal_pid" ] &&
    road_await "$road_portal_pid" "$road_portal_bound" "the demo portal (klportal) to end once its input closed"
  # Each group's first process (klportal_reap) passes SIGTERM on to what
  # its command started outside the group too, and ends after all of it.
  for g in "${road_groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null; done
  for i in $(seq 1 50); do
    local alive=""
    for g in "${road_groups[@]}"; do road_running "$g" && alive=1; done
    [ -z "$alive" ] && break
    sleep 0.1
  done
  for g in "${road_groups[@]}"; do
    if road_running "$g"; then
      echo "[$road] process group $g still runs 5 s after SIGTERM ($(road_tree "$g")): killing it" >&2
      road_kill_tree "$g"
      kill -KILL -- "-$g" 2>/dev/null
    fi
    wait "$g" 2>/dev/null
  done
  # Every group has been waited for: their numbers may go to other
  # processes now, which the guard must not touch when it is stopped.
  : >"$work/groups"
  [ -n "$road_guard_pid" ] && road_stop "$road_guard_pid" 5 "the road's guard"
  if [ "$status" -eq 0 ] && [ -z "${DEMO_KEEP:-}" ]; then
    rm -rf "$work"
  elif [ "$status" -eq 0 ] || [ "$status" -eq 77 ]; then
    say "work folder kept: $work"
  fi
  exit "$status"
}

# Whether process $1, a child of this script, still runs (it stays a
# zombie, with its process id, until this script waits for it).
road_running() {
  local s
  { read -r s <"/proc/$1/stat"; } 2>/dev/null || return 1
  s=${s##*) }
  [ "${s%% *}" != Z ]
}

# Process $1 and those beneath it, as "PID NAME, ...".
road_tree() {
  local pid=$1 name child list
  name=$(cat "/proc/$pid/comm" 2>/dev/null) || return 0
  list="$pid $name"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    list+=", $(road_tree "$child")"
  done
  printf '%s' "$list"
}

# SIGKILL to process $1 and every process beneath it, each held (SIGSTOP)
# while its children are read, so that it starts none meanwhile.
road_kill_tree() {
  local child
  kill -STOP "$1" 2>/dev/null || return 0
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do road_kill_tree "$child"; done
  kill -KILL "$1" 2>/dev/null
}

# road_await PID SECONDS WHAT: waits up to SECONDS for PID, a child of this
# script, to end; past that says on stderr what it waited for and ends it
# (SIGTERM, SIGKILL 5 s later). Its exit status in $road_status.
road_await() {
  local pid=$1 seconds=$2 what=$3 i
  local end=$((SECONDS + seconds))
  while road_running "$pid" && [ $SECONDS -lt $end ]; do sleep 0.1; done
  if road_running "$pid"; then
    echo "[$road] waited $seconds s for $what (process $pid): ending it" >&2
    kill -TERM "$pid" 2>/dev/null
    for i in $(seq 1 50); do road_running "$pid" || break; sleep 0.1; done
    road_running "$pid" && kill -KILL "$pid" 2>/dev/null
  fi
  road_status=0
  wait "$pid" 2>/dev/null || road_status=$?
}

# road_stop PID SECONDS WHAT: asks PID, a child of this script, to end
# (SIGTERM) and waits for it as road_await does.
road_stop() {
  kill -TERM "$1" 2>/dev/null || true
  road_await "$@"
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
  if ! road_wait 10 sh -c 'tail -n +"$1" "$2" | grep -q "^end"' sh "$((before + 1))" "$work/portal.out"; then
    echo "[$road] waited 10 s for the portal's list of the requests it received: going on without it" >&2
    return 0
  fi
  tail -n +"$((before + 1))" "$work/portal.out" | sed -n 's|^request GET /kelvo/post.php?.*[?&]value=\([0-9]*\).*|\1|p' |
    tr '\n' ' ' | sed 's/ $//'
}

# road_spawn NAME COMMAND...: runs COMMAND in the background under
# klportal_reap, which leads a process group of its own (setsid) that also
# holds whatever COMMAND starts, and waits for all of it: a process that
# outlives its parent becomes klportal_reap's child. Output in
# $work/NAME.out. klportal_reap's process id, also the group's, is in
# $road_group.
road_spawn() {
  local name=$1
  shift
  "$bin/klportal_reap" --session -- "$@" >"$work/$name.out" 2>&1 &
  road_group=$!
  road_groups+=("$road_group")
  echo "$road_group" >>"$work/groups"
}

# road_wait_group GROUP SECONDS [WHAT]: waits until the command started as
# GROUP and every process it started have ended; false, naming WHAT and
# what still runs on stderr, when they run after SECONDS. The command's
# exit status in $road_status.
road_wait_group() {
  local g=$1 seconds=$2 what=${3:-process group $1}
  local end=$((SECONDS + seconds))
  road_status=""
  while road_running "$g"; do
    if [ $SECONDS -ge $end ]; then
      echo "[$road] waited $seconds s for $what; still running: $(road_tree "$g")" >&2
      return 1
    fi
    sleep 0.2
  done
  road_status=0
  wait "$g" || road_status=$?
  # Nothing of it is left: its number may go to another process now.
  road_forget_group "$g"
  return 0
}

road_forget_group() {
  local kept=() g
  for g in "${road_groups[@]}"; do [ "$g" = "$1" ] || kept+=("$g"); done
  road_groups=("${kept[@]}")
  printf '%s\n' "${road_groups[@]}" | sed '/^$/d' >"$work/groups.new" && mv "$work/groups.new" "$work/groups"
}
