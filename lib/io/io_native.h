// What the natives of the io library share: their receivers, the File
// objects they hand out and the type header that the to_json hooks of the
// reader, writer and walker types write.
#ifndef QV_LIB_IO_IO_NATIVE_H
#define QV_LIB_IO_IO_NATIVE_H

#include <cstdint>

#include "lib/core/native.h"
#include "qv/std_types.h"

// The receiver when it is an object of type `type`, else null with
// wrong_param_type set.
template <typename T>
T *qv_io__self(qv_machine_t *m, uint32_t type, const char *type_name) {
  qv_object_t *o = qv_native__object_of(qv_native__self(m), qv_native__self_tag(m), type);
  if (o == nullptr) {
    qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, type_name);
    qv_native__msg(m, " expected");
    return nullptr;
  }
  return reinterpret_cast<T *>(o);
}

extern "C" {

// A new File (one reference): `path` as its path, with a '/' appended for a
// directory that lacks one; the size for a file (null for a directory) and
// the modification time in microseconds. `reuse`, when given, is a String
// holding exactly `path` that becomes the path instead of a copy.
qv_object_t *qv_io_file__create(qv_machine_t *m, const char *path, uint32_t length, bool is_dir, int64_t size,
                                int64_t mtime_us, qv_object_t *reuse);

// {"_type":"io.<Type>"}: the JSON form of the types that live only in memory.
void qv_io__type_header_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);

// An allocation of a native object of `size` bytes: zeroed, reference count
// 1, the type id set. Null when memory runs out.
qv_object_t *qv_io__new_object(uint32_t size, uint32_t type);
void qv_io__free_object(qv_object_t *obj, uint32_t size);

}  // extern "C"

#endif
