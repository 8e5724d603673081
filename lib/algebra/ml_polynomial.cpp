// Polynomial: least-squares fitting of y = p(x) by QR, evaluation, and its
// stored form; Solver: the least-squares solve of X B = Y.
#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/algebra/ml_internal.h"
#include "lib/compute/lapack_traits.h"
#include "qv/render.h"

using namespace qv_ml;
using P = qv_polynomial_t;

namespace {

// Grows a counted buffer to at least `bytes` (old contents dropped).
bool grow(void **buf, int64_t *size, int64_t bytes) {
  // A block that is already big enough is kept, so a smaller refit reuses it and `size` stays at
  // the larger figure. The null test makes a request for 0 bytes still allocate when there is no
  // block yet.
  if (*size >= bytes && *buf != nullptr) return true;
  void *p = qv_calloc_tls((size_t)bytes);
  if (p == nullptr) return false;
  // The new block is obtained before the old one goes, so a failed allocation leaves pointer and
  // size as they were. The free call takes the allocated byte count, which is why the two must
  // change together.
  if (*buf != nullptr) qv_free_tls(*buf, (size_t)*size);
  *buf = p;
  *size = bytes;
  return true;
}

// Accepts null, since a polynomial that was never fitted has no work area. The buffers go before
// the struct that holds their pointers and byte counts.
void free_work(qv_polynomial_work_t *w) {
  if (w == nullptr) return;
  if (w->design != nullptr) qv_free_tls(w->design, (size_t)w->design_bytes);
  if (w->work != nullptr) qv_free_tls(w->work, (size_t)w->work_bytes);
  if (w->tau != nullptr) qv_free_tls(w->tau, (size_t)w->tau_bytes);
  if (w->rhs != nullptr) qv_free_tls(w->rhs, (size_t)w->rhs_bytes);
  qv_free_tls(w, sizeof *w);
}

// The coefficients belong to t = (x - origin) / scale, not to x itself, and are summed from the
// lowest power up. With origin 10, scale 2 and coefficients 1, 3, 2, x = 14 gives t = 2, and acc
// goes 1, 7, 15.
template <typename T>
T evaluate(const P *p, double xv) {
  const T *c = static_cast<const T *>(p->coefficients);
  if (c == nullptr) return T(0);
  T t = (T)xv - (T)p->origin;
  // A scale of 0 comes from a fit on a single point, where there is no step to divide by. Such a
  // fit has degree 0, so the value of t does not reach the result.
  if ((T)p->scale != 0) t = t / (T)p->scale;
  T acc = c[0], power = t;
  for (int k = 1; k <= p->degree; k++) {
    acc = std::fma(power, c[k], acc);
    power = power * t;
  }
  return acc;
}

// Fills the design matrix with powers of the scaled variable, one column after another as LAPACK
// expects: row i, column j is at j * n + i. For x = 10, 12, 16 and three columns, t is 0, 1, 3 and
// the columns are 1 1 1, 0 1 3 and 0 1 9. evaluate must use the same t.
template <typename T>
void process_x(P *p, const T *x) {
  qv_polynomial_work_t *w = p->work;
  const int64_t n = w->nrows, cols = w->ncols;
  T *a = static_cast<T *>(w->design);
  // With one point there is no x[1] to read. Its t counts as 0, which leaves 1 in the constant
  // column and 0 in the others.
  if (n == 1) {
    for (int64_t j = 0; j < cols; j++) a[j] = j == 0 ? T(1) : T(0);
    return;
  }
  const T x0 = x[0], step = x[1] - x[0];
  for (int64_t i = 0; i < n; i++) {
    const T t = (x[i] - x0) / step;
    T power = 1;
    for (int64_t j = 0; j < cols; j++) {
      a[j * n + i] = power;
      power = t * power;
    }
  }
}

// Returns the largest absolute error over the fitted points. It also returns 0 when it fails, so
// only the machine's error code tells a failure from an exact fit. The degree must be set in p
// beforehand.
template <typename T>
T fit(P *p, int64_t n, const T *x, const T *y, qv_machine_t *m) {
  using R = qv_lapack::Routines<T>;
  const int64_t cols = p->degree + 1, k = n < cols ? n : cols;
  const int64_t e = sizeof(T);
  if (n < cols) {
    fail(m, QV_ERROR_THROW, ERROR_DECOMPOSE_QR_LAPACK_DIM);
    return 0;
  }
  // The work area is created by the first fit and kept until the polynomial is finalized, so later
  // fits can reuse its buffers.
  if (p->work == nullptr) {
    p->work = static_cast<qv_polynomial_work_t *>(qv_calloc_tls(sizeof(qv_polynomial_work_t)));
    if (p->work == nullptr) {
      fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
      return 0;
    }
  }
  qv_polynomial_work_t *w = p->work;
  if (!grow(&w->design, &w->design_bytes, n * cols * e)) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return 0;
  }
  lapack_int info = 0;
  T query = 0, dummy = 0;
  qv_lapack::clear();
  // A work size of -1 is LAPACK's workspace query: it only writes the best size to `query` and
  // leaves the matrices alone, so single dummy values can stand for them.
  R::ormqr("L", "T", n, 1, k, &dummy, n, &dummy, &dummy, n, &query, -1, &info);
  if (!qv_lapack::check(m)) return 0;
  if (info > 0) {
    fail(m, QV_ERROR_THROW, ERROR_DECOMPOSE_QR_LAPACK);
    return 0;
  }
  // The query covers only applying Q to one right-hand side. The floor of cols is the least
  // workspace LAPACK's QR factorization of cols columns accepts.
  int64_t lwork = (int64_t)query;
  if (lwork < cols) lwork = cols;
  if (!grow(&w->work, &w->work_bytes, lwork * e) || !grow(&w->rhs, &w->rhs_bytes, n * e) ||
      !grow(&w->tau, &w->tau_bytes, k * e)) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return 0;
  }
  // Only a change in byte count replaces the block: going from degree 2 in f64 to degree 5 in f32
  // keeps it, as both take 24 bytes. The count is set to 0 before allocating, so a failure leaves
  // a null pointer with a matching size.
  if (p->coefficient_bytes != cols * e) {
    if (p->coefficients != nullptr) qv_free_tls(p->coefficients, (size_t)p->coefficient_bytes);
    p->coefficient_bytes = 0;
    p->coefficients = qv_calloc_tls((size_t)(cols * e));
    if (p->coefficients == nullptr) {
      fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
      return 0;
    }
    p->coefficient_bytes = cols * e;
  }
  // process_x and the solve take the dimensions from the work area, so they must be stored before
  // either runs.
  w->ncols = cols;
  w->nrows = n;
  w->k = k;
  // The step is taken in T before it is widened, so evaluate, which converts it back to T, divides
  // by the same number as process_x did.
  p->origin = (double)x[0];
  p->scale = n >= 2 ? (double)(T)(x[1] - x[0]) : 0.0;
  process_x<T>(p, x);
  if constexpr (sizeof(T) == 8)
    qv_polynomial__solve_f64(w, static_cast<double *>(p->coefficients), y, m);
  else
    qv_polynomial__solve_f32(w, static_cast<float *>(p->coefficients), y, m);
  // A point the polynomial misses by a value that is not a number (a NaN or
  // infinite X or Y, or coefficients made of them) makes the largest error
  // not a number: the fit is not reported as exact.
  T worst = 0;
  // The error is measured through evaluate with the stored coefficients, the same path a later
  // prediction takes.
  for (int64_t i = 0; i < n; i++) {
    const T err = std::fabs(evaluate<T>(p, (double)x[i]) - y[i]);
    // A NaN compares false with `worst`, so without this return it would be passed over.
    if (std::isnan(err)) return err;
    if (err > worst) worst = err;
  }
  return worst;
}

// The number of distinct elements of a float tensor, counted up to `enough`.
int64_t distinct_values(const qv_core_tensor_t *x, uint64_t enough) {
  // Room for 32 values is enough for learn, which asks for at most 32 because it refuses degrees
  // of 32 and above.
  double seen[32];
  int64_t count = 0;
  const int64_t n = x->descriptor.size;
  // Stops as soon as `enough` is reached: for 1, 1, 2, 3 and enough = 2 the last element is not
  // looked at. A NaN equals nothing, itself included, so each one counts as a new value.
  for (int64_t i = 0; i < n && (uint64_t)count < enough && count < 32; i++) {
    const double v = x->descriptor.type == QV_TENSOR_F64 ? static_cast<const double *>(x->data)[i]
                                                          : (double)static_cast<const float *>(x->data)[i];
    bool known = false;
    for (int64_t k = 0; k < count && !known; k++) known = seen[k] == v;
    if (!known) seen[count++] = v;
  }
  return count;
}

// Whether the triangular factor of a decomposition has a diagonal element
// negligible against the largest one: the system is then rank deficient.
template <typename T>
bool rank_deficient(const T *r, int64_t n, int64_t rows) {
  // The diagonal sits at i * n + i in row-major and column-major order alike. The tolerance grows
  // with the factor: a largest element of 4 in f64 with 100 rows gives about 8.9e-14.
  T largest = 0;
  for (int64_t i = 0; i < n; i++) largest = std::max(largest, (T)std::fabs(r[i * n + i]));
  const T tolerance = largest * std::numeric_limits<T>::epsilon() * (T)std::max(rows, n);
  // Written as a negated comparison so that a NaN on the diagonal counts as deficient. An all-zero
  // factor does too, as 0 > 0 is false.
  for (int64_t i = 0; i < n; i++)
    if (!(std::fabs(r[i * n + i]) > tolerance)) return true;
  return false;
}

// Whether every element of an f32 or f64 tensor is a finite number.
bool all_finite(const qv_core_tensor_t *t) {
  const int64_t n = t->descriptor.size;
  for (int64_t i = 0; i < n; i++) {
    const double v = t->descriptor.type == QV_TENSOR_F64 ? static_cast<const double *>(t->data)[i]
                                                          : (double)static_cast<const float *>(t->data)[i];
    // Widening f32 to double is exact, so one test on the double serves both element types.
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The zeroed block is an unfitted polynomial: degree 0, type 0, no coefficients and no work area.
// The reference count of 1 belongs to the caller.
P *create_polynomial() {
  P *p = static_cast<P *>(qv_calloc_tls(sizeof(P)));
  if (p == nullptr) return nullptr;
  p->header.refcount = 1;
  p->header.type = qv_ml_Polynomial;
  return p;
}

void finalize_polynomial(P *p) {
  if (p->coefficients != nullptr) qv_free_tls(p->coefficients, (size_t)p->coefficient_bytes);
  free_work(p->work);
  qv_free_tls(p, sizeof(P));
}

}  // namespace

extern "C" {

// These entry points skip most of learn's checks. The caller must have set the degree, and with
// two or more points x[1] must differ from x[0], as their difference is a divisor.
double qv_polynomial_fit_f64(P *p, int64_t n, const double *x, const double *y, qv_machine_t *m) {
  return fit<double>(p, n, x, y, m);
}
float qv_polynomial_fit_f32(P *p, int64_t n, const float *x, const float *y, qv_machine_t *m) {
  return fit<float>(p, n, x, y, m);
}
// Needs a work area whose design buffer, nrows and ncols are already set, as fit leaves them.
void qv_polynomial__process_X_f64(P *p, const double *x) { process_x<double>(p, x); }
void qv_polynomial__process_X_f32(P *p, const float *x) { process_x<float>(p, x); }

// ---- natives ----

void qv_ml_Polynomial__new(qv_machine_t *m) {
  P *p = create_polynomial();
  if (p == nullptr) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return;
  }
  qv_native__result_new(m, &p->header);
}

// Every argument check comes before the first write to p, so a refused call leaves the earlier fit
// usable.
void qv_ml_Polynomial__learn(qv_machine_t *m) {
  P *p = self<P>(m);
  // Read as unsigned, a negative degree becomes a huge number, and the single test against 32
  // refuses it as well.
  const uint64_t degrees = (uint64_t)qv_native__arg_i64(m, 0);
  qv_core_tensor_t *x = tensor_arg(m, 1);
  if (x == nullptr) return;
  qv_core_tensor_t *y = tensor_arg(m, 2);
  if (y == nullptr) return;
  const int64_t n = x->descriptor.size > 0 ? x->descriptor.size : 0;
  if (n != (y->descriptor.size > 0 ? y->descriptor.size : 0)) {
    fail(m, QV_ERROR_WRONG_PARAMS, "Tensor X and Y should have the same size");
    return;
  }
  if (degrees >= 32) {
    fail(m, QV_ERROR_WRONG_PARAMS, "Degrees should be >= 0 and < 32");
    return;
  }
  const uint8_t type = x->descriptor.type;
  if (type != y->descriptor.type) {
    fail(m, QV_ERROR_WRONG_PARAMS, "X and Y should be same type");
    return;
  }
  if (!is_float(type)) {
    fail(m, QV_ERROR_WRONG_PARAMS, "Polynomial can learn only f32 and f64 tensors");
    return;
  }
  // fit makes the same check, but by then the new degree would already be stored in p.
  if (n < (int64_t)degrees + 1) {
    fail(m, QV_ERROR_THROW, ERROR_DECOMPOSE_QR_LAPACK_DIM);
    return;
  }
  // Fewer distinct X values than coefficients leave the least-squares
  // system singular.
  if (distinct_values(x, degrees + 1) < (int64_t)degrees + 1) {
    fail(m, QV_ERROR_WRONG_PARAMS, "Polynomial fit needs at least degrees + 1 distinct X values");
    return;
  }
  // With two or more points, X[1] - X[0] scales the variable: it must not be 0.
  if (n >= 2) {
    // The difference is taken in the element's own type, as process_x takes it. X = 1, 1, 2 with
    // degree 1 has enough distinct values and is still refused here.
    const bool same = type == QV_TENSOR_F64
                          ? static_cast<const double *>(x->data)[1] - static_cast<const double *>(x->data)[0] == 0
                          : static_cast<const float *>(x->data)[1] - static_cast<const float *>(x->data)[0] == 0;
    if (same) {
      fail(m, QV_ERROR_WRONG_PARAMS, "Polynomial fit needs X[1] different from X[0]");
      return;
    }
  }
  p->degree = (int8_t)degrees;
  p->type = type;
  double worst;
  if (type == QV_TENSOR_F64)
    worst = fit<double>(p, n, static_cast<const double *>(x->data), static_cast<const double *>(y->data), m);
  else
    worst = fit<float>(p, n, static_cast<const float *>(x->data), static_cast<const float *>(y->data), m);
  declare_dirty(&p->header);
  qv_native__result_float(m, worst);
}

void qv_ml_Polynomial__predict(qv_machine_t *m) {
  const P *p = self<P>(m);
  qv_core_tensor_t *x = tensor_arg(m, 0);
  if (x == nullptr) return;
  // Equal types are not enough: an unfitted polynomial has type 0, so its type must also be a
  // float type.
  if (x->descriptor.type != p->type || !is_float(p->type)) {
    fail(m, QV_ERROR_WRONG_PARAMS, "X and polynomial should be the same type");
    return;
  }
  const int64_t n = x->descriptor.size > 0 ? x->descriptor.size : 0;
  qv_core_tensor_t *out = new_tensor();
  if (out == nullptr) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return;
  }
  if (qv_core_tensor__init_1d(out, n, p->type, m)) {
    if (p->type == QV_TENSOR_F64) {
      const double *in = static_cast<const double *>(x->data);
      double *o = static_cast<double *>(out->data);
      for (int64_t i = 0; i < n; i++) o[i] = evaluate<double>(p, in[i]);
    } else {
      const float *in = static_cast<const float *>(x->data);
      float *o = static_cast<float *>(out->data);
      for (int64_t i = 0; i < n; i++) o[i] = evaluate<float>(p, (double)in[i]);
    }
  }
  result_tensor(m, out);
}

void qv_ml_Polynomial__predictValue(qv_machine_t *m) {
  const P *p = self<P>(m);
  const double x = qv_native__arg_f64(m, 0);
  // An f32 polynomial is evaluated in f32 and only then widened, so a value gives the same result
  // here as inside an f32 tensor passed to predict.
  if (p->type == QV_TENSOR_F64) qv_native__result_float(m, evaluate<double>(p, x));
  else if (p->type == QV_TENSOR_F32) qv_native__result_float(m, (double)evaluate<float>(p, x));
  else fail(m, QV_ERROR_WRONG_PARAMS, "Polynomial learn first");
}

// Gives 0 for an unfitted polynomial as well as for a fitted constant.
void qv_ml_Polynomial__getDegrees(qv_machine_t *m) { qv_native__result_int(m, self<P>(m)->degree); }

// Factors X by QR, tests the triangular factor for full rank, and only then solves for B. The rank
// test comes first because a negligible diagonal element would be a divisor in the back
// substitution.
void qv_ml_Solver__solve(qv_machine_t *m) {
  qv_core_tensor_t *x = tensor_arg(m, 0);
  if (x == nullptr) return;
  qv_core_tensor_t *y = tensor_arg(m, 1);
  if (y == nullptr) return;
  if (x->descriptor.type != y->descriptor.type) {
    fail(m, QV_ERROR_WRONG_PARAMS, "X and Y should be same type");
    return;
  }
  if (x->descriptor.nb_dim != 2 || y->descriptor.nb_dim != 2) {
    fail(m, QV_ERROR_WRONG_PARAMS, "X and Y should have 2 dimensions");
    return;
  }
  if (x->descriptor.shape[0] != y->descriptor.shape[0]) {
    fail(m, QV_ERROR_WRONG_PARAMS, "X and Y should have the same dimension 0 value");
    return;
  }
  qv_qr_t *qr = qv_qr__create(m);
  if (qr == nullptr) return;
  qv_core_tensor_t *b = new_tensor();
  if (b == nullptr) {
    qv_qr__finalize(qr, m);
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return;
  }
  qv_qr__decompose_factors(qr, x, m);
  if (m->error_code == 0) {
    const int64_t n = x->descriptor.shape[1];
    // The diagonal is read only when the factor holds at least n * n elements, as rank_deficient
    // indexes up to the last of them.
    const bool singular = qr->r->descriptor.size >= n * n && n > 0 &&
                          (qr->r->descriptor.type == QV_TENSOR_F64
                               ? rank_deficient<double>(static_cast<const double *>(qr->r->data), n, qr->rows)
                               : rank_deficient<float>(static_cast<const float *>(qr->r->data), n, qr->rows));
    // A NaN or infinite value leaves the factor without a usable diagonal
    // too: the cause to tell is then the value.
    if (singular && !all_finite(x))
      fail(m, QV_ERROR_WRONG_PARAMS, "X holds a value that is not a finite number");
    else if (singular)
      fail(m, QV_ERROR_WRONG_PARAMS, "X is rank deficient: the least-squares solution is not unique");
    else qv_qr__solve(qr, y, b, m);
  }
  // Reached on success and on failure alike, so the factors are released either way.
  qv_qr__finalize(qr, m);
  result_tensor(m, b);
}

// ---- type hooks ----

qv_object_t *qv_ml_Polynomial__create(void) {
  P *p = create_polynomial();
  return p == nullptr ? nullptr : &p->header;
}

void qv_ml_Polynomial__finalize(qv_object_t *obj, qv_machine_t *) { finalize_polynomial(reinterpret_cast<P *>(obj)); }

bool qv_ml_Polynomial__foreach_slots(qv_object_t *, qv_object_type_foreach_slots_action_t *,
                                     qv_object_type_foreach_slots_action_t *, const qv_machine_t *) {
  // The coefficients are raw numbers outside any slot, so there is nothing to visit.
  return true;
}

// Writes a 26-byte head, then the coefficients. The head holds the degree at 0, the coefficient
// byte count at 1, origin at 9, scale at 17 and the type at 25. A degree 2 fit in f64 takes 26 +
// 24 = 50 bytes. The work area is not stored; the next fit builds it again.
void qv_ml_Polynomial__save(qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *) {
  const P *p = reinterpret_cast<const P *>(obj);
  const int64_t b = p->coefficients != nullptr ? p->coefficient_bytes : 0;
  uint8_t head[26];
  head[0] = (uint8_t)p->degree;
  memcpy(head + 1, &b, 8);
  memcpy(head + 9, &p->origin, 8);
  memcpy(head + 17, &p->scale, 8);
  head[25] = p->type;
  put_bytes(buf, head, 26);
  if (b > 0) put_bytes(buf, p->coefficients, (uint32_t)b);
}

// An empty record gives an unfitted polynomial, and 1 to 25 bytes cannot hold the head and fail.
// The slot is zeroed first, so a failed load leaves no object in it.
qv_type_t qv_ml_Polynomial__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *) {
  s->u = 0;
  const uint64_t left = qv_codec__remaining(buf);
  if (left != 0 && left < 26) return QV_DECODE_FAILED;
  P *p = create_polynomial();
  if (p == nullptr) return QV_DECODE_FAILED;
  if (left != 0) {
    uint8_t head[26];
    // Read without moving the cursor, which advances only once the whole record is accepted. The
    // fields lie at unaligned offsets, hence memcpy.
    memcpy(head, buf->cursor, 26);
    int64_t b;
    p->degree = (int8_t)head[0];
    memcpy(&b, head + 1, 8);
    memcpy(&p->origin, head + 9, 8);
    memcpy(&p->scale, head + 17, 8);
    p->type = head[25];
    // The coefficients must be exactly degree + 1 elements of the element
    // type, and all of them in the record.
    const int64_t expected = is_float(p->type) && p->degree >= 0 && p->degree < 32
                                 ? (int64_t)(p->degree + 1) * elem_bytes(p->type)
                                 : -1;
    const bool empty = b == 0 && (p->type == 0 || is_float(p->type)) && p->degree >= 0 && p->degree < 32;
    // Testing b < 0 first keeps the unsigned cast meaningful, and left - 26 cannot wrap because
    // shorter records were refused above. It also means an expected size of -1 matches no record.
    if (b < 0 || (uint64_t)b > left - 26 || !(empty || b == expected)) {
      finalize_polynomial(p);
      return QV_DECODE_FAILED;
    }
    if (b > 0) {
      p->coefficients = qv_malloc_tls((size_t)b);
      if (p->coefficients == nullptr) {
        finalize_polynomial(p);
        return QV_DECODE_FAILED;
      }
      memcpy(p->coefficients, buf->cursor + 26, (size_t)b);
      p->coefficient_bytes = b;
    }
    buf->cursor += 26 + b;
  }
  p->header.owner = owner;
  // A polynomial held by a block starts without references of its own; a free-standing one starts
  // with the caller's.
  p->header.refcount = owner == nullptr ? 1 : 0;
  s->o = &p->header;
  return QV_OBJECT;
}

void qv_ml_Polynomial__to_json(const qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *prog) {
  const P *p = reinterpret_cast<const P *>(obj);
  qv_buffer__add_cstr(buf, "{\"_type\":\"");
  qv_buffer__add_type_qname(buf, (uint64_t)(uintptr_t)obj, QV_OBJECT, prog);
  qv_buffer__add_cstr(buf, "\"");
  // An unfitted polynomial shows only its type. The coefficients are those of the scaled variable,
  // lowest power first.
  if (p->coefficients != nullptr) {
    qv_buffer__add_cstr(buf, ",\"degree\":");
    qv_buffer__add_int(buf, p->degree, 0);
    qv_buffer__add_cstr(buf, ",\"coefficients\":[");
    for (int k = 0; k <= p->degree; k++) {
      if (k > 0) qv_buffer__add_char(buf, ',');
      // As every float is written in JSON: non-finite values as their typed
      // object, f32 coefficients with the digits of their 32-bit value.
      if (p->type == QV_TENSOR_F64) {
        qv_slot_t c;
        c.f = static_cast<const double *>(p->coefficients)[k];
        qv_buffer__add_as_json(buf, c.u, QV_FLOAT, prog);
      } else {
        qv_buffer__add_f32_custom(buf, static_cast<const float *>(p->coefficients)[k], '.', 0, prog);
      }
    }
    qv_buffer__add_cstr(buf, "]");
  }
  qv_buffer__add_cstr(buf, "}");
}

}  // extern "C"
