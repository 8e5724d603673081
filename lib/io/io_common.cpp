// File objects, the type header of the in-memory types and the allocation
// of native io objects.
#include <cstring>

#include "lib/io/io_native.h"
#include "qv/memory.h"
#include "qv/render.h"

namespace {

// Field positions of File.
constexpr uint32_t kFilePath = 0;
constexpr uint32_t kFileSize = 1;
constexpr uint32_t kFileModified = 2;

}  // namespace

extern "C" {

qv_object_t *qv_io_file__create(qv_machine_t *m, const char *path, uint32_t length, bool is_dir, int64_t size,
                                int64_t mtime_us, qv_object_t *reuse) {
  qv_object_t *file = qv_object__create_by_type_id(m->program, qv_io_File);
  if (file == nullptr) return nullptr;
  qv_object_t *text;
  // A directory whose path lacks the final '/' cannot share the given String: "src" is stored as
  // the new text "src/", while "src/" or the path of a file is taken as it is.
  if (reuse != nullptr && !(is_dir && (length == 0 || path[length - 1] != '/'))) {
    text = reuse;
    // This extra reference is the one given up after the path is set, so the caller's own
    // reference to the String stays untouched. The two branches that create a text give up their
    // first reference at the same place.
    qv_object__mark(text);
  } else if (is_dir && (length == 0 || path[length - 1] != '/')) {
    text = qv_core_string__create_from2(path, length, "/", 1);
  } else {
    text = qv_core_string__create_from(path, length);
  }
  bool ok = qv_object__set_at(file, kFilePath, reinterpret_cast<uint64_t>(text), QV_OBJECT, m);
  qv_object__un_mark(text, m);
  // A directory skips this step, which leaves its size null.
  if (ok && !is_dir) ok = qv_object__set_at(file, kFileSize, (uint64_t)size, QV_INT, m);
  if (ok) ok = qv_object__set_at(file, kFileModified, (uint64_t)mtime_us, QV_TIME, m);
  if (!ok) {
    qv_object__un_mark(file, m);
    return nullptr;
  }
  return file;
}

void qv_io__type_header_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_buffer__add_cstr(buf, "{\"");
  qv_buffer__add_cstr(buf, qv_buffer_type_header);
  qv_buffer__add_cstr(buf, "\":\"");
  qv_buffer__add_type_name_by_id(buf, self_ptr->type, prog);
  qv_buffer__add_cstr(buf, "\"}");
}

qv_object_t *qv_io__new_object(uint32_t size, uint32_t type) {
  qv_object_t *o = static_cast<qv_object_t *>(qv_calloc_tls(size));
  if (o == nullptr) return nullptr;
  o->refcount = 1;
  o->type = type;
  return o;
}

// The object's header does not hold its size, so the caller must pass the one given to
// qv_io__new_object.
void qv_io__free_object(qv_object_t *obj, uint32_t size) { qv_free_tls(obj, size); }

}  // extern "C"
