"""The work of bench_ml_statistics in numpy and scikit-learn: averages,
standard deviations and correlation of 1,000,000 x 20 f64 values (numpy
reads the whole array at once), then a PCA of the standardised data
projecting the first 10,000 rows onto 5 components. Prints the best time of
each step in milliseconds and the BLAS library numpy runs on."""
import sys
import time

import numpy as np
import sklearn
from sklearn.decomposition import PCA

ROWS, DIMS, BATCH, KEEP = 1000000, 20, 10000, 5


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    rng = np.random.default_rng(1)
    common = rng.standard_normal((ROWS, 1))
    scale = np.arange(1, DIMS + 1)
    x = scale * (0.5 * common + rng.standard_normal((ROWS, DIMS))) + 3.0 * np.arange(DIMS)
    best_stats = best_pca = best_eig = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        mean = x.mean(axis=0)
        std = x.std(axis=0, ddof=1)
        corr = np.corrcoef(x, rowvar=False)
        t1 = time.perf_counter()
        z = (x - mean) / std
        pca = PCA(n_components=KEEP, svd_solver="full").fit(z)
        pca.transform(z[:BATCH])
        t2 = time.perf_counter()
        values, vectors = np.linalg.eigh(corr)
        ((x[:BATCH] - mean) / std) @ vectors[:, ::-1][:, :KEEP]
        t3 = time.perf_counter()
        best_stats = min(best_stats, (t1 - t0) * 1000)
        best_pca = min(best_pca, (t2 - t1) * 1000)
        best_eig = min(best_eig, (t3 - t2) * 1000)
    print("mean, std, corrcoef 1000000 x 20 f64: %.1f ms" % best_stats)
    print("sklearn PCA fit on the standardised data and transform: %.1f ms" % best_pca)
    print("eigh of the correlation and projection of 10000 rows: %.3f ms" % best_eig)
    print("total (statistics + sklearn PCA): %.1f ms" % (best_stats + best_pca))
    print("total (statistics + eigh of the correlation): %.1f ms" % (best_stats + best_eig))
    print("numpy %s, scikit-learn %s" % (np.__version__, sklearn.__version__))
    try:
        from threadpoolctl import threadpool_info

        for lib in threadpool_info():
            print("blas: %s (%s, %s threads)" % (lib.get("filepath"), lib.get("internal_api"), lib.get("num_threads")))
    except ImportError:
        np.show_config()


if __name__ == "__main__":
    main()
