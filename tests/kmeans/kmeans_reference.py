"""Reference rounds of k-means from scikit-learn, and the project that runs
the same rounds with the kmeans module.

Usage: kmeans_reference.py DIR
Writes DIR/project.qvl (the blobs and the initial centroids as literals,
every round learnt in two batches) and DIR/reference.txt, one number per
line in the order the project prints them: for every round the centroids
after the round (row by row), the counts of the samples assigned during the
round, the sum of their distances and of their squared distances.
"""
import sys
import warnings

import numpy as np
from sklearn.cluster import KMeans
from sklearn.datasets import make_blobs
from sklearn.metrics import pairwise_distances_argmin_min

ROUNDS = 6
CLUSTERS = 4
FEATURES = 3
SAMPLES = 240
SPLIT = 97


def main():
    d = sys.argv[1]
    x, _ = make_blobs(n_samples=SAMPLES, n_features=FEATURES, centers=CLUSTERS, cluster_std=2.5,
                      random_state=11)
    c = first_centroids(x)

    lines = []
    for _ in range(ROUNDS):
        labels, dist = pairwise_distances_argmin_min(x, c)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            km = KMeans(n_clusters=CLUSTERS, init=c, n_init=1, algorithm="lloyd", max_iter=1, tol=0.0).fit(x)
        nxt = km.cluster_centers_
        lines += [repr(float(v)) for v in nxt.ravel()]
        lines += [str(int(v)) for v in np.bincount(labels, minlength=CLUSTERS)]
        lines.append(repr(float(dist.sum())))
        # scikit-learn's inertia of a step is taken after it, with the new
        # centroids: the squared distances of the next round.
        lines.append(repr(float((dist ** 2).sum())))
        c = nxt
    # The inertia of the last step: the squared distances of one more round.
    lines.append(repr(float(km.inertia_)))
    with open(d + "/reference.txt", "w") as f:
        f.write("\n".join(lines) + "\n")

    def rows(a):
        return ",\n    ".join("[" + ", ".join(repr(float(v)) for v in r) + "]" for r in a)

    project = PROJECT.format(samples=rows(x), centroids=rows(first_centroids(x)), n=SAMPLES, k=CLUSTERS,
                             f=FEATURES, split=SPLIT, rounds=ROUNDS)
    with open(d + "/project.qvl", "w") as f:
        f.write(project)


def first_centroids(x):
    """Starting points drawn among the samples, moved off them a little, so
    that no cluster starts empty and the first rounds move a lot."""
    rng = np.random.RandomState(5)
    return x[rng.choice(SAMPLES, CLUSTERS, replace=False)] + rng.normal(0, 0.5, (CLUSTERS, FEATURES))


PROJECT = """@library("algebra");
use compute;
use kmeans;

fn samples(): Array<Array<float>> {{
  return [
    {samples}
  ];
}}

fn start(): Array<Array<float>> {{
  return [
    {centroids}
  ];
}}

fn batch(rows: Array<Array<float>>, from: int, to: int): Tensor {{
  var t = Tensor {{}};
  t.init(TensorType::f64, [to - from, {f}]);
  for (var i = from; i < to; i++) {{
    for (var j = 0; j < {f}; j++) {{
      t.set([i - from, j], rows[i][j]);
    }}
  }}
  return t;
}}

fn squares(t: Tensor, n: int): float {{
  var s = 0.0;
  for (var i = 0; i < n; i++) {{
    var v = t.get([i]) as float;
    s = s + v * v;
  }}
  return s;
}}

fn main() {{
  var x = samples();
  var engine = ComputeEngine::new();
  engine.compile(Kmeans::configure({k}, {f}, TensorType::f64, -1.0, 1.0), {n});
  Kmeans::initialize(engine, 3);
  var c0 = start();
  var centroids = Kmeans::getClustersCentroids(engine);
  for (var i = 0; i < {k}; i++) {{
    for (var j = 0; j < {f}; j++) {{
      centroids.set([i, j], c0[i][j]);
    }}
  }}
  for (var r = 0; r <= {rounds}; r++) {{
    Kmeans::init_round(engine);
    engine.resize({split});
    Kmeans::learn(engine, batch(x, 0, {split}));
    var inertia = squares(Kmeans::getBestDistances(engine), {split});
    engine.resize({n} - {split});
    Kmeans::learn(engine, batch(x, {split}, {n}));
    inertia = inertia + squares(Kmeans::getBestDistances(engine), {n} - {split});
    if (r == {rounds}) {{
      println(inertia);
      return;
    }}
    Kmeans::end_round(engine);
    var c = Kmeans::getClustersCentroids(engine);
    for (var i = 0; i < {k}; i++) {{
      for (var j = 0; j < {f}; j++) {{
        println(c.get([i, j]));
      }}
    }}
    var counts = Kmeans::getClustersCounts(engine);
    for (var i = 0; i < {k}; i++) {{
      println(counts.get([i]));
    }}
    println(Kmeans::getSumOfDistances(engine).get([0]));
    println(inertia);
  }}
}}
"""

if __name__ == "__main__":
    main()
