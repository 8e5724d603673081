// Statistics and PCA benchmark: a GaussianND learns 1,000,000 rows of 20
// f64 features (in batches of 10,000 rows), then gives the averages,
// standard deviations and correlation, and a PCA learns from them and
// projects the first batch onto 5 components. Prints the best time of each
// step in milliseconds and the BLAS library it runs on.
//
//   build/release/bench_ml_statistics [RUNS]
//
// bench/ml/run.sh runs it beside the same work in numpy and scikit-learn.
#include <dlfcn.h>
#include <link.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "qv/machine.h"
#include "qv/ml.h"
#include "qv/tensor.h"

// Times three linked steps per run and keeps the best time of each: a learner fed batch by batch,
// the statistics read from it, and a projection set up from those statistics. The data matrix is
// made once from a fixed seed, and one batch tensor serves both learning and projecting, so rows
// are copied into it before each use. The learner, the projection and the four result tensors live
// for a single run, and the machine's error code is looked at once at its end.
extern "C" qv_object_t *qv_ml_GaussianND__create(void);
extern "C" void qv_ml_GaussianND__finalize(qv_object_t *, qv_machine_t *);
extern "C" qv_object_t *qv_ml_PCA__create(void);
extern "C" void qv_ml_PCA__finalize(qv_object_t *, qv_machine_t *);

namespace {

// kRows has to stay a multiple of kBatch, because the learn loop copies whole batches: 1,000,000 /
// 10,000 makes 100 of them.
constexpr int64_t kRows = 1000000, kDims = 20, kBatch = 10000, kKeep = 5;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A result of 0 tells dl_iterate_phdr to go on to the next loaded object, so every matching
// library is printed, not just the first.
int print_blas(struct dl_phdr_info *info, size_t, void *) {
  if (info->dlpi_name != nullptr && (strstr(info->dlpi_name, "blas") || strstr(info->dlpi_name, "lapack")))
    printf("blas: %s\n", info->dlpi_name);
  return 0;
}

qv_core_tensor_t *new_tensor() { return reinterpret_cast<qv_core_tensor_t *>(qv_core_Tensor__create()); }

}  // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 5;
  qv_machine_t *m = qv_machine__create(64ull << 20);
  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal;
  std::vector<double> data((size_t)(kRows * kDims));
  for (int64_t r = 0; r < kRows; r++) {
    double common = normal(rng);
    // The shared term ties the columns together: two of them have covariance 0.25 and variance
    // 1.25 before scaling, so their expected correlation is 0.25 / 1.25 = 0.2. Column j has mean
    // 3j.
    for (int64_t j = 0; j < kDims; j++) data[r * kDims + j] = (j + 1) * (0.5 * common + normal(rng)) + 3.0 * j;
  }
  qv_core_tensor_t *batch = new_tensor();
  qv_core_tensor__init_2d(batch, kBatch, kDims, QV_TENSOR_F64, m);
  double best_learn = 1e300, best_stats = 1e300, best_pca = 1e300;
  for (int run = 0; run < runs; run++) {
    auto *g = reinterpret_cast<qv_gaussian_nd_t *>(qv_ml_GaussianND__create());
    double t0 = now_ms();
    for (int64_t from = 0; from < kRows; from += kBatch) {
      // The copy into the tensor is part of the learn time.
      memcpy(batch->data, data.data() + from * kDims, (size_t)(kBatch * kDims) * sizeof(double));
      qv_gaussian_nd__learn(g, batch, m);
    }
    double t1 = now_ms();
    qv_core_tensor_t *avg = new_tensor(), *sd = new_tensor(), *corr = new_tensor(), *out = new_tensor();
    qv_gaussian_nd__get_avg(g, avg, m);
    qv_gaussian_nd__get_std(g, sd, m);
    qv_gaussian_nd__get_correlation(g, corr, m);
    double t2 = now_ms();
    auto *p = reinterpret_cast<qv_pca_t *>(qv_ml_PCA__create());
    qv_pca__init(p, corr, avg, sd, m);
    qv_pca__set_dim(p, (int32_t)kKeep, m);
    // After the learn loop the tensor holds the last 10,000 rows, so the first batch has to be
    // copied back before the projection.
    memcpy(batch->data, data.data(), (size_t)(kBatch * kDims) * sizeof(double));
    qv_pca__transform(p, batch, out, m);
    double t3 = now_ms();
    if (m->error_code != 0) {
      fprintf(stderr, "failed: %.*s\n", (int)m->error_msg.size, (const char *)m->error_msg.data);
      return 1;
    }
    if (run == 0) printf("count %lld, best dim at 0.95: %d\n", (long long)g->count, p->best_dim);
    best_learn = std::min(best_learn, t1 - t0);
    best_stats = std::min(best_stats, t2 - t1);
    best_pca = std::min(best_pca, t3 - t2);
    for (qv_core_tensor_t *t : {avg, sd, corr, out}) qv_core_Tensor__finalize(&t->header, m);
    qv_ml_PCA__finalize(&p->header, m);
    qv_ml_GaussianND__finalize(&g->header, m);
  }
  // The sizes in these labels are written out, so a change of the constants has to be repeated
  // here.
  printf("learn 1000000 x 20 f64: %.1f ms\n", best_learn);
  printf("avg, std, correlation: %.3f ms\n", best_stats);
  printf("PCA learn and transform 10000 rows to 5: %.3f ms\n", best_pca);
  printf("total: %.1f ms\n", best_learn + best_stats + best_pca);
  dl_iterate_phdr(print_blas, nullptr);
  qv_core_Tensor__finalize(&batch->header, m);
  qv_machine__destroy(m);
  return 0;
}
