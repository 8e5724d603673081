"""Reference results of PyTorch autograd for the operation kernel tests.

Reads cases from the file named first and writes results to the file named
second. A case is a header line "<op> <dtype> <n_params> <params...>"
followed by one line per tensor: the inputs, then the output gradient dy
(and, for matmul, the initial value of C), each as
"<n_dims> <dims...> <elements...>" (a batch dimension is given among the
parameters where an operation needs it). The result of a case is one line
with the output's elements, then one line per input with its gradient for
the output gradient dy. Computed in the case's precision.
"""
import sys

import torch


def where(c, a, b):
    return torch.where(c, a, b)


def regression_factors(x, reduction, batch_dim):
    n = x.numel()
    k = x.shape[-1] if x.dim() > 0 else 1
    if 0 <= batch_dim < x.dim():
        b = x.shape[batch_dim]
    else:
        b = x.shape[0] if x.dim() == 2 else 1
    if reduction in (0, 3):
        return 1.0 / n, b / n
    if reduction in (1, 2):
        return 1.0 / k, b / k
    return 1.0, 1.0


def unary(op, p, x):
    if op == "relu":
        return torch.relu(x)
    if op == "leaky_relu":
        a, m, t = p
        low = where(x >= t, x, a * (x - t))
        return low if m != m else where(x >= m, torch.full_like(x, m), low)
    if op == "elu":
        return torch.nn.functional.elu(x, p[0])
    if op == "celu":
        # torch.celu's own gradient is off by about 1e-9 for alpha != 1.
        a = p[0]
        return where(x >= 0, x, (torch.exp(x / a) - 1) * a)
    if op == "selu":
        return where(x >= 0, 1.05070098 * x, (torch.exp(x) - 1) * 1.7580993260659752)
    if op == "sigmoid":
        return torch.sigmoid(x)
    if op == "hard_sigmoid":
        return torch.clamp(p[0] * x + p[1], 0, 1)
    if op == "softmax":
        return torch.softmax(x, dim=-1)
    if op == "softplus":
        return torch.log(torch.exp(x) + 1)
    if op == "softsign":
        return torch.nn.functional.softsign(x)
    if op == "tanh":
        return torch.tanh(x)
    if op == "lecun_tanh":
        return torch.tanh(x * 2 / 3) * 1.7159
    if op == "exp":
        return torch.exp(x)
    if op == "scale":
        return p[0] * x
    raise ValueError(op)


def run(op, p, ts):
    """The output and the gradient of each input for the output gradient."""
    if op in ("add", "sub", "mul", "div", "add_bias"):
        a, b, dy = ts
        a.requires_grad_(True)
        b.requires_grad_(True)
        y = {"add": lambda: a + b, "sub": lambda: a - b, "mul": lambda: a * b, "div": lambda: a / b,
             "add_bias": lambda: a + b}[op]()
        y.backward(dy)
        return y.detach(), [a.grad, b.grad]
    if op in ("loss_abstract", "loss_square"):
        c, x, r = ts
        reduction, batch_dim = int(p[0]), int(p[1])
        s, f = regression_factors(c, reduction, batch_dim)
        c.requires_grad_(True)
        x.requires_grad_(True)
        d = c - x
        if op == "loss_abstract":
            y = s * torch.abs(d)
            (f * torch.abs(d) * r).sum().backward()
        else:
            y = s * d * d
            (f * d * d * r).sum().backward()
        return y.detach(), [c.grad, x.grad]
    if op == "matmul":
        a, b, dy, c0 = ts
        ta, tb, alpha, beta = p
        a.requires_grad_(True)
        b.requires_grad_(True)
        oa = a.transpose(-1, -2) if ta else a
        ob = b.transpose(-1, -2) if tb else b
        y = alpha * torch.matmul(oa, ob) + beta * c0
        y.backward(dy)
        return y.detach(), [a.grad, b.grad]
    x, dy = ts
    x.requires_grad_(True)
    y = unary(op, p, x)
    y.backward(dy)
    return y.detach(), [x.grad]


def main():
    torch.set_num_threads(1)
    with open(sys.argv[1]) as f:
        lines = [line.split() for line in f if line.strip()]
    counts = {"add": 3, "sub": 3, "mul": 3, "div": 3, "add_bias": 3, "loss_abstract": 3, "loss_square": 3,
              "matmul": 4}
    out = []
    i = 0
    while i < len(lines):
        op, dtype, n_params = lines[i][0], lines[i][1], int(lines[i][2])
        p = [float(v) for v in lines[i][3:3 + n_params]]
        dt = torch.float32 if dtype == "f32" else torch.float64
        ts = []
        for line in lines[i + 1:i + 1 + counts.get(op, 2)]:
            nd = int(line[0])
            dims = [int(v) for v in line[1:1 + nd]]
            ts.append(torch.tensor([float(v) for v in line[1 + nd:]], dtype=dt).reshape(dims))
        i += 1 + counts.get(op, 2)
        y, grads = run(op, p, ts)
        out.append(" ".join(repr(float(v)) for v in y.flatten().tolist()))
        for g in grads:
            out.append(" ".join(repr(float(v)) for v in g.flatten().tolist()))
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
