// The integer tuples ti2d, ti3d, ti4d, ti5d, ti6d and ti10d: each lane holds
// its argument plus 2^(W-1), so that a lane orders like the signed value.
#include "lib/core/tuple_lanes.h"
#include "qv/core_natives.h"

namespace {

// Packs small signed integers into one tuple value and reads them back. construct checks and
// shifts each argument before packing, and access undoes the shift for lane K. The macros below
// stamp out the natives of each type, and a type's constructor and accessors must be given the
// same N and W, or lanes are read from the wrong bits.
template <uint32_t N, uint32_t W>
void construct(qv_machine_t *m, qv_type_t tag) {
  // The shift is done in 64 bits because 1 << 31, needed for W = 32, does not fit a 32-bit int.
  constexpr int64_t bias = (int64_t)1 << (W - 1);
  uint64_t lanes[N];
  for (uint32_t i = 0; i < N; i++) {
    int64_t x = qv_native__arg_i64(m, i);
    // Checked before the shift so that a lane never spills into its neighbour. For W = 12 the
    // range is -2048 to 2047, stored as 0 to 4095. The first bad argument ends the call with its
    // own message.
    if (x < -bias || x > bias - 1) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, qv_tuple::kOverflow[i]);
    lanes[i] = (uint64_t)(x + bias);
  }
  qv_native__result(m, qv_tuple::pack<N, W>(lanes), tag);
}

template <uint32_t N, uint32_t W, uint32_t K>
void access(qv_machine_t *m) {
  constexpr int64_t bias = (int64_t)1 << (W - 1);
  // With W = 6 a stored 3 reads back as 3 - 32 = -29.
  qv_native__result_int(m, (int64_t)qv_tuple::lane<N, W>(qv_native__self(m), K) - bias);
}

}  // namespace

#define QV_INT_TUPLE_NEW(T, N, W, TAG) \
  void qv_core_##T##__new(qv_machine_t *m) { construct<N, W>(m, TAG); }
#define QV_INT_TUPLE_LANE(T, N, W, K) \
  void qv_core_##T##__x##K(qv_machine_t *m) { access<N, W, K>(m); }

extern "C" {

// N times W must stay within 64 bits: 3 * 21 is 63, 10 * 6 is 60.
QV_INT_TUPLE_NEW(ti2d, 2, 32, QV_TI2D)
QV_INT_TUPLE_LANE(ti2d, 2, 32, 0)
QV_INT_TUPLE_LANE(ti2d, 2, 32, 1)

QV_INT_TUPLE_NEW(ti3d, 3, 21, QV_TI3D)
QV_INT_TUPLE_LANE(ti3d, 3, 21, 0)
QV_INT_TUPLE_LANE(ti3d, 3, 21, 1)
QV_INT_TUPLE_LANE(ti3d, 3, 21, 2)

QV_INT_TUPLE_NEW(ti4d, 4, 16, QV_TI4D)
QV_INT_TUPLE_LANE(ti4d, 4, 16, 0)
QV_INT_TUPLE_LANE(ti4d, 4, 16, 1)
QV_INT_TUPLE_LANE(ti4d, 4, 16, 2)
QV_INT_TUPLE_LANE(ti4d, 4, 16, 3)

QV_INT_TUPLE_NEW(ti5d, 5, 12, QV_TI5D)
QV_INT_TUPLE_LANE(ti5d, 5, 12, 0)
QV_INT_TUPLE_LANE(ti5d, 5, 12, 1)
QV_INT_TUPLE_LANE(ti5d, 5, 12, 2)
QV_INT_TUPLE_LANE(ti5d, 5, 12, 3)
QV_INT_TUPLE_LANE(ti5d, 5, 12, 4)

QV_INT_TUPLE_NEW(ti6d, 6, 10, QV_TI6D)
QV_INT_TUPLE_LANE(ti6d, 6, 10, 0)
QV_INT_TUPLE_LANE(ti6d, 6, 10, 1)
QV_INT_TUPLE_LANE(ti6d, 6, 10, 2)
QV_INT_TUPLE_LANE(ti6d, 6, 10, 3)
QV_INT_TUPLE_LANE(ti6d, 6, 10, 4)
QV_INT_TUPLE_LANE(ti6d, 6, 10, 5)

QV_INT_TUPLE_NEW(ti10d, 10, 6, QV_TI10D)
QV_INT_TUPLE_LANE(ti10d, 10, 6, 0)
QV_INT_TUPLE_LANE(ti10d, 10, 6, 1)
QV_INT_TUPLE_LANE(ti10d, 10, 6, 2)
QV_INT_TUPLE_LANE(ti10d, 10, 6, 3)
QV_INT_TUPLE_LANE(ti10d, 10, 6, 4)
QV_INT_TUPLE_LANE(ti10d, 10, 6, 5)
QV_INT_TUPLE_LANE(ti10d, 10, 6, 6)
QV_INT_TUPLE_LANE(ti10d, 10, 6, 7)
QV_INT_TUPLE_LANE(ti10d, 10, 6, 8)
QV_INT_TUPLE_LANE(ti10d, 10, 6, 9)

}  // extern "C"
