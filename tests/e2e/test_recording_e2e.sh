#!/usr/bin/env bash
# End to end: the card daemon (with Level-1 feed gaps), the demo as manager on
# channel 0, and two recorders on consumer channels: an application that keeps
# every record both in memory and through the recorder (channel 3), and
# gfex_md_record itself (channel 5), stopped by SIGINT.
#
#   test_recording_e2e.sh SIMCARD DEMO RECORD CONSUMER MANAGER_INI CONSUMER_INI
set -euo pipefail
simcard=$1
demo=$2
record=$3
consumer=$4
manager_ini=$5
consumer_ini=$6
source "$(dirname "$0")/e2e_lib.sh"

e2e_setup recording_run
e2e_start_daemon "$simcard" simcard.out --contracts 24 --seed 7 --rate 2000 --duration 60 --faults l1gap:500

"$demo" "$manager_ini" --seconds 9 >manager.out 2>&1 &
manager_pid=$!
pids+=("$manager_pid")
e2e_wait_decode "$simcard" "$manager_pid" manager.out

sed 's/^cpucore.*/cpucore = -1/' "$consumer_ini" >consumer3.ini
sed -e 's/^device.*/device = xilinx0:5/' -e 's/^cpucore.*/cpucore = -1/' "$consumer_ini" >consumer5.ini
mkdir -p out3 out5

"$record" consumer5.ini out5 --status-seconds 1 >record.out 2>&1 &
record_pid=$!
pids+=("$record_pid")

"$consumer" consumer3.ini out3 4 >consumer.out 2>&1 || { tail -n 40 consumer.out; fail "the recording consumer failed"; }

kill -INT "$record_pid"
record_rc=0; wait "$record_pid" || record_rc=$?
manager_rc=0; wait "$manager_pid" || manager_rc=$?
kill -TERM "$simcard_pid"; wait "$simcard_pid" || true
pids=()

show() { for f in simcard.out manager.out consumer.out record.out; do echo "----- $f"; tail -n 30 "$f"; done; }
trap 'show; e2e_cleanup' EXIT

get() { sed -n "s/^@$1=//p" consumer.out | tail -n 1; }
[ "$manager_rc" = 0 ] || fail "manager exited $manager_rc"
[ "$(get records)" -gt 1000 ] || fail "the consumer recorded $(get records) records"
[ "$(get mismatches)" = 0 ] || fail "$(get mismatches) entries of the file differ from what the SPI received"
[ "$(get kept)" = "$(get read)" ] || fail "the SPI kept $(get kept) entries, the file holds $(get read)"
[ "$(get lost_packets)" -gt 0 ] || fail "no lost-packet event was recorded"
[ "$(get dropped)" = 0 ] || fail "the recorder dropped records"
[ "$(get index_calls)" = 1 ] || fail "the contract index was reported $(get index_calls) times"
[ "$(get index_entries)" = 24 ] || fail "the index marker holds $(get index_entries) contracts"
[ "$(get index_mismatches)" = 0 ] || fail "the index marker differs from GetInstStaticInfo"
[ "$(get closed_whole)" = 1 ] || fail "the consumer's file was not closed whole"
[ "$(get backwards)" = 0 ] || fail "receive times went backwards"

# gfex_md_record: SIGINT closes the file whole, under its final name.
[ "$record_rc" = 0 ] || fail "gfex_md_record exited $record_rc"
grep -q '^status:' record.out || fail "gfex_md_record printed no status line"
grep -q '^summary:' record.out || fail "gfex_md_record printed no summary"
files=(out5/*.gfr)
[ -e "${files[0]}" ] || fail "gfex_md_record left no closed file: $(ls out5)"
! ls out5 | grep -q '\.part$' || fail "a .part file was left behind"
"$record" --verify "${files[0]}" >verify.out || { cat verify.out; fail "--verify found damage"; }
"$record" --info "${files[0]}" >info.out || { cat info.out; fail "--info failed"; }
grep -q 'closed whole: yes' info.out || { cat info.out; fail "--info does not say the file closed whole"; }
grep -q 'contracts: [1-9][0-9]* in records, 24 in the index' info.out || { cat info.out; fail "--info contracts"; }
"$record" --dump "${files[0]}" >dump.csv
grep -q ',L1,' dump.csv || fail "--dump wrote no Level-1 line"
grep -q ',INDEX_ENTRY,' dump.csv || fail "--dump wrote no index line"
grep -q ',L2,' dump.csv || fail "--dump wrote no Level-2 line"
grep -m1 ',L2,' dump.csv | grep -Eq ' ask5 [^ ]+/[0-9]+$' || fail "--dump cut a Level-2 line short of its fifth level"

echo "records $(get records), lost-packet events $(get lost_packets), index $(get index_entries) contracts"; grep "^summary:" record.out
e2e_pass
