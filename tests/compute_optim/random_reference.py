"""Reference values of the compute engine's random generator and fills.

Computed with Python integers and exact rational arithmetic, independently
of the runtime's 128-bit arithmetic: every fused multiply-add is the exact
value rounded once (to binary64, or to binary32 by hand), every other
single-precision operation goes through numpy's float32, and the logarithms
are those of the C library (math.log and logf through ctypes).

Reads requests from the file named first, writes one line per request to
the file named second:
  step <a>                      -> "<R(a)> <(a * 2^53) mod M>"
  fill <kind> <count> <seed> [p1 p2]
                                -> the values, floats as float.hex() of the
                                   value (exact for f32 too), ints in decimal
kind is one of f64 f32 i64 i32 uniform_f64 uniform_f32 uniform_i32
normal_f64 normal_f32; float parameters are given as float.hex() text.
"""
import ctypes
import math
import sys
from fractions import Fraction

import numpy as np

M = 5559060566555523
K = 0x33D9481681D79D
TWO53 = 2**53
MASK64 = 2**64 - 1
S = 1.0 / M
SF = np.float32(S)

_libm = ctypes.CDLL("libm.so.6")
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]


def R(a):
    q = ((a * K) >> 53) & MASK64
    x = (q * M) % TWO53
    t = TWO53 - x
    return t - M if t >= M else t


def f32_round(exact):
    """The binary32 value nearest to a Fraction, ties to even."""
    guess = np.float32(float(exact))
    best = None
    for c in (np.nextafter(guess, np.float32(-np.inf)), guess, np.nextafter(guess, np.float32(np.inf))):
        d = abs(Fraction(float(c)) - exact)
        even = (int(np.array(c).view(np.uint32)) & 1) == 0
        key = (d, not even)
        if best is None or key < best[0]:
            best = (key, c)
    return best[1]


def fma64(a, b, c):
    return float(Fraction(a) * Fraction(b) + Fraction(c))


def fma32(a, b, c):
    return f32_round(Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c)))


def states(count, seed):
    """Yields (index in block, state) for every value of a fill."""
    done = 0
    b = 0
    while done < count:
        s = R((seed + 53 * b) & MASK64)
        for _ in range(min(4, count - done)):
            s = R(s)
            yield s
            done += 1
        b += 1


def unit32(s):
    return np.float32(s) * SF


def uniform_i32(s, lo, hi):
    diff = (hi - lo) & 0xFFFFFFFF
    if diff >= 2**31:
        diff -= 2**32
    v = unit32(s) * np.float32(diff)
    off = int(math.trunc(float(v)))
    r = (lo + off) & 0xFFFFFFFF
    return r - 2**32 if r >= 2**31 else r


def normal_block(s, n, mean, std, single):
    """The n (1 to 4) values of one block of a normal fill from state s."""
    out = []
    while len(out) < n:
        while True:
            s1 = R(s)
            s2 = R(s1)
            s = s2
            if single:
                u1 = fma32(unit32(s1), 2, -1)
                u2 = fma32(unit32(s2), 2, -1)
                r = fma32(u1, u1, u2 * u2)
            else:
                u1 = fma64(s1 * S, 2.0, -1.0)
                u2 = fma64(s2 * S, 2.0, -1.0)
                r = fma64(u1, u1, u2 * u2)
            if not (r >= 1 or r == 0):
                break
        if single:
            f = np.sqrt(np.float32(-2) * np.float32(_libm.logf(float(r))) / r)
            pair = [fma32(u1 * f, std, mean), fma32(u2 * f, std, mean)]
        else:
            f = math.sqrt(-2.0 * math.log(r) / r)
            pair = [fma64(u1 * f, std, mean), fma64(u2 * f, std, mean)]
        out.extend(pair)
    return out[:n]


def fill(kind, count, seed, p):
    if kind.startswith("normal"):
        single = kind.endswith("f32")
        mean, std = (np.float32(p[0]), np.float32(p[1])) if single else (p[0], p[1])
        out = []
        b = 0
        while len(out) < count:
            n = min(4, count - len(out))
            out.extend(normal_block(R((seed + 53 * b) & MASK64), n, mean, std, single))
            b += 1
        return [float(v).hex() for v in out]
    out = []
    for s in states(count, seed):
        if kind == "f64":
            out.append((s * S).hex())
        elif kind == "f32":
            out.append(float(unit32(s)).hex())
        elif kind == "i64":
            out.append(str(s))
        elif kind == "i32":
            low = s & 0xFFFFFFFF
            if low >= 2**31:
                low -= 2**32
            out.append(str(abs(low) if low != -(2**31) else low))
        elif kind == "uniform_f64":
            out.append(fma64(s * S, p[1] - p[0], p[0]).hex())
        elif kind == "uniform_f32":
            lo, hi = np.float32(p[0]), np.float32(p[1])
            out.append(float(fma32(unit32(s), hi - lo, lo)).hex())
        elif kind == "uniform_i32":
            out.append(str(uniform_i32(s, int(p[0]), int(p[1]))))
        else:
            raise ValueError(kind)
    return out


def main():
    out = []
    with open(sys.argv[1]) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "step":
                a = int(w[1])
                out.append("%d %d" % (R(a), (a * TWO53) % M))
            else:
                kind, count, seed = w[1], int(w[2]), int(w[3])
                p = [int(x) if kind == "uniform_i32" else float.fromhex(x) for x in w[4:]]
                out.append(" ".join(fill(kind, count, seed, p)))
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
