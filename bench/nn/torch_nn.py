"""The torch side of the one-epoch regression benchmark: the same rows (the
same linear congruential sequence as project.qvl), the same network 16-64-64-1
(relu, square loss with mean reduction, Adam with learning rate 0.001), batches
of 256 in f32, one thread. The rows are held in memory as two tensors; the
epoch slices them batch by batch. Prints the best and the median time of
EPOCHS epochs in milliseconds, the mean loss of the first epoch and the BLAS
library torch runs on.

    torch_nn.py [ROWS] [EPOCHS]
"""
import math
import statistics
import sys
import time

import torch


def blas_libraries():
    with open("/proc/self/maps") as maps:
        return sorted({line.split()[-1] for line in maps if "blas" in line or "lapack" in line or "mkl" in line})


def rows(n):
    xs = []
    ys = []
    s = 12345
    for _ in range(n):
        x = []
        for _ in range(16):
            s = (s * 1103515245 + 12345) % 2147483648
            x.append(s / 2147483648.0 * 2.0 - 1.0)
        y = 0.0
        for j in range(16):
            y = y + x[j] * ((j % 5) - 2) * 0.25
        y = y + math.sin(3.0 * x[0] * x[1]) + x[2] * x[3] * x[4]
        xs.append(x)
        ys.append([y])
    return torch.tensor(xs, dtype=torch.float32), torch.tensor(ys, dtype=torch.float32)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    epochs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    batch = 256
    torch.set_num_threads(1)
    torch.manual_seed(7)
    t0 = time.perf_counter()
    x, y = rows(n)
    print(f"torch data: {n} rows prepared in {(time.perf_counter() - t0) * 1e3:.0f} ms (not timed), first target {y[0, 0].item():.9g}")
    model = torch.nn.Sequential(
        torch.nn.Linear(16, 64), torch.nn.ReLU(),
        torch.nn.Linear(64, 64), torch.nn.ReLU(),
        torch.nn.Linear(64, 1))
    # The defaults of ComputeOptimizerAdam.
    opt = torch.optim.Adam(model.parameters(), lr=0.001, betas=(0.9, 0.999), eps=1e-7)
    loss_fn = torch.nn.MSELoss()
    times = []
    first = None
    for _ in range(epochs):
        total = 0.0
        batches = 0
        t0 = time.perf_counter()
        for start in range(0, n, batch):
            xb = x[start:start + batch]
            yb = y[start:start + batch]
            opt.zero_grad()
            loss = loss_fn(model(xb), yb)
            loss.backward()
            opt.step()
            total += loss.item()
            batches += 1
        times.append((time.perf_counter() - t0) * 1e3)
        if first is None:
            first = total / batches
    print(f"torch epoch: best {min(times):.1f} ms, median {statistics.median(times):.1f} ms, "
          f"{batches} batches, mean loss of the first epoch {first:.6g}")
    print("torch", torch.__version__, "threads", torch.get_num_threads())
    for lib in blas_libraries():
        print("torch blas:", lib)


if __name__ == "__main__":
    main()
