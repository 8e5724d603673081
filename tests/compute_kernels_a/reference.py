"""Reference results for the kernel tests, from PyTorch autograd and numpy.

Reads cases from the file named first and writes result blocks to the file
named second. A case is a header line
"<op> <dtype> <n_params> <params...> <n_tensors>" followed by one line per
tensor, "<n_dims> <dims...> <elements...>". Each result block is a line
with the number of lines that follow, then one line of numbers each.
Element-wise operations get their tensors as x, dy and the initial input
gradient (pow: a, b, dy and two initial gradients) and give the output and
the input gradients after adding; the reductions give their outputs.
"""
import sys

import numpy as np
import torch

UNARY = {
    "abs": torch.abs, "neg": torch.neg, "sin": torch.sin, "cos": torch.cos, "tan": torch.tan,
    "asin": torch.asin, "acos": torch.acos, "atan": torch.atan, "sinh": torch.sinh, "cosh": torch.cosh,
    "asinh": torch.asinh, "acosh": torch.acosh, "atanh": torch.atanh, "log": torch.log, "sqrt": torch.sqrt,
}
FORWARD_ONLY = {"ceil": torch.ceil, "floor": torch.floor, "sign": torch.sign}
TYPES = {"i32": torch.int32, "i64": torch.int64, "f32": torch.float32, "f64": torch.float64}


def line(t):
    return " ".join(repr(float(v)) for v in t.flatten().tolist())


def run(op, dtype, p, ts):
    dt = TYPES[dtype]
    if op in UNARY or op in ("raise_to_power", "clip"):
        x, dy, g0 = ts
        x.requires_grad_(True)
        if op in UNARY:
            y = UNARY[op](x)
        elif op == "raise_to_power":
            y = torch.pow(x, p[0])
        else:
            y = torch.clamp(x, p[0], p[1])
        y.backward(dy)
        return [y.detach(), g0.double() + x.grad.double()]
    if op in FORWARD_ONLY:
        return [FORWARD_ONLY[op](ts[0])]
    if op == "pow":
        a, b, dy, ga, gb = ts
        a.requires_grad_(True)
        b.requires_grad_(True)
        y = torch.pow(a, b)
        y.backward(dy)
        return [y.detach(), ga.double() + a.grad.double(), gb.double() + b.grad.double()]
    if op == "filter":
        x, mask, dy, g0 = ts
        x.requires_grad_(True)
        y = x[..., mask != 0]
        y.backward(dy)
        return [y.detach(), g0.double() + x.grad.double()]
    if op == "cast":
        x, dy, g0 = ts
        target = TYPES[["i32", "i64", "f32", "f64"][int(p[0])]]
        if target.is_floating_point:
            x.requires_grad_(True)
            y = x.to(target)
            y.backward(dy.to(target))
            return [y.detach(), g0.double() + x.grad.double()]
        return [x.to(target)]
    x = ts[0].double().numpy()
    if op in ("sum", "sum_square"):
        v = x * x if op == "sum_square" else x
        axis = int(p[0])
        if x.ndim == 1 and op == "sum":
            return [torch.tensor([v.sum()])]
        if x.ndim == 1:
            v = v.reshape(-1, 1)
        return [torch.tensor(v.sum(axis=axis))]
    if op == "euclidean":
        b = ts[1].double().numpy()
        return [torch.tensor(np.sqrt(((x[:, None, :] - b[None, :, :]) ** 2).sum(-1)))]
    if op in ("arg_max", "arg_min"):
        idx = x.argmax(axis=1) if op == "arg_max" else x.argmin(axis=1)
        return [torch.tensor(idx), torch.tensor(x[np.arange(x.shape[0]), idx])]
    if op == "avg":
        counts = ts[1].double().numpy()
        rows = x.reshape(x.shape[0], -1)
        return [torch.tensor(rows / counts[:, None])]
    if op == "sum_if":
        classes = int(p[0])
        cls = ts[1].numpy().astype(int)
        rows = x.reshape(x.shape[0], -1)
        sums = np.zeros((classes, rows.shape[1]))
        counts = np.zeros(classes)
        for r, k in enumerate(cls):
            if 0 <= k < classes:
                sums[k] += rows[r]
                counts[k] += 1
        return [torch.tensor(sums), torch.tensor(counts)]
    raise ValueError(op)


def main():
    torch.set_num_threads(1)
    with open(sys.argv[1]) as f:
        lines = [ln.split() for ln in f if ln.strip()]
    out = []
    i = 0
    while i < len(lines):
        head = lines[i]
        op, dtype, n_params = head[0], head[1], int(head[2])
        p = [float(v) for v in head[3:3 + n_params]]
        n_tensors = int(head[3 + n_params])
        ts = []
        for ln in lines[i + 1:i + 1 + n_tensors]:
            nd = int(ln[0])
            dims = [int(v) for v in ln[1:1 + nd]]
            values = [float(v) for v in ln[1 + nd:]]
            ts.append(torch.tensor(values, dtype=TYPES[dtype]).reshape(dims))
        i += 1 + n_tensors
        results = run(op, dtype, p, ts)
        out.append(str(len(results)))
        out.extend(line(r) for r in results)
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
