#!/usr/bin/env bash
# A person's first configuration of their own: the manager's device and one channel's
# contracts, without the network keys. The card's filters then hold empty addresses
# and port 0, the card drops every packet of both feeds, and nothing but the snapshot
# of the start-up arrives. Checked: the daemon says which filter values differ from
# the feed's, once per level; the demo says once what its configuration set.
#
#   test_filter_hints.sh SIMCARD DEMO
#
# One real wait: the demo's hint comes 5 s after the start-up, the daemon's line 3 s
# after the market opens (both at the end of the start-up).
set -euo pipefail
simcard=$1
demo=$2
source "$(dirname "$0")/e2e_lib.sh"

e2e_setup hints_run
cat >mine.ini <<'INI'
[config]
device = xilinx0:0
log_level = 3
[channel0]
insts = si,lc
INI
e2e_start_daemon "$simcard" simcard.out --contracts 24 --seed 7 --rate 500 --duration 60 --quiet

"$demo" mine.ini --seconds 6 >demo.out 2>&1 &
demo_pid=$!
pids+=("$demo_pid")
demo_rc=0; wait "$demo_pid" || demo_rc=$?
kill -TERM "$simcard_pid"
simcard_rc=0; wait "$simcard_pid" || simcard_rc=$?
pids=()

show() { for f in simcard.out demo.out; do echo "----- $f"; grep -v '^\[\|^  *[0-9]' "$f" | tail -n 30; done; }
trap 'show; e2e_cleanup' EXIT

[ "$demo_rc" = 0 ] || fail "the demo exited $demo_rc"
[ "$simcard_rc" = 0 ] || fail "the daemon exited $simcard_rc"
[ "$(num demo.out snapshot_l1)" -gt 0 ] || fail "the start-up showed no snapshot quote"
[ "$(num demo.out l1)" = 0 ] && [ "$(num demo.out l2)" = 0 ] || fail "records arrived through filters that match nothing"

# The daemon: the feeds' addresses at start, then one line per level with the values
# the card holds against the feed's.
grep -q "^gfex_simcard: Level-1 feed  DSTMAC 01:00:5e:7c:00:0a  DSTIP 233.252.0.10  DSTPORT 30010" simcard.out ||
  fail "the daemon did not print the Level-1 feed's addresses"
l1=$(grep "^gfex_simcard: Level-1: for 3 s the card's network filter has dropped every packet" simcard.out || true)
l2=$(grep "^gfex_simcard: Level-2: for 3 s the card's network filter has dropped every packet" simcard.out || true)
[ "$(printf '%s' "$l1" | grep -c .)" = 1 ] || fail "not one Level-1 line of the daemon: $l1"
[ "$(printf '%s' "$l2" | grep -c .)" = 1 ] || fail "not one Level-2 line of the daemon: $l2"
for want in "DSTIP (card 0.0.0.0, feed 233.252.0.10)" "DSTPORT (card 0, feed 30010)" \
            "SRCMAC (card 00:00:00:00:00:00, feed 00:00:5e:00:53:01)" "SRCIP (card 0.0.0.0, feed 192.0.2.10)" \
            "SRCPORT (card 0, feed 20010)"; do
  case "$l1" in *"$want"*) ;; *) fail "the daemon's Level-1 line does not name $want" ;; esac
  case "$l2" in *"$want"*) ;; *) fail "the daemon's Level-2 line does not name $want" ;; esac
done
case "$l2" in *"DSTMAC (card 00:00:00:00:00:00, feed 01:00:5e:7c:00:0a)"*) ;; *) fail "the Level-2 line misses DSTMAC" ;; esac
case "$l1" in *DSTMAC*) fail "the Level-1 filter has no destination MAC, yet the line names one" ;; esac

# The demo: one hint, with this configuration's filters and subscription.
hint=$(grep "^gfex_md_demo: no record has arrived for 5 s since the start-up" demo.out || true)
[ "$(printf '%s' "$hint" | grep -c .)" = 1 ] || fail "not one hint of the demo: $hint"
for want in "mine.ini, channel 0 of card 0" "DSTMAC (not set)" "DSTIP (not set)" "DSTPORT 0 (not set)" \
            "SRCPORT 0 (not set)" "insts=si,lc" "gfex_simcard"; do
  case "$hint" in *"$want"*) ;; *) fail "the demo's hint does not say $want" ;; esac
done

e2e_pass
