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

// sigma in two parts: the call of exp, then the arithmetic on its result.
QV_OPS_LOOP double exp_of(double x) { return std::exp(x); }
QV_OPS_LOOP float exp_of(float x) { return expf(x); }
// e is exp(-x), not exp(x): the caller negates the gate value first. x = 0 gives e = 1 and a
// result of 0.5; if exp overflows to infinity for a very negative x, the quotient is 0, not NaN.
QV_OPS_LOOP double sigmoid_of_exp(double e) { return 1.0 / (e + 1.0); }
QV_OPS_LOOP float sigmoid_of_exp(float e) { return (float)(1.0 / ((double)e + 1.0)); }
QV_OPS_LOOP double tanh_of(double x) { return std::tanh(x); }
QV_OPS_LOOP float tanh_of(float x) { return tanhf(x); }

}  // namespace

namespace qv_lstm {

// BLAS reads by columns, so a stored row of x or gates is a column to it, and Wx, stored as 4H
// rows of In values, is passed transposed. The result is x Wx^T plus the bias. It overwrites
// gates, so it must run before recurrent_product, which adds.
template <typename T>
void input_product(int64_t H4, int64_t rows, int64_t In, const T *x, const T *Wx, const T *bias, T *gates) {
  // With beta 0 gemm does not read gates, so the buffer may hold anything. With a bias, each row
  // starts as a copy of it and beta must be 1, or the product would replace the bias instead of
  // adding to it.
  T beta = 0;
  if (bias != nullptr) {
    for (int64_t r = 0; r < rows; r++) std::memcpy(gates + r * H4, bias, sizeof(T) * (size_t)H4);
    beta = 1;
  }
  gemm<T>("T", "N", H4, rows, In, T(1), Wx, In, x, In, beta, gates, H4);
}

// Beta is fixed at 1 so that h_prev Wh^T joins the input product already in gates. h_prev has to
// be finished first, which ties this product to the order of the steps.
template <typename T>
void recurrent_product(const Shape &s, const T *Wh, const T *h_prev, T *gates) {
  gemm<T>("T", "N", 4 * s.H, s.B, s.H, T(1), Wh, s.H, h_prev, s.H, T(1), gates, 4 * s.H);
}

// The element loops run in the wide build where the processor has it (the
// fused multiply-adds become instructions; the results are the same). Each
// row goes in blocks of up to kBlock units: one loop over the block makes
// the calls of exp and tanh, the next does the block's arithmetic, which
// then runs in vector registers as no call stands between its elements.
// Every element gets the operations of the single loop over it, in the same
// order, so the split changes no bit. The backward arrays of one call never
// overlap (the operation's variables, or disjoint steps of one).
constexpr int64_t kBlock = 128;

// g0 to g3 are the four H-wide parts of one gate row. The arrays i, f and o first serve as
// scratch, holding exp(-g) until the second loop turns them into sigma in place; cp takes its tanh
// at once.
template <typename T>
QV_OPS_LOOP void cells_block(int64_t n, const T *g0, const T *g1, const T *g2, const T *g3, T *i, T *f, T *cp, T *o,
                             const T *c_prev, T *c, T *h, T *row) {
  for (int64_t j = 0; j < n; j++) {
    i[j] = exp_of(-g0[j]);
    f[j] = exp_of(-g1[j]);
    cp[j] = tanh_of(g2[j]);
    o[j] = exp_of(-g3[j]);
  }
  for (int64_t j = 0; j < n; j++) {
    i[j] = sigmoid_of_exp(i[j]);
    f[j] = sigmoid_of_exp(f[j]);
    o[j] = sigmoid_of_exp(o[j]);
  }
  // The new state is f c_prev + i cp, with i cp rounded first and the rest fused: f = 0.5, c_prev
  // = 2, i = 0.5 and cp = 0.4 give c = 1.2.
  for (int64_t j = 0; j < n; j++) c[j] = std::fma(f[j], c_prev[j], i[j] * cp[j]);
  for (int64_t j = 0; j < n; j++) h[j] = tanh_of(c[j]);
  for (int64_t j = 0; j < n; j++) {
    h[j] = h[j] * o[j];
    row[j] = h[j];
  }
}

// Three strides meet here: gates advance 4H per batch row, the states H, and out E, where
// direction dir starts at column dir * H. With H = 200 and D = 2, direction 1 fills columns 200 to
// 399 of each output row, in blocks of 128 and 72.
template <typename T>
QV_OPS_LOOP void cells_loop(Shape s, int64_t dir, const T *gates, T *i, T *f, T *cp, T *o, const T *c_prev, T *c,
                            T *h, T *out) {
  const int64_t H = s.H;
  for (int64_t b = 0; b < s.B; b++) {
    const T *g = gates + b * 4 * H;
    T *row = out + b * s.E + dir * H;
    for (int64_t j = 0; j < H; j += kBlock) {
      const int64_t n = H - j < kBlock ? H - j : kBlock, k = b * H + j;
      cells_block<T>(n, g + j, g + H + j, g + 2 * H + j, g + 3 * H + j, i + k, f + k, cp + k, o + k, c_prev + k,
                     c + k, h + k, row + j);
    }
  }
}

// The arithmetic of the backward cells over one block, tc holding tanh(c).
template <typename T, bool kPrev>
QV_OPS_LOOP void cells_back_block(int64_t n, const T *__restrict tc, const T *__restrict i, const T *__restrict f,
                                  const T *__restrict cp, const T *__restrict o, const T *__restrict c_prev,
                                  T *__restrict dg0, T *__restrict dg1, T *__restrict dg2, T *__restrict dg3,
                                  T *__restrict di, T *__restrict df, T *__restrict dcp, T *__restrict do_,
                                  T *__restrict dc_prev, T *__restrict dc, T *__restrict dh,
                                  const T *__restrict drow) {
  // The order inside the body matters: dh must have the output's gradient before do_ and dc read
  // it, dc must be complete before df, dc_prev, di and dcp take their share, and those before the
  // dg lines. In a sequence, dh and dc arrive with what the following step has already added.
  for (int64_t j = 0; j < n; j++) {
    dh[j] += drow[j];
    do_[j] = std::fma(dh[j], tc[j], do_[j]);
    // h is o tanh(c), so its slope towards c is o (1 - tanh(c)^2): o = 0.5 and tc = 0.6 give 0.32
    // per unit of dh.
    dc[j] = std::fma(dh[j] * o[j], T(1) - tc[j] * tc[j], dc[j]);
    df[j] = std::fma(dc[j], c_prev[j], df[j]);
    if constexpr (kPrev) dc_prev[j] = std::fma(f[j], dc[j], dc_prev[j]);
    di[j] = std::fma(cp[j], dc[j], di[j]);
    dcp[j] = std::fma(i[j], dc[j], dcp[j]);
    // The slopes come from the stored activations, o (1 - o) for sigma and 1 - cp^2 for tanh, so
    // the gate inputs are not needed; o = 0.5 gives 0.25.
    dg3[j] = std::fma(o[j] * (T(1) - o[j]), do_[j], dg3[j]);
    dg2[j] = std::fma(T(1) - cp[j] * cp[j], dcp[j], dg2[j]);
    dg1[j] = std::fma(f[j] * (T(1) - f[j]), df[j], dg1[j]);
    dg0[j] = std::fma(i[j] * (T(1) - i[j]), di[j], dg0[j]);
  }
}

template <typename T>
QV_OPS_LOOP void cells_back_loop(Shape s, int64_t dir, const T *i, const T *f, const T *cp, const T *o,
                                 const T *c_prev, const T *c, T *dgates, T *di, T *df, T *dcp, T *do_, T *dc_prev,
                                 T *dc, T *dh, const T *dout) {
  const int64_t H = s.H;
  // tanh(c) is formed again for each block, since h holds it only after the multiplication by o. n
  // never exceeds kBlock, so a block fits.
  T tc[kBlock];
  for (int64_t b = 0; b < s.B; b++) {
    T *dg = dgates + b * 4 * H;
    const T *drow = dout + b * s.E + dir * H;
    for (int64_t j = 0; j < H; j += kBlock) {
      const int64_t n = H - j < kBlock ? H - j : kBlock, k = b * H + j;
      for (int64_t m = 0; m < n; m++) tc[m] = tanh_of(c[k + m]);
      // In a sequence dc_prev is null at step 0 when the initial cell state takes no gradient.
      // Choosing the variant per block keeps that test out of the element loop.
      if (dc_prev != nullptr)
        cells_back_block<T, true>(n, tc, i + k, f + k, cp + k, o + k, c_prev + k, dg + j, dg + H + j,
                                  dg + 2 * H + j, dg + 3 * H + j, di + k, df + k, dcp + k, do_ + k, dc_prev + k,
                                  dc + k, dh + k, drow + j);
      else
        cells_back_block<T, false>(n, tc, i + k, f + k, cp + k, o + k, c_prev + k, dg + j, dg + H + j,
                                   dg + 2 * H + j, dg + 3 * H + j, di + k, df + k, dcp + k, do_ + k, nullptr,
                                   dc + k, dh + k, drow + j);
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

// Adds dgates^T x to dW, stored as H4 rows of width values. As the product sums over rows and
// accumulates, a sequence may be split over several calls, as lstm.cpp does with step 0 and the
// later steps.
template <typename T>
void weight_gradient(int64_t H4, int64_t rows, int64_t width, const T *dgates, const T *x, T *dW) {
  if (rows <= 0) return;
  gemm<T>("N", "T", width, H4, rows, T(1), x, width, dgates, H4, T(1), dW, width);
}

// dh_prev gains dgates Wh, which cells_back of the previous step reads as its dh, so in a sequence
// this part cannot be postponed. The weight gradient can: a null dWh skips it, and the caller may
// form it later over all steps.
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
  // The forward pass copied the bias into each row, so its gradient is the sum of dgates over the
  // rows: 0.1, 0.2 and 0.3 in one column add 0.6.
  if (bias && dbias != nullptr)
    for (int64_t r = 0; r < rows; r++) {
      const T *g = dgates + r * H4;
      for (int64_t k = 0; k < H4; k++) dbias[k] += g[k];
    }
}

// The template bodies live in this .cpp while lstm.cpp calls them, so without these explicit
// instantiations its calls would not link.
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

// The order is fixed: the input product sets gates, the recurrent product adds to it, and cells
// reads the sum. An empty batch or width returns with the outputs untouched.
template <typename T>
void step(int64_t I, int64_t H, int64_t B, int64_t dir, int64_t D, const T *x, const T *Wx, const T *Wh,
          const T *bias, T *gates, T *i, T *f, T *cp, T *o, const T *c_prev, T *c, const T *h_prev, T *h, T *out) {
  if (B <= 0 || H <= 0) return;
  const qv_lstm::Shape s{I, H, B, D, D * H};
  qv_lstm::input_product<T>(4 * H, B, I, x, Wx, bias, gates);
  qv_lstm::recurrent_product<T>(s, Wh, h_prev, gates);
  qv_lstm::cells<T>(s, dir, gates, i, f, cp, o, c_prev, c, h, out);
}

// cells_back must come first, as it fills the dgates that both products read. The gradients
// accumulate, so they have to hold zeros or earlier contributions on entry. Of bias only its being
// null or not matters here.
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
