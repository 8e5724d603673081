// The starting weights of an LSTM: uniform input matrices and orthonormal
// recurrent matrices (the Q factor of a normally distributed [4H, H]
// matrix), all drawn from one seed.
#include <cmath>
#include <cstring>

#include "lib/core/tensor_internal.h"
#include "qv/compute_ops.h"
#include "qv/compute_random.h"
#include "qv/tensor_linalg.h"

namespace {

// Fills one weights buffer layer by layer and, within a layer, direction by direction; each part
// is an input matrix followed by a recurrent matrix. lstm_init drives the work: Fills picks the
// bound and the random fills for the element type, and the QR holder turns normal values into
// orthonormal columns. The seed s and the position p advance together by the number of elements in
// a part. One matrix tensor and one QR holder serve all parts and are released at the end.
template <typename T>
struct Fills;
template <>
struct Fills<double> {
  // For I = 10 and H = 14 this is sqrt(6 / 24) = 0.5, so the uniform values span -0.5 to 0.5.
  static double bound(int64_t I, int64_t H) { return std::sqrt(6.0 / (double)(I + H)); }
  static void uniform(int32_t n, uint64_t seed, double *out, double b) {
    qv_compute_ops__random_uniform_f64(n, seed, out, -b, b);
  }
  static void normal(int32_t n, uint64_t seed, double *out) { qv_compute_ops__random_normal_f64(n, seed, out, 0, 1); }
};
template <>
struct Fills<float> {
  static float bound(int64_t I, int64_t H) { return std::sqrt(6.0f / (float)(I + H)); }
  static void uniform(int32_t n, uint64_t seed, float *out, float b) {
    qv_compute_ops__random_uniform_f32(n, seed, out, -b, b);
  }
  static void normal(int32_t n, uint64_t seed, float *out) { qv_compute_ops__random_normal_f32(n, seed, out, 0, 1); }
};

template <typename T>
void lstm_init(int64_t L, int64_t I, int64_t H, int64_t D, uint64_t seed, T *weights, qv_machine_t *m) {
  if (L <= 0 || H <= 0 || I < 0 || (D != 1 && D != 2) || weights == nullptr) return;
  const T b = Fills<T>::bound(I, H);
  const int64_t H4 = 4 * H, recurrent = H4 * H;
  qv_object_t *object = qv_core_Tensor__create();
  qv_qr_t *qr = qv_qr__create(m);
  if (object == nullptr || qr == nullptr) {
    // Either creation may have failed, so the other object is still released here; qv_qr__finalize
    // accepts null.
    if (object != nullptr) qv_object__un_mark(object, m);
    qv_qr__finalize(qr, m);
    qv_tensor::fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return;
  }
  qv_core_tensor_t *matrix = qv_tensor::as_tensor(object);
  uint64_t s = seed;
  int64_t p = 0;
  for (int64_t l = 0; l < L; l++) {
    // Layers after the first read the outputs of all directions of the layer below: with D = 2 and
    // H = 3 the input matrix has 12 * 6 = 72 elements.
    const int64_t n_x = H4 * (l == 0 ? I : D * H);
    const int64_t dims[2] = {H4, H};
    const bool shaped = qv_core_tensor__init_2d_internal(matrix, dims, sizeof(T) == 8 ? (uint8_t)QV_TENSOR_F64 : (uint8_t)QV_TENSOR_F32, m);
    for (int64_t d = 0; d < D; d++) {
      Fills<T>::uniform((int32_t)n_x, s, weights + p, b);
      if (shaped) {
        Fills<T>::normal((int32_t)recurrent, s + (uint64_t)n_x, static_cast<T *>(matrix->data));
        // A failed factorisation is reported by the machine's error; its Q
        // (perhaps the previous matrix's) is then not taken.
        const uint32_t before = m != nullptr ? m->error_code : 0;
        qv_qr__decompose(qr, matrix, m);
        // An error code that was already set before the call does not count as a failure of this
        // factorisation.
        const bool failed = m != nullptr && m->error_code != before && m->error_code != 0;
        const qv_core_tensor_descriptor_t &q = qr->q->descriptor;
        // The shape and type must match before the copy, because it reads exactly 4H * H elements
        // of T from Q.
        if (!failed && qr->q->data != nullptr && q.nb_dim == 2 && q.shape[0] == H4 && q.shape[1] == H &&
            q.type == matrix->descriptor.type)
          std::memcpy(weights + p + n_x, qr->q->data, sizeof(T) * (size_t)recurrent);
      }
      // Both advance even when the recurrent matrix was skipped, so later parts keep their places
      // and values. With I = 2 and H = 3 the first part has 24 + 36 elements, and the next one
      // starts at 60 with seed + 60.
      s += (uint64_t)(n_x + recurrent);
      p += n_x + recurrent;
    }
  }
  qv_object__un_mark(object, m);
  qv_qr__finalize(qr, m);
}

}  // namespace

extern "C" {

void qv_compute_ops__lstm_init_f64(int64_t layers, int64_t inputs, int64_t hidden, int64_t directions, uint64_t seed,
                                   double *weights, qv_machine_t *machine) {
  lstm_init<double>(layers, inputs, hidden, directions, seed, weights, machine);
}

void qv_compute_ops__lstm_init_f32(int64_t layers, int64_t inputs, int64_t hidden, int64_t directions, uint64_t seed,
                                   float *weights, qv_machine_t *machine) {
  lstm_init<float>(layers, inputs, hidden, directions, seed, weights, machine);
}

}  // extern "C"
