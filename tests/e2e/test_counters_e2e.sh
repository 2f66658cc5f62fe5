#!/usr/bin/env bash
# End to end: the counters of a manager (channel 0) and a consumer (channel 3) against
# what their applications received, through gfex_md_stat --json and through
# gfex_md_exporter scraped with curl and checked with promtool; and both sessions gone
# from the exposition and the folder once their processes ended.
#
#   test_counters_e2e.sh SIMCARD DEMO STAT EXPORTER MANAGER_INI CONSUMER_INI
#
# Exit 77 (skipped) when curl or promtool is not installed.
set -euo pipefail
simcard=$1
demo=$2
stat=$3
exporter=$4
manager_ini=$5
consumer_ini=$6
source "$(dirname "$0")/e2e_lib.sh"

for tool in curl promtool python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/install-deps)"; exit 77; }
done

e2e_setup e2e_counters
counters=$PWD/counters
mkdir -m 0700 "$counters"
# The examples' files, with the counters in this run's folder.
with_counters() { sed -e '/^counters *=/d' -e "s|^\[config\]\$|[config]\ncounters = $counters|" "$1" >"$2"; }
with_counters "$manager_ini" manager.ini
with_counters "$consumer_ini" consumer.ini
[ "$(grep -c '^counters *=' manager.ini)" = 1 ] && grep -q "^counters = $counters\$" manager.ini ||
  fail "the counters key did not go into manager.ini"

e2e_start_daemon "$simcard" simcard.out --contracts 24 --seed 7 --rate 2000 --duration 60

# The exporter, on a free port of the loopback address.
port=""
for _ in 1 2 3 4 5; do
  try=$((20000 + RANDOM % 40000))
  "$exporter" --listen "127.0.0.1:$try" --dir "$counters" 2>exporter.err &
  exporter_pid=$!
  for _ in $(seq 50); do
    if curl -sf "http://127.0.0.1:$try/metrics" >/dev/null 2>&1; then port=$try; break; fi
    kill -0 "$exporter_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] && break
  kill "$exporter_pid" 2>/dev/null || true
  wait "$exporter_pid" 2>/dev/null || true
done
[ -n "$port" ] || { cat exporter.err >&2; fail "the exporter did not serve on any port tried"; }
pids+=("$exporter_pid")
scrape() { curl -sf "http://127.0.0.1:$port/metrics" >"$1" || fail "scrape $1 failed"; }

"$demo" manager.ini >manager.out 2>&1 &
manager_pid=$!
pids+=("$manager_pid")
e2e_wait_decode "$simcard" "$manager_pid" manager.out
"$demo" consumer.ini >consumer.out 2>&1 &
consumer_pid=$!
pids+=("$consumer_pid")

# Scraped until both sessions show Level-1 records (a loaded or sanitized build starts
# the consumer slowly).
level1_of() {
  grep -Eq "^gfexmd_records_total\{card=\"0\",channel=\"$1\",pid=\"[0-9]+\",kind=\"level1\"\} [1-9]" running.prom
}
for _ in $(seq 200); do
  scrape running.prom
  grep -qx 'gfexmd_exporter_sessions 2' running.prom && level1_of 0 && level1_of 3 && break
  sleep 0.1
done
promtool check metrics <running.prom || fail "promtool rejects the exposition (running.prom)"
grep -qx 'gfexmd_exporter_sessions 2' running.prom || fail "the exporter does not see two sessions"
for channel in 0 3; do
  level1_of "$channel" || fail "no Level-1 records of channel $channel in the exposition"
done

# The feed stops; once the sessions have polled what was left, their counters are
# final, and so are their applications' counts.
kill -TERM "$simcard_pid"
simcard_rc=0; wait "$simcard_pid" || simcard_rc=$?
# The counters are final once two reads a moment apart agree on every session's records.
records() { "$stat" --json --dir "$counters" | grep -o '"records_total{kind=[a-z0-9_]*}": [0-9]*' | tr '\n' ' '; }
last=$(records)
for _ in $(seq 100); do
  sleep 0.2
  now=$(records)
  [ "$now" = "$last" ] && break
  last=$now
done
"$stat" --json --dir "$counters" >stat.json || fail "gfex_md_stat --json failed"
"$stat" --once --dir "$counters" >stat.txt || fail "gfex_md_stat --once failed"
kill -TERM "$consumer_pid" "$manager_pid"
consumer_rc=0; wait "$consumer_pid" || consumer_rc=$?
manager_rc=0; wait "$manager_pid" || manager_rc=$?

show() { for f in stat.txt manager.out consumer.out exporter.err; do echo "----- $f"; tail -n 40 "$f"; done; }
trap 'show; e2e_cleanup' EXIT
[ "$manager_rc" = 0 ] || fail "manager exited $manager_rc"
[ "$consumer_rc" = 0 ] || fail "consumer exited $consumer_rc"
[ "$simcard_rc" = 0 ] || fail "daemon exited $simcard_rc"

python3 - stat.json manager.out consumer.out <<'PY' || fail "the counters differ from what the applications received"
import json, sys
stat = json.load(open(sys.argv[1]))
def summary(path):
    line = [l for l in open(path, errors='replace') if l.startswith('summary:')][-1]
    return {k: int(float(v)) for k, v in (t.split('=') for t in line.split()[1:])}
apps = {0: summary(sys.argv[2]), 3: summary(sys.argv[3])}
sessions = {s['channel']: s for s in stat['sessions']}
ok = sorted(sessions) == [0, 3] and not stat['unreadable']
for channel, app in apps.items():
    s = sessions.get(channel)
    if s is None:
        print('no session of channel %d' % channel); ok = False; continue
    v = s['values']
    pairs = [('level1', v['records_total{kind=level1}'], app['l1']),
             ('snapshot level1', v['records_total{kind=snapshot_level1}'], app['snapshot_l1']),
             ('level2', v['records_total{kind=level2_best}'] + v['records_total{kind=level2_arbi}'],
              app['l2'] + app['l2_startup'])]
    for what, counted, received in pairs:
        print('channel %d %-16s counters %8d  application %8d' % (channel, what, counted, received))
        ok &= counted == received
    ok &= v['records_total{kind=level1}'] > 0 and s['status'] == 'live'
    ok &= v['malformed_messages_total'] == 0 and v['lost_packet_events_total'] == 0
    ok &= v['polls_total'] > v['empty_polls_total'] > 0
    state = {c['name']: c.get('state') for c in s['counters'] if 'state' in c}
    ok &= state['session_state'] == 'receiving'
    if channel == 0:
        ok &= state['index_source'] == 'snapshot' and state['index_state'] == 'complete'
        ok &= v['index_contracts'] == 24 and v['index_time_to_complete_seconds'] > 0
sys.exit(0 if ok else 1)
PY

# Both sessions were destroyed: their files are gone, and so are they from the exposition.
scrape ended.prom
promtool check metrics <ended.prom || fail "promtool rejects the exposition (ended.prom)"
grep -qx 'gfexmd_exporter_sessions 0' ended.prom || fail "the ended sessions are still exported"
! grep -q '^gfexmd_records_total' ended.prom || fail "records of ended sessions are still exported"
[ -z "$(ls -A "$counters")" ] || fail "counters files left: $(ls "$counters")"
"$stat" --once --dir "$counters" | grep -q "no sessions in $counters" || fail "gfex_md_stat still lists sessions"

kill -TERM "$exporter_pid"
exporter_rc=0; wait "$exporter_pid" || exporter_rc=$?
pids=()
[ "$exporter_rc" = 0 ] || fail "the exporter exited $exporter_rc"
e2e_pass
