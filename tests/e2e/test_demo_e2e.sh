#!/usr/bin/env bash
# End to end: the card daemon, the demo as manager on channel 0 and the demo as a
# consumer on channel 3, in three processes on one virtual card under a private
# shared-memory prefix.
#
#   test_demo_e2e.sh SIMCARD DEMO MANAGER_INI CONSUMER_INI
#
# The library keeps the day's contract index in /tmp/.gfex_YYYYMMDD_am|pm, a name no
# test can change for a process it starts. The test moves today's files aside so that
# the manager learns the index from the snapshot, and on exit puts them back (or
# removes the ones the manager wrote). CTest serialises it with every other user of
# that file through the resource lock gfex_index_file.
set -euo pipefail
simcard=$1
demo=$2
manager_ini=$3
consumer_ini=$4

fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d "$PWD/e2e_run.XXXXXX")
cd "$work"

day=$(date +%Y%m%d)
index_files=("/tmp/.gfex_${day}_am" "/tmp/.gfex_${day}_pm")
backup=$(mktemp -d /tmp/gfex_e2e_index.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for f in "${index_files[@]}"; do
    rm -f "$f"
    if [ -e "$backup/$(basename "$f")" ]; then mv "$backup/$(basename "$f")" "$f"; fi
  done
  rmdir "$backup" 2>/dev/null || true
}
trap cleanup EXIT
for f in "${index_files[@]}"; do
  if [ -e "$f" ]; then mv "$f" "$backup/"; fi
done

export VCARD_SHM_PREFIX="/gfex_e2e_$$_${RANDOM}"

"$simcard" --card 0 --contracts 24 --seed 7 --rate 2000 --duration 60 >simcard.out 2>&1 &
simcard_pid=$!
pids+=("$simcard_pid")
for _ in $(seq 100); do
  "$simcard" --card 0 --dump START_DECODE_ENABLE_L1 >/dev/null 2>&1 && break
  kill -0 "$simcard_pid" 2>/dev/null || { cat simcard.out >&2; fail "the daemon did not start"; }
  sleep 0.1
done

"$demo" "$manager_ini" --seconds 6 >manager.out 2>&1 &
manager_pid=$!
pids+=("$manager_pid")

# The consumer programs nothing: it starts after the manager's last start-up step.
started=""
for _ in $(seq 300); do
  if [ "$("$simcard" --card 0 --dump 0x32A 2>/dev/null)" = "0x032a=0x00000001" ]; then started=1; break; fi
  kill -0 "$manager_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$started" ] || { tail -n 40 manager.out >&2; fail "the manager did not finish its start-up"; }

"$demo" "$consumer_ini" --seconds 3 >consumer.out 2>&1 &
consumer_pid=$!
pids+=("$consumer_pid")

consumer_rc=0; wait "$consumer_pid" || consumer_rc=$?
manager_rc=0; wait "$manager_pid" || manager_rc=$?
kill -TERM "$simcard_pid"
simcard_rc=0; wait "$simcard_pid" || simcard_rc=$?
pids=()

show() { for f in simcard.out manager.out consumer.out; do echo "----- $f"; tail -n 40 "$f"; done; }
trap 'show; cleanup' EXIT

field() { grep '^summary:' "$1" | tail -n 1 | tr ' ' '\n' | sed -n "s/^$2=//p"; }
num() { local v; v=$(field "$1" "$2"); echo "${v:-0}"; }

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

trap cleanup EXIT
rm -rf "$work"
echo "PASS"
