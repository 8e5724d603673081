"""Reference results of numpy.linalg for the linear algebra tests.

Reads cases from the file named first, writes results to the file named
second. A case is a header line "<op> <dtype> <m> <n> <p>" (op qr, lstsq or
solve; dtype f32 or f64), a line of the m*n elements of A (row-major) and,
for lstsq and solve, a line of the m*p elements of B. The result of a case is
one line: for qr the n*n elements of R and the m*n elements of Q, with the
signs chosen so that R's diagonal is not negative; for lstsq and solve the
n*p elements of X. Computed in the case's precision.
"""
import sys

import numpy as np


def main():
    with open(sys.argv[1]) as f:
        lines = [line.split() for line in f if line.strip()]
    out = []
    i = 0
    while i < len(lines):
        op, dtype, m, n, p = lines[i][0], lines[i][1], *map(int, lines[i][2:5])
        t = np.float32 if dtype == "f32" else np.float64
        a = np.array(lines[i + 1], dtype=t).reshape(m, n)
        i += 2
        if op == "qr":
            q, r = np.linalg.qr(a)
            s = np.where(np.diag(r) < 0, -1, 1).astype(t)
            r = r * s[:, None]
            q = q * s[None, :]
            values = np.concatenate([r.ravel(), q.ravel()])
        else:
            b = np.array(lines[i], dtype=t).reshape(m, p)
            i += 1
            if op == "lstsq":
                values = np.linalg.lstsq(a, b, rcond=None)[0].ravel()
            else:
                values = np.linalg.solve(a, b).ravel()
        out.append(" ".join(repr(float(v)) for v in values))
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
