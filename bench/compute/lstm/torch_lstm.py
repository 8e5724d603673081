"""One training step of the same LSTM in torch, single-threaded: forward,
mean square loss of the last step's output, backward and an Sgd step.
Prints the milliseconds per step and the BLAS torch runs on."""
import sys
import time

import torch


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    torch.set_num_threads(1)
    torch.manual_seed(1)
    lstm = torch.nn.LSTM(32, 128)
    x = torch.rand(50, 64, 32) * 2 - 1
    y = torch.rand(64, 128) * 2 - 1
    h0 = torch.zeros(1, 64, 128)
    c0 = torch.zeros(1, 64, 128)
    opt = torch.optim.SGD(lstm.parameters(), lr=0.01)
    for k in range(steps + 2):
        if k == 2:
            t0 = time.perf_counter()
        opt.zero_grad()
        out, _ = lstm(x, (h0, c0))
        loss = ((out[-1] - y) ** 2).sum() * 0.5
        loss.backward()
        opt.step()
    ms = (time.perf_counter() - t0) / steps * 1000
    print("torch %s: %.3f ms per step (BLAS: %s)" % (torch.__version__, ms, blas_library()))


def blas_library():
    """The BLAS library files mapped into this process."""
    names = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if "blas" in path.lower():
                names.add(path)
    return ", ".join(sorted(names)) or "none found"


if __name__ == "__main__":
    main()
