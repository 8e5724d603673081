// The element loops of one LSTM step give, for every unit, the bits of the
// formulas taken one element at a time: forward from the gate
// pre-activations, backward from the forward values and the arriving
// gradients. Widths below, at and past the loops' block of units, in both
// precisions, on the wide and the plain build.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "lib/compute/ops/vector.h"
#include "qv/compute_ops.h"

namespace {

double sigmoid_of(double x) { return 1.0 / (std::exp(-x) + 1.0); }
// Only the exponential is taken in float; the sum and the division are done in double and rounded
// once at the end. Doing them in float could change the last bit, and the test compares bits.
float sigmoid_of(float x) { return (float)(1.0 / ((double)expf(-x) + 1.0)); }
double tanh_of(double x) { return std::tanh(x); }
float tanh_of(float x) { return tanhf(x); }

// The two overloads let check call step with either precision; the pointer types pick the routine.
void step(int64_t I, int64_t H, int64_t B, int64_t dir, int64_t D, const double *x, const double *Wx,
          const double *Wh, const double *bias, double *gates, double *i, double *f, double *cp, double *o,
          const double *c_prev, double *c, const double *h_prev, double *h, double *out) {
  qv_compute_ops__lstm_f64(I, H, B, dir, D, x, Wx, Wh, bias, gates, i, f, cp, o, c_prev, c, h_prev, h, out);
}
void step(int64_t I, int64_t H, int64_t B, int64_t dir, int64_t D, const float *x, const float *Wx, const float *Wh,
          const float *bias, float *gates, float *i, float *f, float *cp, float *o, const float *c_prev, float *c,
          const float *h_prev, float *h, float *out) {
  qv_compute_ops__lstm_f32(I, H, B, dir, D, x, Wx, Wh, bias, gates, i, f, cp, o, c_prev, c, h_prev, h, out);
}
// The null arguments are gradients this test does not compare. if constexpr drops the branch for
// the other precision, whose pointer types would not compile.
template <typename T>
void step_back(int64_t I, int64_t H, int64_t B, int64_t dir, int64_t D, const T *x, const T *Wx, const T *Wh,
               const T *bias, const T *gates, const T *i, const T *f, const T *cp, const T *o, const T *c_prev,
               const T *c, const T *h_prev, const T *h, const T *out, T *dgates, T *di, T *df, T *dcp, T *d_o,
               T *dc_prev, T *dc, T *dh, const T *dout) {
  if constexpr (sizeof(T) == 8)
    qv_compute_ops_back__lstm_f64(I, H, B, dir, D, x, Wx, Wh, bias, gates, i, f, cp, o, c_prev, c, h_prev, h, out,
                                  nullptr, nullptr, nullptr, nullptr, dgates, di, df, dcp, d_o, dc_prev, dc, nullptr,
                                  dh, dout);
  else
    qv_compute_ops_back__lstm_f32(I, H, B, dir, D, x, Wx, Wh, bias, gates, i, f, cp, o, c_prev, c, h_prev, h, out,
                                  nullptr, nullptr, nullptr, nullptr, dgates, di, df, dcp, d_o, dc_prev, dc, nullptr,
                                  dh, dout);
}

template <typename T>
void check(int64_t H, bool with_dc_prev, bool plain) {
  // Two directions with dir = 1 make each output row 2H wide, and the step fills its second half.
  // With H = 7, unit 3 of sample 1 is element 10 of the state arrays and element 1 * 14 + 7 + 3 =
  // 24 of out.
  const int64_t I = 2, B = 3, D = 2, dir = 1, E = D * H, BH = B * H;
  // The seed depends on H and with_dc_prev but not on plain, so both builds get the same inputs.
  std::mt19937_64 rng((uint64_t)H * 2 + (with_dc_prev ? 1 : 0));
  std::uniform_real_distribution<double> u(-3, 3);
  auto values = [&](int64_t n) {
    std::vector<T> v((size_t)n);
    for (T &x : v) x = (T)u(rng);
    return v;
  };
  std::vector<T> x = values(B * I), Wx = values(4 * H * I), Wh = values(4 * H * H), bias = values(4 * H);
  std::vector<T> c_prev = values(BH), h_prev = values(BH);
  std::vector<T> gates(4 * BH), i(BH), f(BH), cp(BH), o(BH), c(BH), h(BH), out = values(B * E);
  const std::vector<T> out_before = out;
  qv_ops::plain_only = plain;
  step(I, H, B, dir, D, x.data(), Wx.data(), Wh.data(), bias.data(), gates.data(), i.data(), f.data(), cp.data(),
       o.data(), c_prev.data(), c.data(), h_prev.data(), h.data(), out.data());

  // The gradients start from random values, not zeros, so overwriting instead of adding would
  // show.
  std::vector<T> dout = values(B * E), dgates = values(4 * BH), di = values(BH), df = values(BH), dcp = values(BH),
                 d_o = values(BH), dc_prev = values(BH), dc = values(BH), dh = values(BH);
  // Copied before the call, because step_back updates its arrays in place.
  std::vector<T> e_dgates = dgates, e_di = di, e_df = df, e_dcp = dcp, e_do = d_o, e_dc_prev = dc_prev, e_dc = dc,
                 e_dh = dh;
  step_back<T>(I, H, B, dir, D, x.data(), Wx.data(), Wh.data(), bias.data(), gates.data(), i.data(), f.data(),
               cp.data(), o.data(), c_prev.data(), c.data(), h_prev.data(), h.data(), out.data(), dgates.data(),
               di.data(), df.data(), dcp.data(), d_o.data(), with_dc_prev ? dc_prev.data() : nullptr, dc.data(),
               dh.data(), dout.data());
  qv_ops::plain_only = false;

  int64_t wrong = 0;
  auto same = [&](T got, T want) {
    // Compares bytes, so 0 and -0 differ. Mismatches are counted and reported once per
    // configuration instead of once per element.
    if (std::memcmp(&got, &want, sizeof(T)) != 0) wrong++;
  };
  for (int64_t b = 0; b < B; b++) {
    // Each sample has 4H pre-activations in blocks of H, in the order i, f, cp, o. They are taken
    // from the step's own output, so the matrix products are not checked here.
    const T *g = gates.data() + b * 4 * H;
    for (int64_t j = 0; j < H; j++) {
      const int64_t k = b * H + j;
      const T ei = sigmoid_of(g[j]), ef = sigmoid_of(g[H + j]), ecp = tanh_of(g[2 * H + j]),
              eo = sigmoid_of(g[3 * H + j]);
      // ei * ecp is rounded first and the fma rounds once more; another grouping could give other
      // bits.
      const T ec = std::fma(ef, c_prev[k], ei * ecp), eh = tanh_of(ec) * eo;
      same(i[k], ei);
      same(f[k], ef);
      same(cp[k], ecp);
      same(o[k], eo);
      same(c[k], ec);
      same(h[k], eh);
      same(out[b * E + dir * H + j], eh);
      same(out[b * E + j], out_before[b * E + j]);

      T *dg = e_dgates.data() + b * 4 * H;
      // The order matters from here on: dh takes in dout first, d_o and dc use the new dh, the
      // next four use the new dc, and the gate gradients come last from those sums.
      e_dh[k] += dout[b * E + dir * H + j];
      const T tc = tanh_of(ec);
      e_do[k] = std::fma(e_dh[k], tc, e_do[k]);
      e_dc[k] = std::fma(e_dh[k] * eo, T(1) - tc * tc, e_dc[k]);
      e_df[k] = std::fma(e_dc[k], c_prev[k], e_df[k]);
      // Without the pointer the expected copy keeps its starting values.
      if (with_dc_prev) e_dc_prev[k] = std::fma(ef, e_dc[k], e_dc_prev[k]);
      e_di[k] = std::fma(ecp, e_dc[k], e_di[k]);
      e_dcp[k] = std::fma(ei, e_dc[k], e_dcp[k]);
      // The slope of the sigmoid comes from its result: eo = 0.5 gives 0.25. The cp block uses the
      // slope of tanh, 1 - ecp * ecp.
      dg[3 * H + j] = std::fma(eo * (T(1) - eo), e_do[k], dg[3 * H + j]);
      dg[2 * H + j] = std::fma(T(1) - ecp * ecp, e_dcp[k], dg[2 * H + j]);
      dg[H + j] = std::fma(ef * (T(1) - ef), e_df[k], dg[H + j]);
      dg[j] = std::fma(ei * (T(1) - ei), e_di[k], dg[j]);
    }
  }
  for (int64_t k = 0; k < BH; k++) {
    same(dh[k], e_dh[k]);
    same(d_o[k], e_do[k]);
    same(dc[k], e_dc[k]);
    same(df[k], e_df[k]);
    same(dc_prev[k], e_dc_prev[k]);
    same(di[k], e_di[k]);
    same(dcp[k], e_dcp[k]);
  }
  for (int64_t k = 0; k < 4 * BH; k++) same(dgates[k], e_dgates[k]);
  EXPECT_EQ(wrong, 0) << "H " << H << (with_dc_prev ? " with" : " without") << " dc_prev, "
                      << (plain ? "plain" : "wide") << " loops, " << sizeof(T) * 8 << " bits";
}

// The widths sit around 128 units, and 300 is two times 128 plus 44. Each build runs 24 checks;
// the wide one is skipped where wide() reports it unavailable.
TEST(LstmCells, EveryUnitGetsTheBitsOfItsFormulas) {
  for (bool plain : {false, true}) {
    if (!plain && !qv_ops::wide()) continue;
    for (int64_t H : {1, 7, 127, 128, 129, 300})
      for (bool with_dc_prev : {true, false}) {
        check<float>(H, with_dc_prev, plain);
        check<double>(H, with_dc_prev, plain);
      }
  }
}

}  // namespace
