"""The same softmax classifier training step in torch, single-threaded:
nn.Linear logits, CrossEntropyLoss (mean), SGD, on 256 samples of 64
features and 10 classes in f32; prints the mean time of a step in
microseconds and the BLAS torch was built with."""
import re
import time

import torch

torch.set_num_threads(1)
torch.manual_seed(3)
batch, features, classes, steps = 256, 64, 10, 2000
x = torch.rand(batch, features) * 2 - 1
y = torch.arange(batch) % classes
model = torch.nn.Linear(features, classes)
loss_fn = torch.nn.CrossEntropyLoss()
opt = torch.optim.SGD(model.parameters(), lr=0.1)


def step():
    opt.zero_grad()
    loss = loss_fn(model(x), y)
    loss.backward()
    opt.step()


for _ in range(20):
    step()
start = time.perf_counter()
for _ in range(steps):
    step()
spent = time.perf_counter() - start
blas = re.search(r"BLAS_INFO=(\w+)", torch.__config__.show())
with open("/proc/self/maps") as maps:
    loaded = sorted({line.split()[-1] for line in maps if "blas" in line.lower() and "/" in line})
print("torch_blas", blas.group(1) if blas else "unknown", "loaded:", " ".join(loaded) or "none")
print("torch_threads", torch.get_num_threads())
print("torch_us_per_step", spent / steps * 1e6)
