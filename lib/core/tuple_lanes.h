// The lanes of the tuple primitives: N lanes of W bits in one u64, bit j of
// lane k at bit j * N + k; the messages of the constructors' checks.
#ifndef QV_LIB_CORE_TUPLE_LANES_H
#define QV_LIB_CORE_TUPLE_LANES_H

#include <cstdint>

#include "lib/core/native.h"
#include "qv/morton.h"

namespace qv_tuple {

inline const char *const kOverflow[10] = {
    "argument x0 overflow\n", "argument x1 overflow\n", "argument x2 overflow\n", "argument x3 overflow\n",
    "argument x4 overflow\n", "argument x5 overflow\n", "argument x6 overflow\n", "argument x7 overflow\n",
    "argument x8 overflow\n", "argument x9 overflow\n",
};
inline const char *const kNotFinite[4] = {
    "argument x0 NaN or infinite\n",
    "argument x1 NaN or infinite\n",
    "argument x2 NaN or infinite\n",
    "argument x3 NaN or infinite\n",
};

template <uint32_t N, uint32_t W>
inline uint64_t pack(const uint64_t (&lanes)[N]) {
  if constexpr (N == 2 && W == 32) return qv_morton__join2((uint32_t)lanes[0], (uint32_t)lanes[1]);
  return qv_morton__interleave64(lanes, N, W);
}

template <uint32_t N, uint32_t W>
inline uint64_t lane(uint64_t code, uint32_t k) {
  return qv_morton__lane64(code, N, W, k);
}

}  // namespace qv_tuple

#endif
