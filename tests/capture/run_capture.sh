#!/usr/bin/env bash
# A real TCP capture of the snapshot stream, replayed into the library.
#
#   run_capture.sh SCENARIO CAPTURE_PEER TEST_CAPTURE_REPLAY
#
# SCENARIO
#   loopback  one network namespace; server and client on its loopback, the server's
#             MSS set to 100 (88-byte payloads), no loss.
#   loss      three namespaces, server - router - client, joined by two veth pairs at
#             MTU 576; the router drops 3% of the server's data segments (never SYN,
#             FIN, RST or a bare ACK) with nftables, so the kernel retransmits and the
#             client's capture holds retransmissions and segments out of order. The
#             client's receive buffer is 4 KB so that few segments wait behind a hole.
#
# The server sends the encoder's snapshot cycle several times; tcpdump captures the
# client's interface; tshark's follow,tcp,raw of the capture, the server's and the
# client's own copies of the stream and the library's bootstrap over the captured
# frames are then compared by TEST_CAPTURE_REPLAY.
#
# Needs root, network namespaces, iproute2, and tcpdump, tshark, nftables and ethtool
# (installed with apt-get when missing). Where any of it is unavailable the script
# prints why and exits 77, which CTest reports as skipped. All traffic stays inside
# the namespaces it creates (addresses from 198.18.0.0/15, the range set aside for
# network tests) and deletes again.
set -u
scenario=${1:?scenario}
peer=${2:?capture_peer}
checker=${3:?test_capture_replay}

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*"
  exit 1
}

[ "$(id -u)" = 0 ] || skip "needs root for network namespaces, tcpdump and nftables"
command -v ip >/dev/null 2>&1 || skip "iproute2 (ip) is not installed"

# ---- tools -----------------------------------------------------------------------------
missing=()
command -v tcpdump >/dev/null 2>&1 || missing+=(tcpdump)
command -v tshark >/dev/null 2>&1 || missing+=(tshark)
command -v ethtool >/dev/null 2>&1 || missing+=(ethtool)
if [ "$scenario" = loss ]; then
  command -v nft >/dev/null 2>&1 || missing+=(nftables)
fi
if [ ${#missing[@]} -gt 0 ]; then
  command -v apt-get >/dev/null 2>&1 || skip "missing ${missing[*]} and no apt-get to install them"
  echo "installing ${missing[*]}"
  (
    # One installer at a time, also across build trees running their suites at once.
    flock -w 600 9 || exit 1
    export DEBIAN_FRONTEND=noninteractive
    # tshark's package asks whether non-root users may capture; the answer is no.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections 2>/dev/null
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
      { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1; }
  ) 9>/tmp/.gfex_capture_install.lock || skip "could not install ${missing[*]} with apt-get"
  for tool in tcpdump tshark ethtool; do
    command -v $tool >/dev/null 2>&1 || skip "$tool still missing after apt-get"
  done
  if [ "$scenario" = loss ]; then command -v nft >/dev/null 2>&1 || skip "nft still missing after apt-get"; fi
fi

# ---- namespaces ------------------------------------------------------------------------
tag="gfc$$"
work=$(mktemp -d /tmp/gfex_capture_XXXXXX)
namespaces=()
tcpdump_pid=
server_pid=
cleanup() {
  [ -n "$tcpdump_pid" ] && kill "$tcpdump_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  wait 2>/dev/null
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  if [ "${GFEX_CAPTURE_KEEP:-0}" = 1 ]; then echo "files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

add_ns() {
  ip netns add "$1" 2>"$work/netns.err" || skip "cannot create network namespaces: $(cat "$work/netns.err")"
  namespaces+=("$1")
  ip -n "$1" link set lo up
}
# Offloads off, or the capture holds merged super-frames instead of wire segments; tx
# off on a veth also makes the checksums real.
no_offloads() {
  ip netns exec "$1" ethtool -K "$2" tso off gso off gro off tx off >/dev/null 2>&1 ||
    ip netns exec "$1" ethtool -K "$2" tso off gso off gro off >/dev/null 2>&1 ||
    fail "ethtool could not turn offloads off on $2"
}

contracts=300
arbi_every=7
cycles=4
case "$scenario" in
  loopback)
    srv="${tag}l"; cli="$srv"
    add_ns "$srv"
    no_offloads "$srv" lo
    capture_dev=lo
    server_addr=127.0.0.1
    mss=100
    rcvbuf=0
    ;;
  loss)
    contracts=600
    cycles=4
    srv="${tag}s"; rtr="${tag}r"; cli="${tag}c"
    add_ns "$srv"; add_ns "$rtr"; add_ns "$cli"
    ip -n "$srv" link add s0 type veth peer name r0 netns "$rtr" || skip "cannot create veth pairs"
    ip -n "$cli" link add c0 type veth peer name r1 netns "$rtr" || skip "cannot create veth pairs"
    ip -n "$srv" addr add 198.18.1.1/24 dev s0
    ip -n "$rtr" addr add 198.18.1.2/24 dev r0
    ip -n "$rtr" addr add 198.18.2.2/24 dev r1
    ip -n "$cli" addr add 198.18.2.1/24 dev c0
    for l in "$srv s0" "$rtr r0" "$rtr r1" "$cli c0"; do
      set -- $l
      ip -n "$1" link set "$2" mtu 576 up
      no_offloads "$1" "$2"
    done
    ip -n "$srv" route add default via 198.18.1.2
    ip -n "$cli" route add default via 198.18.2.2
    ip netns exec "$rtr" sysctl -qw net.ipv4.ip_forward=1
    # Wire loss in the router: data segments of the server only.
    ip netns exec "$rtr" nft add table inet loss &&
      ip netns exec "$rtr" nft add chain inet loss fw '{ type filter hook forward priority 0; policy accept; }' &&
      ip netns exec "$rtr" nft add rule inet loss fw tcp sport 5007 'tcp flags & (syn|fin|rst) == 0' \
        ip length gt 64 numgen random mod 100 lt 3 counter drop ||
      skip "nftables cannot filter in a network namespace here"
    capture_dev=c0
    server_addr=198.18.1.1
    mss=0
    rcvbuf=4096
    ;;
  *)
    fail "unknown scenario $scenario"
    ;;
esac

# ---- capture ---------------------------------------------------------------------------
ip netns exec "$cli" tcpdump -i "$capture_dev" -s 2048 -B 32768 --immediate-mode -U -w "$work/capture.pcap" \
  'tcp port 5007' 2>"$work/tcpdump.err" &
tcpdump_pid=$!
for _ in $(seq 100); do
  grep -q listening "$work/tcpdump.err" && break
  kill -0 "$tcpdump_pid" 2>/dev/null || fail "tcpdump ended: $(cat "$work/tcpdump.err")"
  sleep 0.1
done
grep -q listening "$work/tcpdump.err" || fail "tcpdump did not start listening"

ip netns exec "$srv" timeout 120 "$peer" server 5007 "$contracts" "$arbi_every" "$cycles" "$mss" "$work/sent.bin" \
  >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  grep -q ready "$work/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || fail "server ended: $(cat "$work/server.err")"
  sleep 0.05
done
start=$(date +%s.%N)
ip netns exec "$cli" timeout 120 "$peer" client "$server_addr" 5007 "$rcvbuf" "$work/received.bin" ||
  fail "client failed"
wait "$server_pid" || fail "server failed: $(cat "$work/server.err")"
server_pid=
end=$(date +%s.%N)
# The last segments and the close reach the capture before it stops.
sleep 0.5
kill -INT "$tcpdump_pid"
wait "$tcpdump_pid"
tcpdump_pid=
dropped=0
if [ "$scenario" = loss ]; then
  dropped=$(ip netns exec "$rtr" nft list chain inet loss fw | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')
fi
printf 'stream %s bytes in %s s; router dropped %s data segments; %s\n' "$(stat -c %s "$work/sent.bin")" \
  "$(awk "BEGIN { printf \"%.2f\", $end - $start }")" "$dropped" "$(grep -E 'captured|dropped by kernel' "$work/tcpdump.err" | tr '\n' ' ')"

tshark -r "$work/capture.pcap" -q -z follow,tcp,raw,0 >"$work/follow.txt" 2>"$work/tshark.err" ||
  fail "tshark could not read the capture: $(cat "$work/tshark.err")"

cd "$work"
GFEX_CAPTURE_PCAP="$work/capture.pcap" GFEX_CAPTURE_FOLLOW="$work/follow.txt" \
GFEX_CAPTURE_SENT="$work/sent.bin" GFEX_CAPTURE_RECEIVED="$work/received.bin" \
GFEX_CAPTURE_STREAM="$contracts $arbi_every $cycles" GFEX_CAPTURE_LOSS=$([ "$scenario" = loss ] && echo 1 || echo 0) \
  "$checker" --gtest_brief=0
status=$?
if [ $status -ne 0 ]; then
  GFEX_CAPTURE_KEEP=1
  grep -hE 'break tcp seq|recv rst|Lost Pkt' "$work"/vemo_kel_*.log 2>/dev/null | head -5
fi
exit $status
