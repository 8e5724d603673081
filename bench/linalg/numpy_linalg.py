"""The numpy side of the tensor linear algebra benchmark: the same matrix
products and least-squares solve, best time of RUNS in milliseconds, and the
BLAS library numpy runs on. Run with OPENBLAS_NUM_THREADS=1."""
import sys
import time

import numpy as np


def best_of(runs, f):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        best = min(best, (time.perf_counter() - t0) * 1000)
    return best


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    rng = np.random.default_rng(7)
    with open("/proc/self/maps") as maps:
        libs = sorted({line.split()[-1] for line in maps if "blas" in line or "lapack" in line})
    for lib in libs:
        print("blas:", lib)
    for name, dtype in (("f64", np.float64), ("f32", np.float32)):
        a = rng.uniform(-1, 1, (1024, 1024)).astype(dtype)
        b = rng.uniform(-1, 1, (1024, 1024)).astype(dtype)
        print(f"matmul {name} 1024x1024: {best_of(runs, lambda: a @ b):.2f} ms")
    a = rng.uniform(-1, 1, (2000, 200))
    y = rng.uniform(-1, 1, (2000, 1))

    def lstsq_qr():
        q, r = np.linalg.qr(a)
        np.linalg.solve(r, q.T @ y)

    print(f"lstsq f64 2000x200: {best_of(runs, lambda: np.linalg.lstsq(a, y, rcond=None)):.2f} ms (lstsq, SVD)")
    print(f"lstsq f64 2000x200: {best_of(runs, lstsq_qr):.2f} ms (qr + solve)")


if __name__ == "__main__":
    main()
