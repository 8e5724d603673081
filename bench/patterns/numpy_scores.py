"""Scores of every window of a series against a pattern with numpy, as the
Euclidean pattern detection engine states them for a regular series and
as-is matching: 1 - sqrt(sum of squared differences) / (std * points),
std the sample standard deviation of the series. The distances of all
windows are one vectorised expression over numpy's sliding window view.

    numpy_scores.py VALUES MARKED POINTS RUNS QUIVANE_OUTPUT

VALUES holds the series, one value a line; the pattern is its POINTS values
from index MARKED on. Prints the best time of RUNS in milliseconds, then
compares with the scores quivane printed (QUIVANE_OUTPUT: the lines after
"scores:", a window start in seconds and its score): how many windows each
side scored and the largest difference between their scores.
"""
import sys
import time

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view


def scores(values, pattern):
    std = values.std(ddof=1)
    windows = sliding_window_view(values, pattern.size)
    distances = np.sqrt(((windows - pattern) ** 2).sum(axis=1))
    return 1.0 - distances / (std * pattern.size)


def main():
    values_path, marked, points, runs, quivane_path = sys.argv[1:6]
    marked, points, runs = int(marked), int(points), int(runs)
    values = np.loadtxt(values_path, dtype=np.float64)
    pattern = values[marked:marked + points].copy()
    best = None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = scores(values, pattern)
        t = (time.perf_counter() - t0) * 1000.0
        best = t if best is None or t < best else best
    print("scoring: %.3f ms" % best)

    theirs = {}
    with open(quivane_path) as f:
        started = False
        for line in f:
            if not started:
                started = line.strip() == "scores:"
                continue
            start, score = line.split()
            theirs[int(start)] = float(score)
    print("windows: numpy %d, quivane %d" % (result.size, len(theirs)))
    worst = 0.0
    missing = 0
    for start in range(result.size):
        if start not in theirs:
            missing += 1
            continue
        worst = max(worst, abs(theirs[start] - result[start]))
    print("largest score difference: %.3g" % worst)
    same = missing == 0 and len(theirs) == result.size and worst <= 1e-9
    print("same scores within 1e-9: %s" % ("yes" if same else "no"))
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
