# Shared by the end-to-end scripts (sourced): a scratch directory, today's contract
# index files out of the way, a private card prefix, and the card daemon started.
#
# The library keeps the day's contract index in /tmp/.gfex_YYYYMMDD_am|pm, a name no
# test can change for a process it starts. e2e_setup moves today's files aside so that
# the manager learns the index from the snapshot, and at exit puts them back (or
# removes the ones the manager wrote). CTest serialises the scripts with every other
# user of that file through the resource lock gfex_index_file.

fail() { echo "FAIL: $*" >&2; exit 1; }

# Processes to stop at exit.
pids=()

e2e_cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for f in "${e2e_index_files[@]}"; do
    rm -f "$f"
    if [ -e "$e2e_backup/$(basename "$f")" ]; then mv "$e2e_backup/$(basename "$f")" "$f"; fi
  done
  rmdir "$e2e_backup" 2>/dev/null || true
}

# e2e_setup NAME: cd into a new directory NAME.XXXXXX under the current one (kept when
# the script fails, removed by e2e_pass), index files aside, VCARD_SHM_PREFIX private.
e2e_setup() {
  e2e_work=$(mktemp -d "$PWD/$1.XXXXXX")
  cd "$e2e_work"
  local day
  day=$(date +%Y%m%d)
  e2e_index_files=("/tmp/.gfex_${day}_am" "/tmp/.gfex_${day}_pm")
  e2e_backup=$(mktemp -d /tmp/gfex_e2e_index.XXXXXX)
  trap e2e_cleanup EXIT
  for f in "${e2e_index_files[@]}"; do
    if [ -e "$f" ]; then mv "$f" "$e2e_backup/"; fi
  done
  export VCARD_SHM_PREFIX="/gfex_e2e_$$_${RANDOM}"
}

# e2e_start_daemon SIMCARD OUT ARGS...: starts the daemon on card 0 with ARGS, its
# output into OUT, and returns once its card exists; its pid in simcard_pid.
e2e_start_daemon() {
  local simcard=$1 out=$2
  shift 2
  "$simcard" --card 0 "$@" >"$out" 2>&1 &
  simcard_pid=$!
  pids+=("$simcard_pid")
  for _ in $(seq 100); do
    "$simcard" --card 0 --dump START_DECODE_ENABLE_L1 >/dev/null 2>&1 && return 0
    kill -0 "$simcard_pid" 2>/dev/null || { cat "$out" >&2; fail "the daemon did not start"; }
    sleep 0.1
  done
  fail "the daemon's card did not appear"
}

# e2e_wait_decode SIMCARD PID OUT: waits until the manager PID has enabled Level-1
# decoding, the last step of its start-up.
e2e_wait_decode() {
  local simcard=$1 pid=$2 out=$3
  for _ in $(seq 300); do
    [ "$("$simcard" --card 0 --dump 0x32A 2>/dev/null)" = "0x032a=0x00000001" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 40 "$out" >&2
  fail "the manager did not finish its start-up"
}

# A key=value of the last "summary:" line of an output.
field() { grep '^summary:' "$1" | tail -n 1 | tr ' ' '\n' | sed -n "s/^$2=//p"; }
num() { local v; v=$(field "$1" "$2"); echo "${v:-0}"; }

# The run passed: remove its directory and say so.
e2e_pass() {
  trap e2e_cleanup EXIT
  cd ..
  rm -rf "$e2e_work"
  echo "PASS"
}
