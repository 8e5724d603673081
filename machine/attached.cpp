// The message of an object value that another persistent structure already
// holds: a stored object belongs to one structure at a time.
#include <cstring>

#include "qv/block.h"
#include "qv/machine.h"
#include "qv/object.h"
#include "qv/render.h"

extern "C" {

void qv_machine__msg_attached(qv_machine_t *m, uint64_t value, uint32_t tag) {
  qv_buffer_t *b = &m->error_msg;
  qv_buffer__add_cstr(b, "the ");
  qv_buffer__add_type_name(b, value, tag, m->program);
  // The value itself is stored elsewhere, or it refers to an object that is.
  const bool itself = tag == QV_OBJECT && value != 0 &&
                      qv_object__owned_by_block(reinterpret_cast<const qv_object_t *>(value));
  qv_buffer__add_cstr(b, itself ? " value is already stored in another persistent structure: store a copy of it, "
                                  "clone(value), or remove it from there first"
                                : " value refers to an object already stored in another persistent structure: store "
                                  "a copy of it, clone(value), whose objects are copies too");
}

void qv_machine__fail_attached(qv_machine_t *m, uint32_t code, uint64_t value, uint32_t tag) {
  // A graph refused for what it holds (a lambda, a value of a type that is
  // never stored, objects nested too deeply) is refused with that cause.
  const char *why = qv_object__take_store_error();
  qv_machine__error(m, code, nullptr);
  qv_machine__begin_msg(m);
  if (why != nullptr && strcmp(why, QV_OBJECT_HELD_ELSEWHERE) != 0) {
    qv_buffer_t *b = &m->error_msg;
    qv_buffer__add_cstr(b, "can't store the ");
    qv_buffer__add_type_name(b, value, tag, m->program);
    qv_buffer__add_cstr(b, " value: ");
    qv_buffer__add_cstr(b, why);
    return;
  }
  qv_machine__msg_attached(m, value, tag);
}

}  // extern "C"
