"""The k-means rounds of bench/kmeans/project.qvl in scikit-learn.

Usage: sklearn_kmeans.py QUIVANE_OUTPUT ROWS RUNS
Makes the same rows as the project (the same linear congruential sequence),
starts from the centroids the quivane run printed ("init: ..."), runs
KMeans's Lloyd iterations (20, one thread) RUNS times and prints the best
time, the number of iterations run, and how many rows scikit-learn assigns
to another cluster than quivane did ("clusters: ...").
"""
import json
import sys
import time

import numpy as np
from sklearn.cluster import KMeans
from threadpoolctl import threadpool_limits


def rows(n, f):
    out = np.empty(n * f)
    s = 12345
    for i in range(n * f):
        s = (s * 1103515245 + 12345) % 2147483648
        out[i] = s / 2147483648.0 * 10.0
    return out.reshape(n, f)


def tensor(line):
    t = json.loads(line.split(": ", 1)[1])
    return np.array(t["data"], dtype=float).reshape(t["shape"])


def main():
    out, n, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    lines = open(out).read().splitlines()
    init = tensor(next(l for l in lines if l.startswith("init: ")))
    theirs = tensor(next(l for l in lines if l.startswith("clusters: "))).astype(int)
    x = rows(n, init.shape[1])
    best = None
    with threadpool_limits(1):
        for _ in range(runs):
            km = KMeans(n_clusters=init.shape[0], init=init, n_init=1, max_iter=20, tol=0.0, algorithm="lloyd")
            t0 = time.perf_counter()
            km.fit(x)
            t = (time.perf_counter() - t0) * 1000.0
            best = t if best is None else min(best, t)
    print("rounds: %.1f ms" % best)
    print("iterations: %d" % km.n_iter_)
    print("assignments that differ: %d of %d" % (int((km.labels_ != theirs).sum()), n))


main()
