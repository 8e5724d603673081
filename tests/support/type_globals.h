// The type-id globals a test program publishes, saved when a fixture starts
// and put back when it goes, so that one test's program does not leak into
// the next.
#ifndef QV_TESTS_SUPPORT_TYPE_GLOBALS_H
#define QV_TESTS_SUPPORT_TYPE_GLOBALS_H

#include <cstdint>
#include <utility>
#include <vector>

#include "qv/core_types.h"
#include "qv/std_types.h"

namespace qv_test {

class SavedGlobals {
 public:
  ~SavedGlobals() {
    for (auto &s : saved_) *s.first = s.second;
  }

 protected:
  SavedGlobals() = default;
  void save(uint32_t *global) { saved_.push_back({global, *global}); }

 private:
  std::vector<std::pair<uint32_t *, uint32_t>> saved_;
};

// The core library's type ids.
class CoreGlobals : public SavedGlobals {
 public:
  CoreGlobals() {
#define QV_SAVE_CORE(name) save(&qv_core_##name);
    QV_CORE_TYPES(QV_SAVE_CORE)
#undef QV_SAVE_CORE
  }
};

// The type ids of every standard library: core, runtime, io, math, util.
class StdGlobals : public SavedGlobals {
 public:
  StdGlobals() {
#define QV_SAVE_CORE(name) save(&qv_core_##name);
#define QV_SAVE_RUNTIME(name) save(&qv_runtime_##name);
#define QV_SAVE_IO(name) save(&qv_io_##name);
#define QV_SAVE_MATH(name) save(&qv_math_##name);
#define QV_SAVE_UTIL(name) save(&qv_util_##name);
    QV_CORE_TYPES(QV_SAVE_CORE)
    QV_RUNTIME_TYPES(QV_SAVE_RUNTIME)
    QV_IO_TYPES(QV_SAVE_IO)
    QV_MATH_TYPES(QV_SAVE_MATH)
    QV_UTIL_TYPES(QV_SAVE_UTIL)
#undef QV_SAVE_CORE
#undef QV_SAVE_RUNTIME
#undef QV_SAVE_IO
#undef QV_SAVE_MATH
#undef QV_SAVE_UTIL
  }
};

}  // namespace qv_test

#endif
