// Raw slot words of test values: a float's bits and back, a pointer's.
#ifndef QV_TESTS_SUPPORT_VALUES_H
#define QV_TESTS_SUPPORT_VALUES_H

#include <cstdint>
#include <cstring>

namespace qv_test {

inline uint64_t f64(double d) {
  uint64_t v;
  memcpy(&v, &d, 8);
  return v;
}
inline double as_f64(uint64_t v) {
  double d;
  memcpy(&d, &v, 8);
  return d;
}
inline uint64_t ptr(const void *p) { return (uint64_t)(uintptr_t)p; }

}  // namespace qv_test

#endif
