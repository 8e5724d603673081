// Tagged values and a machine that calls natives with a receiver and
// arguments on the value stack, as the fixtures of the native tests use
// them.
#ifndef QV_TESTS_SUPPORT_NATIVE_CALLS_H
#define QV_TESTS_SUPPORT_NATIVE_CALLS_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "qv/machine.h"
#include "qv/program.h"

namespace native_calls {

// A tagged value.
struct V {
  uint64_t v = 0;
  uint32_t tag = QV_NULL;
};
inline V Int(int64_t i) { return V{(uint64_t)i, QV_INT}; }
inline V Float(double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  return V{u, QV_FLOAT};
}
inline V Null() { return V{0, QV_NULL}; }
inline V Obj(const void *o) { return V{(uint64_t)(uintptr_t)o, QV_OBJECT}; }

// A machine over a program, with native calls.
class NativeCaller {
 public:
  qv_machine_t *m;
  uint32_t code = 0;
  std::string message;

  explicit NativeCaller(qv_program_t *program) {
    m = qv_machine__create(64ull << 20);
    m->program = program;
  }
  ~NativeCaller() { qv_machine__destroy(m); }
  NativeCaller(const NativeCaller &) = delete;
  NativeCaller &operator=(const NativeCaller &) = delete;

  // Calls a native on a receiver with arguments; the machine's error moves
  // into `code` and `message`. An object result keeps a reference of its
  // own (drop() gives it up); a native without a result gives null.
  V call(qv_native_fn fn, V self, std::initializer_list<V> args = {}) {
    m->error_code = 0;
    m->error_msg.size = 0;
    uint32_t base = m->stack.size;
    push(self);
    for (const V &a : args) push(a);
    qv_frame_t *saved = m->frames.cur;
    qv_frame_t *f = qv_machine__new_frame(m);
    f->kind = QV_FRAME_NATIVE;
    f->native = fn;
    f->base = base + 1;
    fn(m);
    V r{m->stack.data[base].u, m->stack.types[base]};
    // A native without a result leaves the receiver in the result slot.
    if (r.v == self.v && r.tag == self.tag) r = V{};
    if (r.tag == QV_OBJECT && r.v != 0) qv_object__mark((qv_object_t *)(uintptr_t)r.v);
    while (m->stack.size > base) {
      uint32_t s = --m->stack.size;
      if (m->stack.types[s] == QV_OBJECT && m->stack.data[s].u != 0)
        qv_object__un_mark((qv_object_t *)m->stack.data[s].u, m);
    }
    m->frames.cur = saved;
    take_error();
    return r;
  }
  // Moves the machine's error into code and message.
  void take_error() {
    code = m->error_code;
    message.assign((const char *)m->error_msg.data, m->error_msg.size);
    m->error_code = 0;
    m->error_msg.size = 0;
    m->halted = 0;
  }
  void drop(V x) {
    if (x.tag == QV_OBJECT && x.v != 0) qv_object__un_mark((qv_object_t *)(uintptr_t)x.v, m);
  }

 private:
  void push(const V &a) {
    if (a.tag == QV_OBJECT && a.v != 0) qv_object__mark((qv_object_t *)(uintptr_t)a.v);
    qv_machine__push(m, a.v, a.tag);
  }
};

}  // namespace native_calls

#endif
