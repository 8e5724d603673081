// Tensor copies and the stored form of held tensors for the ml natives,
// and the hex JSON form of GaussianND and PCA.
#include "foundation/buffer_grow.h"
#include "lib/algebra/ml_internal.h"
#include "qv/abi.h"
#include "qv/render.h"

namespace qv_ml {

// Copies tensors by value and moves them to and from the stored form, where a missing tensor is
// written as null and read back as a new empty one. copy_into shapes the target before it copies
// the elements, and copy_of wraps it with a fresh tensor that the caller must release. The JSON
// hook at the end runs the save hook of the object's type into a temporary buffer and prints the
// bytes as hex digits.
bool copy_into(qv_core_tensor_t *dst, const qv_core_tensor_t *src, qv_machine_t *m) {
  if (dst == src) return true;
  const qv_core_tensor_descriptor_t &s = src->descriptor;
  // An empty source empties the target too, but its element type is still carried over.
  if (s.nb_dim == 0 || s.size <= 0) {
    qv_core_tensor__reset_internal(dst);
    dst->descriptor.type = s.type;
    return true;
  }
  int64_t dims[QV_TENSOR_MAX_DIM];
  for (int k = 0; k < s.nb_dim; k++) dims[k] = s.shape[k];
  if (!qv_core_tensor__init_xd(dst, s.nb_dim, dims, s.type, m)) return false;
  // The init call receives only dimensions and type, so the batch dimension has to be set
  // separately.
  dst->descriptor.batchDim = s.batchDim;
  if (src->data != nullptr) memcpy(dst->data, src->data, (size_t)s.size * elem_bytes(s.type));
  return true;
}

qv_core_tensor_t *copy_of(const qv_core_tensor_t *src, qv_machine_t *m) {
  qv_core_tensor_t *t = new_tensor();
  if (t == nullptr) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return nullptr;
  }
  if (!copy_into(t, src, m)) {
    // The half-made tensor is released here, so a null result leaves the caller nothing to clean
    // up.
    release(t, m);
    return nullptr;
  }
  return t;
}

void save_tensor(const qv_core_tensor_t *t, qv_buffer_t *buf, const qv_program_t *prog) {
  if (t == nullptr) {
    qv_slot__save(0, QV_NULL, buf, prog);
    return;
  }
  qv_slot__save((uint64_t)(uintptr_t)t, QV_OBJECT, buf, prog);
}

bool load_tensor(qv_core_tensor_t **out, qv_buffer_t *buf, const qv_machine_t *ctx) {
  *out = nullptr;
  // The output was set to null first, so after a failed load the caller can tell that it holds no
  // tensor.
  qv_slot_t s{};
  qv_type_t tag = qv_slot__load(&s, nullptr, buf, ctx);
  if (tag == QV_NULL) {
    *out = new_tensor();
    // Loading therefore never succeeds with a null tensor, and users of the result need no null
    // test.
    return *out != nullptr;
  }
  if (tag != QV_OBJECT || s.o == nullptr) return false;
  // The second test refuses the object when the tensor type id is 0, where equal ids would prove
  // nothing.
  if (s.o->type != qv_core_Tensor || qv_core_Tensor == 0) {
    // The loaded object is of another type and nobody else will hold it, so it is given up here.
    qv_object__un_mark(s.o, const_cast<qv_machine_t *>(ctx));
    return false;
  }
  *out = as_tensor(s.o);
  return true;
}

}  // namespace qv_ml

extern "C" void qv_ml_GaussianND__to_json(const qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_buffer__add_cstr(buf, "{\"_type\":\"");
  qv_buffer__add_type_qname(buf, (uint64_t)(uintptr_t)obj, QV_OBJECT, prog);
  qv_buffer__add_cstr(buf, "\",\"data\":\"");
  // The ABI header and the saved form, as hex digits.
  qv_buffer_t s{};
  // Without a program or an ABI the stamp and version are written as 0, so the header keeps its 8
  // bytes: two for the major number, two for the stamp, four for the version, each lowest byte
  // first.
  const qv_abi_t *abi = prog != nullptr ? prog->abi : nullptr;
  const uint16_t stamp = abi != nullptr ? abi->stamp : 0;
  const uint32_t version = abi != nullptr ? abi->version : 0;
  const uint8_t header[8] = {(uint8_t)QV_ABI_MAJOR, (uint8_t)(QV_ABI_MAJOR >> 8), (uint8_t)stamp,
                             (uint8_t)(stamp >> 8),  (uint8_t)version,             (uint8_t)(version >> 8),
                             (uint8_t)(version >> 16), (uint8_t)(version >> 24)};
  (void)qv_codec__save_failed();
  // The type id is checked against the table size before it is used as an index.
  const qv_program_type_t *type =
      prog != nullptr && obj->type < prog->types.size ? &prog->types.data[obj->type] : nullptr;
  // An object without a save hook shows the header alone, which is 16 hex digits.
  if (qv_codec__write_bytes(&s, header, 8) && type != nullptr && type->header.save != nullptr)
    type->header.save(const_cast<qv_object_t *>(obj), &s, prog);
  if (qv_codec__save_failed()) {
    // No part of a form that could not be had is shown.
    qv_free_tls(s.data, s.capacity);
    return qv_buffer__lost("saved form", s.size);
  }
  qv_buffer__add_hex(buf, s.data, (uint32_t)(s.cursor - s.data));
  qv_free_tls(s.data, s.capacity);
  qv_buffer__add_str(buf, "\"}", 2);
}
