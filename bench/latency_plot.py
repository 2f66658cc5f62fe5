#!/usr/bin/env python3
"""Plots the delivery latency histograms that bench_latency writes (--histograms).

    latency_plot.py HISTOGRAMS.tsv OUT.png [PAIR]

One row of panels per rate: on the left the distribution (fraction of records per
1/16 of an octave, both axes logarithmic, so the tail stays visible beside the body), on
the right the same records as a percentile curve (latency against the percentile, on the
axis where 90 %, 99 %, 99.9 % ... are equally spaced). Library, bare ring and cache line
solid, the runs whose consumer fills a book dashed. The file holds one comparison per
pair of CPUs (fastest, slowest, or the chosen one); PAIR picks one, the slowest by
default when there is one. Needs gnuplot (pngcairo); the data files and the gnuplot
script are left beside the PNG.
"""
import collections
import math
import os
import subprocess
import sys

SERIES = [  # key in the file, title, colour, dash type
    ('library', 'library (VemoRecv, SPI)', '#1f5fbf', 1),
    ('bare_ring', 'bare ring (head polled)', '#c0392b', 1),
    ('header_polled', 'bare ring, header polled', '#8e44ad', 1),
    ('cache_line', 'cache line hand-over (floor)', '#27ae60', 1),
    ('library_book', 'library, SPI fills a book', '#1f5fbf', 2),
    ('bare_ring_book', 'bare ring, consumer fills a book', '#c0392b', 2),
]
BINS_PER_OCTAVE = 16


def read(path, pair=None):
    """The buckets of one pair: `pair`, else the slowest, else the first in the file."""
    rows = collections.defaultdict(list)  # pair -> [(rate, key, low, high, count)]
    with open(path) as f:
        header = f.readline().rstrip('\n').split('\t')
        if header != ['pair', 'rate', 'path', 'low_ns', 'high_ns', 'count']:
            raise SystemExit('%s: not a bench_latency histogram file' % path)
        for line in f:
            name, rate, key, low, high, count = line.rstrip('\n').split('\t')
            rows[name].append((int(float(rate)), key, float(low), float(high), int(count)))
    if not rows:
        return {}, None
    chosen = pair if pair is not None else ('slowest' if 'slowest' in rows else next(iter(rows)))
    if chosen not in rows:
        raise SystemExit('%s: no pair %s (it holds %s)' % (path, chosen, ', '.join(rows)))
    buckets = collections.defaultdict(list)  # (rate, key) -> [(low, high, count)]
    for rate, key, low, high, count in rows[chosen]:
        buckets[(rate, key)].append((low, high, count))
    return buckets, chosen


def write_series(out_dir, rate, key, rows):
    """Writes the binned distribution and the percentile curve; returns their file names."""
    rows.sort()
    total = sum(c for _, _, c in rows)
    if total == 0:
        return None
    bins = collections.Counter()
    for low, high, count in rows:
        mid = max((low + high) / 2, 1e-3)
        bins[math.floor(math.log2(mid) * BINS_PER_OCTAVE)] += count
    dist = os.path.join(out_dir, 'latency_%d_%s.dist' % (rate, key))
    with open(dist, 'w') as f:
        for b in sorted(bins):
            f.write('%.3f %.9g\n' % (2 ** ((b + 0.5) / BINS_PER_OCTAVE), bins[b] / total))
    pct = os.path.join(out_dir, 'latency_%d_%s.pct' % (rate, key))
    with open(pct, 'w') as f:
        seen = 0
        for low, high, count in rows:
            before = seen / total
            seen += count
            after = min(seen / total, 1 - 1 / total) if total > 1 else 0.5
            # x = 1 / (1 - F): 2 at the median, 10 at p90, 100 at p99 ...
            f.write('%.6g %.3f\n%.6g %.3f\n' % (1 / (1 - before), high, 1 / (1 - after), high))
    return dist, pct


def main():
    if len(sys.argv) not in (3, 4):
        raise SystemExit('usage: latency_plot.py HISTOGRAMS.tsv OUT.png [PAIR]')
    tsv, png = sys.argv[1], sys.argv[2]
    buckets, pair = read(tsv, sys.argv[3] if len(sys.argv) == 4 else None)
    out_dir = os.path.dirname(os.path.abspath(png))
    rates = sorted({rate for rate, _ in buckets})
    if not rates:
        raise SystemExit('%s: no samples' % tsv)
    gp = ['set terminal pngcairo size 1600,%d font "DejaVu Sans,10"' % (480 * len(rates)),
          'set output "%s"' % png,
          'set multiplot layout %d,2' % len(rates),
          'set grid', 'set rmargin 8',
          'set key box opaque']
    for rate in rates:
        files = {}
        for key, *_ in SERIES:
            if (rate, key) in buckets:
                files[key] = write_series(out_dir, rate, key, buckets[(rate, key)])
        title = '{:,}'.format(rate).replace(',', ' ') + ' records/s, %s pair' % pair
        gp += ['set title "Delivery latency, %s: distribution"' % title,
               'set logscale xy', 'set format x "%g"', 'set format y "10^{%L}"',
               'set xlabel "ns from the stamp before the push to the callback"',
               'set ylabel "fraction of records per 1/16 octave"',
               'set xtics auto', 'set xrange [*:*]', 'set yrange [1e-7:1]', 'set key top right']
        plots = ['"%s" using 1:2 with steps lw 2 lc rgb "%s" dt %d title "%s"' % (files[k][0], c, d, t)
                 for k, t, c, d in SERIES if files.get(k)]
        gp.append('plot ' + ', '.join(plots))
        gp += ['set title "Delivery latency, %s: percentiles"' % title,
               'set logscale xy', 'set format y "%g"',
               'set xlabel "percentile"', 'set ylabel "ns"',
               'set xtics ("50%%" 2, "90%%" 10, "99%%" 100, "99.9%%" 1000, "99.99%%" 10000, "99.999%%" 100000,'
               ' "99.9999%%" 1000000)',
               'set xrange [1:*]', 'set yrange [*:*]', 'set key top left']
        plots = ['"%s" using 1:2 with lines lw 2 lc rgb "%s" dt %d title "%s"' % (files[k][1], c, d, t)
                 for k, t, c, d in SERIES if files.get(k)]
        gp.append('plot ' + ', '.join(plots))
    gp.append('unset multiplot')
    script = os.path.join(out_dir, 'latency.gp')
    with open(script, 'w') as f:
        f.write('\n'.join(gp) + '\n')
    subprocess.run(['gnuplot', script], check=True)


if __name__ == '__main__':
    main()
