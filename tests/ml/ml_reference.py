"""Reference results of the ml tests, from numpy and scikit-learn.

Reads the arrays the test wrote into a directory (raw little-endian f64,
shape given by the companion .shape file) and writes each result as a
.bin file with its .shape file next to it.
"""
import os
import sys

import numpy as np
from sklearn.decomposition import PCA


def load(d, name):
    with open(os.path.join(d, name + ".shape")) as f:
        shape = [int(v) for v in f.read().split()]
    return np.fromfile(os.path.join(d, name + ".bin"), dtype="<f8").reshape(shape)


def save(d, name, a):
    a = np.ascontiguousarray(np.asarray(a, dtype="<f8"))
    a.tofile(os.path.join(d, name + ".bin"))
    with open(os.path.join(d, name + ".shape"), "w") as f:
        f.write(" ".join(str(v) for v in a.shape) or "1")


def main():
    d = sys.argv[1]
    x = load(d, "X")
    save(d, "mean", x.mean(axis=0))
    save(d, "std", x.std(axis=0, ddof=1))
    save(d, "min", x.min(axis=0))
    save(d, "max", x.max(axis=0))
    save(d, "cov", np.cov(x, rowvar=False))
    save(d, "corr", np.corrcoef(x, rowvar=False))

    # PCA of the standardised data: its covariance is the correlation.
    z = (x - x.mean(axis=0)) / x.std(axis=0, ddof=1)
    full = PCA().fit(z)
    save(d, "ratio", np.cumsum(full.explained_variance_ratio_))
    save(d, "components", full.components_)
    k = int(load(d, "k")[0])
    part = PCA(n_components=k).fit(z)
    rows = x[:7]
    zr = (rows - x.mean(axis=0)) / x.std(axis=0, ddof=1)
    t = part.transform(zr)
    save(d, "transform", t)
    save(d, "inverse", part.inverse_transform(t) * x.std(axis=0, ddof=1) + x.mean(axis=0))
    threshold = float(load(d, "threshold")[0])
    save(d, "retained", [PCA(n_components=threshold).fit(z).n_components_])

    px, py = load(d, "px"), load(d, "py")
    deg = int(load(d, "deg")[0])
    coef = np.polyfit(px, py, deg)
    save(d, "polyval", np.polyval(coef, px))

    a, b = load(d, "A"), load(d, "B")
    save(d, "lstsq", np.linalg.lstsq(a, b, rcond=None)[0])


if __name__ == "__main__":
    main()
