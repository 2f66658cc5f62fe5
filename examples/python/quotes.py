"""The latest quote of each contract, printed once a second (Ctrl-C to stop).

    PYTHONPATH=<prefix>/lib/python3/dist-packages /usr/bin/python3 quotes.py CONFIG.ini

CONFIG.ini as for gfex_md_demo (examples/manager.ini, examples/consumer.ini)."""
import sys
import time

import gfexmd
import numpy as np


def last_of_each(records, key):
    """The last record of each key, in the order the keys sort."""
    _, first = np.unique(records[key][::-1], return_index=True)
    return records[::-1][first]


def price(v):
    return "-" if v >= gfexmd.NO_VALUE else f"{v:.2f}"


def main(config):
    latest = np.zeros(16384, gfexmd.L1_DTYPE)  # by contract number
    seen = np.zeros(16384, bool)
    best = {}  # Level-2 by name: (bid1, ask1)
    counts = [0, 0]  # records of each level
    with gfexmd.MdApi() as api:
        api.start(config)
        print(f"started: {api.held} records of the start-up")
        next_print = time.monotonic() + 1
        try:
            while True:
                l1, l2 = api.poll()
                counts = [counts[0] + len(l1), counts[1] + len(l2)]
                if len(l1):
                    last = last_of_each(l1, "contract_no")
                    latest[last["contract_no"]] = last
                    seen[last["contract_no"]] = True
                for r in last_of_each(l2, "contract_name") if len(l2) else ():
                    best[r["contract_name"]] = (r["bid1_px"], r["ask1_px"])
                if time.monotonic() >= next_print:
                    next_print += 1
                    print(f"\n{'No':>5} {'Contract':<19} {'Last':>10} {'Bid':>10} {'Ask':>10} {'Volume':>8}"
                          f" {'L2 Bid1':>10} {'L2 Ask1':>10}  time   (L1 {counts[0]}, L2 {counts[1]})")
                    for q in latest[seen]:
                        b1, a1 = best.get(q["contract_name"], (gfexmd.NO_VALUE, gfexmd.NO_VALUE))
                        print(f"{q['contract_no']:5} {q['contract_name'].decode():<19} {price(q['last_price']):>10}"
                              f" {price(q['bid_price']):>10} {price(q['ask_price']):>10} {q['total_match_qty']:8}"
                              f" {price(b1):>10} {price(a1):>10}  {q['send_time'].decode()}")
                if not len(l1) and not len(l2):
                    time.sleep(0.0005)  # nothing came: let the card fill the ring a little
        except gfexmd.Stopped:  # the library takes SIGINT and SIGTERM after start()
            print(f"stopped: L1 {counts[0]}, L2 {counts[1]} records")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "consumer.ini")
