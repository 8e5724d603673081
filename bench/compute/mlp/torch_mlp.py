"""The torch side of the MLP training-step benchmark: the same dense network
256-512-512-10 (relu, squared-error loss with mean reduction, SGD or Adam),
batch 128, f32 and f64, one thread; prints the best time per step over
ROUNDS rounds of STEPS steps, in microseconds, and the BLAS library torch
runs on.

    torch_mlp.py [STEPS] [ROUNDS] [sgd|adam]
"""
import sys
import time

import torch


def blas_libraries():
    with open("/proc/self/maps") as maps:
        return sorted({line.split()[-1] for line in maps if "blas" in line or "lapack" in line or "mkl" in line})


def bench(dtype, label, steps, rounds, optimizer):
    torch.manual_seed(7)
    model = torch.nn.Sequential(
        torch.nn.Linear(256, 512), torch.nn.ReLU(),
        torch.nn.Linear(512, 512), torch.nn.ReLU(),
        torch.nn.Linear(512, 10)).to(dtype)
    x = torch.rand(128, 256, dtype=dtype) * 2 - 1
    y = torch.rand(128, 10, dtype=dtype) * 2 - 1
    loss_fn = torch.nn.MSELoss()
    if optimizer == "adam":
        # The defaults of ComputeOptimizerAdam.
        opt = torch.optim.Adam(model.parameters(), lr=0.001, betas=(0.9, 0.999), eps=1e-7)
    else:
        opt = torch.optim.SGD(model.parameters(), lr=0.01)

    def step():
        opt.zero_grad()
        loss = loss_fn(model(x), y)
        loss.backward()
        opt.step()
        return loss

    for _ in range(5):
        step()
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(steps):
            loss = step()
        best = min(best, (time.perf_counter() - t0) * 1e6 / steps)
    print(f"torch {label}: {best:.1f} us/step (loss {loss.item():.6g})")


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    optimizer = sys.argv[3] if len(sys.argv) > 3 else "sgd"
    torch.set_num_threads(1)
    bench(torch.float32, "f32", steps, rounds, optimizer)
    bench(torch.float64, "f64", steps, rounds, optimizer)
    print("torch", torch.__version__, "threads", torch.get_num_threads())
    for lib in blas_libraries():
        print("torch blas:", lib)
    print("torch BLAS_INFO:", torch.__config__.show().split("BLAS_INFO=")[-1].split(",")[0])


if __name__ == "__main__":
    main()
