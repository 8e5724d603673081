"""Reference weights for the optimizer update tests.

Reads cases from the file named first and writes, for each case, one line
per step with the weights after that step (or, for "preprocess", the
processed gradient) to the file named second, as float.hex() text.

A case is a header line
    case <kind> <f32|f64> <torch|rule> <count> <steps> <hyperparameters...>
followed by a line of the initial weights and one line of gradients per
step, all as float.hex() text. The hyperparameters are those of the
runtime's routine after count, weights, gradients and state, in its order.

"torch" runs torch.optim on a tensor of the case's precision. "rule" runs
the update rule written with numpy in double precision, for the kinds whose
rule torch does not have (Ftrl, the gradient preprocess), for those whose
epsilon torch places elsewhere (AdaGrad and RmsProp add it inside the square
root, Adam scales it by the bias correction, AdaMax adds it to u), and for
Nadam, whose next schedule product torch 1.13 forms as P * mu * mu_next
where the rule (and later torch releases) take P * mu_next.
"""
import sys

import numpy as np


def torch_run(kind, dtype, h, w0, grads):
    import torch

    torch.set_num_threads(1)
    t = torch.float32 if dtype == "f32" else torch.float64
    p = torch.nn.Parameter(torch.tensor(w0, dtype=t))
    if kind == "adadelta":
        opt = torch.optim.Adadelta([p], lr=h[0], rho=h[1], eps=h[2])
    elif kind == "adagrad":
        opt = torch.optim.Adagrad([p], lr=h[0], initial_accumulator_value=h[1], eps=h[2])
    elif kind == "adam":
        opt = torch.optim.Adam([p], lr=h[0], betas=(h[1], h[2]), eps=h[3])
    elif kind == "adamax":
        opt = torch.optim.Adamax([p], lr=h[0], betas=(h[1], h[2]), eps=h[3])
    elif kind == "nadam":
        opt = torch.optim.NAdam([p], lr=h[0], betas=(h[1], h[2]), eps=h[3], momentum_decay=0.004)
    elif kind == "rmsprop":
        opt = torch.optim.RMSprop([p], lr=h[0], alpha=h[1], eps=h[2])
    elif kind == "sgd":
        opt = torch.optim.SGD([p], lr=h[0])
    elif kind == "momentum":
        opt = torch.optim.SGD([p], lr=h[0], momentum=h[1])
    elif kind == "nesterov":
        opt = torch.optim.SGD([p], lr=h[0], momentum=h[1], nesterov=True)
    else:
        raise ValueError(kind)
    out = []
    for g in grads:
        p.grad = torch.tensor(g, dtype=t)
        opt.step()
        out.append(p.detach().numpy().astype(np.float64).copy())
    return out


def rule_run(kind, h, w0, grads):
    w = np.array(w0, dtype=np.float64)
    n = len(w)
    a = np.zeros(n)
    b = np.zeros(n)
    out = []
    for t, g in enumerate(grads):
        g = np.array(g, dtype=np.float64)
        if kind == "preprocess":
            samples, l1, l2, clip = h
            x = g / (samples if samples != 0 else 1.0) + l1 * np.where(w < 0, -1.0, np.where(w == 0, 0.0, 1.0)) + l2 * w
            if clip > 0:
                x = np.minimum(np.maximum(x, -clip), clip)
            out.append(x)
            continue
        if kind == "adagrad":
            lr, init, eps = h
            a = np.where(a == 0, init, a) + g * g
            w = w - lr * g / np.sqrt(a + eps)
        elif kind == "rmsprop":
            lr, rho, eps = h
            a = rho * a + (1 - rho) * g * g
            w = w - lr * g / np.sqrt(a + eps)
        elif kind == "adam":
            lr, b1, b2, eps = h
            b1t = 1 - b1 ** (t + 1)
            r = np.sqrt(1 - b2 ** (t + 1))
            a = a + (g - a) * (1 - b1)
            b = b + (g * g - b) * (1 - b2)
            w = w - (r * lr / b1t) * a / (np.sqrt(b) + eps)
        elif kind == "adamax":
            lr, b1, b2, eps = h
            step = lr / (1 - b1 ** (t + 1))
            a = b1 * a + (1 - b1) * g
            b = np.maximum(b2 * b, np.abs(g))
            w = w - step * a / (b + eps)
        elif kind == "nadam":
            lr, b1, b2, eps = h
            if t == 0:
                product = 1.0
            mu = b1 * (1 - 0.5 * 0.96 ** (0.004 * (t + 1)))
            mu_next = b1 * (1 - 0.5 * 0.96 ** (0.004 * (t + 2)))
            product = product * mu
            product_next = product * mu_next
            a = a + (g - a) * (1 - b1)
            b = b + (g * g - b) * (1 - b2)
            vhat = b / (1 - b2 ** (t + 1))
            m_bar = (mu_next * a / (1 - product_next) + (1 - mu) * g / (1 - product)) * lr
            w = w - m_bar / (np.sqrt(vhat) + eps)
        elif kind == "ftrl":
            lr, l1, l2, beta = h
            if t == 0:
                b = np.full(n, 0.1)
            nn = b + g * g
            sigma = (np.sqrt(nn) - np.sqrt(b)) / lr
            a = a + g - sigma * w
            b = nn
            w = np.where(l1 > np.abs(a), 0.0, (np.sign(a) * l1 - a) / ((beta + np.sqrt(nn)) / lr + 2 * l2))
        else:
            raise ValueError(kind)
        out.append(w.copy())
    return out


def main():
    with open(sys.argv[1]) as f:
        lines = [line.split() for line in f if line.strip()]
    out = []
    i = 0
    while i < len(lines):
        _, kind, dtype, ref, count, steps = lines[i][:6]
        h = [float.fromhex(x) for x in lines[i][6:]]
        steps = int(steps)
        w0 = [float.fromhex(x) for x in lines[i + 1]]
        grads = [[float.fromhex(x) for x in lines[i + 2 + k]] for k in range(steps)]
        assert len(w0) == int(count)
        i += 2 + steps
        if ref == "torch":
            result = torch_run(kind, dtype, h, w0, grads)
        else:
            result = rule_run(kind, h, w0, grads)
        for r in result:
            out.append(" ".join(float(x).hex() for x in r))
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
