"""gfexmd end to end (label e2e): the card daemon, a manager on channel 0 and a
consumer on channel 3, each receiver a Python process of its own (receiver.py); the
records they received against those the daemon's exchange model sent, rebuilt here
from the same seed (the helper module's Market). The example examples/python/quotes.py
runs beside them on channel 4.

The manager reads and writes the host's contract index file of the half-day,
/tmp/.gfex_YYYYMMDD_am|pm: the test moves today's files aside so that the manager
learns the index from the snapshot, and puts them back afterwards; CTest keeps it
apart from the other users of that file (RESOURCE_LOCK gfex_index_file).
"""
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time
import uuid

import numpy as np
import pytest

import _gfexmd_testcard as testcard
import gfexmd

SEED, CONTRACTS, RATE = 7, 24, 2000
EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python" / "quotes.py"
RECEIVED = 1000  # Level-1 and Level-2 records the consumer holds before the market stops

# The feed addresses are those the exchange model sends from (as in examples/manager.ini).
MANAGER_INI = """[config]
log_level = 3
cpucore = -1
device = xilinx0:0
gfex_level1 = enabled
gfex_level2 = enabled
DSTMAC = 01:00:5e:7c:00:0a
DSTIP = 233.252.0.10
DSTPORT = 30010
SRCMAC = 00:00:5e:00:53:01
SRCIP = 192.0.2.10
SRCPORT = 20010
[channel0]
insts = si2501,lc,si2503
options = recv
[channel3]
insts = all
[channel4]
insts = si2501
"""
CONSUMER_INI = "[config]\nlog_level = 3\ncpucore = -1\ndevice = xilinx0:{channel}\n"
MANAGER_ITEMS = ("si2501", "lc", "si2503")  # channel 0's Level-1, with their options

# Bytes compared: all but the market time, which the daemon takes from its clock.
L1_KEEP = np.ones(101, bool)
L1_KEEP[gfexmd.L1_DTYPE.fields["send_time"][1] + np.arange(13)] = False
L2_KEEP = np.ones(228, bool)
L2_KEEP[gfexmd.L2_DTYPE.fields["gen_time"][1] + np.arange(16)] = False


def compared(records, keep):
    return records.view(np.uint8).reshape(len(records), -1)[:, keep]


@pytest.fixture
def index_files_aside(tmp_path):
    day = time.strftime("%Y%m%d")
    files = [pathlib.Path(f"/tmp/.gfex_{day}_{half}") for half in ("am", "pm")]
    aside = tmp_path / "index_files_aside"
    aside.mkdir()
    for f in files:
        if f.exists():
            f.rename(aside / f.name)
    yield
    for f in files:
        f.unlink(missing_ok=True)  # written by this test's manager
        if (aside / f.name).exists():
            (aside / f.name).rename(f)


def wait_for(condition, what, process, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        assert process.poll() is None, f"{what}: the process ended with {process.returncode}"
        assert time.monotonic() < deadline, f"{what}: not within {seconds} s"
        time.sleep(0.05)


def counts(path):
    """A receiver's "L1 L2" polled after its start-up (receiver.py), or None."""
    try:
        text = path.read_text().split()
    except FileNotFoundError:
        return None
    return (int(text[0]), int(text[1])) if len(text) == 2 else None


def channel_sent(summary):
    """The daemon's summary: channel -> (Level-1, Level-2) records it sent there."""
    return {int(m[1]): (int(m[2]), int(m[3]))
            for m in re.finditer(r"^  channel +(\d+) +sent \d+ \(L1 (\d+), L2 (\d+),", summary, re.M)}


def test_manager_and_consumer_against_the_exchange_model(tmp_path, index_files_aside):
    simcard = os.environ["GFEX_SIMCARD"]
    receiver = pathlib.Path(__file__).with_name("receiver.py")
    env = dict(os.environ, VCARD_SHM_PREFIX=f"/gfex_py_{os.getpid()}_{uuid.uuid4().hex[:8]}")
    (tmp_path / "manager.ini").write_text(MANAGER_INI)
    (tmp_path / "consumer.ini").write_text(CONSUMER_INI.format(channel=3))
    (tmp_path / "example.ini").write_text(CONSUMER_INI.format(channel=4))
    market = testcard.Market(SEED, CONTRACTS)
    contracts = market.contracts()
    opening = market.opening_records().view(gfexmd.L1_DTYPE).reshape(-1).copy()  # before any update
    names = [c["name"] for c in contracts]

    processes = []

    def spawn(args, log, **more_env):
        p = subprocess.Popen(args, cwd=tmp_path, env=dict(env, **more_env), stdout=open(tmp_path / log, "w"),
                             stderr=subprocess.STDOUT)
        processes.append(p)
        return p

    try:
        daemon = spawn([simcard, "--card", "0", "--contracts", str(CONTRACTS), "--seed", str(SEED),
                        "--rate", str(RATE), "--duration", "60", "--quiet"], "simcard.out")
        dump = [simcard, "--card", "0", "--dump", "START_DECODE_ENABLE_L1"]
        wait_for(lambda: subprocess.run(dump, env=env, capture_output=True).returncode == 0,
                 "the card daemon's card", daemon, 10)
        manager = spawn([sys.executable, str(receiver), "manager.ini", "manager", *names], "manager.out")
        wait_for(lambda: (tmp_path / "manager.started").exists(), "the manager's start-up", manager, 30)
        consumer = spawn([sys.executable, str(receiver), "consumer.ini", "consumer", *names[:3]], "consumer.out")
        wait_for(lambda: (tmp_path / "consumer.started").exists(), "the consumer's start-up", consumer, 10)
        # The example of examples/python, as a person runs it, on channel 4 (si2501);
        # unbuffered, so that its table shows in its output as it prints it.
        example = spawn([sys.executable, str(EXAMPLE), "example.ini"], "example.out", PYTHONUNBUFFERED="1")
        wait_for(lambda: min(counts(tmp_path / "consumer.count") or (0, 0)) > RECEIVED,
                 f"{RECEIVED} records of each feed at the consumer", consumer, 30)
        wait_for(lambda: re.search(r"^ +0 si2501 +\d", (tmp_path / "example.out").read_text(), re.M),
                 "the example's table with si2501", example, 30)
        # The market stops first; once each receiver holds what the card sent its
        # channel, it gets SIGTERM.
        daemon.send_signal(signal.SIGTERM)
        assert daemon.wait(10) == 0
        sent = channel_sent((tmp_path / "simcard.out").read_text())
        assert 0 in sent and 3 in sent, (tmp_path / "simcard.out").read_text()
        for p, who, channel in ((manager, "manager", 0), (consumer, "consumer", 3)):
            wait_for(lambda: counts(tmp_path / f"{who}.count") == sent[channel],
                     f"the {who}'s records against the {sent[channel]} the card sent channel {channel}", p, 10)
        for p in (manager, consumer):
            p.send_signal(signal.SIGTERM)
        example.send_signal(signal.SIGINT)  # Ctrl-C
        for p, log in ((manager, "manager.out"), (consumer, "consumer.out"), (example, "example.out")):
            assert p.wait(10) == 0, (tmp_path / log).read_text()[-3000:]
    finally:
        for p in processes:
            if p.poll() is None:
                p.kill()
                p.wait()

    shown = (tmp_path / "example.out").read_text()
    assert re.search(r"^ +0 si2501 +\d", shown, re.M) and re.search(r"^stopped: L1 [1-9]", shown, re.M), shown[-3000:]

    summary = (tmp_path / "simcard.out").read_text()
    sent = re.search(r"L1 updates (\d+)\s+L2 records (\d+)", summary)
    assert sent and " dropped=0 " in summary and "index=ok" in summary, summary
    want1, want2 = (rows.view(t).reshape(-1) for rows, t in
                    zip(market.run(int(sent[1]), int(sent[2])), (gfexmd.L1_DTYPE, gfexmd.L2_DTYPE)))
    assert len(want1) > 1000 and len(want2) > 1000

    got = {who: (np.load(tmp_path / f"{who}.npz"), json.loads((tmp_path / f"{who}.json").read_text()))
           for who in ("manager", "consumer")}
    for who, (_, meta) in got.items():
        assert meta["stopped"], f"the {who} did not end through gfexmd.Stopped"

    cls = {c["name"].encode(): c["cls"] for c in contracts}

    # ---- consumer, channel 3: Level-1 of every future, Level-2 of every contract. It
    # started after the opening, so it holds the last part of each feed, with nothing
    # lost, repeated or reordered up to the daemon's last record.
    records, meta = got["consumer"]
    l1, l2, order = records["l1"], records["l2"], records["order"]
    assert meta["startup"] == 0 and all(v is None for v in meta["static"].values())
    futures1 = want1[[cls[n] == "future" for n in want1["contract_name"]]]
    assert 0 < len(l1) <= len(futures1) and 0 < len(l2) <= len(want2)
    assert np.array_equal(compared(l1, L1_KEEP), compared(futures1[-len(l1):], L1_KEEP))
    assert np.array_equal(compared(l2, L2_KEEP), compared(want2[-len(l2):], L2_KEEP))
    # The interleaving the card delivered: the feeds' order, Level-1 first at each step.
    kinds = []
    for k in range(max(len(want1), len(want2))):
        if k < len(want1) and cls[want1["contract_name"][k]] == "future":
            kinds.append(gfexmd.KIND_L1)
        if k < len(want2):
            kinds.append(gfexmd.KIND_L2)
    assert np.array_equal(order, np.array(kinds[-len(order):], np.uint8))

    # ---- manager, channel 0: first the snapshot's quotes of the start-up, then the
    # Level-1 of its contracts from the opening on, all of it.
    records, meta = got["manager"]
    l1, l2, order = records["l1"], records["l2"], records["order"]
    startup_l1 = int(np.count_nonzero(order[:meta["startup"]] == gfexmd.KIND_L1))
    assert meta["startup"] > 0 and startup_l1 > 0
    snapshot = l1[:startup_l1]
    assert set(snapshot["contract_no"]) == set(range(CONTRACTS))
    # A snapshot quote's record is the opening state with the previous close for its
    # price (no value for arbitrage contracts, whose quotes carry no previous prices).
    opening["last_price"] = [gfexmd.NO_VALUE if c["arbitrage"] else c["last_close"] for c in contracts]
    assert np.array_equal(compared(snapshot, L1_KEEP), compared(opening[snapshot["contract_no"]], L1_KEEP))
    mine = want1[[n.decode().startswith(MANAGER_ITEMS) and cls[n] != "spread" for n in want1["contract_name"]]]
    assert np.array_equal(compared(l1[startup_l1:], L1_KEEP), compared(mine, L1_KEEP))
    # Its Level-2: some of the feed, in the feed's order.
    assert len(l2) > 0
    feed2, k = compared(want2, L2_KEEP), 0
    for row in compared(l2, L2_KEEP):
        while k < len(feed2) and not np.array_equal(feed2[k], row):
            k += 1
        assert k < len(feed2), "a Level-2 record of the manager is not the feed's next"
        k += 1

    # static_info against the index the manager learnt.
    for c in contracts:
        info = meta["static"][c["name"]]
        assert info is not None, c["name"]
        assert (info["contract_no"], info["contract_name"], info["trade_date"], info["init_open_interst"]) == \
               (c["number"], c["name"], int(c["trade_date"]), c["init_open_interest"])
        assert (info["limit_up_px"], info["limit_down_px"]) == (c["rise_limit"], c["fall_limit"])
        if not c["arbitrage"]:  # the snapshot carries no previous prices for arbitrage contracts
            assert (info["last_settlement_price"], info["last_closing_price"]) == \
                   (c["last_clear_price"], c["last_close"])
