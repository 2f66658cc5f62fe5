#!/usr/bin/env bash
# End to end: the card daemon, the demo as manager on channel 0 and the demo as a
# consumer on channel 3, in three processes on one virtual card under a private
# shared-memory prefix.
#
#   test_demo_e2e.sh SIMCARD DEMO MANAGER_INI CONSUMER_INI
#
# The manager learns the contract index from the snapshot (today's index files are
# moved aside meanwhile, see e2e_lib.sh).
set -euo pipefail
simcard=$1
demo=$2
manager_ini=$3
consumer_ini=$4
source "$(dirname "$0")/e2e_lib.sh"

e2e_setup e2e_run
e2e_start_daemon "$simcard" simcard.out --contracts 24 --seed 7 --rate 2000 --duration 60

"$demo" "$manager_ini" --seconds 6 >manager.out 2>&1 &
manager_pid=$!
pids+=("$manager_pid")

# The consumer programs nothing: it starts after the manager's last start-up step.
e2e_wait_decode "$simcard" "$manager_pid" manager.out

"$demo" "$consumer_ini" --seconds 3 >consumer.out 2>&1 &
consumer_pid=$!
pids+=("$consumer_pid")

consumer_rc=0; wait "$consumer_pid" || consumer_rc=$?
manager_rc=0; wait "$manager_pid" || manager_rc=$?
kill -TERM "$simcard_pid"
simcard_rc=0; wait "$simcard_pid" || simcard_rc=$?
pids=()

show() { for f in simcard.out manager.out consumer.out; do echo "----- $f"; tail -n 40 "$f"; done; }
trap 'show; e2e_cleanup' EXIT

[ "$manager_rc" = 0 ] || fail "manager exited $manager_rc"
[ "$consumer_rc" = 0 ] || fail "consumer exited $consumer_rc"
[ "$simcard_rc" = 0 ] || fail "daemon exited $simcard_rc"

grep -q "tcp init finished" manager.out || fail "the manager's start-up did not finish the index"
[ "$(num manager.out snapshot_l1)" -gt 0 ] || fail "no snapshot quote inside the manager's start-up"
[ "$(num manager.out l1)" -gt 0 ] || fail "the manager received no Level-1 record"
[ "$(num manager.out l2)" -gt 0 ] || fail "the manager received no Level-2 record"
# Channel 0 takes si2501, every lc contract and si2503, with their options: never a spread.
[ "$(num manager.out l1_spread)" = 0 ] || fail "the manager received Level-1 of spreads"
products=$(sed -n 's/^  L1 by product *//p' manager.out | tail -n 1)
for token in $products; do
  case "$token" in
    si|lc|si-opt|lc-opt|[0-9]*) ;;
    *) fail "the manager received Level-1 of product $token, which channel 0 does not take" ;;
  esac
done
# Channel 3 takes every contract without options and spreads.
[ "$(num consumer.out l1_future)" -gt 0 ] || fail "the consumer received no Level-1 future"
[ "$(num consumer.out l1_option)" = 0 ] || fail "the consumer received Level-1 of options"
[ "$(num consumer.out l1_spread)" = 0 ] || fail "the consumer received Level-1 of spreads"
# Channel 5 is subscribed too and nobody reads it, but its ring holds far more than
# this run sends it: no channel drops anything.
[ "$(field simcard.out ch0_dropped)" = 0 ] || fail "the daemon dropped records of channel 0"
[ "$(field simcard.out ch3_dropped)" = 0 ] || fail "the daemon dropped records of channel 3"
[ "$(field simcard.out dropped)" = 0 ] || fail "the daemon dropped records"
[ "$(field simcard.out index)" = ok ] || fail "the card's contract table differs from the market"
# The example's network keys are the market's: neither program finds a silent feed.
! grep -q "network filter has dropped every packet" simcard.out || fail "the daemon found a feed its filters drop"
! grep -q "no record has arrived" manager.out consumer.out || fail "a demo found no record arriving"

e2e_pass
