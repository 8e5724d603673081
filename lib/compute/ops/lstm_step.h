// The pieces of one LSTM step, shared by the operation's kernels and the
// exported one-step routines: the two products into the gate buffer, the
// element loop of the cells, and their backward forms. Matrices are
// row-major; BLAS (column-major) is handed the transposed problem.
#ifndef QV_LIB_COMPUTE_OPS_LSTM_STEP_H
#define QV_LIB_COMPUTE_OPS_LSTM_STEP_H

#include <cstdint>
#include <cstring>

#include "lib/compute/ops/blas_call.h"

namespace qv_lstm {

using qv_ops::gemm;

// Sizes of one step: input width I, hidden units H, batch rows B,
// directions D and output row width E = D H.
struct Shape {
  int64_t I, H, B, D, E;
};

// gates [rows, H4] = bias (each row, when not null) + x [rows, In] W_x^T.
template <typename T>
void input_product(int64_t H4, int64_t rows, int64_t In, const T *x, const T *Wx, const T *bias, T *gates);

// gates [B, 4H] += h_prev [B, H] W_h^T.
template <typename T>
void recurrent_product(const Shape &s, const T *Wh, const T *h_prev, T *gates);

// The gate activations and the new cell and hidden states from the gate
// pre-activations; h also goes to columns dir H .. dir H + H - 1 of out.
template <typename T>
void cells(const Shape &s, int64_t dir, const T *gates, T *i, T *f, T *cp, T *o, const T *c_prev, T *c, T *h,
           T *out);

// The backward form of cells: adds into dgates, di, df, dcp, do_, dc, dh and
// dc_prev (skipped when null) from dout and the forward values.
template <typename T>
void cells_back(const Shape &s, int64_t dir, const T *i, const T *f, const T *cp, const T *o, const T *c_prev,
                const T *c, T *dgates, T *di, T *df, T *dcp, T *do_, T *dc_prev, T *dc, T *dh, const T *dout);

// dh_prev += dgates W_h and dW_h += dgates^T h_prev; null ones skipped.
template <typename T>
void recurrent_back(const Shape &s, const T *Wh, const T *h_prev, const T *dgates, T *dh_prev, T *dWh);

// dW [H4, width] += dgates [rows, H4]^T x [rows, width].
template <typename T>
void weight_gradient(int64_t H4, int64_t rows, int64_t width, const T *dgates, const T *x, T *dW);

// dx += dgates W_x, dW_x += dgates^T x and, with a bias, dbias += the column
// sums of dgates, over `rows` rows; null ones skipped.
template <typename T>
void input_back(int64_t H4, int64_t rows, int64_t In, const T *x, const T *Wx, bool bias, const T *dgates, T *dx,
                T *dWx, T *dbias);

}  // namespace qv_lstm

#endif
