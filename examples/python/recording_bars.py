"""One contract's one-minute bars from a recording (gfex_md_record), with pandas.

    PYTHONPATH=<prefix>/lib/python3/dist-packages /usr/bin/python3 recording_bars.py FILE.gfr CONTRACT
"""
import sys

import gfexmd
import pandas as pd


def minute_bars(path, contract):
    l1, _ = gfexmd.Recording(path).read(contracts=[contract])
    quotes = pd.DataFrame({"price": l1["last_price"], "volume": l1["total_match_qty"]},
                          index=pd.to_datetime(l1["recv_ns"], unit="ns"))
    bars = quotes["price"].resample("1min").ohlc()
    bars["volume"] = quotes["volume"].resample("1min").last().diff().fillna(0)
    return bars.dropna()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    print(minute_bars(sys.argv[1], sys.argv[2]).to_string())
