"""A receiving process of the daemon test: starts gfexmd with a configuration and
polls until SIGTERM ends it through gfexmd.Stopped.

    receiver.py CONFIG OUT NAME...

Writes OUT.started once start() has returned, and at the end OUT.npz (every record
in delivery order: l1, l2, order) and OUT.json: how many records the start-up
handed out (held before the first poll), static_info() of each NAME, whether
Stopped was raised. While it runs, OUT.count holds "L1 L2": the records polled so
far after those of the start-up, rewritten whenever a poll finds the ring empty and
the counts have changed (at most every 20 ms), so that a test can wait until the
receiver holds what the card sent its channel.
"""
import json
import os
import sys
import time

import numpy as np

import gfexmd


def main():
    config, out, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    l1s, l2s, orders = [], [], []
    with gfexmd.MdApi() as api:
        api.start(config)
        startup = api.held
        static = {name: api.static_info(name) for name in names}
        open(out + ".started", "w").close()
        stopped = False
        startup_left, counts, written, written_at = startup, [0, 0], None, 0.0
        try:
            while True:
                l1, l2, order = api.poll(with_order=True)
                if len(order) == 0:
                    if counts != written and time.monotonic() - written_at >= 0.02:
                        with open(out + ".count.tmp", "w") as f:
                            f.write("%d %d\n" % tuple(counts))
                        os.replace(out + ".count.tmp", out + ".count")
                        written, written_at = list(counts), time.monotonic()
                    time.sleep(0.001)  # the ring holds far more than a millisecond brings
                    continue
                l1s.append(l1)
                l2s.append(l2)
                orders.append(order)
                fed = order[min(startup_left, len(order)):]
                startup_left -= len(order) - len(fed)
                counts[0] += int(np.count_nonzero(fed == gfexmd.KIND_L1))
                counts[1] += int(np.count_nonzero(fed == gfexmd.KIND_L2))
        except gfexmd.Stopped:
            stopped = True
    np.savez(out + ".npz",
             l1=np.concatenate(l1s) if l1s else np.empty(0, gfexmd.L1_DTYPE),
             l2=np.concatenate(l2s) if l2s else np.empty(0, gfexmd.L2_DTYPE),
             order=np.concatenate(orders) if orders else np.empty(0, np.uint8))
    with open(out + ".json", "w") as f:
        json.dump({"startup": startup, "static": static, "stopped": stopped}, f)


if __name__ == "__main__":
    main()
