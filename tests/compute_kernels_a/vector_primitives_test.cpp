// The vector routines for native libraries, in both forms: scaled sums,
// in-place updates, transposes, dot products, sums of squares, Pearson
// correlations and running profiles.
#include <cmath>

#include "qv/compute_vector.h"
#include "tests/compute_kernels_a/kernels_fixture.h"

namespace {

TEST(VectorRoutines, ScaledSumsAndInPlaceUpdates) {
  double a[1] = {1}, b[1] = {3}, out[1];
  // 1*1 + 2*3 = 7; in the next call the zero factor removes b and leaves 2*1 = 2.
  qv_compute_ops__add_scale_f64(1, a, b, out, 1.0, 2.0);
  EXPECT_EQ(out[0], 7);
  qv_compute_ops__add_scale_f64(1, a, b, out, 2.0, 0.0);
  EXPECT_EQ(out[0], 2);
  // alpha 1 is one fused multiply-add: beta*b is not rounded on its own.
  double x[1] = {-1.0}, y[1] = {1.0 + 1e-15}, r[1];
  // Both factors are just above 1, so the exact product ends in a squared term near 1e-30.
  // Rounding the product first would drop that term, and once -1 cancels the leading part the loss
  // shows in the result. Hence the exact comparison with std::fma.
  qv_compute_ops__add_scale_f64(1, x, y, r, 1.0, 1.0 + 1e-15);
  EXPECT_EQ(r[0], std::fma(1.0 + 1e-15, 1.0 + 1e-15, -1.0));
  float fa[2] = {1, 2}, fb[2] = {3, 4}, fo[2];
  // The last element is 0.5*2 + 2*4 = 9.
  qv_compute_ops__add_scale_f32(2, fa, fb, fo, 0.5f, 2.0f);
  EXPECT_EQ(fo[1], 9.0f);
  double dst[2] = {5, 5}, src[2] = {1, 2};
  // The second array is the one updated: {5, 5} becomes {6, 7}. The subtraction then runs with a
  // length of 1, so it takes dst[0] back to 5 and must leave dst[1] at 7.
  qv_compute_ops__add_in_place_f64(2, src, dst);
  qv_compute_ops__sub_in_place_f64(1, src, dst);
  EXPECT_EQ(dst[0], 5);
  EXPECT_EQ(dst[1], 7);
  qv_compute_ops__scale_in_place_f64(2, dst, -2);
  EXPECT_EQ(dst[1], -14);
  double grad[2] = {2, 4};
  // The backward form adds the scaled gradient to the gradient itself instead of replacing it: 2 +
  // 0.5*2 = 3 and 4 + 0.5*4 = 6. With a factor of 1, as in the f32 call below, the gradient
  // doubles.
  qv_compute_ops_back__scale_in_place_f64(2, nullptr, grad, 0.5);
  EXPECT_EQ(grad[0], 3);
  EXPECT_EQ(grad[1], 6);
  float fg[1] = {2};
  qv_compute_ops_back__scale_in_place_f32(1, nullptr, fg, 1.0f);
  EXPECT_EQ(fg[0], 4.0f);
}

TEST(VectorRoutines, Transposes) {
  double m[6] = {1, 2, 3, 4, 5, 6}, t[6] = {};
  // Element (i, j) moves from i*3 + j to j*2 + i, so the 4 at row 1, column 0 goes from index 3 to
  // index 1.
  qv_compute_ops__transpose_f64(m, t, 2, 3);
  EXPECT_EQ(std::vector<double>(t, t + 6), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  float two[12], tt[12];
  for (int i = 0; i < 12; i++) two[i] = (float)i;
  // The sizes are rows, columns and then the number of matrices. The second 2 by 3 matrix starts
  // at 6 with rows {6, 7, 8} and {9, 10, 11}, so its transpose begins 6, 9.
  qv_compute_ops__transpose_tensor_f32(two, tt, 2, 3, 2);
  EXPECT_EQ(tt[6], 6.0f);
  EXPECT_EQ(tt[7], 9.0f);
  double keep[2] = {7, 7};
  // With zero rows, or zero matrices in the next call, the output must keep its 7s.
  qv_compute_ops__transpose_f64(m, keep, 0, 3);
  qv_compute_ops__transpose_tensor_f64(m, keep, 2, 3, 0);
  EXPECT_EQ(keep[0], 7);
}

TEST(VectorRoutines, DotProductsAndSumsOfSquares) {
  double x[4] = {1, 9, 2, 9}, y[2] = {3, 4}, out = 5;
  // A step of 2 through x picks 1 and 2 and skips the 9s: 1*3 + 2*4 = 11. The last argument
  // chooses between replacing out, which drops the old 5, and adding to it, which gives 22 in the
  // second call.
  qv_compute_ops__dot_product_f64(2, x, 2, y, 1, &out, false);
  EXPECT_EQ(out, 11);
  qv_compute_ops__dot_product_f64(2, x, 2, y, 1, &out, true);
  EXPECT_EQ(out, 22);
  float fx[4] = {1, 9, 2, 9}, fy[2] = {3, 4}, fout = 7;
  // An empty product still writes its 0 when it does not accumulate, so the old 7 is gone and the
  // next call can add 11 to it.
  qv_compute_ops__dot_product_f32(0, fx, 2, fy, 1, &fout, false);
  EXPECT_EQ(fout, 0.0f);
  qv_compute_ops__dot_product_f32(2, fx, 2, fy, 1, &fout, true);
  EXPECT_EQ(fout, 11.0f);
  double m[4] = {1, 2, 3, 4}, s[3] = {-1, -1, -1};
  // The first argument selects what is summed. False works along rows, 1 + 4 = 5 and 9 + 16 = 25;
  // true works along columns, 1 + 9 = 10 and 4 + 16 = 20.
  qv_compute_ops__sum_sq_f64(false, 2, 2, m, 224, s, false);
  EXPECT_EQ(s[0], 5);
  EXPECT_EQ(s[1], 25);
  qv_compute_ops__sum_sq_f64(true, 2, 2, m, 224, s, false);
  EXPECT_EQ(s[0], 10);
  EXPECT_EQ(s[1], 20);
  // This mode also gives the products between different rows, packed as one triangle of three
  // values: 5, then 1*3 + 2*4 = 11, then 25.
  qv_compute_ops__sum_sq_f64(false, 2, 2, m, 223, s, false);
  EXPECT_EQ(std::vector<double>(s, s + 3), (std::vector<double>{5, 11, 25}));
  qv_compute_ops__sum_sq_f64(false, 2, 2, m, 223, s, true);
  EXPECT_EQ(std::vector<double>(s, s + 3), (std::vector<double>{10, 22, 50}));
  qv_compute_ops__sum_sq_f64(false, 2, 2, m, 222, s, false);
  // The 10 is left from the accumulating call before, although this call did not ask to
  // accumulate.
  EXPECT_EQ(s[0], 10) << "another mode writes nothing";
  float fm[4] = {1, 2, 3, 4}, fs[3];
  qv_compute_ops__sum_sq_f32(true, 2, 2, fm, 223, fs, false);
  EXPECT_EQ(std::vector<float>(fs, fs + 3), (std::vector<float>{10, 14, 20}));
}

TEST(VectorRoutines, PearsonFromAccumulatedSums) {
  double sx[1] = {10}, sx2[1] = {30}, sy[1] = {10}, sy2[1] = {30}, sxy[1] = {29}, out[1];
  // The ratio is (4*29 - 10*10) / (4*30 - 10*10) = 16 / 20. The expected value is the rounded
  // result just under 0.8 and is compared exactly, so reordering the arithmetic can break this
  // check.
  qv_compute_ops__pearson_f64(4, 1, sx, sx2, 1, sy, sy2, false, sxy, out);
  EXPECT_EQ(out[0], 0.7999999999999998);
  qv_compute_ops__pearson_f64(4, 1, sx, sx2, 1, sy, sy2, true, sxy, out);
  EXPECT_EQ(out[0], 0.7999999999999998);
  double ax[1] = {6}, ax2[1] = {14}, ay[1] = {12}, ay2[1] = {56}, axy[1] = {28};
  // In exact arithmetic this is 12 / sqrt(6 * 24) = 1. Rounding carries the ratio slightly past 1,
  // and the routine then answers 0 instead of clamping to 1. The next case is the mirror image at
  // -1.
  qv_compute_ops__pearson_f64(3, 1, ax, ax2, 1, ay, ay2, false, axy, out);
  EXPECT_EQ(out[0], 0.0) << "a ratio above 1 gives 0";
  double by[1] = {6}, by2[1] = {14}, bxy[1] = {10};
  qv_compute_ops__pearson_f64(3, 1, ax, ax2, 1, by, by2, false, bxy, out);
  EXPECT_EQ(out[0], 0.0) << "a ratio below -1 gives 0";
  double cy[1] = {6}, cy2[1] = {12}, cxy[1] = {12};
  // The y variance is 3*12 - 6*6 = 0 and so is the numerator, so 0 / 0 gives NaN, not the 0 of the
  // range check.
  qv_compute_ops__pearson_f64(3, 1, ax, ax2, 1, cy, cy2, false, cxy, out);
  EXPECT_TRUE(std::isnan(out[0])) << "zero variance and zero numerator";
  // Two x-variables by three y-variables in both layouts.
  double x2s[2] = {10, 6}, x2q[2] = {30, 14}, y3s[3] = {10, 10, 12}, y3q[3] = {30, 30, 56};
  // The same products stored by x-variable, index i*3 + j, and by y-variable, index j*2 + i. The
  // output follows the layout of the input, so the loop reads o1 and o2 with different indexes.
  double xy_rows[6] = {29, 29, 29, 20, 20, 28}, xy_cols[6] = {29, 20, 29, 20, 29, 28}, o1[6], o2[6];
  qv_compute_ops__pearson_f64(4, 2, x2s, x2q, 3, y3s, y3q, false, xy_rows, o1);
  qv_compute_ops__pearson_f64(4, 2, x2s, x2q, 3, y3s, y3q, true, xy_cols, o2);
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 3; j++) {
      double a = o1[i * 3 + j], b = o2[j * 2 + i];
      EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << i << "," << j;
    }
  float fx[1] = {10}, fx2[1] = {30}, fxy[1] = {29}, fo[1];
  qv_compute_ops__pearson_f32(4, 1, fx, fx2, 1, fx, fx2, false, fxy, fo);
  EXPECT_NEAR(fo[0], 0.8f, 1e-6f);
}

TEST(VectorRoutines, RunningProfiles) {
  double x[3] = {3, -1, 2}, mn = 0, mx = 0, sum = 9, sq = 9;
  uint64_t count = 9;
  // The starting values are leftovers that a fresh profile must ignore; otherwise the count would
  // be 12 and the sum 13.
  qv_compute_ops__profile_1d_f64(3, x, &mn, &mx, &sum, &count, &sq, false);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(mn, -1);
  EXPECT_EQ(mx, 3);
  EXPECT_EQ(sum, 4);
  EXPECT_EQ(sq, 14);
  double ten[1] = {10};
  // Accumulating continues from the stored values: the sum is 4 + 10 = 14 and the squares are 14 +
  // 100 = 114.
  qv_compute_ops__profile_1d_f64(1, ten, &mn, &mx, &sum, &count, &sq, true);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(mx, 10);
  EXPECT_EQ(sum, 14);
  EXPECT_EQ(sq, 114);
  float fx[3] = {3, -1, 2}, fmn, fmx, fsum, fsq;
  uint64_t fcount;
  qv_compute_ops__profile_1d_f32(3, fx, &fmn, &fmx, &fsum, &fcount, &fsq, false);
  EXPECT_EQ(fcount, 3u);
  EXPECT_EQ(fmn, -1.0f);
  EXPECT_EQ(fsq, 14.0f);

  double rows[4] = {1, 2, 3, 4}, mins[2], maxs[2], sums[2], cross[4];
  uint64_t counts[2], cc[4];
  // Rows are observations and columns are variables. The cross products form a full 2 by 2 matrix,
  // for example 1*2 + 3*4 = 14 on both sides of the diagonal, and cc holds a count for each pair.
  qv_compute_ops__profile_nd_f64(2, 2, rows, mins, maxs, sums, counts, cross, cc, false);
  EXPECT_EQ(std::vector<double>(sums, sums + 2), (std::vector<double>{4, 6}));
  EXPECT_EQ(counts[0], 2u);
  EXPECT_EQ(std::vector<double>(cross, cross + 4), (std::vector<double>{10, 14, 14, 20}));
  EXPECT_EQ(std::vector<uint64_t>(cc, cc + 4), (std::vector<uint64_t>(4, 2)));
  EXPECT_EQ(mins[1], 2);
  EXPECT_EQ(maxs[0], 3);
  // The next rows add onto the same profile.
  double more[2] = {-5, 10};
  // The new row adds -5*10 = -50 to both off-diagonal cells, so the two triangles must stay equal.
  qv_compute_ops__profile_nd_f64(1, 2, more, mins, maxs, sums, counts, cross, cc, true);
  EXPECT_EQ(mins[0], -5);
  EXPECT_EQ(maxs[1], 10);
  EXPECT_EQ(cross[1], 14 - 50);
  EXPECT_EQ(cross[2], 14 - 50);
  EXPECT_EQ(cc[2], 3u);

  float frows[4] = {1, 2, 3, 4}, fmins[2], fmaxs[2], fsums[2], fcross[4];
  uint64_t fcounts[2], fcc[4];
  double ws[6];
  qv_compute_ops__profile_nd_f32(2, 2, frows, fmins, fmaxs, fsums, fcounts, fcross, fcc, ws, false);
  EXPECT_EQ(std::vector<float>(fcross, fcross + 4), (std::vector<float>{10, 14, 14, 20}));
  EXPECT_EQ(fsums[1], 6.0f);
  float fmore[2] = {-5, 10};
  // The f32 form takes a double buffer as well. Accumulation has to carry on correctly from the
  // float results: 14 - 50 = -36 and 20 + 10*10 = 120.
  qv_compute_ops__profile_nd_f32(1, 2, fmore, fmins, fmaxs, fsums, fcounts, fcross, fcc, ws, true);
  EXPECT_EQ(fcross[2], -36.0f) << "the lower triangle follows the upper one";
  EXPECT_EQ(fcross[3], 120.0f);
  EXPECT_EQ(fmins[0], -5.0f);
}

}  // namespace
