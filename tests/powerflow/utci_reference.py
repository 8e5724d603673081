"""Evaluates the published UTCI approximation from its coefficient table.

Argument 1: the table (coefficient, ta, va, dtmrt, pa per row); standard
input: one "ta va dtmrt pa" line per point. Prints Ta plus the polynomial,
one line per point, computed with numpy term by term.
"""
import sys

import numpy as np

rows = [line.strip().split(",") for line in open(sys.argv[1])
        if line.strip() and not line.startswith("#") and not line.startswith("coefficient")]
coef = np.array([float(r[0]) for r in rows])
exps = np.array([[int(v) for v in r[1:]] for r in rows])
for line in sys.stdin:
    x = np.array([float(v) for v in line.split()])
    terms = coef * np.prod(x[None, :] ** exps, axis=1)
    print(repr(float(x[0] + np.sum(terms))))
