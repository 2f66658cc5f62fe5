#!/usr/bin/env bash
# By hand: the card daemon's engine at RATE updates a second of each feed, recorded
# for SECONDS by gfex_md_record on consumer channel 3 (every contract), with the demo
# as the manager. Prints the recorder's summary (records, MB, ratio, drops, the
# writer thread's CPU per record) and the daemon's drops of channel 3. The highest
# RATE at which neither drops anything is the figure.
#
#   bench/record_daemon.sh [RATE] [SECONDS] [CONTRACTS]     (defaults 20000 60 48)
#
# Run it on a quiet machine; it moves today's /tmp/.gfex_* index files aside while the
# manager learns the index, as the end-to-end tests do, and puts them back.
set -euo pipefail
rate=${1:-20000}
seconds=${2:-60}
contracts=${3:-48}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/release
simcard=$bin/tools/gfex_simcard
demo=$bin/examples/gfex_md_demo
record=$bin/tools/gfex_md_record
for b in "$simcard" "$demo" "$record"; do
  [ -x "$b" ] || { echo "build the release preset first: $b is missing" >&2; exit 1; }
done
source "$root/tests/e2e/e2e_lib.sh"
e2e_setup record_daemon_run
e2e_start_daemon "$simcard" simcard.out --contracts "$contracts" --rate "$rate" --duration $((seconds + 60))

sed 's/^cpucore.*/cpucore = -1/' "$root/examples/manager.ini" >manager.ini
sed 's/^cpucore.*/cpucore = -1/' "$root/examples/consumer.ini" | sed 's/^log_level.*/log_level = 3/' >consumer.ini
"$demo" manager.ini --seconds $((seconds + 30)) >manager.out 2>&1 &
manager_pid=$!
pids+=("$manager_pid")
e2e_wait_decode "$simcard" "$manager_pid" manager.out

mkdir -p out
"$record" consumer.ini out --seconds "$seconds" --status-seconds 10 | grep -v '^.\[' | grep -E '^(status|summary|writer|last)'
kill -TERM "$manager_pid" 2>/dev/null || true
wait "$manager_pid" 2>/dev/null || true
kill -TERM "$simcard_pid"
wait "$simcard_pid" 2>/dev/null || true
pids=()
echo "daemon: $(grep '^summary:' simcard.out | tail -n 1 | tr ' ' '\n' | grep -E '^(ch3_dropped|dropped)=' | tr '\n' ' ')"
ls -l out
e2e_pass >/dev/null
