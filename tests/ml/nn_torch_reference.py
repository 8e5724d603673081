"""Reference training runs of small regression networks in torch (float64 or
float32), and the projects that run the same training with the nn module.

Usage: nn_torch_reference.py DIR CASE
Writes DIR/project.qvl and DIR/reference.txt for the case named CASE.
The project starts from the same weights as torch (written into the engine
after it is set up) and prints, one number per line: the loss of every
batch of the first STEPS optimizer steps, then the weights and biases of
its trained layers after them, row by row. reference.txt holds torch's
numbers in the same order.
"""
import os
import sys

import torch

STEPS = 20
INPUTS = 3
HIDDEN = 5
OUTPUTS = 2
BATCH = 8
BATCHES = 4

# name: (first layer, activation, loss, reduction, optimizer, learning rate,
#        batches per optimizer step, element type)
# A first layer "dense" carries its activation; "linear" is followed by an
# activation layer. The Adam epsilon is taken small: the engine adds it to
# the root of the second moment before the bias correction, torch after it,
# which only differs by the size of epsilon.
CASES = {
    "sgd_tanh_square_mean": ("dense", "tanh", "square", "mean", "sgd", 0.1, 1, "f64"),
    "adam_sigmoid_square_auto": ("linear", "sigmoid", "square", None, "adam", 0.02, 1, "f64"),
    "adam_relu_abs_sum_accumulated": ("dense", "relu", "abs", "sum", "adam", 0.01, 2, "f64"),
    "sgd_tanh_square_sum_accumulated": ("linear", "tanh", "square", "sum", "sgd", 0.05, 2, "f64"),
    "sgd_tanh_square_mean_f32": ("dense", "tanh", "square", "mean", "sgd", 0.1, 1, "f32"),
    "adam_relu_abs_sum_accumulated_f32": ("dense", "relu", "abs", "sum", "adam", 0.01, 2, "f32"),
    # an LSTM layer over sequences, its last output to a dense layer
    "lstm_sgd_square_mean": ("lstm", None, "square", "mean", "sgd", 0.5, 1, "f64"),
    "lstm_adam_abs_mean_accumulated": ("lstm", None, "abs", "mean", "adam", 0.02, 2, "f64"),
}
SEQUENCES = 4

ADAM_EPSILON = 1e-20
DTYPES = {"f64": torch.float64, "f32": torch.float32}

QVL_ACTIVATION = {
    "tanh": "ComputeActivationTanh {}",
    "sigmoid": "ComputeActivationSigmoid {}",
    "relu": "ComputeActivationRelu {}",
}
TORCH_ACTIVATION = {"tanh": torch.tanh, "sigmoid": torch.sigmoid, "relu": torch.relu}


def data(dtype):
    g = torch.Generator().manual_seed(42)
    x = torch.rand(BATCH * BATCHES, INPUTS, generator=g, dtype=torch.float64).to(dtype) * 2 - 1
    y = torch.stack([torch.sin(2 * x[:, 0]) + x[:, 1] * x[:, 2], x[:, 0] - 0.5 * x[:, 1] ** 2], dim=1)
    return x, y


def start_weights(seed, dtype):
    torch.manual_seed(seed)
    first = torch.nn.Linear(INPUTS, HIDDEN, dtype=dtype)
    second = torch.nn.Linear(HIDDEN, OUTPUTS, dtype=dtype)
    return first, second


def loss_of(loss_type, reduction, computed, expected):
    d = computed - expected
    e = d * d if loss_type == "square" else d.abs()
    if reduction == "sum":
        # one mean per row, summed over the rows
        return e.mean(dim=1).sum()
    return e.mean()


def reference(case, seed):
    first_kind, act, loss, reduction, opt, lr, per_step, kind = case
    x, y = data(DTYPES[kind])
    first, second = start_weights(seed, DTYPES[kind])
    w0 = (first.weight.detach().clone(), first.bias.detach().clone())
    w1 = (second.weight.detach().clone(), second.bias.detach().clone())
    params = list(first.parameters()) + list(second.parameters())
    if opt == "sgd":
        optimizer = torch.optim.SGD(params, lr=lr)
    else:
        optimizer = torch.optim.Adam(params, lr=lr, betas=(0.9, 0.999), eps=ADAM_EPSILON)
    f = TORCH_ACTIVATION[act]
    out = []
    b = 0
    for _ in range(STEPS):
        optimizer.zero_grad()
        total = 0
        for _ in range(per_step):
            rows = slice(b * BATCH, (b + 1) * BATCH)
            b = (b + 1) % BATCHES
            value = loss_of(loss, reduction, second(f(first(x[rows]))), y[rows])
            out.append(value.item())
            total = total + value
        # The engine divides the gradients of the batches by the samples
        # counted: the mean of the batches' gradients.
        (total / per_step).backward()
        optimizer.step()
    for layer in (first, second):
        out += layer.weight.detach().t().reshape(-1).tolist()
        out += layer.bias.detach().tolist()
    return out, x, y, w0, w1


def lstm_data(dtype):
    g = torch.Generator().manual_seed(43)
    x = torch.rand(SEQUENCES, BATCH * BATCHES, INPUTS, generator=g, dtype=torch.float64).to(dtype) * 2 - 1
    y = torch.stack([0.5 * x[:, :, 0].sum(dim=0), x[-1, :, 1] - x[0, :, 2]], dim=1)
    return x, y


def lstm_reference(case, seed):
    _, _, loss, reduction, opt, lr, per_step, kind = case
    dtype = DTYPES[kind]
    x, y = lstm_data(dtype)
    torch.manual_seed(seed)
    lstm = torch.nn.LSTM(INPUTS, HIDDEN, dtype=dtype)
    dense = torch.nn.Linear(HIDDEN, OUTPUTS, dtype=dtype)
    # The engine's LSTM has one bias per gate: torch's second one stays 0.
    with torch.no_grad():
        lstm.bias_hh_l0.zero_()
    lstm.bias_hh_l0.requires_grad_(False)
    start = [torch.cat([lstm.weight_ih_l0.detach().reshape(-1), lstm.weight_hh_l0.detach().reshape(-1)]).clone(),
             lstm.bias_ih_l0.detach().clone(), dense.weight.detach().t().reshape(-1).clone(),
             dense.bias.detach().clone()]
    params = [lstm.weight_ih_l0, lstm.weight_hh_l0, lstm.bias_ih_l0] + list(dense.parameters())
    if opt == "sgd":
        optimizer = torch.optim.SGD(params, lr=lr)
    else:
        optimizer = torch.optim.Adam(params, lr=lr, betas=(0.9, 0.999), eps=ADAM_EPSILON)
    out = []
    b = 0
    for _ in range(STEPS):
        optimizer.zero_grad()
        total = 0
        for _ in range(per_step):
            rows = slice(b * BATCH, (b + 1) * BATCH)
            b = (b + 1) % BATCHES
            sequence, _ = lstm(x[:, rows])
            value = loss_of(loss, reduction, dense(sequence[-1]), y[rows])
            out.append(value.item())
            total = total + value
        (total / per_step).backward()
        optimizer.step()
    out += torch.cat([lstm.weight_ih_l0.detach().reshape(-1), lstm.weight_hh_l0.detach().reshape(-1)]).tolist()
    out += lstm.bias_ih_l0.detach().tolist()
    out += dense.weight.detach().t().reshape(-1).tolist()
    out += dense.bias.detach().tolist()
    return out, x, y, start


def lstm_project(case, seed, x, y, start):
    _, _, loss, reduction, opt, lr, per_step, kind = case
    if opt == "sgd":
        optimizer = "ComputeOptimizerSgd {{ learning_rate: {lr} }}".format(lr=repr(lr))
    else:
        optimizer = ("ComputeOptimizerAdam {{ learning_rate: {lr}, beta1: 0.9, beta2: 0.999, smooth_epsilon: {e} }}"
                     .format(lr=repr(lr), e=repr(ADAM_EPSILON)))
    step = "net.train(engine)" if per_step == 1 else "net.miniBatch(engine)"
    return LSTM_PROJECT.format(
        inputs=INPUTS, outputs=OUTPUTS, hidden=HIDDEN, batch=BATCH, batches=BATCHES, steps=STEPS,
        sequences=SEQUENCES, rows=BATCH * BATCHES, per_step=per_step, seed=seed, kind=kind, loss=loss,
        reduction="ComputeReduction::" + reduction, optimizer=optimizer, step=step,
        x=literal(x.reshape(-1).tolist()), y=literal(y.reshape(-1).tolist()),
        w0=literal(start[0].tolist()), b0=literal(start[1].tolist()),
        w1=literal(start[2].tolist()), b1=literal(start[3].tolist()))


def literal(values):
    return "[" + ", ".join(repr(float(v)) for v in values) + "]"


def project(case, seed, x, y, w0, w1):
    first_kind, act, loss, reduction, opt, lr, per_step, kind = case
    if first_kind == "dense":
        layers = "  net.addDenseLayer({h}, true, {a}, null);\n".format(h=HIDDEN, a=QVL_ACTIVATION[act])
        trained = ["layer_0", "layer_1"]
    else:
        layers = ("  net.addLinearLayer({h}, true, null);\n"
                  "  net.addActivationLayer({a});\n").format(h=HIDDEN, a=QVL_ACTIVATION[act])
        trained = ["layer_0", "layer_2"]
    layers += "  net.addDenseLayer({o}, true, null, null);\n".format(o=OUTPUTS)
    if opt == "sgd":
        optimizer = "ComputeOptimizerSgd {{ learning_rate: {lr} }}".format(lr=repr(lr))
    else:
        optimizer = ("ComputeOptimizerAdam {{ learning_rate: {lr}, beta1: 0.9, beta2: 0.999, smooth_epsilon: {e} }}"
                     .format(lr=repr(lr), e=repr(ADAM_EPSILON)))
    red = "null" if reduction is None else "ComputeReduction::" + reduction
    if per_step == 1:
        step = "      println(net.train(engine).sum());\n"
    else:
        step = "      println(net.miniBatch(engine).sum());\n"
    return PROJECT.format(
        inputs=INPUTS, outputs=OUTPUTS, hidden=HIDDEN, batch=BATCH, batches=BATCHES, steps=STEPS,
        per_step=per_step, seed=seed, kind=kind, layers=layers, loss=loss, reduction=red, optimizer=optimizer, step=step,
        x=literal(x.reshape(-1).tolist()), y=literal(y.reshape(-1).tolist()),
        w0=literal(w0[0].t().reshape(-1).tolist()), b0=literal(w0[1].tolist()),
        w1=literal(w1[0].t().reshape(-1).tolist()), b1=literal(w1[1].tolist()),
        first=trained[0], second=trained[1])


PROJECT = """@library("algebra");
use compute;
use nn;

fn show(t: Tensor) {{
  var shape = t.shape();
  if (shape.size() == 1) {{
    for (var i = 0; i < shape[0]; i++) {{ println(t.get([i])); }}
  }} else {{
    for (var i = 0; i < shape[0]; i++) {{
      for (var j = 0; j < shape[1]; j++) {{ println(t.get([i, j])); }}
    }}
  }}
}}

fn main() {{
  var net = RegressionNetwork::new({inputs}, {outputs}, TensorType::{kind}, null, null, {seed});
{layers}  net.setLoss(ComputeRegressionLoss::{loss}, {reduction});
  net.setOptimizer({optimizer});
  var engine = ComputeEngine::new();
  net.initWithBatch(null, engine, null, {batch});
  // the starting weights, as torch has them (transposed: inputs by outputs)
  engine.getVar("{first}", "weight")!!.fill({w0});
  engine.getVar("{first}", "bias")!!.fill({b0});
  engine.getVar("{second}", "weight")!!.fill({w1});
  engine.getVar("{second}", "bias")!!.fill({b1});
  var xs: Array<float> = {x};
  var ys: Array<float> = {y};
  var input = net.getInput(engine);
  var target = net.getTarget(engine);
  var b = 0;
  for (var s = 0; s < {steps}; s++) {{
    for (var k = 0; k < {per_step}; k++) {{
      for (var i = 0; i < {batch}; i++) {{
        for (var j = 0; j < {inputs}; j++) {{ input.set([i, j], xs[(b * {batch} + i) * {inputs} + j]); }}
        for (var j = 0; j < {outputs}; j++) {{ target.set([i, j], ys[(b * {batch} + i) * {outputs} + j]); }}
      }}
      b = (b + 1) % {batches};
{step}    }}
    if ({per_step} > 1) {{ net.optimize(engine); }}
  }}
  show(engine.getVar("{first}", "weight")!!);
  show(engine.getVar("{first}", "bias")!!);
  show(engine.getVar("{second}", "weight")!!);
  show(engine.getVar("{second}", "bias")!!);
}}
"""


LSTM_PROJECT = """@library("algebra");
use compute;
use nn;

// a vector, or a bias of shape [1, 1, n]
fn show(t: Tensor) {{
  for (var i = 0; i < t.size(); i++) {{
    if (t.dim() == 1) {{ println(t.get([i])); }} else {{ println(t.get([0, 0, i])); }}
  }}
}}

fn showMatrix(t: Tensor) {{
  for (var i = 0; i < t.shape()[0]; i++) {{
    for (var j = 0; j < t.shape()[1]; j++) {{ println(t.get([i, j])); }}
  }}
}}

fn main() {{
  var net = RegressionNetwork::new({inputs}, {outputs}, TensorType::{kind}, null, null, {seed});
  net.addLSTMLayer({hidden}, 1, {sequences}, true, false, false, null);
  net.addDenseLayer({outputs}, true, null, null);
  net.setLoss(ComputeRegressionLoss::{loss}, {reduction});
  net.setOptimizer({optimizer});
  var engine = ComputeEngine::new();
  net.initWithBatch(null, engine, null, {batch});
  // the starting weights, as torch has them: the input then the recurrent
  // matrix of the LSTM, one bias per gate; the dense layer transposed
  engine.getVar("layer_0", "weight")!!.fill({w0});
  engine.getVar("layer_0", "bias")!!.fill({b0});
  engine.getVar("layer_1", "weight")!!.fill({w1});
  engine.getVar("layer_1", "bias")!!.fill({b1});
  var xs: Array<float> = {x};
  var ys: Array<float> = {y};
  var input = net.getInput(engine);
  var target = net.getTarget(engine);
  var b = 0;
  for (var s = 0; s < {steps}; s++) {{
    for (var k = 0; k < {per_step}; k++) {{
      for (var i = 0; i < {batch}; i++) {{
        for (var q = 0; q < {sequences}; q++) {{
          for (var j = 0; j < {inputs}; j++) {{ input.set([q, i, j], xs[(q * {rows} + b * {batch} + i) * {inputs} + j]); }}
        }}
        for (var j = 0; j < {outputs}; j++) {{ target.set([i, j], ys[(b * {batch} + i) * {outputs} + j]); }}
      }}
      b = (b + 1) % {batches};
      println({step}.sum());
    }}
    if ({per_step} > 1) {{ net.optimize(engine); }}
  }}
  show(engine.getVar("layer_0", "weight")!!);
  show(engine.getVar("layer_0", "bias")!!);
  showMatrix(engine.getVar("layer_1", "weight")!!);
  show(engine.getVar("layer_1", "bias")!!);
}}
"""


def main():
    d, name = sys.argv[1], sys.argv[2]
    case = CASES[name]
    seed = 100 + sorted(CASES).index(name)
    if case[0] == "lstm":
        out, x, y, start = lstm_reference(case, seed)
        text = lstm_project(case, seed, x, y, start)
    else:
        out, x, y, w0, w1 = reference(case, seed)
        text = project(case, seed, x, y, w0, w1)
    with open(os.path.join(d, "reference.txt"), "w") as f:
        f.write("\n".join(repr(float(v)) for v in out) + "\n")
    with open(os.path.join(d, "project.qvl"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
