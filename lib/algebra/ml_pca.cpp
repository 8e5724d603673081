// Eigen decomposition by LAPACK and principal component analysis over it:
// the components ordered by explained variance, the choice of dimensions,
// projections into the components' space and back; PCA's natives and type
// hooks.
#include <cmath>

#include "lib/algebra/ml_internal.h"
#include "lib/compute/lapack_traits.h"

using namespace qv_ml;

extern "C" {
const char *const ERROR_DECOMPOSE_EVD_WRONG_DIM_TYPE =
    "Decomposition can support only 2 dimensions, and only f32 and f64 types";
const char *const ERROR_DECOMPOSE_EVD_NOT_SQUARE = "Tensor should be square N=M";
const char *const ERROR_DECOMPOSE_EVD_LAPACK = "Error in lapack";
const char *const ERROR_DECOMPOSE_EVD_WRONG_WORKSPACE_SIZE = "Error wrong workspace size";
// Share of the variance the chosen components should explain. It is set on every new record and
// used by learn when the threshold argument is null and the type has no static field to supply
// one.
const double PCA_DEFAULT_THRESHOLD = 0.95;
const char *const ERROR_PCA_WRONG_DIM_TYPE = "PCA can support only 2 dimensions, and only f32 and f64 types";
const char *const ERROR_PCA_SQUARE = "correlation should be a square tensor of >0 dimensions";
const char *const ERROR_INIT_PCA = "Init pca with correlation first";
// Also reported for a negative dimension.
const char *const ERROR_PCA_WRONG_DIM = "Selected dim can't exceed original dim";
const char *const ERROR_SELECT_DIM_PCA = "Selected dim first before transforming";
}

namespace {

using qv_lapack::Routines;

// To be called after each LAPACK routine and before its outputs are used; true means stop. A
// positive info from syev or geev means that the iteration did not converge, so the values found
// are incomplete.
bool lapack_failed(lapack_int info, qv_machine_t *m) {
  if (!qv_lapack::check(m)) return true;
  if (info > 0) {
    fail(m, QV_ERROR_THROW, ERROR_DECOMPOSE_EVD_LAPACK);
    return true;
  }
  return false;
}

// Bytes of work memory that decompose needs for order n, or 0 when a size query fails. Which
// routine will run depends on the matrix, which is not known here, so the larger of both needs is
// returned.
template <typename T>
int64_t workspace(int64_t n, qv_machine_t *m) {
  lapack_int info = 0;
  T q = 0, dummy = 0;
  qv_lapack::clear();
  // With -1 as work length LAPACK computes nothing and only writes the best length, counted in
  // elements, into q. The matrix and result arguments are not read then, so one dummy can stand
  // for them.
  Routines<T>::syev(n, &dummy, &dummy, &q, -1, &info);
  if (lapack_failed(info, m)) return 0;
  const int64_t syev = (int64_t)q;
  Routines<T>::geev(n, &dummy, &dummy, &dummy, &dummy, &q, -1, &info);
  if (lapack_failed(info, m)) return 0;
  const int64_t geev = (int64_t)q;
  const int64_t e = sizeof(T);
  // The general case also keeps n imaginary parts and an n x n copy in the same memory. For n = 3
  // and doubles that is (3 + 9) * 8 = 96 bytes on top of geev's own length.
  const int64_t a = syev * e, b = (geev + n + n * n) * e;
  return a > b ? a : b;
}

// Fills values with n eigenvalues and vectors with n rows, one eigenvector in each: LAPACK writes
// them as columns in column order, which are rows in the row-major layout used here. The matrix
// itself is left unchanged. An exactly symmetric matrix goes to syev, any other to geev, and false
// means that an error stopped the work.
template <typename T>
bool decompose(int64_t n, const T *a, T *values, T *vectors, void *work, int64_t work_bytes, qv_machine_t *m) {
  const int64_t e = sizeof(T);
  bool symmetric = true;
  // The comparison is exact, so a difference in the last bit of one pair is enough to choose geev.
  // Written as a negated equality, it also sends a NaN off the diagonal there.
  for (int64_t i = 0; i < n && symmetric; i++)
    for (int64_t j = i + 1; j < n; j++)
      if (!(a[i * n + j] == a[j * n + i])) {
        symmetric = false;
        break;
      }
  lapack_int info = 0;
  T q = 0;
  T *w = static_cast<T *>(work);
  qv_lapack::clear();
  if (symmetric) {
    // syev replaces its input by the eigenvectors, so it works on a copy placed where the result
    // belongs. No transposing is needed, as a symmetric matrix reads the same by rows and by
    // columns.
    memcpy(vectors, a, (size_t)(n * n * e));
    Routines<T>::syev(n, vectors, values, &q, -1, &info);
    if (lapack_failed(info, m)) return false;
    const int64_t lwork = (int64_t)q;
    // The length is asked for again because work_bytes comes from the caller and need not stem
    // from the workspace function.
    if (work_bytes < lwork * e) {
      fail(m, QV_ERROR_THROW, ERROR_DECOMPOSE_EVD_WRONG_WORKSPACE_SIZE);
      return false;
    }
    Routines<T>::syev(n, vectors, values, w, lwork, &info);
    return !lapack_failed(info, m);
  }
  T dummy = 0;
  Routines<T>::geev(n, &dummy, values, &dummy, vectors, &q, -1, &info);
  if (lapack_failed(info, m)) return false;
  const int64_t lwork = (int64_t)q;
  // work is split into three parts: lwork elements for geev, n imaginary parts, then the n x n
  // copy. For n = 3, wi starts at element lwork and copy at lwork + 3.
  if (work_bytes < (lwork + n + n * n) * e) {
    fail(m, QV_ERROR_THROW, ERROR_DECOMPOSE_EVD_WRONG_WORKSPACE_SIZE);
    return false;
  }
  // LAPACK reads columns: the row-major matrix goes in transposed, so that
  // the eigenvectors found are those of the matrix itself, not of its
  // transpose.
  T *wi = w + lwork, *copy = wi + n;
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) copy[j * n + i] = a[i * n + j];
  // geev destroys its input, which is why it gets the copy. Real parts go to values; the imaginary
  // parts stay in wi and are not passed on to the caller.
  Routines<T>::geev(n, copy, values, wi, vectors, w, lwork, &info);
  return !lapack_failed(info, m);
}

// Builds an unlearnt record with nine empty tensors and one reference, or returns null with
// everything released.
qv_pca_t *create_pca() {
  qv_pca_t *p = static_cast<qv_pca_t *>(qv_calloc_tls(sizeof(qv_pca_t)));
  if (p == nullptr) return nullptr;
  p->header.refcount = 1;
  p->header.type = qv_ml_PCA;
  p->threshold = PCA_DEFAULT_THRESHOLD;
  qv_core_tensor_t **all[] = {&p->evd.vectors, &p->evd.values, &p->avg,        &p->std,   &p->correlation,
                              &p->sorted_values, &p->space,    &p->projection, &p->ratios};
  for (qv_core_tensor_t **t : all) {
    *t = new_tensor();
    if (*t == nullptr) {
      // The record was zeroed, so tensors not yet made are null and release skips them; a
      // half-built record can therefore go through the normal finalizer.
      qv_pca__finalize(p, nullptr);
      return nullptr;
    }
  }
  return p;
}

// Turns the eigen decomposition in p->evd into sorted_values, space, ratios and best_dim. It
// relies on the ascending order syev gives for a symmetric matrix, and only reverses it. ratios
// has n + 1 entries, where ratios[k] is the share explained by the first k components.
template <typename T>
void order(qv_pca_t *p, int64_t n, qv_machine_t *m) {
  const uint8_t type = sizeof(T) == 8 ? QV_TENSOR_F64 : QV_TENSOR_F32;
  if (!qv_core_tensor__init_1d(p->sorted_values, n, type, m) || !qv_core_tensor__init_2d(p->space, n, n, type, m) ||
      !qv_core_tensor__init_1d(p->ratios, n + 1, type, m))
    return;
  const T *values = static_cast<const T *>(p->evd.values->data), *vectors = static_cast<const T *>(p->evd.vectors->data);
  T *sorted = static_cast<T *>(p->sorted_values->data), *space = static_cast<T *>(p->space->data);
  T total = 0;
  for (int64_t s = 0; s < n; s++) {
    sorted[n - 1 - s] = values[s];
    // An eigenvector is a row, so it moves with one copy and stays at the same index as its value.
    memcpy(space + (n - 1 - s) * n, vectors + s * n, (size_t)n * sizeof(T));
    total += values[s];
  }
  T *ratios = static_cast<T *>(p->ratios->data);
  // Both ends are set exactly rather than summed, so rounding cannot leave the last ratio just
  // below 1 and out of reach of a threshold of 1.
  ratios[0] = 0;
  ratios[n] = 1;
  int32_t best = -1;
  if (total == 0 || !std::isfinite((double)total)) {
    // No variance to explain: every ratio would divide by zero.
    fail(m, QV_ERROR_WRONG_PARAMS, "Sum of eigenvalues is 0 or not finite, explained variance is undefined");
    // sorted_values is already filled, so learnt() holds even after this error; the ratios and
    // best_dim therefore still get defined values.
    for (int64_t i = 1; i < n; i++) ratios[i] = 0;
    p->best_dim = (int32_t)n;
    return;
  }
  T cum = sorted[0];
  // cum holds the sum of the first i values when ratios[i] is set. For sorted values 2, 0.8 and
  // 0.2 the ratios become 0, 0.667, 0.933 and 1, so a threshold of 0.9 gives best_dim 2.
  for (int64_t i = 1; i < n; i++) {
    ratios[i] = cum / total;
    if ((double)ratios[i] >= p->threshold && best < 0) best = (int32_t)i;
    cum += sorted[i];
  }
  // No inner entry reached the threshold, so the ends are tried as well. With the values above and
  // a threshold of 0.95 the search stops at ratios[3] = 1 and gives 3, all dimensions.
  if (best < 0) {
    best = 0;
    for (int64_t i = 0; i <= n; i++)
      if ((double)ratios[i] >= p->threshold) {
        best = (int32_t)i;
        break;
      }
  }
  p->best_dim = best;
}

// A filled sorted_values is the mark of a learnt record; no separate flag is kept.
bool learnt(const qv_pca_t *p) { return p->sorted_values->descriptor.size > 0; }

// The number n of original dimensions, or 0 before learning.
int64_t order_of(const qv_pca_t *p) { return p->sorted_values->descriptor.size; }

// out = op(a) x op(b), shaped and sized here.
bool product(const qv_core_tensor_t *a, bool ta, const qv_core_tensor_t *b, bool tb, qv_core_tensor_t *out,
             qv_machine_t *m) {
  // The shape of the result is worked out first, so operands that do not fit are refused before
  // out is touched.
  qv_core_tensor_descriptor_t d{};
  if (!qv_core_tensor_descriptor__tensor_mult_size(&a->descriptor, ta, &b->descriptor, tb, &d, m)) return false;
  int64_t dims[QV_TENSOR_MAX_DIM];
  for (int k = 0; k < d.nb_dim; k++) dims[k] = d.shape[k];
  if (!qv_core_tensor__init_xd(out, d.nb_dim, dims, d.type, m)) return false;
  memset(out->data, 0, (size_t)out->descriptor.size * elem_bytes(d.type));
  qv_tensor__matmult_generic(a, ta, b, tb, out, m, 1.0, 0.0);
  // The multiplication returns nothing, so the machine's error code tells whether it worked. An
  // error pending from before the call gives false too.
  return m->error_code == 0;
}

// A 1-D tensor [k] viewed as [1, k].
void as_row(qv_core_tensor_t *t) {
  // Only the descriptor changes, the elements stay where they are. shape[1] must be set before
  // shape[0] is overwritten: [5] becomes [1, 5]. A tensor of any other rank is left alone.
  if (t->descriptor.nb_dim != 1) return;
  t->descriptor.shape[1] = t->descriptor.shape[0];
  t->descriptor.shape[0] = 1;
  t->descriptor.nb_dim = 2;
}

// Undoes as_row on a result. It drops the row count, so it is meant for a tensor of one row: [1,
// 2] becomes [2].
void as_vector(qv_core_tensor_t *t) {
  if (t->descriptor.nb_dim != 2) return;
  t->descriptor.shape[0] = t->descriptor.shape[1];
  t->descriptor.nb_dim = 1;
}

// Works in place on rows of n values, so a vector must have gone through as_row first. With avg 10
// and std 2, the value 14 becomes 2. A column whose std is 0 becomes 0 instead of being divided by
// zero.
template <typename T>
void standardize(qv_core_tensor_t *x, const qv_pca_t *p, int64_t n) {
  const int64_t rows = x->descriptor.shape[0];
  const T *avg = static_cast<const T *>(p->avg->data), *sd = static_cast<const T *>(p->std->data);
  T *v = static_cast<T *>(x->data);
  for (int64_t i = 0; i < n; i++) {
    const T a = avg[i], s = sd[i];
    for (int64_t r = 0; r < rows; r++) v[r * n + i] = s != 0 ? (v[r * n + i] - a) / s : T(0);
  }
}

// Reverses standardize in place: 2 with std 2 and avg 10 becomes 2 * 2 + 10 = 14, rounded once by
// fma. A column whose std is 0 comes back as its avg whatever it held.
template <typename T>
void destandardize(qv_core_tensor_t *y, const qv_pca_t *p, int64_t n) {
  const int64_t rows = y->descriptor.shape[0];
  const T *avg = static_cast<const T *>(p->avg->data), *sd = static_cast<const T *>(p->std->data);
  T *v = static_cast<T *>(y->data);
  for (int64_t r = 0; r < rows; r++)
    for (int64_t i = 0; i < n; i++) v[r * n + i] = std::fma(v[r * n + i], sd[i], avg[i]);
}

// avg and std must be n elements of the element type for the projections.
bool stats_fit(const qv_pca_t *p, int64_t n, uint8_t type, qv_machine_t *m) {
  // learn copies avg and std without comparing them to the correlation, so the projections check
  // them here before indexing up to n. Only size and type count, not the rank.
  if (p->avg->descriptor.size == n && p->std->descriptor.size == n && p->avg->descriptor.type == type &&
      p->std->descriptor.type == type)
    return true;
  fail(m, QV_ERROR_WRONG_PARAMS, "PCA avg and std should hold one value per dimension of the correlation type");
  return false;
}

}  // namespace

extern "C" {

// ---- eigen decomposition ----

qv_evd_t *qv_evd__create(qv_machine_t *m) {
  // Returns a decomposition with two empty tensors, owned by the caller and given back through
  // qv_evd__finalize.
  qv_evd_t *e = static_cast<qv_evd_t *>(qv_calloc_tls(sizeof(qv_evd_t)));
  if (e != nullptr) {
    e->vectors = new_tensor();
    e->values = new_tensor();
  }
  if (e == nullptr || e->vectors == nullptr || e->values == nullptr) {
    if (e != nullptr) qv_evd__finalize(e, m);
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return nullptr;
  }
  return e;
}

// Accepts null and a record with missing tensors. It frees the record itself, so it must not be
// given the evd embedded in a PCA, whose tensors qv_pca__finalize releases one by one.
void qv_evd__finalize(qv_evd_t *evd, qv_machine_t *m) {
  if (evd == nullptr) return;
  release(evd->vectors, m);
  release(evd->values, m);
  qv_free_tls(evd, sizeof(qv_evd_t));
}

// The result is in bytes, ready for an allocation, not in elements as LAPACK counts.
int64_t qv_evd__decompose_workspace_f32(int64_t n, qv_machine_t *m) { return workspace<float>(n, m); }
int64_t qv_evd__decompose_workspace_f64(int64_t n, qv_machine_t *m) { return workspace<double>(n, m); }

// Works on plain arrays for callers that hold no tensors: matrix and vectors have n * n elements
// in row order, values has n, and work must be aligned for the element type.
bool qv_evd__decompose_f32(int64_t n, const float *matrix, float *values, float *vectors, void *work,
                           int64_t work_bytes, qv_machine_t *m) {
  return decompose<float>(n, matrix, values, vectors, work, work_bytes, m);
}
bool qv_evd__decompose_f64(int64_t n, const double *matrix, double *values, double *vectors, void *work,
                           int64_t work_bytes, qv_machine_t *m) {
  return decompose<double>(n, matrix, values, vectors, work, work_bytes, m);
}

// Sizes evd's tensors to the order and type of the matrix and fills them. It returns nothing, so
// callers look at the machine's error code.
void qv_evd__decompose(qv_evd_t *evd, const qv_core_tensor_t *matrix, qv_machine_t *m) {
  const qv_core_tensor_descriptor_t &d = matrix->descriptor;
  if (d.nb_dim != 2 || !is_float(d.type)) {
    fail(m, QV_ERROR_WRONG_PARAMS, ERROR_DECOMPOSE_EVD_WRONG_DIM_TYPE);
    return;
  }
  if (d.shape[0] != d.shape[1]) {
    fail(m, QV_ERROR_WRONG_PARAMS, ERROR_DECOMPOSE_EVD_NOT_SQUARE);
    return;
  }
  const int64_t n = d.shape[0];
  if (n == 0 || matrix->data == nullptr) {
    fail(m, QV_ERROR_WRONG_PARAMS, ERROR_DECOMPOSE_EVD_NOT_SQUARE);
    return;
  }
  // The results are written straight into these buffers, so they must have their final size before
  // decompose runs. If it then fails, they keep the new size without valid contents.
  if (!qv_core_tensor__init_1d(evd->values, n, d.type, m) || !qv_core_tensor__init_2d(evd->vectors, n, n, d.type, m))
    return;
  const bool f64 = d.type == QV_TENSOR_F64;
  const int64_t bytes = f64 ? workspace<double>(n, m) : workspace<float>(n, m);
  // workspace gives 0 when a size query failed, and there is nothing to allocate then.
  if (bytes <= 0) return;
  void *work = qv_malloc_tls((size_t)bytes);
  if (work == nullptr) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return;
  }
  if (f64)
    decompose<double>(n, static_cast<const double *>(matrix->data), static_cast<double *>(evd->values->data),
                      static_cast<double *>(evd->vectors->data), work, bytes, m);
  else
    decompose<float>(n, static_cast<const float *>(matrix->data), static_cast<float *>(evd->values->data),
                     static_cast<float *>(evd->vectors->data), work, bytes, m);
  // Reached after success and failure alike, with the same byte count as the allocation.
  qv_free_tls(work, (size_t)bytes);
}

// ---- PCA ----

void qv_pca__init(qv_pca_t *p, const qv_core_tensor_t *correlation, const qv_core_tensor_t *avg,
                  const qv_core_tensor_t *std, qv_machine_t *m) {
  // Learns from a correlation matrix in a fixed order: decompose, keep copies of the inputs, then
  // sort and rate the components. The copies let the caller change or free its tensors afterwards.
  const qv_core_tensor_descriptor_t &d = correlation->descriptor;
  if (d.nb_dim != 2 || !is_float(d.type)) {
    fail(m, QV_ERROR_WRONG_PARAMS, ERROR_PCA_WRONG_DIM_TYPE);
    return;
  }
  if (d.shape[0] != d.shape[1] || d.shape[0] <= 0) {
    fail(m, QV_ERROR_WRONG_PARAMS, ERROR_PCA_SQUARE);
    return;
  }
  qv_evd__decompose(&p->evd, correlation, m);
  // Stopping here means that a failed decomposition leaves avg, std, correlation and the sorted
  // results as they were; only evd has changed.
  if (m->error_code != 0) return;
  if (!copy_into(p->avg, avg, m) || !copy_into(p->std, std, m) || !copy_into(p->correlation, correlation, m)) return;
  if (d.type == QV_TENSOR_F64) order<double>(p, d.shape[0], m);
  else order<float>(p, d.shape[0], m);
}

// Selects how many components transform and inverse_transform use, from 0 to n. It needs a learnt
// record, since the projection is cut out of space.
void qv_pca__set_dim(qv_pca_t *p, int32_t dim, qv_machine_t *m) {
  if (!learnt(p)) {
    fail(m, QV_ERROR_WRONG_PARAMS, ERROR_INIT_PCA);
    return;
  }
  const int64_t n = order_of(p);
  if (dim < 0 || dim > n) {
    fail(m, QV_ERROR_WRONG_PARAMS, ERROR_PCA_WRONG_DIM);
    return;
  }
  const uint8_t type = p->space->descriptor.type;
  // Zero clears the selection: transform refuses to run and the space native returns the full
  // matrix again. The element type is put back on the emptied projection.
  if (dim == 0) {
    qv_core_tensor__reset_internal(p->projection);
    p->projection->descriptor.type = type;
    p->selected_dim = 0;
    return;
  }
  if (!qv_core_tensor__init_2d(p->projection, dim, n, type, m)) return;
  // Rows of space are sorted by falling variance, so the first dim rows are the strongest
  // components and one copy of the front is enough. For n = 3 and dim = 2 that is 6 elements.
  memcpy(p->projection->data, p->space->data, (size_t)(dim * n) * elem_bytes(type));
  p->selected_dim = dim;
}

// Returns the value order() stored when learning, for the threshold set at that time.
int32_t qv_pca__get_best_dim(qv_pca_t *p, qv_machine_t *m) {
  if (!learnt(p)) {
    fail(m, QV_ERROR_WRONG_PARAMS, ERROR_INIT_PCA);
    return 0;
  }
  return p->best_dim;
}

// Standardizes the samples and multiplies them by the transposed projection. For n = 3 and 2
// selected dimensions, [5, 3] x [3, 2] gives [5, 2], and a single sample [3] gives [2].
void qv_pca__transform(qv_pca_t *p, const qv_core_tensor_t *input, qv_core_tensor_t *out, qv_machine_t *m) {
  if (p->selected_dim == 0) {
    fail(m, QV_ERROR_WRONG_PARAMS, ERROR_SELECT_DIM_PCA);
    return;
  }
  const int64_t n = p->projection->descriptor.shape[1];
  const uint8_t type = p->projection->descriptor.type;
  const qv_core_tensor_descriptor_t &d = input->descriptor;
  if (d.type != type) {
    fail(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_INCORRECT_TYPE);
    return;
  }
  if (d.nb_dim < 1) {
    fail(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
    return;
  }
  // Tested before the upper limit on the rank, so a 3-D input with a wrong last dimension is
  // reported as a mismatch.
  if (d.shape[d.nb_dim - 1] != n) {
    fail(m, QV_ERROR_DIMENSIONS_MISMATCH, ERROR_TENSOR_DIMENSION_MISMATCH);
    return;
  }
  if (d.nb_dim > 2) {
    fail(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
    return;
  }
  if (!stats_fit(p, n, type, m)) return;
  // standardize and as_row change their tensor, so they get a copy and the caller's input stays
  // intact.
  qv_core_tensor_t *x = copy_of(input, m);
  if (x == nullptr) return;
  const bool vector = d.nb_dim == 1;
  as_row(x);
  if (type == QV_TENSOR_F64) standardize<double>(x, p, n);
  else standardize<float>(x, p, n);
  // The vector shape is restored only after a successful product, as out has no reliable shape
  // otherwise.
  if (product(x, false, p->projection, true, out, m) && vector) as_vector(out);
  release(x, m);
}

// Maps projected samples back: for n = 3 and 2 selected dimensions, [5, 2] x [2, 3] gives [5, 3],
// which then gets its scale and mean back. What lay in the components left out is not recovered.
void qv_pca__inverse_transform(qv_pca_t *p, const qv_core_tensor_t *input, qv_core_tensor_t *out,
                               qv_machine_t *m) {
  if (input->descriptor.nb_dim > 2) {
    fail(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
    return;
  }
  const int64_t n = p->projection->descriptor.shape[1];
  const uint8_t type = p->projection->descriptor.type;
  // Comes before the product because destandardize reads n entries of avg and std without a check
  // of its own.
  if (input->descriptor.type == type && p->selected_dim > 0 && !stats_fit(p, n, type, m)) return;
  qv_core_tensor_t *x = copy_of(input, m);
  if (x == nullptr) return;
  const bool vector = input->descriptor.nb_dim == 1;
  as_row(x);
  if (product(x, false, p->projection, false, out, m)) {
    if (type == QV_TENSOR_F64) destandardize<double>(out, p, n);
    else destandardize<float>(out, p, n);
    if (vector) as_vector(out);
  }
  release(x, m);
}

// Releases the tensors and frees the record. It accepts null tensors, which create_pca and load
// rely on when they give up halfway, but p itself must not be null.
void qv_pca__finalize(qv_pca_t *p, qv_machine_t *m) {
  qv_core_tensor_t *all[] = {p->evd.vectors, p->evd.values, p->avg,        p->std,   p->correlation,
                             p->sorted_values, p->space,    p->projection, p->ratios};
  for (qv_core_tensor_t *t : all) release(t, m);
  qv_free_tls(p, sizeof(qv_pca_t));
}

// ---- natives ----

void qv_ml_PCA__learn(qv_machine_t *m) {
  qv_pca_t *p = self<qv_pca_t>(m);
  qv_core_tensor_t *corr = tensor_arg(m, 0);
  if (corr == nullptr) return;
  qv_core_tensor_t *avg = tensor_arg(m, 1);
  if (avg == nullptr) return;
  qv_core_tensor_t *std = tensor_arg(m, 2);
  if (std == nullptr) return;
  double threshold;
  // A null threshold is taken from the static field threshold_def of the object's own type, so a
  // derived type can supply its own. PCA_DEFAULT_THRESHOLD remains when the symbol, the type or
  // the field is not found.
  if (qv_native__arg_tag(m, 3) == QV_NULL) {
    threshold = PCA_DEFAULT_THRESHOLD;
    const qv_program_t *prog = m->program;
    const uint32_t s = qv_program__resolve_symbol(prog, "threshold_def", 13);
    uint32_t index = 0;
    if (s != 0 && p->header.type < prog->types.size) {
      const qv_program_type_t *t = &prog->types.data[p->header.type];
      if (qv_program__resolve_static_field(t, s, &index) && index < t->statics.table.size)
        threshold = qslot__to_f64(t->statics.table.data[index].value, (qv_type_t)t->statics.table.data[index].tag);
    }
  } else {
    threshold = qv_native__arg_f64(m, 3);
    // The negated form also refuses NaN, for which both comparisons are false. 0 is refused and 1
    // accepted.
    if (!(threshold > 0 && threshold <= 1)) {
      fail(m, QV_ERROR_WRONG_PARAMS, "threshold should be between 0 and 1");
      return;
    }
  }
  p->threshold = threshold;
  // Declared before learning, since qv_pca__init may change some tensors and still end in an
  // error. Up to here nothing in the object has been touched, so bad arguments leave it as it was.
  declare_dirty(&p->header);
  qv_pca__init(p, corr, avg, std, m);
}

void qv_ml_PCA__set_dim(qv_machine_t *m) {
  qv_pca_t *p = self<qv_pca_t>(m);
  qv_pca__set_dim(p, (int32_t)qv_native__arg_i64(m, 0), m);
  declare_dirty(&p->header);
}

static void pca_tensor_native(qv_machine_t *m, bool inverse) {
  qv_core_tensor_t *in = tensor_arg(m, 0);
  if (in == nullptr) return;
  qv_core_tensor_t *out = new_tensor();
  if (out == nullptr) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return;
  }
  if (inverse) qv_pca__inverse_transform(self<qv_pca_t>(m), in, out, m);
  else qv_pca__transform(self<qv_pca_t>(m), in, out, m);
  // Runs after a failed projection too: out is handed over in either case, so it never stays
  // behind without an owner.
  result_tensor(m, out);
}

void qv_ml_PCA__transform(qv_machine_t *m) { pca_tensor_native(m, false); }
void qv_ml_PCA__inverse_transform(qv_machine_t *m) { pca_tensor_native(m, true); }

// Natives give out copies, so a program that changes the result does not alter the tensors inside
// the PCA.
static void copy_native(qv_machine_t *m, const qv_core_tensor_t *src) { result_tensor(m, copy_of(src, m)); }

void qv_ml_PCA__space(qv_machine_t *m) {
  qv_pca_t *p = self<qv_pca_t>(m);
  // With a selection this is the [selected_dim, n] part in use, otherwise the full [n, n] matrix.
  copy_native(m, p->selected_dim != 0 ? p->projection : p->space);
}
void qv_ml_PCA__avg(qv_machine_t *m) { copy_native(m, self<qv_pca_t>(m)->avg); }
void qv_ml_PCA__std(qv_machine_t *m) { copy_native(m, self<qv_pca_t>(m)->std); }
void qv_ml_PCA__correlation(qv_machine_t *m) { copy_native(m, self<qv_pca_t>(m)->correlation); }
// Holds n + 1 ratios, starting with the 0 for no component.
void qv_ml_PCA__dim_info(qv_machine_t *m) { copy_native(m, self<qv_pca_t>(m)->ratios); }
void qv_ml_PCA__selected_dim(qv_machine_t *m) { qv_native__result_int(m, self<qv_pca_t>(m)->selected_dim); }
void qv_ml_PCA__best_dim(qv_machine_t *m) {
  qv_native__result_int(m, qv_pca__get_best_dim(self<qv_pca_t>(m), m));
}

// Finds the first number of components whose ratio is above the given threshold, strictly, while
// best_dim accepts an equal one. With ratios 0, 0.667, 0.933 and 1, a threshold of 0.9 gives 2. A
// threshold of 1 is exceeded by none and gives the last index, 3.
void qv_ml_PCA__get_dim(qv_machine_t *m) {
  const qv_pca_t *p = self<qv_pca_t>(m);
  const double threshold = qv_native__arg_f64(m, 0);
  const qv_core_tensor_t *r = p->ratios;
  const int64_t count = r->descriptor.nb_dim >= 1 && r->descriptor.size > 0 ? r->descriptor.shape[0] : 0;
  const uint8_t type = r->descriptor.type;
  auto at = [&](int64_t i) {
    return type == QV_TENSOR_F64 ? static_cast<const double *>(r->data)[i]
                                 : (double)static_cast<const float *>(r->data)[i];
  };
  if (count == 0 || !is_float(type)) {
    // Before learning there are no ratios, so the result is -1.
    qv_native__result_int(m, count - 1);
    return;
  }
  int64_t result = count - 1;
  if (!(at(0) > threshold))
    for (int64_t i = 1; i < count; i++)
      if (at(i) > threshold) {
        result = i;
        break;
      }
  qv_native__result_int(m, result);
}

void qv_ml_PCA__clone(qv_machine_t *m) {
  const qv_pca_t *p = self<qv_pca_t>(m);
  qv_pca_t *c = create_pca();
  if (c == nullptr) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return;
  }
  c->threshold = p->threshold;
  c->best_dim = p->best_dim;
  c->selected_dim = p->selected_dim;
  // The chain stops at the first copy that fails. c is handed over as the result either way, which
  // gives the new object an owner. Tensors of an unlearnt PCA are empty and copy as empty.
  copy_into(c->evd.vectors, p->evd.vectors, m) && copy_into(c->evd.values, p->evd.values, m) &&
      copy_into(c->avg, p->avg, m) && copy_into(c->std, p->std, m) && copy_into(c->correlation, p->correlation, m) &&
      copy_into(c->sorted_values, p->sorted_values, m) && copy_into(c->space, p->space, m) &&
      copy_into(c->projection, p->projection, m) && copy_into(c->ratios, p->ratios, m);
  qv_native__result_new(m, &c->header);
}

// ---- type hooks ----

qv_object_t *qv_ml_PCA__create(void) {
  qv_pca_t *p = create_pca();
  return p == nullptr ? nullptr : &p->header;
}

// The cast between object and record needs the header to stay the first member of qv_pca_t.
void qv_ml_PCA__finalize(qv_object_t *obj, qv_machine_t *m) { qv_pca__finalize(reinterpret_cast<qv_pca_t *>(obj), m); }

bool qv_ml_PCA__foreach_slots(qv_object_t *, qv_object_type_foreach_slots_action_t *,
                              qv_object_type_foreach_slots_action_t *, const qv_machine_t *) {
  // The tensors are held by plain pointers and not in slots, so there is nothing to visit;
  // finalize and save go through them on their own.
  return true;
}

// Writes 16 bytes of plain fields and then the nine tensors. This order is the stored format: load
// reads the same sequence, so a change here must be made there too and makes objects already
// stored unreadable.
void qv_ml_PCA__save(qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_pca_t *p = reinterpret_cast<qv_pca_t *>(obj);
  put_bytes(buf, &p->best_dim, 4);
  put_bytes(buf, &p->selected_dim, 4);
  put_bytes(buf, &p->threshold, 8);
  const qv_core_tensor_t *all[] = {p->evd.vectors, p->evd.values, p->avg,        p->std,   p->correlation,
                                   p->sorted_values, p->space,    p->projection, p->ratios};
  for (const qv_core_tensor_t *t : all) save_tensor(t, buf, prog);
}

void qv_ml_PCA__to_json(const qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *prog) {
  // The shared hook receives this object and names its type, so the output shows PCA and not
  // GaussianND.
  qv_ml_GaussianND__to_json(obj, buf, prog);
}

}  // extern "C"

namespace {

// Whether a loaded PCA is one that learn and set_dim could have left, so
// that set_dim, transform and get_dim read inside every tensor.
bool consistent(const qv_pca_t *p) {
  // The size of sorted_values is taken as n, and the other tensors are measured against it. avg
  // and std are left out, since stats_fit checks them before each projection.
  const int64_t n = p->sorted_values->descriptor.size;
  // An unlearnt record must not claim a selection, because transform would then read a projection
  // that is not there.
  if (n <= 0) return p->selected_dim == 0 && is_empty(p->projection);
  const uint8_t type = p->sorted_values->descriptor.type;
  if (!is_float(type) || !is_vector(p->sorted_values, n, type) || !is_square(p->space, n, type) ||
      !is_vector(p->ratios, n + 1, type) || !is_vector(p->evd.values, n, type) || !is_square(p->evd.vectors, n, type))
    return false;
  if (p->selected_dim < 0 || p->selected_dim > n) return false;
  if (p->selected_dim == 0) return true;
  const qv_core_tensor_descriptor_t &d = p->projection->descriptor;
  return d.nb_dim == 2 && d.shape[0] == p->selected_dim && d.shape[1] == n && d.type == type &&
         d.size == p->selected_dim * n;
}

}  // namespace

// Rebuilds a PCA from the bytes save wrote. On failure the slot stays 0, the partial record is
// released and the cursor returns to where it was.
extern "C" qv_type_t qv_ml_PCA__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  s->u = 0;
  const uint64_t left = qv_codec__remaining(buf);
  // The plain fields take 4 + 4 + 8 = 16 bytes, so a shorter remainder cannot be a saved record.
  if (left != 0 && left < 16) return QV_DECODE_FAILED;
  qv_pca_t *p = nullptr;
  uint8_t *const start = buf->cursor;
  bool ok;
  if (left == 0) {
    // An object stored before its state was kept is an empty record.
    p = create_pca();
    ok = p != nullptr;
  } else {
    // Allocated bare rather than by create_pca, because load_tensor creates each tensor itself and
    // would overwrite the pointers to the empty ones.
    p = static_cast<qv_pca_t *>(qv_calloc_tls(sizeof(qv_pca_t)));
    if (p == nullptr) return QV_DECODE_FAILED;
    p->header.type = qv_ml_PCA;
    qv_core_tensor_t **all[] = {&p->evd.vectors, &p->evd.values, &p->avg,        &p->std,   &p->correlation,
                                &p->sorted_values, &p->space,    &p->projection, &p->ratios};
    ok = qv_codec__read_bytes(buf, &p->best_dim, 4) && qv_codec__read_bytes(buf, &p->selected_dim, 4) &&
         qv_codec__read_bytes(buf, &p->threshold, 8);
    // After the first failure no further tensor is read; the remaining pointers stay null, which
    // the finalizer accepts.
    for (qv_core_tensor_t **t : all) ok = ok && load_tensor(t, buf, ctx);
    ok = ok && consistent(p);
  }
  if (!ok) {
    if (p != nullptr) qv_pca__finalize(p, const_cast<qv_machine_t *>(ctx));
    if (start != nullptr) buf->cursor = start;
    return QV_DECODE_FAILED;
  }
  p->header.owner = owner;
  // Set only once loading has succeeded. An object inside an owner block starts with no reference
  // of its own, a free one with the single reference of the slot.
  p->header.refcount = owner == nullptr ? 1 : 0;
  s->o = &p->header;
  return QV_OBJECT;
}
