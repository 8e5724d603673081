// The Tensor type: its messages, element types, and the six type hooks
// (traversal, binary form, creation, release, JSON form).
#include "foundation/buffer_grow.h"
#include "lib/core/tensor_internal.h"
#include "qv/abi.h"
#include "qv/codec.h"
#include "qv/render.h"

using namespace qv_tensor;

extern "C" {

const char *const ERROR_TENSOR_OUT_OF_BOUND = "Tensor position out of bound";
const char *const ERROR_TENSOR_INCORRECT_TYPE = "Incorrect type";
const char *const ERROR_TENSOR_INCORRECT_DIM = "Incorrect dimension";
const char *const ERROR_TENSOR_UNSUPPORTED_TYPE = "Unsupported type, only float and double are supported for now";
const char *const ERROR_TENSOR_DIFFERENT_TYPE = "Tensors have different type";
const char *const ERROR_TENSOR_DIFFERENT_SIZE = "Tensors have different size";
const char *const ERROR_TENSOR_DIMENSION_MISMATCH = "Tensors dimension mismatch";
const char *const ERROR_TENSOR_INITIALIZE_FIRST = "Initialize tensor first";
const char *const ERROR_TENSOR_TOO_LARGE = "Tensor size is too large, over the limit";
const char *const ERROR_TENSOR_INCORRECT_SHAPE = "Incorrect shape";
const char *const ERROR_TENSOR_MATMUL = "MatMul can apply on at least 2 dimensions";
const char *const ERROR_TENSOR_TABLE = "Can convert only 1D or 2D tensors to a table";

uint8_t qv_core_tensor_descriptor__type_size(uint8_t type) { return (uint8_t)elem_bytes(type); }

uint8_t qv_core_tensor_descriptor__type(uint8_t type) {
  return type == QV_TENSOR_I32 || type == QV_TENSOR_I64 ? QV_INT : QV_FLOAT;
}

}  // extern "C"

namespace {

// The binary form's fixed part: nb_dim, type, the shape, the size.
uint32_t head_bytes(const qv_core_tensor_t *t) { return 2 + 4 * (uint32_t)t->descriptor.nb_dim + 4; }

// Bytes of the elements that the binary form carries.
uint32_t element_form_bytes(const qv_core_tensor_t *t) {
  if (t->data == nullptr || t->descriptor.size <= 0) return 0;
  return (uint32_t)t->descriptor.size * elem_bytes(t);
}

void put_i32(uint8_t *p, int32_t v) {
  uint32_t u = (uint32_t)v;
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(u >> (8 * i));
}
int32_t get_i32(const uint8_t *p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; i++) u |= (uint32_t)p[i] << (8 * i);
  return (int32_t)u;
}

// Writes the binary form at `out` (head_bytes + element_form_bytes bytes).
void write_form(const qv_core_tensor_t *t, uint8_t *out) {
  const qv_core_tensor_descriptor_t &d = t->descriptor;
  *out++ = (uint8_t)d.nb_dim;
  *out++ = d.type;
  for (int k = 0; k < d.nb_dim; k++, out += 4) put_i32(out, d.shape[k]);
  put_i32(out, element_form_bytes(t) == 0 ? 0 : d.size);
  out += 4;
  uint32_t n = element_form_bytes(t);
  if (n != 0) memcpy(out, t->data, n);
}

// Whether a stored element count fits its shape. The count must be the
// product of the dimensions, or, where dimensions are 0 (a batch dimension
// of an engine variable), the product of the others; an empty tensor with
// no dimensions has 0. The product is taken in 64 bits and a shape whose
// product passes the element limit is refused.
bool size_fits_shape(int32_t nb_dim, const int32_t *shape, int32_t size) {
  if (size < 0 || size > QV_TENSOR_MAX_SIZE) return false;
  if (nb_dim == 0) return size == 0 || size == 1;
  int64_t all = 1, nonzero = 1;
  for (int k = 0; k < nb_dim; k++) {
    if (shape[k] < 0) return false;
    all *= shape[k];
    if (shape[k] == 0) continue;
    nonzero *= shape[k];
    if (nonzero > QV_TENSOR_MAX_SIZE) return false;
  }
  return size == all || size == nonzero;
}

}  // namespace

extern "C" {

bool qv_core_Tensor__foreach_slots(qv_object_t *, qv_object_type_foreach_slots_action_t *,
                                   qv_object_type_foreach_slots_action_t *, const qv_machine_t *) {
  return true;
}

void qv_core_Tensor__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *) {
  const qv_core_tensor_t *t = as_tensor(self_ptr);
  uint32_t n = head_bytes(t) + element_form_bytes(t);
  if (!qv_codec__reserve(buf, n)) return;
  write_form(t, buf->cursor);
  buf->cursor += n;
}

qv_type_t qv_core_Tensor__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *) {
  s->u = 0;
  uint64_t left = qv_codec__remaining(buf);
  if (left < 6) return QV_DECODE_FAILED;
  const uint8_t *p = buf->cursor;
  uint8_t nb_dim = p[0], type = p[1];
  if (nb_dim > QV_TENSOR_MAX_DIM || type >= QV_TENSOR_TYPE_COUNT) return QV_DECODE_FAILED;
  uint64_t head = 2 + 4ull * nb_dim + 4;
  if (left < head) return QV_DECODE_FAILED;
  int32_t shape[QV_TENSOR_MAX_DIM] = {};
  for (int k = 0; k < nb_dim; k++) shape[k] = get_i32(p + 2 + 4 * k);
  int32_t size = get_i32(p + 2 + 4 * nb_dim);
  if (!size_fits_shape(nb_dim, shape, size)) return QV_DECODE_FAILED;
  uint64_t bytes = (uint64_t)size * elem_bytes(type);
  if (left - head < bytes) return QV_DECODE_FAILED;
  void *data = qv_malloc_tls(bytes);
  if (data == nullptr) return QV_DECODE_FAILED;
  qv_object_t *obj = qv_core_Tensor__create();
  if (obj == nullptr) {
    qv_free_tls(data, bytes);
    return QV_DECODE_FAILED;
  }
  qv_core_tensor_t *t = as_tensor(obj);
  obj->owner = owner;
  obj->refcount = owner == nullptr ? 1 : 0;
  qv_core_tensor_descriptor_t &d = t->descriptor;
  d.nb_dim = (int8_t)nb_dim;
  d.type = type;
  for (int k = 0; k < nb_dim; k++) d.shape[k] = shape[k];
  d.size = size;
  d.bytes = (int32_t)bytes;
  if (bytes != 0) memcpy(data, p + head, bytes);
  t->data = data;
  buf->cursor += head + bytes;
  s->o = obj;
  return QV_OBJECT;
}

qv_object_t *qv_core_Tensor__create(void) {
  auto *t = static_cast<qv_core_tensor_t *>(qv_malloc_tls(sizeof(qv_core_tensor_t)));
  if (t == nullptr) return nullptr;
  memset(t, 0, sizeof *t);
  t->header.refcount = 1;
  t->header.type = qv_core_Tensor;
  t->descriptor.batchDim = -1;
  return &t->header;
}

void qv_core_Tensor__finalize(qv_object_t *self_ptr, qv_machine_t *ctx) {
  qv_core_tensor_t *t = as_tensor(self_ptr);
  if (t->view_of != nullptr) {
    qv_object__un_mark(t->view_of, ctx);
  } else if (t->data != nullptr) {
    qv_free_tls(t->data, (size_t)t->descriptor.bytes);
  }
  qv_free_tls(t, sizeof *t);
}

void qv_core_tensor__finalize(qv_core_tensor_t *t, qv_machine_t *m) { qv_core_Tensor__finalize(&t->header, m); }

// The bytes of the ABI header and the binary form, written into the buffer
// and then expanded in place into lowercase hex digits.
void qv_core_Tensor__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  const qv_core_tensor_t *t = as_tensor(self_ptr);
  qv_buffer__add_str(buf, "{\"", 2);
  qv_buffer__add_cstr(buf, qv_buffer_type_header);
  qv_buffer__add_str(buf, "\":\"", 3);
  qv_buffer__add_type_qname(buf, reinterpret_cast<uint64_t>(self_ptr), QV_OBJECT, prog);
  qv_buffer__add_cstr(buf, "\",\"data\":\"");
  // The renderers call this inside their failable scope: a text that
  // cannot be had writes nothing and they report it.
  const uint32_t n = 8 + head_bytes(t) + element_form_bytes(t);
  if ((uint64_t)2 * n > UINT32_MAX) return qv_buffer__lost("buffer beyond 4 GiB", (uint64_t)2 * n);
  if (!qv_buffer__ensure(buf, 2 * n)) return;
  uint8_t *start = buf->data + buf->size;
  const qv_abi_t *abi = prog != nullptr ? prog->abi : nullptr;
  uint16_t stamp = abi != nullptr ? abi->stamp : 0;
  uint32_t version = abi != nullptr ? abi->version : 0;
  uint8_t header[8] = {(uint8_t)QV_ABI_MAJOR, (uint8_t)(QV_ABI_MAJOR >> 8), (uint8_t)stamp, (uint8_t)(stamp >> 8),
                       (uint8_t)version,      (uint8_t)(version >> 8),      (uint8_t)(version >> 16),
                       (uint8_t)(version >> 24)};
  memcpy(start, header, 8);
  write_form(t, start + 8);
  static const char digits[] = "0123456789abcdef";
  for (uint32_t i = n; i-- > 0;) {
    uint8_t b = start[i];
    start[2 * i] = (uint8_t)digits[b >> 4];
    start[2 * i + 1] = (uint8_t)digits[b & 15];
  }
  buf->size += 2 * n;
  qv_buffer__add_str(buf, "\"}", 2);
}

}  // extern "C"
