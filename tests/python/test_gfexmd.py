"""gfexmd in one process: a consumer session on a virtual card whose rings the test
fills (label unit). The card daemon, a manager and the exchange model's records are
in test_with_card_daemon.py."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _gfexmd_testcard as testcard
import gfexmd
from conftest import random_rows

# The C layouts of VemoGfexMdStruct.h: field, NumPy type.
L1_FIELDS = [
    ("contract_no", "<u2"), ("contract_name", "S20"), ("send_time", "S13"), ("last_price", "<f8"),
    ("last_match_qty", "<u4"), ("total_match_qty", "<u4"), ("turn_over", "<f8"), ("open_interest", "<u4"),
    ("open_interest_change", "<i4"), ("bid_price", "<f8"), ("bid_qty", "<i4"), ("ask_price", "<f8"),
    ("ask_qty", "<i4"), ("avg_price", "<f8"), ("update_flag", "<i2"),
]
L2_FIELDS = (
    [("contract_name", "S20"), ("last_price", "<f8"), ("last_match_qty", "<u4"), ("match_total_qty", "<u4"),
     ("turn_over", "<f8"), ("open_interest", "<u4"), ("open_interest_change", "<i4"), ("gen_time", "S16")]
    + [f for side in ("bid", "ask") for k in range(1, 6) for f in ((f"{side}{k}_px", "<f8"), (f"{side}{k}_vol", "<u4"))]
    + [(f"{side}_imply_qty_{k}", "<i4") for side in ("buy", "sell") for k in range(1, 6)]
)


@pytest.mark.parametrize("dtype, fields, itemsize", [(gfexmd.L1_DTYPE, L1_FIELDS, 101),
                                                     (gfexmd.L2_DTYPE, L2_FIELDS, 228)])
def test_dtypes_are_the_packed_c_records(dtype, fields, itemsize):
    assert dtype.itemsize == itemsize
    assert [(name, np.dtype(dtype.fields[name][0]).str) for name in dtype.names] == \
           [(name, np.dtype(t).str) for name, t in fields]
    # Packed: each field right behind the one before, the last one ending the record.
    end = 0
    for name in dtype.names:
        field_type, offset = dtype.fields[name][:2]
        assert offset == end, name
        end += field_type.itemsize
    assert end == itemsize


def test_a_record_built_in_cxx_reads_back_through_the_dtype():
    market = testcard.Market(seed=3, contracts=12)
    records = market.opening_records().view(gfexmd.L1_DTYPE).reshape(-1)
    contracts = market.contracts()
    assert list(records["contract_no"]) == [c["number"] for c in contracts]
    assert list(records["contract_name"]) == [c["name"].encode() for c in contracts]
    assert (records["update_flag"] == 0).all()


def drain(api, max_records=4096):
    """Every poll until an empty one: the polls' sizes and the records in order."""
    sizes, l1s, l2s, orders = [], [], [], []
    while True:
        l1, l2, order = api.poll(max_records, with_order=True)
        if len(order) == 0:
            break
        sizes.append(len(order))
        l1s.append(l1)
        l2s.append(l2)
        orders.append(order)
    if not sizes:
        return sizes, np.empty(0, gfexmd.L1_DTYPE), np.empty(0, gfexmd.L2_DTYPE), np.empty(0, np.uint8)
    return sizes, np.concatenate(l1s), np.concatenate(l2s), np.concatenate(orders)


def push_pattern(card, channel, rng, pattern):
    """Pushes one random record per letter of pattern (1 Level-1, 2 best Level-2, 3
    arbitrage Level-2); returns the Level-1 rows, the Level-2 rows and the kinds."""
    l1 = random_rows(rng, pattern.count("1"), 101)
    l2 = random_rows(rng, pattern.count("2") + pattern.count("3"), 228)
    i1 = i2 = 0
    for p in pattern:
        if p == "1":
            assert card.push(channel, testcard.LEVEL1_DATA, l1[i1].tobytes()) == "delivered"
            i1 += 1
        else:
            kind = testcard.LEVEL2_BEST if p == "2" else testcard.LEVEL2_ARBI
            assert card.push(channel, kind, l2[i2].tobytes()) == "delivered"
            i2 += 1
    kinds = np.array([gfexmd.KIND_L1 if p == "1" else gfexmd.KIND_L2 for p in pattern], np.uint8)
    return l1, l2, kinds


@pytest.mark.parametrize("channel, max_records", [(1, 4096), (2, 1), (3, 7), (4, 64), (5, 65)])
def test_records_reach_the_arrays_byte_for_byte_in_order(card, consumer_ini, channel, max_records):
    rng = np.random.default_rng(channel)
    # Runs of each kind and single alternations, over several card batches (64 records).
    pattern = "".join(rng.choice(["1", "2", "3", "11112", "1222", "13"], size=60))
    with gfexmd.MdApi() as api:
        api.start(pathlib.Path(consumer_ini(channel)))  # os.PathLike is taken
        l1, l2, kinds = push_pattern(card, channel, rng, pattern)
        sizes, got1, got2, order = drain(api, max_records)
        assert api.held == 0
    assert got1.tobytes() == l1.tobytes()
    assert got2.tobytes() == l2.tobytes()
    assert np.array_equal(order, kinds)
    # Every poll but the last is full: records past max_records that one card poll
    # delivered were held for the next call, none lost.
    assert sum(sizes) == len(pattern)
    assert all(s == max_records for s in sizes[:-1]) and 0 < sizes[-1] <= max_records


def test_records_a_poll_could_not_take_are_held_for_the_next(card, consumer_ini):
    rng = np.random.default_rng(6)
    with gfexmd.MdApi() as api:
        api.start(consumer_ini(6))
        rows = random_rows(rng, 100, 101)
        assert card.push_records(6, rows) == 100
        l1, l2 = api.poll(10)
        # The card's first poll handed over a batch: 10 taken, the rest held.
        assert len(l1) == 10 and len(l2) == 0 and api.held > 0
        assert l1.tobytes() == rows[:10].tobytes()
        l1, _ = api.poll()
        assert l1.tobytes() == rows[10:].tobytes()
        assert api.held == 0


def test_an_idle_poll_returns_empty_read_only_arrays(card, consumer_ini):
    with gfexmd.MdApi() as api:
        api.start(consumer_ini(7))
        l1, l2, order = api.poll(with_order=True)
        assert (len(l1), len(l2), len(order)) == (0, 0, 0)
        assert l1.dtype == gfexmd.L1_DTYPE and l2.dtype == gfexmd.L2_DTYPE and order.dtype == np.uint8
        assert not l1.flags.writeable and not l2.flags.writeable
        # A filled array is the caller's own.
        card.push_records(7, random_rows(np.random.default_rng(7), 3, 101))
        l1, l2 = api.poll()
        assert len(l1) == 3 and l1.flags.writeable and l1.flags.owndata and l1.base is None
        l1["last_price"] = 1.5


def test_calls_on_a_closed_or_unstarted_object(consumer_ini):
    api = gfexmd.MdApi()
    assert not api.closed and not api.started
    with pytest.raises(RuntimeError, match="before start"):
        api.poll()
    api.close()
    api.close()  # harmless
    assert api.closed
    for call in (lambda: api.poll(), lambda: api.start(consumer_ini(8)), lambda: api.static_info("si2501")):
        with pytest.raises(ValueError, match="closed MdApi"):
            call()
    with gfexmd.MdApi() as api:
        pass
    assert api.closed


def test_poll_arguments_and_a_second_start(card, consumer_ini):
    with gfexmd.MdApi() as api:
        api.start(consumer_ini(8))
        assert api.started
        for bad in (0, -1, gfexmd.MAX_POLL_RECORDS + 1):
            with pytest.raises(ValueError, match="max_records"):
                api.poll(bad)
        with pytest.raises(TypeError):
            api.poll("10")
        with pytest.raises(RuntimeError, match="already called"):
            api.start(consumer_ini(9))


@pytest.mark.parametrize("path, error", [
    ("no/such/file.ini", FileNotFoundError),
    (".", IsADirectoryError),
    ("x" * 256, ValueError),
    ("a\0b.ini", ValueError),
    (42, TypeError),
])
def test_start_refuses_what_it_cannot_read(path, error):
    with gfexmd.MdApi() as api:
        with pytest.raises(error):
            api.start(path)
        assert not api.started


def test_a_failed_start_raises_start_error_and_gives_sigint_back(tmp_path):
    # A manager with neither market level: the library refuses the file.
    ini = tmp_path / "no_levels.ini"
    ini.write_text("[config]\nlog_level = 3\ndevice = xilinx0:0\ngfex_level1 = off\ngfex_level2 = off\n")
    with gfexmd.MdApi() as api:
        with pytest.raises(gfexmd.StartError) as failed:
            api.start(str(ini))
        assert failed.value.code == -2 and "-2" in str(failed.value)
        assert isinstance(failed.value, gfexmd.Error)
        with pytest.raises(RuntimeError, match="start\\(\\) failed"):
            api.poll()
    # The library's handlers were put back as Python's.
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(100000):  # Python raises it between two bytecodes
            pass


def test_static_info_without_an_index():
    with gfexmd.MdApi() as api:
        assert api.static_info("si2501") is None
        assert api.static_info(b"si2501") is None
        with pytest.raises(TypeError):
            api.static_info(2501)
        with pytest.raises(ValueError):
            api.static_info("si\0")


STOP_CHILD = textwrap.dedent("""
    import json, os, signal, sys
    import numpy as np
    import _gfexmd_testcard as testcard
    import gfexmd
    card = testcard.Card()
    open("stop.ini", "w").write("[config]\\nlog_level = 3\\ndevice = xilinx0:2\\n")
    api = gfexmd.MdApi()
    api.start("stop.ini")
    rows = np.random.default_rng(1).integers(0, 256, size=(100, 101), dtype=np.uint8)
    card.push_records(2, rows)
    polls = [len(api.poll(10)[0])]
    held = api.held
    os.kill(os.getpid(), signal.SIGTERM)   # the library's handler: the exit flag
    got = []
    try:
        while True:
            l1, _ = api.poll(10)
            polls.append(len(l1))
            got.append(l1)
    except gfexmd.Stopped:
        pass
    ok = np.concatenate(got).tobytes() == rows[10:10 + held].tobytes()
    print(json.dumps({"polls": polls, "held": held, "bytes_ok": ok}))
    """)


def test_poll_returns_what_it_holds_then_raises_stopped(tmp_path):
    # In a process of its own: the exit flag never clears.
    out = subprocess.run([sys.executable, "-c", STOP_CHILD], cwd=tmp_path, capture_output=True, text=True,
                         timeout=30, env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    # The library logs to standard output too: the child's result is its JSON line.
    result = json.loads([line for line in out.stdout.splitlines() if line.startswith("{")][-1])
    held = result["held"]
    assert held > 0 and result["bytes_ok"]
    # 10, then the held records ten at a time, then Stopped: nothing more from the card.
    assert result["polls"] == [10] + [10] * (held // 10) + ([held % 10] if held % 10 else [])
