"""gfexmd.Recording against the recordings of the reader's seed corpus (written by the
recorder: six Level-1 records of si2501 and six Level-2 records of lc2503 in two
chunks, a contract index and two lost-packet events), and damaged copies of them."""
import pathlib
import runpy
import shutil

import numpy as np
import pytest

import gfexmd

CORPUS = pathlib.Path(__file__).resolve().parents[2] / "fuzz" / "corpus" / "recording_reader"
EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python" / "recording_bars.py"
WHOLE = CORPUS / "whole.gfr"


def test_reads_records_with_their_receive_times_in_arrival_order():
    r = gfexmd.Recording(str(WHOLE))
    assert r.closed_whole and r.problems == [] and r.stop_note == "footer"
    assert r.header["trading_day"] == 20250106 and r.header["channel"] == 3
    l1, l2 = r.read()
    assert l1.dtype == gfexmd.RECORDED_L1_DTYPE and l2.dtype == gfexmd.RECORDED_L2_DTYPE
    assert l1.dtype.itemsize == 8 + 101 and l1.dtype.fields["last_price"][1] == 8 + 35
    assert l2.dtype.itemsize == 8 + 228 and l2.dtype.fields["bid1_px"][1] == 8 + 68
    assert list(l1["last_price"]) == [100, 101, 102, 100, 101, 102]
    assert list(l2["bid1_px"]) == [50, 51, 52, 50, 51, 52]
    assert set(l1["contract_name"]) == {b"si2501"} and set(l2["contract_name"]) == {b"lc2503"}
    both = np.concatenate([l1["recv_ns"], l2["recv_ns"]])
    assert np.all(np.diff(l1["recv_ns"].astype(np.int64)) >= 0) and both.min() > 1_600_000_000 * 10**9
    # The fields after recv_ns are the live record's bytes: a view as L1_DTYPE reads them.
    live = np.frombuffer(b"".join(row.tobytes()[8:] for row in l1), gfexmd.L1_DTYPE)
    assert list(live["last_price"]) == list(l1["last_price"])


def test_filters_by_time_and_contract_and_iterates_by_chunk():
    r = gfexmd.Recording(str(WHOLE))
    l1, l2 = r.read()
    start = int(l1["recv_ns"][3])
    late1, late2 = r.read(start=start)
    assert list(late1["recv_ns"]) == [t for t in l1["recv_ns"] if t >= start]
    assert list(late2["recv_ns"]) == [t for t in l2["recv_ns"] if t >= start]
    early1, _ = r.read(end=start)
    assert len(early1) == 3
    only1, only2 = r.read(contracts=["lc2503"])
    assert len(only1) == 0 and len(only2) == 6
    chunks = list(r.chunks())
    assert len(chunks) == 2
    assert list(np.concatenate([c[0] for c in chunks])["last_price"]) == list(l1["last_price"])


def test_markers_and_index():
    r = gfexmd.Recording(str(WHOLE))
    kinds = [e[1] for e in r.events()]
    assert kinds == ["index", "lost_packet", "lost_packet", "stop"]
    assert [e[2]["seq_no"] for e in r.events() if e[1] == "lost_packet"] == [77, 78]
    assert sorted(r.index()) == ["lc2503", "si2501"]
    assert r.index()["lc2503"]["contract_no"] == 1


def test_cut_and_damaged_files_give_their_whole_chunks_and_say_why(tmp_path):
    cut = gfexmd.Recording(str(CORPUS / "cut.gfr"))
    assert not cut.closed_whole and "end of file" in cut.stop_note
    assert len(cut.read()[0]) == 6
    data = bytearray(WHOLE.read_bytes())
    # A byte of the first chunk's zstd frame flipped: that chunk is skipped and reported.
    offset = data.find(b"GCHK")
    data[offset + 56 + 10] ^= 0xFF
    damaged = tmp_path / "damaged.gfr"
    damaged.write_bytes(bytes(data))
    r = gfexmd.Recording(str(damaged))
    l1, _ = r.read()
    assert list(l1["last_price"]) == [100, 101, 102]
    assert r.problems and r.problems[0][0] == offset and "CRC" in r.problems[0][1]


def test_not_a_recording_raises_value_error(tmp_path):
    path = tmp_path / "text.gfr"
    path.write_text("not a recording" * 10)
    with pytest.raises(ValueError, match="not a recording"):
        gfexmd.Recording(str(path))
    with pytest.raises(ValueError, match="No such file"):
        gfexmd.Recording(str(tmp_path / "missing.gfr"))


def test_minute_bars_example(tmp_path, capsys):
    pytest.importorskip("pandas")
    shutil.copy(WHOLE, tmp_path / "whole.gfr")
    bars = runpy.run_path(str(EXAMPLE))["minute_bars"](str(tmp_path / "whole.gfr"), "si2501")
    assert list(bars.columns) == ["open", "high", "low", "close", "volume"]
    assert bars["high"].max() == 102 and bars["low"].min() == 100
