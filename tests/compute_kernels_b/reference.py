"""Reference results for the classification, scaler and PCA kernel tests.

Reads cases from the file named first and writes results to the file named
second. A case starts with "case <op> <dtype> <key=value>...", lists its
tensors as "<name> <count> <values...>" and ends with "end". The results of
a case are lines "<name> <values...>" followed by "end". Losses are computed
with torch, imported only for them (CrossEntropyLoss, NLLLoss, BCEWithLogitsLoss and autograd); the
confusion matrix with scikit-learn; scalers and the PCA scaler with numpy.
"""
import sys

import numpy as np


def read_cases(path):
    cases = []
    with open(path) as f:
        cur = None
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "case":
                cur = {"op": words[1], "dtype": words[2], "tensors": {}, "params": {}}
                for kv in words[3:]:
                    k, v = kv.split("=")
                    cur["params"][k] = float(v)
            elif words[0] == "end":
                cases.append(cur)
            else:
                n = int(words[1])
                cur["tensors"][words[0]] = [float(v) for v in words[2:2 + n]]
    return cases


def factors(reduction, n, b):
    e = max(n // b, 1)
    if reduction in (0, 3):
        return 1.0 / n, 1.0 / e
    if reduction in (1, 2):
        return 1.0, float(b)
    return 1.0, 1.0


def loss_case(c):
    import torch
    import torch.nn.functional as F

    p = c["params"]
    dt = torch.float32 if c["dtype"] == "f32" else torch.float64
    k = int(p["k"])
    t = c["tensors"]
    x = torch.tensor(t["x"], dtype=dt).reshape(-1, k).requires_grad_(True)
    n = x.shape[0]
    h, g = factors(int(p["reduction"]), n, int(p["batch"]))
    w = torch.tensor(t["w"], dtype=dt) if "w" in t else None
    r = torch.tensor(t["r"], dtype=dt)
    op = c["op"]
    out = {}
    if op in ("cce", "log"):
        y = torch.tensor(t["y"], dtype=dt).reshape(-1, k).requires_grad_(True)
        if op == "cce":
            per_row = F.cross_entropy(x, y, weight=w, reduction="none")
            out["probs"] = torch.softmax(x, -1)
            out["sum"] = torch.exp(x - x.max(-1, keepdim=True).values).sum(-1)
        else:
            m = x.sum(-1, keepdim=True)
            wy = y * (w if w is not None else 1.0)
            per_row = -(wy * torch.log(x / m)).sum(-1)
            out["sum"] = m.reshape(-1)
    else:
        y = torch.tensor(t["y"], dtype=torch.int64)
        if op == "cce_sparse":
            per_row = F.cross_entropy(x, y, weight=w, reduction="none")
            out["probs"] = torch.softmax(x, -1)
            out["sum"] = torch.exp(x - x.max(-1, keepdim=True).values).sum(-1)
        elif op == "log_sparse":
            s = x.sum(-1, keepdim=True)
            per_row = F.nll_loss(torch.log(x / s), y, weight=w, reduction="none")
            out["sum"] = s.reshape(-1)
        else:  # bce: two classes whose first logit is 0
            a = x[:, 1]
            rw = w[y] if w is not None else None
            per_row = torch.nn.BCEWithLogitsLoss(weight=rw, reduction="none")(a, y.to(dt))
    out["loss"] = h * per_row
    out["pred"] = torch.argmax(x, -1).to(dt)
    (per_row * r * g).sum().backward()
    out["gx"] = x.grad
    if op in ("cce", "log"):
        out["gy"] = y.grad
    return out


def confusion_case(c):
    from sklearn.metrics import confusion_matrix
    k = int(c["params"]["classes"])
    m = confusion_matrix(c["tensors"]["expected"], c["tensors"]["computed"], labels=list(range(k)))
    return {"matrix": m.astype(np.float64)}


def scaler_case(c):
    dt = np.float32 if c["dtype"] == "f32" else np.float64
    t = c["tensors"]
    cols = int(c["params"]["cols"])
    x = np.array(t["x"], dtype=dt).reshape(-1, cols)
    a = np.array(t["a"], dtype=dt)
    b = np.array(t["b"], dtype=dt)
    dy = np.array(t["dy"], dtype=dt).reshape(-1, cols)
    g = dt(1e-7)
    op = c["op"]
    if op.startswith("min_max"):
        f = b - a
    else:
        f = b.copy()
    f = np.where(f == 0, g, f).astype(dt)
    if op.endswith("_inv"):
        y = x * f + a
        dx = dy * f
    else:
        y = (x - a) / f
        dx = dy / f
    return {"y": y, "dx": dx}


def pca_case(c):
    dt = np.float32 if c["dtype"] == "f32" else np.float64
    t = c["tensors"]
    p = c["params"]
    k, cols = int(p["k"]), int(p["cols"])
    avg = np.array(t["avg"], dtype=dt)
    std = np.array(t["std"], dtype=dt)
    std = np.where(std == 0, dt(1e-7), std).astype(dt)
    space = np.array(t["space"], dtype=dt).reshape(k, cols)
    if c["op"] == "pca":
        x = np.array(t["x"], dtype=dt).reshape(-1, cols)
        dy = np.array(t["dy"], dtype=dt).reshape(-1, k)
        y = ((x - avg) / std) @ space.T
        dx = (dy @ space) / std
    else:
        x = np.array(t["x"], dtype=dt).reshape(-1, k)
        dy = np.array(t["dy"], dtype=dt).reshape(-1, cols)
        y = (x @ space) * std + avg
        dx = (dy * std) @ space.T
    return {"y": y, "dx": dx}


def main():
    cases = read_cases(sys.argv[1])
    with open(sys.argv[2], "w") as f:
        for c in cases:
            op = c["op"]
            if op in ("cce", "cce_sparse", "log", "log_sparse", "bce"):
                out = loss_case(c)
            elif op == "confusion":
                out = confusion_case(c)
            elif op.startswith("pca"):
                out = pca_case(c)
            else:
                out = scaler_case(c)
            for name, v in out.items():
                if hasattr(v, "detach"):
                    v = v.detach().double().numpy()
                v = np.asarray(v, dtype=np.float64).reshape(-1)
                f.write(name + " " + " ".join(repr(float(e)) for e in v) + "\n")
            f.write("end\n")


if __name__ == "__main__":
    main()
