#!/usr/bin/env bash
# The contract index through the built programs under the capture a real card sees:
# the daemon's tap misses snapshot frames, or the snapshot connection breaks off late
# in its first cycle and the server starts again on a new port and a new initial
# sequence number. The manager must learn the whole index (the daemon compares the
# names the library loaded into the card with its market) and start normally, and the
# daemon's count of frames its tap missed and of connections broken off must show that
# the fault asked for happened.
#
#   test_index_faults.sh SIMCARD DEMO MANAGER_INI
set -euo pipefail
simcard=$1
demo=$2
manager_ini=$3
source "$(dirname "$0")/e2e_lib.sh"

# snapshot_fault OUT NAME: the count after NAME on the daemon's snapshot faults line.
snapshot_fault() {
  sed -n "s/^  snapshot faults .*  $2 \([0-9]*\).*/\1/p" "$1" | tail -n 1
}

e2e_setup index_faults_run
for faults in loss=0.02 reconnect:0.9 reconnect:0.4 loss=0.01,reconnect:0.7; do
  for f in "${e2e_index_files[@]}"; do rm -f "$f"; done  # learn it from the snapshot each time
  e2e_start_daemon "$simcard" simcard.out --contracts 600 --seed 11 --rate 200 --duration 60 --quiet \
    --faults "$faults"
  demo_rc=0
  "$demo" "$manager_ini" --seconds 1 >demo.out 2>&1 || demo_rc=$?
  kill -TERM "$simcard_pid"
  simcard_rc=0; wait "$simcard_pid" || simcard_rc=$?
  pids=()
  if [ "$demo_rc" != 0 ] || [ "$simcard_rc" != 0 ] || ! grep -q "^  contract table     ok" simcard.out; then
    grep -v '^\[' demo.out | tail -n 20 >&2 || true
    tail -n 30 simcard.out >&2 || true
    fail "with --faults $faults: manager exit $demo_rc, daemon exit $simcard_rc, contract table not ok"
  fi
  missed=$(snapshot_fault simcard.out "missed by the tap")
  broken=$(snapshot_fault simcard.out "broken off")
  want_missed=0; want_broken=0
  case $faults in *loss[=:]*) want_missed=1 ;; esac
  case $faults in *reconnect*) want_broken=1 ;; esac
  if [ "${missed:-0}" -lt "$want_missed" ] || [ "${broken:-0}" != "$want_broken" ]; then
    tail -n 30 simcard.out >&2 || true
    fail "with --faults $faults: the daemon's tap missed ${missed:-no} frames and broke ${broken:-no} connections off"
  fi
  grep -q "contract init finished\|contract index complete" demo.out ||
    grep -q "tcp init finished, start listening udp data" demo.out || fail "with --faults $faults: no start-up line"
  echo "ok    --faults $faults: $missed frames missed, $broken broken off; $(grep -o 'contract index complete ([^)]*) after [0-9]* cycles' demo.out || echo 'clean')"
done
e2e_pass
