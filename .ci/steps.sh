# Sourced by .ci/run: its steps run in the background and are waited for,
# and the end of the run (its last step, a failing step or a signal) ends
# every process tree the run started. That clean-up runs to its end
# whatever arrives meanwhile: further INT, TERM and HUP are ignored from
# the first one on (a second `exit` inside it would make bash drop the rest
# of it, leaving processes held by SIGSTOP).
# The sourcing script names the variables that hold those trees' process
# ids in ci_trees (an empty one is skipped) and calls ci_traps.

# Orphans of the run (a step's child in a session of its own whose parent
# ended first, as a Ctrl-C ends a step at once) come back to the run, so
# that its clean-up finds them beneath it: the run executes itself again,
# once, as a child subreaper (prctl through perl, which every Debian has;
# the mark survives exec). Call it first: ci_become_subreaper "$0" "$@".
ci_become_subreaper() {
  # The mark names the process: a run started beneath another is one too.
  [ "${CI_SUBREAPER:-}" = "$$" ] && return 0
  local nr arch
  arch=$(uname -m)
  case "$arch" in
    x86_64) nr=157 ;;
    aarch64 | riscv64) nr=167 ;;
    i?86 | armv7l) nr=172 ;;
    *)
      # Said as a refused prctl is: the run goes on, its orphans may escape.
      echo "[ci] not a child subreaper: no prctl system call number known for $arch" >&2
      return 0
      ;;
  esac
  if ! command -v perl >/dev/null 2>&1; then
    echo "[ci] start: failed: perl is missing: the run makes itself a child subreaper through perl" \
      "(prctl), so that its clean-up ends what its steps leave behind; install it: apt-get install perl-base"
    exit 127
  fi
  export CI_SUBREAPER=$$
  exec perl -e 'syscall($ARGV[0], 36, 1, 0, 0, 0) == 0 or warn "[ci] not a child subreaper: $!\n";
    shift; exec @ARGV or die "[ci] cannot run $ARGV[0]: $!\n"' "$nr" bash "$@"
}

ci_trees=()
ci_signal=""   # the exit status of the first signal
ci_ending=""   # set once the clean-up has begun
ci_held=()     # "PID START" of each process the clean-up ended
ci_started=""

# The start time (clock ticks since boot) of process $1 into ci_started,
# empty when it has gone or is a zombie: with the process id it names one
# process, whose id the system may give to another once it has ended.
ci_start_time() {
  local stat fields
  ci_started=""
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  # After the name: the state first, the start time 20th.
  read -r -a fields <<<"${stat##*) }"
  [ "${fields[0]}" = Z ] || ci_started=${fields[19]}
}

# Ends a process and everything under it. Each is held (SIGSTOP) while its
# children are ended, so that it starts no new one (ctest would start the
# next test), then ended and let go, to take the SIGTERM.
stop_tree() {
  local child entry seen=""
  ci_start_time "$1"
  [ -n "$ci_started" ] || return 0
  kill -STOP "$1" 2>/dev/null || return 0
  # Once each: a process that outlived its SIGTERM is met again by the
  # later sweeps.
  for entry in "${ci_held[@]}"; do [ "$entry" != "$1 $ci_started" ] || seen=1; done
  [ -n "$seen" ] || ci_held+=("$1 $ci_started")
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do stop_tree "$child"; done
  kill -TERM "$1" 2>/dev/null || true
  kill -CONT "$1" 2>/dev/null || true
}

# Each step runs in the background and is waited for: bash runs a trap only
# once its foreground command has ended, so a signal to this script would
# leave that step's build or tests running. (A background command would
# ignore SIGINT; env gives it back its default.)
step=""
run_step() {
  env --default-signal=INT "$@" &
  step=$!
  local status=0
  wait "$step" || status=$?
  step=""
  return "$status"
}

# Up to 10 s for what the clean-up ended to go; what is left then is named
# on stderr and killed.
ci_wait_held() {
  local i entry left
  for ((i = 0; i < 100; i++)); do
    left=()
    for entry in "${ci_held[@]}"; do
      ci_start_time "${entry%% *}"
      [ "$ci_started" = "${entry#* }" ] && left+=("${entry%% *}")
    done
    [ ${#left[@]} -eq 0 ] && return 0
    sleep 0.1
  done
  echo "[ci] still running 10 s after SIGTERM, killed: ${left[*]}" >&2
  for entry in "${ci_held[@]}"; do
    ci_start_time "${entry%% *}"
    [ "$ci_started" = "${entry#* }" ] && kill -KILL "${entry%% *}" 2>/dev/null
  done
  return 0
}

# Ends every process beneath the run: what its trees left (orphans come
# back to the run, see ci_become_subreaper).
ci_stop_children() {
  local f kids k
  for f in /proc/$$/task/*/children; do
    # One line without a newline: read fills kids and says it met the end.
    kids=()
    { read -r -a kids <"$f"; } 2>/dev/null || true
    for k in "${kids[@]}"; do stop_tree "$k"; done
  done
}

ci_on_exit() {
  local status=$? v
  ci_ending=1
  trap '' INT TERM HUP
  set +e
  for v in "${ci_trees[@]}"; do
    [ -n "${!v:-}" ] && stop_tree "${!v}"
  done
  ci_stop_children
  ci_wait_held
  # What the ended processes left behind has come back to the run.
  ci_stop_children
  ci_wait_held
  # A signal that came during the end of a run that went through still
  # makes it a failure.
  if [ "$status" -eq 0 ] && [ -n "$ci_signal" ]; then status=$ci_signal; fi
  exit "$status"
}

ci_on_signal() {
  trap '' INT TERM HUP
  [ -n "$ci_signal" ] || ci_signal=$1
  # Within the clean-up, also before its first line has run: let it go on.
  [ -n "$ci_ending" ] && return 0
  [[ " ${FUNCNAME[*]} " == *" ci_on_exit "* ]] && return 0
  exit "$1"
}

ci_traps() {
  trap ci_on_exit EXIT
  trap 'ci_on_signal 129' HUP
  trap 'ci_on_signal 130' INT
  trap 'ci_on_signal 143' TERM
}
