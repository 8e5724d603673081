"""Reference results of torch.nn.LSTM for the LSTM operation tests.

Reads cases from the file named first and writes results to the file named
second. A case is a header line "L I H D S B use_bias return_sequences
dtype" followed by one line per tensor, each its elements in row-major
order: the input [S, B, I], hx and cx [L, D, B, H], the weight vector (for
each layer and direction the input matrix [4H, In] then the recurrent
matrix [4H, H]), the bias [L, D, 4H] when used, then the gradients given to
the output ([S, B, D H] or [B, D H]), to hy and to cy. The results of a case
are one line per tensor: the output, hy, cy, then the gradients of the
input, hx, cx, the weight vector (same layout) and the bias when used.
Gate order (input, forget, candidate, output) is torch's own; the op has
one bias per layer and direction, so torch's second bias is held at zero.
"""
import sys

import torch


def numbers(line, dtype, shape):
    values = [float(v) for v in line.split()]
    return torch.tensor(values, dtype=dtype).reshape(shape)


def flat(t):
    return " ".join(repr(float(v)) for v in t.detach().reshape(-1).tolist())


def run_case(header, lines, out):
    L, I, H, D, S, B, use_bias, sequences = (int(v) for v in header[:8])
    dtype = torch.float64 if header[8] == "f64" else torch.float32
    E = D * H
    it = iter(lines)
    x = numbers(next(it), dtype, (S, B, I)).requires_grad_(True)
    hx = numbers(next(it), dtype, (L * D, B, H)).requires_grad_(True)
    cx = numbers(next(it), dtype, (L * D, B, H)).requires_grad_(True)
    w = [float(v) for v in next(it).split()]
    bias = numbers(next(it), dtype, (L, D, 4 * H)) if use_bias else None
    dy = numbers(next(it), dtype, (S, B, E) if sequences else (B, E))
    dhy = numbers(next(it), dtype, (L * D, B, H))
    dcy = numbers(next(it), dtype, (L * D, B, H))

    lstm = torch.nn.LSTM(I, H, num_layers=L, bias=bool(use_bias), bidirectional=D == 2).to(dtype)
    p = 0
    names = []
    with torch.no_grad():
        for l in range(L):
            width = I if l == 0 else E
            for d in range(D):
                suffix = "_l%d%s" % (l, "_reverse" if d == 1 else "")
                wih = getattr(lstm, "weight_ih" + suffix)
                whh = getattr(lstm, "weight_hh" + suffix)
                n = 4 * H * width
                wih.copy_(torch.tensor(w[p:p + n], dtype=dtype).reshape(4 * H, width))
                p += n
                whh.copy_(torch.tensor(w[p:p + 4 * H * H], dtype=dtype).reshape(4 * H, H))
                p += 4 * H * H
                names.append(suffix)
                if use_bias:
                    getattr(lstm, "bias_ih" + suffix).copy_(bias[l, d])
                    getattr(lstm, "bias_hh" + suffix).zero_()
    assert p == len(w)
    y, (hy, cy) = lstm(x, (hx, cx))
    output = y if sequences else y[S - 1]
    loss = (output * dy).sum() + (hy * dhy).sum() + (cy * dcy).sum()
    loss.backward()
    for t in (output, hy, cy, x.grad, hx.grad, cx.grad):
        out.write(flat(t) + "\n")
    out.write(" ".join(flat(torch.cat([getattr(lstm, "weight_ih" + s).grad.reshape(-1),
                                        getattr(lstm, "weight_hh" + s).grad.reshape(-1)]))
                       for s in names) + "\n")
    if use_bias:
        out.write(" ".join(flat(getattr(lstm, "bias_ih" + s).grad) for s in names) + "\n")


def main():
    torch.set_num_threads(1)
    with open(sys.argv[1]) as f:
        lines = [line.rstrip("\n") for line in f]
    with open(sys.argv[2], "w") as out:
        k = 0
        while k < len(lines):
            header = lines[k].split()
            if not header:
                k += 1
                continue
            count = 8 if int(header[6]) else 7
            run_case(header, lines[k + 1:k + 1 + count], out)
            k += 1 + count


if __name__ == "__main__":
    main()
