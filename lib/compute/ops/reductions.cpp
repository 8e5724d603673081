// Reductions and comparisons: avg, arg_max, arg_min, euclidean, sum, sum_if
// and sum_square, their shape rules and array routines. They have no
// gradient. sum and sum_if add into their outputs (sum_square when its
// flag says so), so running totals carry over passes until a fill clears
// them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "lib/compute/ops/kernels_math.h"
#include "lib/compute/ops/vector.h"
#include "qv/machine.h"

using qv_ops::cell_i32;
using qv_ops::in;
using qv_ops::out;
using qv_ops::refuse;

namespace {

// Rows (the first dimension) and row length (the product of the others).
void row_layout(const qv_core_tensor_descriptor_t &d, int64_t *rows, int64_t *len) {
  *rows = d.nb_dim >= 1 ? d.shape[0] : 0;
  // The product is taken in 64 bits and starts at 1, so shape {5} gives 5 rows of 1 element and
  // shape {5, 3, 2} gives 5 rows of 6. With no dimension there are 0 rows, and the routines below
  // then loop over nothing.
  int64_t l = 1;
  for (int k = 1; k < d.nb_dim; k++) l *= d.shape[k];
  *len = l;
}

// An output whose first dimension is 0 follows the batch.
int8_t batch_of(int32_t first) { return first == 0 ? 0 : -1; }

// Defines d as a plain vector of n elements. An n of 0 stands for the batch and sets batchDim to
// 0; a caller whose extent of 0 means something else must set batchDim again afterwards, as the
// sum_if rule does for its counts.
void one_dim(qv_core_tensor_descriptor_t &d, int32_t n, uint8_t type) {
  // The whole descriptor is reset first so that extents left from an earlier definition cannot
  // remain past the first dimension.
  d = qv_core_tensor_descriptor_t{};
  d.nb_dim = 1;
  d.shape[0] = n;
  d.size = n;
  d.type = type;
  d.batchDim = batch_of(n);
}

// Puts the batch extent back to 0 in the variable's own descriptor, so that the rules below
// compare and derive shapes with 0 standing for the batch: {32, 4} with batchDim 0 becomes {0, 4},
// and an output taking its first extent from it is marked as following the batch by batch_of. A
// batchDim of -1, or one past nb_dim, changes nothing; size is left as it is.
void zero_batch(qv_core_tensor_descriptor_t &d) {
  if (d.batchDim >= 0 && d.batchDim < d.nb_dim) d.shape[d.batchDim] = 0;
}

// ---- routines ----

template <typename T>
void avg(int64_t rows, int64_t len, const T *sums, const int64_t *counts, T *o) {
  // Rows without elements leave nothing to divide, and o is not touched.
  if (len <= 0) return;
  for (int64_t r = 0; r < rows; r++) {
    int64_t c = counts[r];
    // A row with a count of 0 or less is skipped, which avoids a division by zero and leaves in o
    // whatever that row held before. A caller that needs a known value there must write it first.
    if (c < 1) continue;
    // The count is converted once per row. In float a count above 2^24 may be rounded by this
    // conversion.
    const T d = (T)c;
    for (int64_t j = 0; j < len; j++) o[r * len + j] = sums[r * len + j] / d;
  }
}

// Finds the best element of each row and its position, with the direction fixed at compile time so
// that the inner loop carries a single comparison. The index is relative to the row, not to the
// whole array.
template <typename T, bool Max>
void arg_best(int64_t rows, int64_t len, const T *x, int32_t *index, T *value) {
  // The search starts from row[0], so a row must hold at least one element; otherwise index and
  // value stay unwritten.
  if (len <= 0) return;
  for (int64_t r = 0; r < rows; r++) {
    const T *row = x + r * len;
    T best = row[0];
    int32_t at = 0;
    for (int64_t j = 1; j < len; j++) {
      // The comparison is strict, so the first of several equal elements wins: the row 3, 7, 7
      // gives index 1 for the maximum. Comparisons with NaN are false, so a NaN is passed over
      // unless it is the first element, in which case it stays the result.
      if (Max ? row[j] > best : row[j] < best) {
        best = row[j];
        at = (int32_t)j;
      }
    }
    index[r] = at;
    value[r] = best;
  }
}

// Distances are taken a block of kDistCols rows of b at a time, those rows
// laid out feature by feature so that one element of a meets a whole block
// in one step; each distance still adds its squared differences in feature
// order with a fused multiply-add, then takes the square root, so the
// result is the same whatever the block or the processor path.
constexpr int64_t kDistCols = 8;
// Bounds the transposed block to 8 * 256 = 2048 values, which is 16 KiB in f64 and 8 KiB in f32,
// small enough for the stack. Longer rows are taken in several passes that keep their running sums
// in o.
constexpr int64_t kDistFeatures = 256;

// o[i * rb + j0 + c] for the c < cols rows of the block, features [k0, k1[
// of the transposed block bt (kDistCols values a feature), for rows [i0,
// i1[ of a: added into the running sums (first: from 0; last: their square
// roots taken).
template <typename T>
void distance_block_plain(int64_t i0, int64_t i1, int64_t f, int64_t rb, const T *a, const T *bt, int64_t k0,
                          int64_t k1, int64_t j0, int64_t cols, T *o, bool first, bool last) {
  // The row range starts at i0 because the AVX2 version hands over only the rows it could not
  // group by four.
  for (int64_t i = i0; i < i1; i++) {
    T *row = o + i * rb + j0;
    for (int64_t c = 0; c < cols; c++) {
      // Any pass but the first resumes from the sum the previous pass stored in o, so the passes
      // of one block must run in feature order with nothing else writing to o in between.
      T acc = first ? T(0) : row[c];
      for (int64_t k = k0; k < k1; k++) {
        // a is indexed by the absolute feature k, while bt holds only the current pass and
        // therefore starts at k0.
        const T d = a[i * f + k] - bt[(k - k0) * kDistCols + c];
        // The fused operation rounds once per step. The AVX2 path does the same, and replacing
        // either with a separate multiply and add could make the two paths differ in their last
        // bits.
        acc = std::fma(d, d, acc);
      }
      // Until the last pass o holds squared sums; taking the root earlier would spoil the
      // additions still to come.
      row[c] = last ? std::sqrt(acc) : acc;
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__)

// The same, four rows of a at a time in AVX2 registers (each row its own
// chain of additions); the rows left over go the plain way.
struct wide_f64 {
  using T = double;
  using V = __m256d;
  // Two registers of 4 doubles make up the 8 columns of a block.
  static constexpr int N = 2;
  // Each helper carries the target attribute so that the file can be built for a plain x86-64
  // processor and the helpers can still be inlined into distance_block_wide, which has the same
  // attribute. The load is the unaligned form because neither the output rows nor the local copies
  // are promised to start on a 32-byte boundary.
  __attribute__((target("avx2,fma"))) static V load(const T *p) { return _mm256_loadu_pd(p); }
  __attribute__((target("avx2,fma"))) static void store(T *p, V v) { _mm256_storeu_pd(p, v); }
  __attribute__((target("avx2,fma"))) static V splat(T x) { return _mm256_set1_pd(x); }
  __attribute__((target("avx2,fma"))) static V zero() { return _mm256_setzero_pd(); }
  __attribute__((target("avx2,fma"))) static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  __attribute__((target("avx2,fma"))) static V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  __attribute__((target("avx2,fma"))) static V sqrt(V a) { return _mm256_sqrt_pd(a); }
};
// The same set of operations for float, under the same names, so that distance_block_wide is
// written once for both types.
struct wide_f32 {
  using T = float;
  using V = __m256;
  // One register of 8 floats already covers a whole block.
  static constexpr int N = 1;
  __attribute__((target("avx2,fma"))) static V load(const T *p) { return _mm256_loadu_ps(p); }
  __attribute__((target("avx2,fma"))) static void store(T *p, V v) { _mm256_storeu_ps(p, v); }
  __attribute__((target("avx2,fma"))) static V splat(T x) { return _mm256_set1_ps(x); }
  __attribute__((target("avx2,fma"))) static V zero() { return _mm256_setzero_ps(); }
  __attribute__((target("avx2,fma"))) static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  __attribute__((target("avx2,fma"))) static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  __attribute__((target("avx2,fma"))) static V sqrt(V a) { return _mm256_sqrt_ps(a); }
};
// Any type but double maps to the float registers, so the distance code may only be instantiated
// for float and double.
template <typename T>
using wide_of = std::conditional_t<std::is_same_v<T, double>, wide_f64, wide_f32>;

// Takes one pass of features for rows 0 to ra of a, with the same contract on first, last and o as
// the plain version. It executes AVX2 and FMA instructions, so it may only be reached after the
// check in distance_block.
template <typename W>
__attribute__((target("avx2,fma"))) void distance_block_wide(int64_t ra, int64_t f, int64_t rb,
                                                             const typename W::T *a, const typename W::T *bt,
                                                             int64_t k0, int64_t k1, int64_t j0, int64_t cols,
                                                             typename W::T *o, bool first, bool last) {
  using T = typename W::T;
  using V = typename W::V;
  // L is the number of lanes in a register: 4 for f64, 8 for f32. With four rows, f64 keeps 8
  // running sums, 2 registers of b, one element of a and one difference, 12 of the 16 registers
  // AVX2 has; more rows at a time could force sums out to memory.
  constexpr int N = W::N, R = 4, L = kDistCols / N;
  static_assert(L * N == kDistCols, "a block is whole registers");
  // A whole block of kDistCols rows of b reads and writes its columns of o
  // as whole registers; a block short of that goes through a copy, its
  // lanes past cols 0 and unused, element by element over a fixed count (a
  // call to copy a few bytes costs more than the block's sums).
  const bool whole = cols == kDistCols;
  int64_t i = 0;
  // Stops when fewer than four rows remain: with ra = 10 the groups start at 0 and 4, and rows 8
  // and 9 are left for the plain version.
  for (; i + R <= ra; i += R) {
    V acc[R][N];
    for (int r = 0; r < R; r++) {
      T *row = o + (i + r) * rb + j0;
      if (first) {
        // On the first pass o is not read, so it may hold anything on entry.
        for (int n = 0; n < N; n++) acc[r][n] = W::zero();
      } else if (whole) {
        for (int n = 0; n < N; n++) acc[r][n] = W::load(row + n * L);
      } else {
        // Loading a short block straight from o would read past the row, and for the last row past
        // the end of o.
        T held[kDistCols];
        for (int64_t c = 0; c < kDistCols; c++) held[c] = c < cols ? row[c] : T(0);
        for (int n = 0; n < N; n++) acc[r][n] = W::load(held + n * L);
      }
    }
    for (int64_t k = k0; k < k1; k++) {
      V b[N];
      // The registers of b are loaded once per feature and shared by the four rows.
      for (int n = 0; n < N; n++) b[n] = W::load(bt + (k - k0) * kDistCols + n * L);
      for (int r = 0; r < R; r++) {
        // One feature of one row of a is repeated in every lane, so a single subtraction compares
        // it with all the rows of b in that register.
        const V x = W::splat(a[(i + r) * f + k]);
        for (int n = 0; n < N; n++) {
          const V d = W::sub(x, b[n]);
          acc[r][n] = W::fma(d, d, acc[r][n]);
        }
      }
    }
    // The sums go back to o only after all features of the pass, as roots on the last pass and as
    // plain running sums before that.
    for (int r = 0; r < R; r++) {
      T *row = o + (i + r) * rb + j0;
      if (whole) {
        for (int n = 0; n < N; n++) W::store(row + n * L, last ? W::sqrt(acc[r][n]) : acc[r][n]);
      } else {
        // Storing whole registers directly would overwrite neighbours. With rb = 10 the second
        // block has j0 = 8 and cols = 2, and lanes 2 to 7 would land on columns 0 to 5 of the next
        // row.
        T done[kDistCols];
        for (int n = 0; n < N; n++) W::store(done + n * L, last ? W::sqrt(acc[r][n]) : acc[r][n]);
        for (int64_t c = 0; c < kDistCols; c++)
          if (c < cols) row[c] = done[c];
      }
    }
  }
  // i now stands at the first row not grouped, so with ra a multiple of four this call does
  // nothing.
  distance_block_plain<T>(i, ra, f, rb, a, bt, k0, k1, j0, cols, o, first, last);
}

// Picks the path at run time. The arguments mean the same on both sides, so a change to the
// contract of one version has to be made in the other too.
template <typename T>
void distance_block(int64_t ra, int64_t f, int64_t rb, const T *a, const T *bt, int64_t k0, int64_t k1, int64_t j0,
                    int64_t cols, T *o, bool first, bool last) {
  if (qv_ops::wide())
    distance_block_wide<wide_of<T>>(ra, f, rb, a, bt, k0, k1, j0, cols, o, first, last);
  else
    distance_block_plain<T>(0, ra, f, rb, a, bt, k0, k1, j0, cols, o, first, last);
}

#else

// Where the AVX2 version is not built, the plain one takes all the rows under the same signature,
// and euclidean needs no condition of its own.
template <typename T>
void distance_block(int64_t ra, int64_t f, int64_t rb, const T *a, const T *bt, int64_t k0, int64_t k1, int64_t j0,
                    int64_t cols, T *o, bool first, bool last) {
  distance_block_plain<T>(0, ra, f, rb, a, bt, k0, k1, j0, cols, o, first, last);
}

#endif

// Fills o, ra rows of rb distances, from row-major a and b of f features each. With rb = 20 and f
// = 300 the blocks start at columns 0, 8 and 16, the last with cols = 4, and each takes two
// passes, features 0 to 255 and then 256 to 299. o must not overlap a or b, because running sums
// are written to it while the inputs are still being read.
template <typename T>
void euclidean(int64_t ra, int64_t f, int64_t rb, const T *a, const T *b, T *o, bool same) {
  if (ra <= 0 || rb <= 0) return;
  // Without features every distance is an empty sum, 0. The feature loop below would not run at
  // all and would leave o unwritten.
  if (f <= 0) {
    for (int64_t i = 0; i < ra * rb; i++) o[i] = 0;
    return;
  }
  // Refilled for each block and pass; a row of bt holds one feature of up to 8 rows of b side by
  // side.
  T bt[kDistCols * kDistFeatures];
  for (int64_t j0 = 0; j0 < rb; j0 += kDistCols) {
    const int64_t cols = std::min(kDistCols, rb - j0);
    for (int64_t k0 = 0; k0 < f; k0 += kDistFeatures) {
      const int64_t k1 = std::min(f, k0 + kDistFeatures);
      // Columns past cols are filled with 0 because the AVX2 path loads whole registers from bt
      // even for a short block; their results are dropped afterwards.
      for (int64_t k = k0; k < k1; k++)
        for (int64_t c = 0; c < kDistCols; c++) bt[(k - k0) * kDistCols + c] = c < cols ? b[(j0 + c) * f + k] : T(0);
      // When f is at most 256 the single pass is both first and last, so the sums never rest in o
      // between passes.
      distance_block<T>(ra, f, rb, a, bt, k0, k1, j0, cols, o, k0 == 0, k1 == f);
    }
  }
  // A set against itself: a zero diagonal even where an element is not
  // finite (the distances are symmetric as computed).
  if (same)
    for (int64_t i = 0; i < std::min(ra, rb); i++) o[i * rb + i] = 0;
}

// out[0] takes the n values stride apart: f64 adds into the running
// output; f32 sums in double from 0, rounds, then adds the old output.
inline void strided_sum(int64_t n, const double *x, int64_t stride, double *o, bool accumulate) {
  // Without accumulate the old output is not read, so it may be uninitialised.
  double s = accumulate ? *o : 0.0;
  for (int64_t i = 0; i < n; i++) s += x[i * stride];
  *o = s;
}
// The float version differs in where it rounds: the n values are added in double, and only their
// total is rounded to float before it meets the old output. Splitting one call into two
// accumulating calls can therefore change the last bits.
inline void strided_sum(int64_t n, const float *x, int64_t stride, float *o, bool accumulate) {
  double s = 0;
  for (int64_t i = 0; i < n; i++) s += (double)x[i * stride];
  *o = accumulate ? *o + (float)s : (float)s;
}

// Sums of squares, with the same precision rules.
inline void strided_sum_sq(int64_t n, const double *x, int64_t stride, double *o, bool accumulate) {
  // Each square joins the sum through a fused multiply-add and so is not rounded on its own.
  double s = accumulate ? *o : 0.0;
  for (int64_t i = 0; i < n; i++) s = std::fma(x[i * stride], x[i * stride], s);
  *o = s;
}
inline void strided_sum_sq(int64_t n, const float *x, int64_t stride, float *o, bool accumulate) {
  double s = 0;
  // The product is of type float and is widened only afterwards, so each square carries float
  // precision and range while the sum runs in double.
  for (int64_t i = 0; i < n; i++) s += (double)(x[i * stride] * x[i * stride]);
  *o = accumulate ? *o + (float)s : (float)s;
}

// Rows added in their order into their class's sums; the elements of a row
// go a register at a time where they can (the sums never overlap the rows).
template <typename T>
QV_OPS_LOOP void sum_if_rows(int64_t rows, int64_t len, int32_t classes, const T *__restrict x,
                             const int32_t *__restrict cls, T *__restrict sums, int64_t *__restrict counts) {
  for (int64_t r = 0; r < rows; r++) {
    int32_t k = cls[r];
    // A class outside 0 to classes - 1 leaves the row out of both sums and counts; a class of -1
    // can thus mark a row to ignore. The test also keeps the writes below inside the two outputs.
    if (k < 0 || k >= classes) continue;
    // len is 64 bits wide, so the offset k * len does not overflow the 32-bit class number.
    T *__restrict to = sums + k * len;
    const T *__restrict from = x + r * len;
    for (int64_t j = 0; j < len; j++) to[j] += from[j];
    counts[k] += 1;
  }
}

// The same for rows of a length known when compiled: the short rows of
// clustering and of per-class totals then take a few whole registers each
// instead of a loop set up again for every row. Each sum still adds its
// rows in their order.
template <typename T, int Len>
QV_OPS_LOOP void add_row(T *__restrict to, const T *__restrict from) {
  // The number of elements in a 32-byte vector: 8 floats or 4 doubles.
  constexpr int W = 32 / (int)sizeof(T);
  // Decided at compile time. Lengths 8 and 16 use whole vectors in both types and length 4 only in
  // double; the others take the plain loop.
  if constexpr (Len % W == 0) {
    typedef T V __attribute__((vector_size(32)));
    for (int j = 0; j < Len; j += W) {
      V a, b;
      // Copying through memcpy allows rows at any address, since a row of sums or of input need
      // not start on a 32-byte boundary.
      std::memcpy(&a, to + j, sizeof(V));
      std::memcpy(&b, from + j, sizeof(V));
      a += b;
      std::memcpy(to + j, &a, sizeof(V));
    }
  } else {
    // The count is a constant here, so the compiler can unroll the loop fully.
    for (int j = 0; j < Len; j++) to[j] += from[j];
  }
}

// The second parameter is unnamed but kept, so that this function has the same signature as
// sum_if_rows and sum_if can pass the same arguments to either. The caller must make sure that the
// row length really is Len, since it is not checked here.
template <typename T, int Len>
QV_OPS_LOOP void sum_if_rows_of(int64_t rows, int64_t, int32_t classes, const T *__restrict x,
                                const int32_t *__restrict cls, T *__restrict sums, int64_t *__restrict counts) {
  for (int64_t r = 0; r < rows; r++) {
    int32_t k = cls[r];
    // The same rule as in sum_if_rows; the two loops must skip the same rows, or results would
    // depend on the row length.
    if (k < 0 || k >= classes) continue;
    T *__restrict to = sums + k * Len;
    const T *__restrict from = x + r * Len;
    add_row<T, Len>(to, from);
    counts[k] += 1;
  }
}

// Chooses the loop by row length. Nothing is cleared first: sums and counts both grow from what
// they already hold, so they must be reset together when a new total starts.
template <typename T>
void sum_if(int64_t rows, int64_t len, int32_t classes, const T *x, const int32_t *cls, T *sums, int64_t *counts) {
  switch (len) {
    case 1: return qv_ops::run<sum_if_rows_of<T, 1>>(rows, len, classes, x, cls, sums, counts);
    case 2: return qv_ops::run<sum_if_rows_of<T, 2>>(rows, len, classes, x, cls, sums, counts);
    case 3: return qv_ops::run<sum_if_rows_of<T, 3>>(rows, len, classes, x, cls, sums, counts);
    case 4: return qv_ops::run<sum_if_rows_of<T, 4>>(rows, len, classes, x, cls, sums, counts);
    case 8: return qv_ops::run<sum_if_rows_of<T, 8>>(rows, len, classes, x, cls, sums, counts);
    case 16: return qv_ops::run<sum_if_rows_of<T, 16>>(rows, len, classes, x, cls, sums, counts);
    // Takes every other length, 0 included, where no element is added but the counts still rise.
    default: qv_ops::run<sum_if_rows<T>>(rows, len, classes, x, cls, sums, counts);
  }
}

// ---- kernels ----

template <typename T>
void avg_kernel(void *const *inputs, qv_compute_var_t *const *input_descs, void *const *outputs) {
  // The inputs have the layout sum_if writes, rows of sums and one i64 count per row, so its two
  // outputs can be fed straight in here.
  int64_t rows, len;
  row_layout(input_descs[0]->desc, &rows, &len);
  avg<T>(rows, len, in<T>(inputs, 0), in<int64_t>(inputs, 1), out<T>(outputs, 0));
}

// arg: rows of shape[1] elements; a one-dimensional input is one column.
template <typename T, bool Max>
void arg_kernel(void *const *inputs, qv_compute_var_t *const *input_descs, void *const *outputs) {
  const qv_core_tensor_descriptor_t &d = input_descs[0]->desc;
  // Without a dimension there is no row count to read, and both outputs stay as they were.
  if (d.nb_dim < 1) return;
  // A one-dimensional input gives rows of length 1, so each index is 0 and each value is the
  // element itself.
  int64_t rows = d.shape[0], len = d.nb_dim >= 2 ? d.shape[1] : 1;
  arg_best<T, Max>(rows, len, in<T>(inputs, 0), out<int32_t>(outputs, 0), out<T>(outputs, 1));
}

// Expects two 2-D inputs with equal feature counts, which the shape rule has checked. The row
// counts are read from the descriptors at run time, and an extent still at 0 makes euclidean
// return without writing. Passing the same buffer as both inputs is what turns on the zero
// diagonal.
template <typename T>
void euclidean_kernel(void *const *inputs, qv_compute_var_t *const *input_descs, void *const *outputs) {
  const qv_core_tensor_descriptor_t &a = input_descs[0]->desc, &b = input_descs[1]->desc;
  euclidean<T>(a.shape[0], a.shape[1], b.shape[0], in<T>(inputs, 0), in<T>(inputs, 1), out<T>(outputs, 0),
               inputs[0] == inputs[1]);
}

// sum (accumulating) and sum_square (by its flag) over a 1-D or 2-D input;
// a 1-D input is one column, except that sum along axis 0 adds it whole.
template <typename T, bool Square>
void sum_kernel(void *const *inputs, qv_compute_var_t *const *input_descs, void *const *outputs,
                const uint64_t *consts) {
  const qv_core_tensor_descriptor_t &d = input_descs[0]->desc;
  const uint32_t axis = (uint32_t)consts[0];
  // Only the low byte of the second constant counts as the flag. For sum it is not read at all, so
  // sum needs no more than one constant.
  const bool accumulate = Square ? (consts[1] & 0xffu) != 0 : true;
  const T *x = in<T>(inputs, 0);
  T *o = out<T>(outputs, 0);
  // The choice between sum and sum of squares is made at compile time, and the overloads then pick
  // the rounding rules of T.
  auto run = [&](int64_t n, const T *from, int64_t stride, T *to) {
    if constexpr (Square)
      strided_sum_sq(n, from, stride, to, accumulate);
    else
      strided_sum(n, from, stride, to, accumulate);
  };
  int64_t p = d.nb_dim >= 1 ? d.shape[0] : 0;
  int64_t q = d.nb_dim >= 2 ? d.shape[1] : 1;
  if (d.nb_dim == 1 && !Square && axis == 0) {
    run(p, x, 1, o);
    return;
  }
  // Axis 0 walks down each column with a stride of q and axis 1 walks along each row. For the 2 by
  // 3 input 1, 2, 3, 4, 5, 6, axis 0 gives 5, 7, 9 and axis 1 gives 6, 15, added to the old
  // outputs when accumulating. Another axis would write nothing; the shape rule refuses it
  // beforehand.
  if (axis == 0)
    for (int64_t c = 0; c < q; c++) run(p, x + c, q, o + c);
  else if (axis == 1)
    for (int64_t r = 0; r < p; r++) run(q, x + r * q, 1, o + r);
}

template <typename T>
void sum_if_kernel(void *const *inputs, qv_compute_var_t *const *input_descs, void *const *outputs,
                   const uint64_t *consts) {
  // The shape rule has already bounded the class count to fit 32 bits and checked that the second
  // input holds one i32 per row.
  int64_t rows, len;
  row_layout(input_descs[0]->desc, &rows, &len);
  sum_if<T>(rows, len, cell_i32(consts, 0), in<T>(inputs, 0), in<int32_t>(inputs, 1), out<T>(outputs, 0),
            out<int64_t>(outputs, 1));
}

const char *const kArgIncompatible = "Inputs and outputs are incompatibles in arg functions";

// The rule shared by arg_max and arg_min: both outputs are vectors with one element per row of the
// input, so an input of shape {6, 4} gives two vectors of 6.
bool arg_propagate(qv_compute_var_t *const *input_descs, qv_compute_var_t *const *output_descs,
                   qv_machine_t *machine) {
  const qv_core_tensor_descriptor_t &x = input_descs[0]->desc;
  // Rows are read as shape[1] elements: a third dimension would be left out.
  if (x.nb_dim < 1 || x.nb_dim > 2) return refuse(machine, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
  const int32_t n = x.shape[0];
  // In the order in which arg_kernel writes its outputs: the index first, then the best value in
  // the input's own type.
  const uint8_t types[2] = {QV_TENSOR_I32, x.type};
  for (int o = 0; o < 2; o++) {
    qv_compute_var_t *v = output_descs[o];
    if (v->value_offset == -1) {
      one_dim(v->desc, n, types[o]);
      continue;
    }
    if (v->desc.shape[0] != n) return refuse(machine, QV_ERROR_WRONG_STATE, kArgIncompatible);
    // Set again on each check, so that the output follows the batch exactly when the row extent is
    // 0.
    v->desc.batchDim = batch_of(n);
  }
  return true;
}

// Whether v holds one element of the given type per row of x: the same
// first dimension (both the batch, or equal extents) and 1 for any further
// one. The kernels read v that way whatever its descriptor says.
bool one_per_row(const qv_core_tensor_descriptor_t &x, const qv_core_tensor_descriptor_t &v, uint8_t type) {
  if (v.type != type || v.nb_dim < 1 || x.nb_dim < 1) return false;
  // A first dimension that is the batch counts as 0 whatever its current extent, so a batch of 32
  // in one tensor matches a batch whose extent is still 0 in the other.
  auto rows = [](const qv_core_tensor_descriptor_t &d) { return d.batchDim == 0 ? 0 : d.shape[0]; };
  if (rows(v) != rows(x)) return false;
  // Shape {n, 1} passes, because it lies in memory just like {n}; {n, 2} does not.
  for (int k = 1; k < v.nb_dim; k++)
    if (v.shape[k] != 1) return false;
  return true;
}

// The rule for sum and sum_square. The output is always a vector: one element per column along
// axis 0, one per row along axis 1.
template <bool Square>
bool sum_propagate(qv_compute_var_t *const *input_descs, qv_compute_var_t *const *output_descs,
                   const uint64_t *consts, qv_machine_t *machine) {
  qv_core_tensor_descriptor_t &x = input_descs[0]->desc;
  // This changes the input's descriptor and must come before m is derived. With {32, 4} and
  // batchDim 0 the input becomes {0, 4}: axis 1 gives m = 0, an output that follows the batch,
  // while axis 0 gives m = 4, a fixed size.
  zero_batch(x);
  // Tested on the full 64 bits, before the constant is narrowed to 32 below.
  if (consts[0] > 1) return refuse(machine, QV_ERROR_WRONG_STATE, "Only dim 0 or dim 1 are supported for now");
  if (x.nb_dim != 1 && x.nb_dim != 2)
    return refuse(machine, QV_ERROR_WRONG_STATE, "Only 1 or 2 dimensions are supported for sum and sumsq");
  const uint32_t axis = (uint32_t)consts[0];
  // A 1-D input counts as a single column, so axis 0 gives one total and axis 1 gives one element
  // per row.
  int32_t m = axis == 0 ? (x.nb_dim == 1 ? 1 : x.shape[1]) : x.shape[0];
  qv_compute_var_t *o = output_descs[0];
  if (o->value_offset == -1) {
    one_dim(o->desc, m, x.type);
    return true;
  }
  if (o->desc.nb_dim != 1 || o->desc.shape[0] != m)
    return refuse(machine, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
  // A fixed m gives -1 here, which clears any batch mark the output carried.
  o->desc.batchDim = batch_of(m);
  return true;
}

}  // namespace

extern "C" {

// Generates the exported forward entry points of one element type, each only unpacking its
// arguments for a kernel above. The bodies rely on QV_OPS_FORWARD_ARGS to name the parameters
// inputs, input_descs, outputs and consts.
#define QV_OPS_REDUCTIONS(t, T)                                                                                   \
  void qv_compute_avg__forward_##t(QV_OPS_FORWARD_ARGS) { avg_kernel<T>(inputs, input_descs, outputs); }          \
  void qv_compute_arg_max__forward_##t(QV_OPS_FORWARD_ARGS) {                                                    \
    arg_kernel<T, true>(inputs, input_descs, outputs);                                                            \
  }                                                                                                              \
  void qv_compute_arg_min__forward_##t(QV_OPS_FORWARD_ARGS) {                                                    \
    arg_kernel<T, false>(inputs, input_descs, outputs);                                                           \
  }                                                                                                              \
  void qv_compute_euclidean__forward_##t(QV_OPS_FORWARD_ARGS) {                                                  \
    euclidean_kernel<T>(inputs, input_descs, outputs);                                                            \
  }                                                                                                              \
  void qv_compute_sum__forward_##t(QV_OPS_FORWARD_ARGS) {                                                        \
    sum_kernel<T, false>(inputs, input_descs, outputs, consts);                                                   \
  }                                                                                                              \
  void qv_compute_sum_square__forward_##t(QV_OPS_FORWARD_ARGS) {                                                 \
    sum_kernel<T, true>(inputs, input_descs, outputs, consts);                                                    \
  }                                                                                                              \
  void qv_compute_sum_if__forward_##t(QV_OPS_FORWARD_ARGS) {                                                     \
    sum_if_kernel<T>(inputs, input_descs, outputs, consts);                                                       \
  }
// The suffix passed here becomes part of the exported names, so changing it breaks whatever links
// to them.
QV_OPS_REDUCTIONS(f32, float)
QV_OPS_REDUCTIONS(f64, double)
#undef QV_OPS_REDUCTIONS

// ---- array routines ----

#define QV_OPS_REDUCTION_ROUTINES(t, T)                                                                           \
  void qv_compute_ops__sumif_##t(int32_t rows, int32_t row_len, int32_t classes, const T *x,                     \
                                 const int32_t *class_of_row, T *sums, uint64_t *counts) {                        \
    for (int32_t r = 0; r < rows; r++) {                                                                         \
      int32_t k = class_of_row[r];                                                                               \
      if (k < 0 || k >= classes) continue;                                                                       \
      for (int32_t j = 0; j < row_len; j++) sums[(int64_t)k * row_len + j] += x[(int64_t)r * row_len + j];        \
      counts[k] += 1;                                                                                            \
    }                                                                                                            \
  }                                                                                                              \
  void qv_compute_ops__avg_##t(int32_t rows, int32_t row_len, const T *sums, const int64_t *counts, T *o) {      \
    avg<T>(rows, row_len, sums, counts, o);                                                                       \
  }                                                                                                              \
  void qv_compute_ops__argmin_##t(int32_t rows, int32_t cols, const T *x, int32_t *index, T *value) {           \
    if (rows > 0) arg_best<T, false>(rows, cols, x, index, value);                                                \
  }                                                                                                              \
  void qv_compute_ops__argmax_##t(int32_t rows, int32_t cols, const T *x, int32_t *index, T *value) {           \
    if (rows > 0) arg_best<T, true>(rows, cols, x, index, value);                                                 \
  }                                                                                                              \
  void qv_compute_ops__euclidean_##t(int32_t rows_a, int32_t features, int32_t rows_b, const T *a, const T *b,   \
                                     T *o) {                                                                     \
    euclidean<T>(rows_a, features, rows_b, a, b, o, false);                                                       \
  }                                                                                                              \
  void qv_compute_ops__sum_##t(int32_t n, const T *x, int32_t stride, T *o, bool accumulate) {                   \
    strided_sum(n, x, stride, o, accumulate);                                                                     \
  }                                                                                                              \
  void qv_compute_ops__sum_tensor_##t(int32_t n, const T *x, int32_t stride, int32_t outer_stride, T *o,         \
                                      int32_t n_out, bool accumulate) {                                          \
    for (int32_t k = 0; k < n_out; k++) strided_sum(n, x + (int64_t)k * outer_stride, stride, o + k, accumulate);  \
  }                                                                                                              \
  void qv_compute_ops_back__sum_##t(int32_t n, const T *x, const T *o, T *grad_x, const T *grad_out) {           \
    for (int32_t i = 0; i < n; i++) grad_x[i] += grad_out[0];                                                     \
  }
QV_OPS_REDUCTION_ROUTINES(f64, double)
QV_OPS_REDUCTION_ROUTINES(f32, float)
#undef QV_OPS_REDUCTION_ROUTINES

// ---- shape rules ----

bool qv_compute_avg_propagate(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                              qv_compute_var_t *const *output_descs, const uint64_t *consts, qv_machine_t *machine,
                              const qv_compute_op_def_t *def) {
  const qv_core_tensor_descriptor_t &s = input_descs[0]->desc;
  // Checked whether or not the output is already defined, because avg_kernel reads the second
  // input as int64_t, one per row, without looking at its descriptor.
  if (!one_per_row(s, input_descs[1]->desc, QV_TENSOR_I64))
    return refuse(machine, QV_ERROR_WRONG_STATE, "The counts of avg must be i64, one per row of the sums");
  qv_compute_var_t *o = output_descs[0];
  if (o->value_offset == -1) {
    // The averages take over the sums' whole descriptor, batch dimension included.
    o->desc = s;
    return true;
  }
  if (!qv_ops::output_matches(machine, s, o->desc)) return false;
  if (s.type != o->desc.type) return refuse(machine, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
  if (s.type != QV_TENSOR_I32 && s.type != QV_TENSOR_F32 && s.type != QV_TENSOR_F64)
    return refuse(machine, QV_ERROR_UNSUPPORTED_TYPE, ERROR_TENSOR_UNSUPPORTED_TYPE);
  return true;
}

// The direction matters only to the kernel, so arg_max and arg_min share one rule.
bool qv_compute_arg_max_propagate(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                  qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                  qv_machine_t *machine, const qv_compute_op_def_t *def) {
  return arg_propagate(input_descs, output_descs, machine);
}
bool qv_compute_arg_min_propagate(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                  qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                  qv_machine_t *machine, const qv_compute_op_def_t *def) {
  return arg_propagate(input_descs, output_descs, machine);
}

// The output has a row for each row of the first input and a column for each row of the second.
// With a of {32, 3} and batchDim 0, and b of {10, 3}, the output becomes {0, 10}, follows the
// batch and has size 0.
bool qv_compute_euclidean_propagate(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                    qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                    qv_machine_t *machine, const qv_compute_op_def_t *def) {
  qv_core_tensor_descriptor_t &a = input_descs[0]->desc, &b = input_descs[1]->desc;
  // Both inputs are reset before any extent is compared or copied, so the output is defined and
  // checked with 0 for the batch rather than with the extent of some earlier pass.
  zero_batch(a);
  zero_batch(b);
  if (a.type != b.type) {
    // Two errors are reported in turn, first the type mismatch itself and then the failure of this
    // operation.
    qv_machine__error(machine, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
    return refuse(machine, QV_ERROR_WRONG_STATE, "type incompatible");
  }
  if (a.nb_dim != 2 || b.nb_dim != 2) return refuse(machine, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
  if (a.shape[1] != b.shape[1])
    return refuse(machine, QV_ERROR_WRONG_STATE, "Euclidean features and centroids don't have same number of features");
  qv_compute_var_t *o = output_descs[0];
  if (o->value_offset == -1) {
    o->desc = qv_core_tensor_descriptor_t{};
    o->desc.type = a.type;
    o->desc.nb_dim = 2;
    o->desc.shape[0] = a.shape[0];
    o->desc.shape[1] = b.shape[0];
    o->desc.size = a.shape[0] * b.shape[0];
  } else if (o->desc.shape[0] != a.shape[0] || o->desc.shape[1] != b.shape[0]) {
    return refuse(machine, QV_ERROR_WRONG_STATE, "Inputs and outputs are incompatibles in euclidean");
  }
  // Runs for a new output and for a checked one alike. Only the first dimension can be marked as
  // the batch.
  o->desc.batchDim = batch_of(o->desc.shape[0]);
  return true;
}

// sum and sum_square give the same output shape; whether sum_square accumulates matters only when
// its kernel runs.
bool qv_compute_sum_propagate(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                              qv_compute_var_t *const *output_descs, const uint64_t *consts, qv_machine_t *machine,
                              const qv_compute_op_def_t *def) {
  return sum_propagate<false>(input_descs, output_descs, consts, machine);
}
bool qv_compute_sum_square_propagate(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                     qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                     qv_machine_t *machine, const qv_compute_op_def_t *def) {
  return sum_propagate<true>(input_descs, output_descs, consts, machine);
}

// The sums take the input's shape with the row extent replaced by the class count, and the counts
// are a vector of that length. An input of {0, 3} with 5 classes gives sums of {5, 3}, size 15,
// and counts of {5}.
bool qv_compute_sum_if_propagate(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                 qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                 qv_machine_t *machine, const qv_compute_op_def_t *def) {
  const char *const incompatible = "Inputs and outputs are incompatibles in sumIf";
  const qv_core_tensor_descriptor_t &x = input_descs[0]->desc;
  // A constant with its top bit set turns negative in this cast and is refused by the second test
  // below.
  const int64_t classes = (int64_t)consts[0];
  // Keeps the count inside 32 bits, so the casts to int32_t further down lose nothing.
  if (classes > 2147483646) return refuse(machine, QV_ERROR_WRONG_STATE, "Too many classes");
  if (classes < 0) return refuse(machine, QV_ERROR_WRONG_STATE, "Number of classes must not be negative");
  if (x.nb_dim < 1) return refuse(machine, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
  // The kernel reads the classes as int32_t, one per row of the input, without looking at their
  // descriptor.
  if (!one_per_row(x, input_descs[1]->desc, QV_TENSOR_I32))
    return refuse(machine, QV_ERROR_WRONG_STATE, "The classes of sumIf must be i32, one per row of the input");
  qv_compute_var_t *sums = output_descs[0], *counts = output_descs[1];
  if (sums->value_offset == -1) {
    qv_core_tensor_descriptor_t d = x;
    d.shape[0] = (int32_t)classes;
    // The size is built in 64 bits and compared with the limit before it is narrowed: 100000
    // classes of 50000 elements make 5000000000, which an int32_t could not hold.
    int64_t size = classes;
    for (int k = 1; k < x.nb_dim; k++) size *= x.shape[k];
    if (size > QV_TENSOR_MAX_SIZE) return refuse(machine, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_TOO_LARGE);
    d.size = (int32_t)size;
    // The copy carries the input's batch mark, but the rows are now classes and their number does
    // not change with the batch.
    d.batchDim = -1;
    sums->desc = d;
  } else {
    const qv_core_tensor_descriptor_t &s = sums->desc;
    bool ok = s.shape[0] == classes && s.nb_dim == x.nb_dim && s.type == x.type;
    // The extents are compared only if the number of dimensions already agrees, and the loop stops
    // at the first difference.
    for (int k = 1; ok && k < x.nb_dim; k++) ok = s.shape[k] == x.shape[k];
    if (!ok) return refuse(machine, QV_ERROR_WRONG_STATE, incompatible);
  }
  if (counts->value_offset == -1) {
    one_dim(counts->desc, (int32_t)classes, QV_TENSOR_I64);
    // one_dim would mark a vector of 0 classes as following the batch; here 0 means no classes, so
    // the mark is removed.
    counts->desc.batchDim = -1;
    return true;
  }
  const qv_core_tensor_descriptor_t &c = counts->desc;
  // The kernel writes the counts as int64_t, one per class, so an output already defined must
  // match in type, dimensions and length.
  if (c.nb_dim != 1 || c.type != QV_TENSOR_I64 || c.shape[0] != classes)
    return refuse(machine, QV_ERROR_WRONG_STATE, incompatible);
  return true;
}

}  // extern "C"
