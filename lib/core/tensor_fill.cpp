// The natives of Tensor that write many elements at once: append (a value,
// an Array of values or a whole tensor, growing the first dimension) and
// fill (from a value, a repeated Array or a tensor of the same shape, with
// element conversion).
#include <type_traits>

#include "lib/core/tensor_internal.h"
#include "qv/array.h"

using namespace qv_tensor;

namespace {

qv_core_tensor_t *receiver(qv_machine_t *m) {
  qv_core_tensor_t *t = tensor_of(qv_native__self(m), qv_native__self_tag(m));
  if (t == nullptr) fail(m, QV_ERROR_WRONG_PARAM_TYPE, "Tensor expected");
  return t;
}

uint8_t *element(qv_core_tensor_t *t, int64_t i) { return static_cast<uint8_t *>(t->data) + i * elem_bytes(t); }

void append_value(qv_machine_t *m, qv_core_tensor_t *r, uint32_t tag, uint64_t v) {
  qv_core_tensor_descriptor_t &d = r->descriptor;
  if (!(d.nb_dim == 1 || (d.nb_dim == 2 && d.shape[1] == 1)))
    return fail(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
  if (!qv_core_tensor__increase_capacity(r, 1, m)) return;
  qv_core_tensor__unsafe_set(r, (uint32_t)d.size, (int32_t)tag, (int64_t)v, m);
  d.shape[0]++;
  d.size++;
}

void append_array(qv_machine_t *m, qv_core_tensor_t *r, const qv_core_array_t *a) {
  qv_core_tensor_descriptor_t &d = r->descriptor;
  int64_t n = a->size;
  if (!(d.nb_dim == 1 || (d.nb_dim == 2 && d.shape[1] == n)))
    return fail(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
  if (n > QV_TENSOR_MAX_SIZE) return fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_TOO_LARGE);
  if (!qv_core_tensor__increase_capacity(r, (int32_t)n, m)) return;
  for (int64_t i = 0; i < n; i++) {
    const qv_core_array_cell_t &c = a->cells[i];
    if (c.tag != QV_INT && c.tag != QV_FLOAT) {
      fail(m, QV_ERROR_WRONG_PARAM_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
      continue;
    }
    qv_core_tensor__unsafe_set(r, (uint32_t)(d.size + i), (int32_t)c.tag, (int64_t)c.payload, m);
  }
  d.shape[0] += d.nb_dim == 1 ? (int32_t)n : 1;
  d.size += (int32_t)n;
}

void append_tensor(qv_machine_t *m, qv_core_tensor_t *r, const qv_core_tensor_t *v) {
  qv_core_tensor_descriptor_t &d = r->descriptor;
  const qv_core_tensor_descriptor_t &vd = v->descriptor;
  if (vd.type != d.type) return fail(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_INCORRECT_TYPE);
  if (vd.nb_dim < 1 || vd.nb_dim > 7) return fail(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
  uint32_t eb = elem_bytes(r);
  int64_t vsize = vd.size > 0 && v->data != nullptr ? vd.size : 0;
  // An empty stack whose slices have a shape ([0, 3]) keeps it: it grows
  // as when it holds slices already. Any other empty tensor becomes a stack
  // of one V.
  bool slices_shaped = d.nb_dim >= 2;
  for (int k = 1; slices_shaped && k < d.nb_dim; k++) slices_shaped = d.shape[k] != 0;
  if (d.size <= 0 && !slices_shaped) {
    if ((int64_t)d.bytes < vsize * eb) {
      uint64_t bytes = (uint64_t)vsize * eb * 4;
      if (bytes > INT32_MAX) bytes = INT32_MAX;
      if (!replace_storage(r, bytes, 0, m)) return;
    }
    if (vsize != 0) memmove(r->data, v->data, (size_t)(vsize * eb));
    d.size = (int32_t)vsize;
    d.nb_dim = (int8_t)(vd.nb_dim + 1);
    d.shape[0] = 1;
    for (int k = 0; k < vd.nb_dim; k++) d.shape[k + 1] = vd.shape[k];
    mark_dirty(r);
    return;
  }
  // The receiver keeps its shape: a vector grows by a vector, a stack of
  // n-1 dimensional tensors by one more of them or by a stack of them.
  bool fits = false;
  if (d.nb_dim == 1) {
    fits = vd.nb_dim == 1;
  } else if (d.nb_dim >= 2) {
    int lower = vd.nb_dim == d.nb_dim - 1 ? 0 : vd.nb_dim == d.nb_dim ? 1 : -1;
    fits = lower >= 0;
    for (int k = 1; fits && k < d.nb_dim; k++) fits = vd.shape[k - 1 + lower] == d.shape[k];
  }
  if (!fits) return fail(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_DIMENSION_MISMATCH);
  if (vsize > QV_TENSOR_MAX_SIZE) return fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_TOO_LARGE);
  int32_t vshape0 = vd.shape[0];
  bool one_fewer = d.nb_dim > 1 && vd.nb_dim == d.nb_dim - 1;
  if (!qv_core_tensor__increase_capacity(r, (int32_t)vsize, m)) return;
  // v may be r itself: its data is read after the growth.
  if (vsize != 0) memmove(element(r, d.size), v->data, (size_t)(vsize * eb));
  d.size += (int32_t)vsize;
  d.shape[0] += one_fewer ? 1 : vshape0;
  mark_dirty(r);
}

// Element conversion of fill from a tensor of another type.
template <typename To, typename From>
void convert(uint8_t *out, const uint8_t *in, int64_t n) {
  for (int64_t i = 0; i < n; i++) {
    From x;
    memcpy(&x, in + i * sizeof(From), sizeof x);
    To y;
    if constexpr (std::is_same_v<To, int32_t> && std::is_floating_point_v<From>) {
      y = to_i32((double)x);
    } else if constexpr (std::is_same_v<To, int64_t> && std::is_floating_point_v<From>) {
      y = to_i64((double)x);
    } else if constexpr (std::is_same_v<To, int32_t>) {
      y = (int32_t)(uint32_t)(uint64_t)x;
    } else {
      y = (To)x;
    }
    memcpy(out + i * sizeof(To), &y, sizeof y);
  }
}

template <typename To>
bool convert_from(uint8_t *out, uint8_t from, const uint8_t *in, int64_t n) {
  switch (from) {
    case QV_TENSOR_I32:
      convert<To, int32_t>(out, in, n);
      return true;
    case QV_TENSOR_I64:
      convert<To, int64_t>(out, in, n);
      return true;
    case QV_TENSOR_F32:
      convert<To, float>(out, in, n);
      return true;
    case QV_TENSOR_F64:
      convert<To, double>(out, in, n);
      return true;
    default:
      return false;
  }
}

// An initialised tensor without elements (a dimension of 0) is filled from
// one of the same shape by copying nothing; any other pair goes through the
// shape check of the other operations.
bool same_empty_shape(const qv_core_tensor_descriptor_t &a, const qv_core_tensor_descriptor_t &b, qv_machine_t *m) {
  if (b.size < 1 && b.nb_dim == 0) {
    fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_INITIALIZE_FIRST);
    return false;
  }
  if (b.size != 0) {
    fail(m, QV_ERROR_DIMENSIONS_MISMATCH, ERROR_TENSOR_DIFFERENT_SIZE);
    return false;
  }
  bool same = a.nb_dim == b.nb_dim;
  for (int k = 0; same && k < a.nb_dim; k++) same = a.shape[k] == b.shape[k];
  if (!same) fail(m, QV_ERROR_DIMENSIONS_MISMATCH, ERROR_TENSOR_DIMENSION_MISMATCH);
  return same;
}

bool fill_from_tensor(qv_machine_t *m, qv_core_tensor_t *r, const qv_core_tensor_t *v) {
  if (r->descriptor.size == 0 ? !same_empty_shape(r->descriptor, v->descriptor, m)
                              : !qv_core_tensor_descriptor__check_dim(&r->descriptor, &v->descriptor, m))
    return false;
  int64_t n = r->descriptor.size;
  uint8_t to = r->descriptor.type, from = v->descriptor.type;
  uint8_t *out = static_cast<uint8_t *>(r->data);
  const uint8_t *in = static_cast<const uint8_t *>(v->data);
  if (n != 0 && (out == nullptr || in == nullptr)) return false;
  if (to == from) {
    if (n == 0) return true;
    memmove(out, in, (size_t)(n * elem_bytes(to)));
    return true;
  }
  bool ok = false;
  switch (to) {
    case QV_TENSOR_I32:
      ok = convert_from<int32_t>(out, from, in, n);
      break;
    case QV_TENSOR_I64:
      ok = convert_from<int64_t>(out, from, in, n);
      break;
    case QV_TENSOR_F32:
      ok = convert_from<float>(out, from, in, n);
      break;
    case QV_TENSOR_F64:
      ok = convert_from<double>(out, from, in, n);
      break;
  }
  if (!ok) fail(m, QV_ERROR_WRONG_PARAM_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
  return ok;
}

}  // namespace

extern "C" {

void qv_core_Tensor__append(qv_machine_t *m) {
  qv_core_tensor_t *r = receiver(m);
  if (r == nullptr) return;
  uint32_t tag = qv_native__arg_tag(m, 0);
  uint64_t v = qv_native__arg(m, 0);
  if (tag == QV_INT || tag == QV_FLOAT) return append_value(m, r, tag, v);
  if (const qv_object_t *a = qv_native__object_of(v, (qv_type_t)tag, qv_core_Array))
    return append_array(m, r, reinterpret_cast<const qv_core_array_t *>(a));
  if (const qv_core_tensor_t *t = tensor_of(v, (qv_type_t)tag)) return append_tensor(m, r, t);
  fail(m, QV_ERROR_WRONG_PARAM_TYPE, ERROR_TENSOR_INCORRECT_TYPE);
}

void qv_core_Tensor__fill(qv_machine_t *m) {
  qv_core_tensor_t *r = receiver(m);
  if (r == nullptr) return;
  const qv_core_tensor_descriptor_t &d = r->descriptor;
  // A tensor shaped with a dimension of 0 is initialised: filling it
  // writes nothing. Only one never shaped (or reset) has to be first.
  if ((d.size < 1 && d.nb_dim == 0) || (d.size > 0 && r->data == nullptr))
    return fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_INITIALIZE_FIRST);
  uint32_t tag = qv_native__arg_tag(m, 0);
  uint64_t v = qv_native__arg(m, 0);
  uint32_t eb = elem_bytes(r);
  if (tag == QV_INT || tag == QV_FLOAT) {
    uint8_t one[16] = {};  // a complex element gets 0 as its imaginary part
    store_value(d.type, one, tag, v);
    for (int64_t i = 0; i < d.size; i++) memcpy(element(r, i), one, eb);
  } else if (const qv_object_t *obj = qv_native__object_of(v, (qv_type_t)tag, qv_core_Array)) {
    const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(obj);
    if (a->size == 0) return fail(m, QV_ERROR_WRONG_PARAM_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
    uint32_t written = 0;
    for (int64_t i = 0; i < d.size; i++) {
      const qv_core_array_cell_t &c = a->cells[i % a->size];
      if (!store_value(d.type, element(r, i), c.tag, c.payload)) {
        fail(m, QV_ERROR_WRONG_PARAM_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
        break;
      }
      written++;
    }
    if (written == 0) return;
  } else if (const qv_core_tensor_t *src = tensor_of(v, (qv_type_t)tag)) {
    if (!fill_from_tensor(m, r, src)) return;
  } else {
    return fail(m, QV_ERROR_WRONG_PARAM_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
  }
  mark_dirty(r);
}

}  // extern "C"
