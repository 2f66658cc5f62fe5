"""gfexmd.Recording.read() of a whole recording into NumPy arrays, REPS times.

    bench_recording_numpy.py FILE REPS OUT.json

Writes one row per repetition in Google Benchmark's JSON form (real_time in ns,
items_per_second in records/s) for scripts/bench, and prints the minimum and the
median."""
import json
import statistics
import sys
import time

import gfexmd


def main(path, reps, out):
    recording = gfexmd.Recording(path)
    rows = []
    for _ in range(reps):
        start = time.perf_counter()
        l1, l2 = recording.read()
        seconds = time.perf_counter() - start
        records = len(l1) + len(l2)
        rows.append({"name": "BM_NumpyRead", "run_name": "BM_NumpyRead", "run_type": "iteration",
                     "real_time": seconds * 1e9, "time_unit": "ns", "items_per_second": records / seconds,
                     "records": records})
    with open(out, "w") as f:
        json.dump({"benchmarks": rows}, f)
    rates = [r["items_per_second"] for r in rows]
    print("numpy read: %d records, best %.2f M/s, median %.2f M/s over %d repetitions"
          % (rows[0]["records"], max(rates) / 1e6, statistics.median(rates) / 1e6, reps))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3])
