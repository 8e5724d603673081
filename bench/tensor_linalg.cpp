// Tensor linear algebra benchmark: 1024 x 1024 matrix products in f64 and
// f32 (qv_tensor__matmult) and a 2000 x 200 least-squares solve (the QR
// factors, then the solve for one right-hand side, as Solver.solve runs
// it; then again with Q formed too, as a decomposition that gives Q and R).
// Prints the best time of each in milliseconds and the BLAS library it runs
// on.
//
//   build/release/bench_tensor_linalg [RUNS]
//
// bench/linalg/run.sh runs it beside the same work in numpy.
#include <dlfcn.h>
#include <link.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "qv/machine.h"
#include "qv/tensor.h"
#include "qv/tensor_linalg.h"

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

qv_core_tensor_t *random_matrix(int64_t rows, int64_t cols, uint8_t type, std::mt19937_64 &rng, qv_machine_t *m) {
  auto *t = reinterpret_cast<qv_core_tensor_t *>(qv_core_Tensor__create());
  qv_core_tensor__init_2d(t, rows, cols, type, m);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int64_t i = 0; i < rows * cols; i++) {
    if (type == QV_TENSOR_F32)
      static_cast<float *>(t->data)[i] = (float)u(rng);
    else
      static_cast<double *>(t->data)[i] = u(rng);
  }
  return t;
}

template <typename F>
double best_of(int runs, F f) {
  double best = 1e300;
  for (int r = 0; r < runs; r++) {
    double t0 = now_ms();
    f();
    double t = now_ms() - t0;
    if (t < best) best = t;
  }
  return best;
}

int print_blas(struct dl_phdr_info *info, size_t, void *) {
  if (info->dlpi_name != nullptr && (strstr(info->dlpi_name, "blas") || strstr(info->dlpi_name, "lapack")))
    printf("blas: %s\n", info->dlpi_name);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 5;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  qv_machine_t *m = qv_machine__create(64ull << 20);
  std::mt19937_64 rng(7);

  for (uint8_t type : {QV_TENSOR_F64, QV_TENSOR_F32}) {
    qv_core_tensor_t *a = random_matrix(1024, 1024, type, rng, m), *b = random_matrix(1024, 1024, type, rng, m);
    auto *c = reinterpret_cast<qv_core_tensor_t *>(qv_core_Tensor__create());
    double ms = best_of(runs, [&] { qv_tensor__matmult(a, b, c, m); });
    if (m->error_code != 0) return 1;
    printf("matmul %s 1024x1024: %.2f ms\n", type == QV_TENSOR_F32 ? "f32" : "f64", ms);
    for (qv_core_tensor_t *t : {a, b, c}) qv_core_tensor__finalize(t, m);
  }

  qv_core_tensor_t *a = random_matrix(2000, 200, QV_TENSOR_F64, rng, m);
  qv_core_tensor_t *y = random_matrix(2000, 1, QV_TENSOR_F64, rng, m);
  auto *x = reinterpret_cast<qv_core_tensor_t *>(qv_core_Tensor__create());
  qv_qr_t *qr = qv_qr__create(m);
  double ms = best_of(runs, [&] {
    qv_qr__decompose_factors(qr, a, m);
    qv_qr__solve(qr, y, x, m);
  });
  if (m->error_code != 0) return 1;
  printf("lstsq f64 2000x200: %.2f ms\n", ms);
  ms = best_of(runs, [&] {
    qv_qr__decompose(qr, a, m);
    qv_qr__solve(qr, y, x, m);
  });
  if (m->error_code != 0) return 1;
  printf("lstsq f64 2000x200: %.2f ms (qr + solve, Q formed)\n", ms);
  // The holder's tensors go with the process: releasing them through their
  // type needs a program, which this benchmark does not build.
  for (qv_core_tensor_t *t : {a, y, x}) qv_core_tensor__finalize(t, m);
  qv_machine__destroy(m);
  // BLAS is loaded on first use: name it once the products ran.
  dl_iterate_phdr(print_blas, nullptr);
  using config_fn = char *(*)();
  if (auto cfg = reinterpret_cast<config_fn>(dlsym(RTLD_DEFAULT, "openblas_get_config"))) printf("blas config: %s\n", cfg());
  return 0;
}
