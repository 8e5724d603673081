"""A classification network of the nn module against scikit-learn.

Usage:
  nn_sklearn_reference.py make DIR
    Draws a separable set of four classes (points within a cube around
    centres far enough apart), writes DIR/project.qvl, which trains a
    classification network on it, and DIR/baseline.txt, the test accuracy
    of scikit-learn's LogisticRegression trained on the same rows.
  nn_sklearn_reference.py metrics DIR
    Reads DIR/run.txt, what the project printed, and writes DIR/metrics.txt:
    for every checkpoint of the project, scikit-learn's confusion matrix,
    precision, recall and F1 of its predictions (one line each, a class per
    value and then the mean of the defined values; "null" where a value is
    undefined: no row predicted as the class, none expected in it, or a
    precision and recall both 0).
"""
import sys
import warnings

import numpy as np
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import confusion_matrix, precision_recall_fscore_support

CLASSES = 4
FEATURES = 3
TRAIN = 360
TEST = 120
BATCH = 30
CENTRES = np.array([[0.0, 0.0, 0.0], [2.5, 0.0, 0.5], [0.0, 2.5, -0.5], [2.5, 2.5, 1.0]])
HALF_SIDE = 0.9


def draw(rng, n):
    y = np.arange(n) % CLASSES
    rng.shuffle(y)
    x = CENTRES[y] + rng.uniform(-HALF_SIDE, HALF_SIDE, (n, FEATURES))
    return x, y


def make(d):
    rng = np.random.RandomState(3)
    xtr, ytr = draw(rng, TRAIN)
    xte, yte = draw(rng, TEST)
    baseline = LogisticRegression(max_iter=1000).fit(xtr, ytr).score(xte, yte)
    with open(d + "/baseline.txt", "w") as f:
        f.write(repr(float(baseline)) + "\n")

    def rows(x, y):
        return ",\n    ".join("[" + ", ".join(repr(float(v)) for v in r) + ", " + str(int(c)) + ".0]"
                               for r, c in zip(x, y))

    with open(d + "/project.qvl", "w") as f:
        f.write(PROJECT.format(train=rows(xtr, ytr), test=rows(xte, yte), classes=CLASSES, features=FEATURES,
                               batch=BATCH, train_batches=TRAIN // BATCH, test_batches=TEST // BATCH))


def metrics(d):
    out = []
    expected = None
    for line in open(d + "/run.txt"):
        words = line.split()
        if not words:
            continue
        if words[0] == "expected:":
            expected = [int(v) for v in words[1:]]
        elif words[0] == "predicted:":
            predicted = [int(v) for v in words[1:]]
            labels = list(range(CLASSES))
            cm = confusion_matrix(expected, predicted, labels=labels)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                p, r, f, _ = precision_recall_fscore_support(expected, predicted, labels=labels, average=None,
                                                             zero_division=0)
            predicted_as = cm.sum(axis=0)
            expected_in = cm.sum(axis=1)
            p = [p[i] if predicted_as[i] else None for i in labels]
            r = [r[i] if expected_in[i] else None for i in labels]
            f = [f[i] if p[i] is not None and r[i] is not None and p[i] + r[i] != 0 else None for i in labels]
            out.append("confusion: " + " ".join(str(int(v)) for v in cm.ravel()))
            for name, values in (("precision:", p), ("recall:", r), ("f1:", f)):
                defined = [v for v in values if v is not None]
                mean = sum(defined) / len(defined) if defined else None
                out.append(name + " " + " ".join("null" if v is None else repr(float(v)) for v in values + [mean]))
    with open(d + "/metrics.txt", "w") as f:
        f.write("\n".join(out) + "\n")


PROJECT = """@library("algebra");
use compute;
use nn;

fn rows(data: Array<Array<float>>): Tensor {{
  var t = Tensor {{}};
  t.init(TensorType::f64, [data.size(), {features} + 1]);
  for (i: int, row: Array<float> in data) {{
    for (j: int, v: float in row) {{ t.set([i, j], v); }}
  }}
  return t;
}}

fn load(net: ClassificationNetwork, engine: ComputeEngine, data: Tensor, batch: int) {{
  var x = net.getInput(engine);
  var y = net.getTarget(engine);
  for (var i = 0; i < {batch}; i++) {{
    for (var j = 0; j < {features}; j++) {{ x.set([i, j], data.get([batch * {batch} + i, j])); }}
    y.set([i, 0], data.get([batch * {batch} + i, {features}]) as int);
  }}
}}

fn words(values: Array<any?>): String {{
  var s = "";
  for (i: int, v: any? in values) {{ s = "${{s}} ${{v}}"; }}
  return s;
}}

// The test rows' classes as predicted, the confusion matrix of the test
// passes and its metrics.
fn checkpoint(title: String, net: ClassificationNetwork, engine: ComputeEngine, test: Tensor) {{
  net.resetConfusion(engine);
  var predicted = Array<any?>::new(0);
  var good = 0;
  for (var b = 0; b < {test_batches}; b++) {{
    load(net, engine, test, b);
    net.test(engine);
    var classes = net.predict(engine, null);
    for (var i = 0; i < {batch}; i++) {{
      var c = classes.get([i, 0]) as int;
      predicted.add(c);
      if (c == (test.get([b * {batch} + i, {features}]) as int)) {{ good++; }}
    }}
  }}
  println("checkpoint: ${{title}}");
  println("predicted:${{words(predicted)}}");
  println("accuracy: ${{good / (predicted.size() as float)}}");
  var confusion = net.getConfusion(engine);
  var cells = Array<any?>::new(0);
  for (var i = 0; i < {classes}; i++) {{
    for (var j = 0; j < {classes}; j++) {{ cells.add(confusion.get([i, j])); }}
  }}
  println("confusion:${{words(cells)}}");
  var m = ClassificationNetwork::getClassificationMetrics(confusion);
  println("precision:${{words(m.precision)}}");
  println("recall:${{words(m.recall)}}");
  println("f1:${{words(m.f1Score)}}");
}}

fn main() {{
  var train = rows([
    {train}
  ]);
  var test = rows([
    {test}
  ]);
  var expected = Array<any?>::new(0);
  for (var i = 0; i < test.shape()[0]; i++) {{ expected.add(test.get([i, {features}]) as int); }}
  println("expected:${{words(expected)}}");
  var net = ClassificationNetwork::new({features}, {classes}, TensorType::f64, null, null, 17, false, true, false);
  net.addDenseLayer(12, true, ComputeActivationRelu {{}}, null);
  net.addDenseLayer({classes}, true, null, null);
  net.setLoss(null, null);
  net.setOptimizer(ComputeOptimizerAdam {{ learning_rate: 0.05 }});
  var engine = ComputeEngine::new();
  net.initWithBatch(null, engine, null, {batch});
  checkpoint("untrained", net, engine, test);
  for (var epoch = 0; epoch < 40; epoch++) {{
    for (var b = 0; b < {train_batches}; b++) {{
      load(net, engine, train, b);
      net.train(engine);
    }}
    net.endEpoch(engine);
    if (epoch == 0) {{ checkpoint("one epoch", net, engine, test); }}
  }}
  checkpoint("trained", net, engine, test);
}}
"""

if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        metrics(sys.argv[2])
