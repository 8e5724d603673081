"""Independent AC load flow for the power-network tests.

Reads a network as JSON (argument 1), solves it by Newton-Raphson on the
real power equations P_i, Q_i written with G and B (not the complex
derivative form), and prints the bus voltages and line results as JSON.
"""
import json
import math
import sys

import numpy as np


def solve(net):
    n = net["buses"]
    vn = np.array(net["vn"], dtype=float)
    sb = 1.0
    freq = 50.0
    load = np.zeros((n, 2))
    for bus, p, q in net["loads"]:
        load[bus] += (p, q)
    slack = {bus: vm for bus, vm in net["grids"]}
    pq = [b for b in range(n) if b not in slack]
    mean = sum(slack.values()) / len(slack)

    # Series admittance and half the charging of every line, in per unit of
    # the from bus's impedance base.
    lines = []
    Y = np.zeros((n, n), dtype=complex)
    for f, t, km, r, x, c_nf, imax in net["lines"]:
        zb = vn[f] ** 2 / 1.0
        z = complex(r * km, x * km) / zb
        y = 1 / z
        half = 0.5j * (2 * math.pi * freq * c_nf * 1e-9 * km * zb)
        lines.append((f, t, y, half, imax))
        Y[f, f] += y + half
        Y[t, t] += y + half
        Y[f, t] -= y
        Y[t, f] -= y
    G, B = Y.real, Y.imag

    vm = np.array([slack.get(b, mean) for b in range(n)], dtype=float)
    va = np.zeros(n)
    p_spec = -load[:, 0] / sb
    q_spec = -load[:, 1] / sb

    def injections():
        p = np.zeros(n)
        q = np.zeros(n)
        for i in range(n):
            for k in range(n):
                d = va[i] - va[k]
                p[i] += vm[i] * vm[k] * (G[i, k] * math.cos(d) + B[i, k] * math.sin(d))
                q[i] += vm[i] * vm[k] * (G[i, k] * math.sin(d) - B[i, k] * math.cos(d))
        return p, q

    for _ in range(50):
        p, q = injections()
        mis = np.concatenate([(p_spec - p)[pq], (q_spec - q)[pq]])
        if np.max(np.abs(mis), initial=0) < 1e-11:
            break
        m = len(pq)
        J = np.zeros((2 * m, 2 * m))
        for a, i in enumerate(pq):
            for b, k in enumerate(pq):
                if i == k:
                    J[a, b] = -q[i] - B[i, i] * vm[i] ** 2
                    J[a, m + b] = p[i] / vm[i] + G[i, i] * vm[i]
                    J[m + a, b] = p[i] - G[i, i] * vm[i] ** 2
                    J[m + a, m + b] = q[i] / vm[i] - B[i, i] * vm[i]
                else:
                    d = va[i] - va[k]
                    J[a, b] = vm[i] * vm[k] * (G[i, k] * math.sin(d) - B[i, k] * math.cos(d))
                    J[a, m + b] = vm[i] * (G[i, k] * math.cos(d) + B[i, k] * math.sin(d))
                    J[m + a, b] = -vm[i] * vm[k] * (G[i, k] * math.cos(d) + B[i, k] * math.sin(d))
                    J[m + a, m + b] = vm[i] * (G[i, k] * math.sin(d) - B[i, k] * math.cos(d))
        step = np.linalg.solve(J, mis)
        va[pq] += step[:m]
        vm[pq] += step[m:]
    else:
        raise SystemExit("reference did not converge")

    v = vm * np.exp(1j * va)
    buses = [[vm[b], va[b], v[b].real, v[b].imag] for b in range(n)]
    rows = []
    for f, t, y, half, imax in lines:
        i_f = y * (v[f] - v[t]) + half * v[f]
        i_t = y * (v[t] - v[f]) + half * v[t]
        s_f = v[f] * np.conj(i_f) * sb
        s_t = v[t] * np.conj(i_t) * sb
        a_f = abs(s_f) / (vm[f] * vn[f]) / math.sqrt(3)
        a_t = abs(s_t) / (vm[t] * vn[t]) / math.sqrt(3)
        a = max(a_f, a_t)
        rows.append([s_f.real, s_f.imag, s_t.real, s_t.imag, s_f.real + s_t.real, s_f.imag + s_t.imag,
                     a_f, a_t, a, vm[f], vm[t], va[f], va[t], a / imax * 100])
    return {"buses": buses, "lines": rows}


if __name__ == "__main__":
    with open(sys.argv[1]) as f:
        net = json.load(f)
    print(json.dumps(solve(net)))
