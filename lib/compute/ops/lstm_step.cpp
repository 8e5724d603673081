// One LSTM step: the products through BLAS, the element loops of the cells
// forward and backward, and the exported one-step routines built from them.
// sigma(x) = 1 / (exp(-x) + 1); the f32 forms take expf and tanhf and form
// sigma's sum and quotient in double. Every product that meets a sum in the
// cells is one fused multiply-add.
#include "lib/compute/ops/lstm_step.h"

#include <cmath>

#include "lib/compute/lapack_traits.h"
#include "lib/compute/ops/ops_internal.h"
#include "lib/compute/ops/vector.h"


namespace {

QV_OPS_LOOP double sigmoid(double x) { return 1.0 / (std::exp(-x) + 1.0); }
QV_OPS_LOOP float sigmoid(float x) { return (float)(1.0 / ((double)expf(-x) + 1.0)); }
QV_OPS_LOOP double tanh_of(double x) { return std::tanh(x); }
QV_OPS_LOOP float tanh_of(float x) { return tanhf(x); }

}  // namespace

namespace qv_lstm {

template <typename T>
void input_product(int64_t H4, int64_t rows, int64_t In, const T *x, const T *Wx, const T *bias, T *gates) {
  T beta = 0;
  if (bias != nullptr) {
    for (int64_t r = 0; r < rows; r++) std::memcpy(gates + r * H4, bias, sizeof(T) * (size_t)H4);
    beta = 1;
  }
  gemm<T>("T", "N", H4, rows, In, T(1), Wx, In, x, In, beta, gates, H4);
}

template <typename T>
void recurrent_product(const Shape &s, const T *Wh, const T *h_prev, T *gates) {
  gemm<T>("T", "N", 4 * s.H, s.B, s.H, T(1), Wh, s.H, h_prev, s.H, T(1), gates, 4 * s.H);
}

// The element loops run in the wide build where the processor has it (the
// fused multiply-adds become instructions; the results are the same).
template <typename T>
QV_OPS_LOOP void cells_loop(Shape s, int64_t dir, const T *gates, T *i, T *f, T *cp, T *o, const T *c_prev, T *c,
                            T *h, T *out) {
  const int64_t H = s.H;
  for (int64_t b = 0; b < s.B; b++) {
    const T *g = gates + b * 4 * H;
    T *row = out + b * s.E + dir * H;
    for (int64_t j = 0; j < H; j++) {
      const int64_t k = b * H + j;
      i[k] = sigmoid(g[j]);
      f[k] = sigmoid(g[H + j]);
      cp[k] = tanh_of(g[2 * H + j]);
      o[k] = sigmoid(g[3 * H + j]);
      c[k] = std::fma(f[k], c_prev[k], i[k] * cp[k]);
      h[k] = tanh_of(c[k]) * o[k];
      row[j] = h[k];
    }
  }
}

template <typename T>
QV_OPS_LOOP void cells_back_loop(Shape s, int64_t dir, const T *i, const T *f, const T *cp, const T *o,
                                 const T *c_prev, const T *c, T *dgates, T *di, T *df, T *dcp, T *do_, T *dc_prev,
                                 T *dc, T *dh, const T *dout) {
  const int64_t H = s.H;
  for (int64_t b = 0; b < s.B; b++) {
    T *dg = dgates + b * 4 * H;
    const T *drow = dout + b * s.E + dir * H;
    for (int64_t j = 0; j < H; j++) {
      const int64_t k = b * H + j;
      dh[k] += drow[j];
      const T tc = tanh_of(c[k]);
      do_[k] = std::fma(dh[k], tc, do_[k]);
      dc[k] = std::fma(dh[k] * o[k], T(1) - tc * tc, dc[k]);
      df[k] = std::fma(dc[k], c_prev[k], df[k]);
      if (dc_prev != nullptr) dc_prev[k] = std::fma(f[k], dc[k], dc_prev[k]);
      di[k] = std::fma(cp[k], dc[k], di[k]);
      dcp[k] = std::fma(i[k], dc[k], dcp[k]);
      dg[3 * H + j] = std::fma(o[k] * (T(1) - o[k]), do_[k], dg[3 * H + j]);
      dg[2 * H + j] = std::fma(T(1) - cp[k] * cp[k], dcp[k], dg[2 * H + j]);
      dg[H + j] = std::fma(f[k] * (T(1) - f[k]), df[k], dg[H + j]);
      dg[j] = std::fma(i[k] * (T(1) - i[k]), di[k], dg[j]);
    }
  }
}

template <typename T>
void cells(const Shape &s, int64_t dir, const T *gates, T *i, T *f, T *cp, T *o, const T *c_prev, T *c, T *h,
           T *out) {
  qv_ops::run<cells_loop<T>>(s, dir, gates, i, f, cp, o, c_prev, c, h, out);
}

template <typename T>
void cells_back(const Shape &s, int64_t dir, const T *i, const T *f, const T *cp, const T *o, const T *c_prev,
                const T *c, T *dgates, T *di, T *df, T *dcp, T *do_, T *dc_prev, T *dc, T *dh, const T *dout) {
  qv_ops::run<cells_back_loop<T>>(s, dir, i, f, cp, o, c_prev, c, dgates, di, df, dcp, do_, dc_prev, dc, dh, dout);
}

template <typename T>
void weight_gradient(int64_t H4, int64_t rows, int64_t width, const T *dgates, const T *x, T *dW) {
  if (rows <= 0) return;
  gemm<T>("N", "T", width, H4, rows, T(1), x, width, dgates, H4, T(1), dW, width);
}

template <typename T>
void recurrent_back(const Shape &s, const T *Wh, const T *h_prev, const T *dgates, T *dh_prev, T *dWh) {
  const int64_t H4 = 4 * s.H;
  if (dh_prev != nullptr) gemm<T>("N", "N", s.H, s.B, H4, T(1), Wh, s.H, dgates, H4, T(1), dh_prev, s.H);
  if (dWh != nullptr) weight_gradient<T>(H4, s.B, s.H, dgates, h_prev, dWh);
}

template <typename T>
void input_back(int64_t H4, int64_t rows, int64_t In, const T *x, const T *Wx, bool bias, const T *dgates, T *dx,
                T *dWx, T *dbias) {
  if (dx != nullptr) gemm<T>("N", "N", In, rows, H4, T(1), Wx, In, dgates, H4, T(1), dx, In);
  if (dWx != nullptr) weight_gradient<T>(H4, rows, In, dgates, x, dWx);
  if (bias && dbias != nullptr)
    for (int64_t r = 0; r < rows; r++) {
      const T *g = dgates + r * H4;
      for (int64_t k = 0; k < H4; k++) dbias[k] += g[k];
    }
}

#define QV_LSTM_INSTANTIATE(T)                                                                                     \
  template void input_product<T>(int64_t, int64_t, int64_t, const T *, const T *, const T *, T *);                 \
  template void recurrent_product<T>(const Shape &, const T *, const T *, T *);                                    \
  template void cells<T>(const Shape &, int64_t, const T *, T *, T *, T *, T *, const T *, T *, T *, T *);          \
  template void cells_back<T>(const Shape &, int64_t, const T *, const T *, const T *, const T *, const T *,       \
                              const T *, T *, T *, T *, T *, T *, T *, T *, T *, const T *);                        \
  template void recurrent_back<T>(const Shape &, const T *, const T *, const T *, T *, T *);                       \
  template void weight_gradient<T>(int64_t, int64_t, int64_t, const T *, const T *, T *);                          \
  template void input_back<T>(int64_t, int64_t, int64_t, const T *, const T *, bool, const T *, T *, T *, T *);
QV_LSTM_INSTANTIATE(double)
QV_LSTM_INSTANTIATE(float)
#undef QV_LSTM_INSTANTIATE

}  // namespace qv_lstm

namespace {

template <typename T>
void step(int64_t I, int64_t H, int64_t B, int64_t dir, int64_t D, const T *x, const T *Wx, const T *Wh,
          const T *bias, T *gates, T *i, T *f, T *cp, T *o, const T *c_prev, T *c, const T *h_prev, T *h, T *out) {
  if (B <= 0 || H <= 0) return;
  const qv_lstm::Shape s{I, H, B, D, D * H};
  qv_lstm::input_product<T>(4 * H, B, I, x, Wx, bias, gates);
  qv_lstm::recurrent_product<T>(s, Wh, h_prev, gates);
  qv_lstm::cells<T>(s, dir, gates, i, f, cp, o, c_prev, c, h, out);
}

template <typename T>
void step_back(int64_t I, int64_t H, int64_t B, int64_t dir, int64_t D, const T *x, const T *Wx, const T *Wh,
               const T *bias, const T *i, const T *f, const T *cp, const T *o, const T *c_prev, const T *c,
               const T *h_prev, T *dx, T *dWx, T *dWh, T *dbias, T *dgates, T *di, T *df, T *dcp, T *do_,
               T *dc_prev, T *dc, T *dh_prev, T *dh, const T *dout) {
  if (B <= 0 || H <= 0) return;
  const qv_lstm::Shape s{I, H, B, D, D * H};
  qv_lstm::cells_back<T>(s, dir, i, f, cp, o, c_prev, c, dgates, di, df, dcp, do_, dc_prev, dc, dh, dout);
  qv_lstm::recurrent_back<T>(s, Wh, h_prev, dgates, dh_prev, dWh);
  qv_lstm::input_back<T>(4 * H, B, I, x, Wx, bias != nullptr, dgates, dx, dWx, dbias);
}

}  // namespace

extern "C" {

#define QV_OPS_LSTM_STEP(t, T)                                                                                      \
  void qv_compute_ops__lstm_##t(int64_t I, int64_t H, int64_t B, int64_t dir, int64_t D, const T *x, const T *Wx, \
                                const T *Wh, const T *bias, T *gates, T *i, T *f, T *cp, T *o, const T *c_prev,   \
                                T *c, const T *h_prev, T *h, T *out) {                                             \
    step<T>(I, H, B, dir, D, x, Wx, Wh, bias, gates, i, f, cp, o, c_prev, c, h_prev, h, out);                      \
  }                                                                                                                 \
  void qv_compute_ops_back__lstm_##t(                                                                               \
      int64_t I, int64_t H, int64_t B, int64_t dir, int64_t D, const T *x, const T *Wx, const T *Wh, const T *bias, \
      const T *gates, const T *i, const T *f, const T *cp, const T *o, const T *c_prev, const T *c,                 \
      const T *h_prev, const T *h, const T *out, T *dx, T *dWx, T *dWh, T *dbias, T *dgates, T *di, T *df, T *dcp,  \
      T *do_, T *dc_prev, T *dc, T *dh_prev, T *dh, const T *dout) {                                                \
    step_back<T>(I, H, B, dir, D, x, Wx, Wh, bias, i, f, cp, o, c_prev, c, h_prev, dx, dWx, dWh, dbias, dgates, di, \
                 df, dcp, do_, dc_prev, dc, dh_prev, dh, dout);                                                     \
  }
QV_OPS_LSTM_STEP(f64, double)
QV_OPS_LSTM_STEP(f32, float)
#undef QV_OPS_LSTM_STEP

}  // extern "C"
