#!/usr/bin/env bash
# End to end: a recording of the card's live feed played back through the card into
# unchanged applications. The demo is the manager on channel 0 each time, and
# gfex_md_record records channel 3 (every contract, no options or spreads) of:
#   1. the live market (with Level-1 feed gaps, so the recording holds lost-packet
#      events);
#   2. a replay of that recording at --max, with the index files of today removed so
#      that the manager learns the recording's index from the card's snapshot; channel
#      5 (one contract with its options, and the spreads) is recorded too;
#   3. a replay of a one-second window of it at twice its speed.
# Each replay's records must be the recorded ones, byte for byte and in order (receive
# times aside), as far as the window and the consumer's subscriptions take them.
#
#   test_replay_e2e.sh SIMCARD DEMO RECORD COMPARE MANAGER_INI CONSUMER_INI
set -euo pipefail
simcard=$1
demo=$2
record=$3
compare=$4
manager_ini=$5
consumer_ini=$6
source "$(dirname "$0")/e2e_lib.sh"

e2e_setup replay_run
sed -e 's/^cpucore.*/cpucore = -1/' -e 's/^log_level.*/log_level = 3/' "$manager_ini" >manager.ini
sed -e 's/^cpucore.*/cpucore = -1/' -e 's/^log_level.*/log_level = 3/' "$consumer_ini" >consumer3.ini
sed -e 's/^device.*/device = xilinx0:5/' consumer3.ini >consumer5.ini

show() { for f in *.out; do echo "----- $f"; tail -n 25 "$f"; done; }
trap 'show; e2e_cleanup' EXIT

# stop_all: the recorders by SIGINT (their files close whole), then the manager and the daemon.
stop_all() {
  for p in "$@"; do kill -INT "$p"; done
  for p in "$@"; do wait "$p" || fail "a recorder exited $?"; done
  kill -TERM "$manager_pid" "$simcard_pid" 2>/dev/null || true
  wait "$manager_pid" "$simcard_pid" 2>/dev/null || true
  pids=()
}

# wait_released OUT: the daemon has released the whole recording.
wait_released() {
  for _ in $(seq 300); do
    grep -q "records and events of the recording released" "$1" && return 0
    kill -0 "$simcard_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "the replay did not finish"
}

# compare ORIGINAL REPLAYED ARGS...: the replayed file's records are the expected ones.
compare() {
  "$compare" "$@" >compare.txt || { cat compare.txt; fail "the replay differs from the recording ($*)"; }
  sed -n 's/^@\(expected\|expected_lost_packets\)=/\1 /p' compare.txt | tr '\n' ' '; echo
}

# 1. The live market, recorded on channel 3 for three seconds.
e2e_start_daemon "$simcard" live.out --contracts 24 --seed 7 --rate 2000 --duration 60 --faults l1gap:700
"$demo" manager.ini --seconds 50 >manager_live.out 2>&1 &
manager_pid=$!
pids+=("$manager_pid")
e2e_wait_decode "$simcard" "$manager_pid" manager_live.out
mkdir live3 rep3 rep5 win3
"$record" consumer3.ini live3 --seconds 3 >record_live.out 2>&1 || fail "recording the live feed failed"
stop_all
live=$(ls live3/*.gfr)

# 2. The whole recording at --max, the index learnt from the card's snapshot.
rm -f "${e2e_index_files[@]}"
e2e_start_daemon "$simcard" replay.out --replay "$live" --max --duration 60
"$record" consumer3.ini rep3 >record_rep3.out 2>&1 &
r3=$!
"$record" consumer5.ini rep5 >record_rep5.out 2>&1 &
r5=$!
pids+=("$r3" "$r5")
sleep 0.5  # both consumers have opened their channels before the feed is enabled
"$demo" manager.ini --seconds 50 >manager_rep.out 2>&1 &
manager_pid=$!
pids+=("$manager_pid")
wait_released replay.out
sleep 1  # the consumers take the last records
stop_all "$r3" "$r5"
grep -q "the snapshot serves the recording's contract index: 24 contracts" replay.out || fail "the index served"
grep -q "snapshot quotes of 24 contracts seen inside VemoStart" manager_rep.out || fail "the manager did not learn the index from the snapshot"
[ "$(field replay.out index)" = ok ] || fail "the card's table is not the recording's index"
[ "$(field replay.out ch3_dropped)" = 0 ] || fail "channel 3 dropped records at --max"
compare "$live" rep3/*.gfr
compare "$live" rep5/*.gfr --l1 '^lc2501' --l2 '^lc2501$|-[CP]-|^SP'
grep -q '^@expected_l2=[1-9]' compare.txt || fail "channel 5 was expected to get Level-2 records"

# 3. One second of it, at twice its speed.
read -r from to < <("$compare" --window "$live" 1 2)
e2e_start_daemon "$simcard" window.out --replay "$live" --from "$from" --to "$to" --speed 2 --duration 60
"$record" consumer3.ini win3 >record_win3.out 2>&1 &
r3=$!
pids+=("$r3")
sleep 0.5
"$demo" manager.ini --seconds 50 >manager_win.out 2>&1 &
manager_pid=$!
pids+=("$manager_pid")
wait_released window.out
sleep 0.5
stop_all "$r3"
grep -q "at 2x, once" window.out || fail "the start line does not say the speed"
compare "$live" win3/*.gfr --from "$from" --to "$to"
grep -q '^@expected=[1-9]' compare.txt || fail "the window held no record"

trap e2e_cleanup EXIT
e2e_pass
