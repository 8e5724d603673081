// The natives of Tensor that shape it, address single elements, describe it
// and convert it: init, get, getImag, set, setImag, add, setCapacity, sum,
// size, type, shape, dim, initPos, incPos, clone, copyElementsFrom, reset,
// toTable and toString. append and fill live in tensor_fill.cpp.
#include <cmath>

#include "lib/core/tensor_internal.h"
#include "qv/array.h"
#include "qv/table.h"

using namespace qv_tensor;

namespace {

// The receiver, or null with the error set.
qv_core_tensor_t *receiver(qv_machine_t *m) {
  // Each native in this file starts here and returns at once on null, because the error is already
  // on the machine.
  qv_core_tensor_t *t = tensor_of(qv_native__self(m), qv_native__self_tag(m));
  if (t == nullptr) fail(m, QV_ERROR_WRONG_PARAM_TYPE, "Tensor expected");
  return t;
}

// Gives argument i as an object of the wanted type, or null, so a missing type match shows up as
// null and is reported by the caller in its own terms.
qv_object_t *arg_object(const qv_machine_t *m, uint32_t i, uint32_t type) {
  return qv_native__object_of(qv_native__arg(m, i), qv_native__arg_tag(m, i), type);
}

// The element at the position given as argument `arg`, or null.
uint8_t *element_of(qv_machine_t *m, qv_core_tensor_t *t, uint32_t arg) {
  uint32_t offset = 0;
  if (!qv_core_tensor__check_pos(t, arg_object(m, arg, qv_core_Array), &offset)) return nullptr;
  // The position is also held against the storage really present. For f64 and 48 bytes, offset 5
  // ends at 6 * 8 = 48 and fits, while offset 6 would end at 56. Adding 1ull makes the sum 64 bits
  // wide, so it cannot wrap.
  if (t->data == nullptr || (uint64_t)(offset + 1ull) * elem_bytes(t) > (uint64_t)(int64_t)t->descriptor.bytes)
    return nullptr;
  return static_cast<uint8_t *>(t->data) + (uint64_t)offset * elem_bytes(t);
}

// In these two types an element is a real part followed by an imaginary part of the same width, so
// code that reads one number per element must treat them apart.
bool is_complex(uint8_t type) { return type == QV_TENSOR_C64 || type == QV_TENSOR_C128; }

// A new Array of n ints, all `fill` or the tensor's dimensions.
qv_object_t *int_array(const qv_core_tensor_t *t, bool dims) {
  uint32_t n = (uint32_t)t->descriptor.nb_dim;
  qv_object_t *obj = qv_core_array__create_with_capacity(n);
  if (obj == nullptr) return nullptr;
  qv_core_array_t *a = reinterpret_cast<qv_core_array_t *>(obj);
  // With dims set the cells get the shape, otherwise zeros: for [2, 3] that is [2, 3] or [0, 0].
  // The size is set once the cells are filled.
  for (uint32_t k = 0; k < n; k++)
    a->cells[k] = qv_core_array_cell_t{dims ? (uint64_t)(int64_t)t->descriptor.shape[k] : 0u, QV_INT, 0};
  a->size = n;
  return obj;
}

// Copying through memcpy reads a value from raw bytes without demanding alignment or breaking the
// aliasing rules; write does the same in the other direction.
template <typename T>
T read(const uint8_t *at) {
  T v;
  memcpy(&v, at, sizeof v);
  return v;
}
template <typename T>
void write(uint8_t *at, T v) {
  memcpy(at, &v, sizeof v);
}

}  // namespace

extern "C" {

void qv_core_Tensor__init(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t == nullptr) return;
  uint64_t etype = qv_native__arg(m, 0);
  // The upper 32 bits of an enum value carry the element type, the same packing that the type
  // native builds for its result.
  uint32_t type = (uint32_t)(etype >> 32);
  const qv_object_t *shape_obj = arg_object(m, 1, qv_core_Array);
  int32_t count = 0;
  // The tag, the range of the type and the shape array are all tested before anything is changed,
  // so a refused call leaves the tensor as it was.
  if (qv_native__arg_tag(m, 0) != QV_ENUM || type >= QV_TENSOR_TYPE_COUNT || shape_obj == nullptr ||
      !qv_core_tensor__check_shape(shape_obj, &count, false))
    return fail(m, QV_ERROR_WRONG_PARAMS, ERROR_TENSOR_INCORRECT_SHAPE);
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(shape_obj);
  int64_t dims[QV_TENSOR_MAX_DIM] = {};
  // The loop has no limit of its own: it relies on the shape check above having accepted the
  // array, both for its length and for its cells.
  for (uint32_t k = 0; k < a->size; k++) dims[k] = (int64_t)a->cells[k].payload;
  shape(t, (uint8_t)type, (int32_t)a->size, dims, count, m);
}

void qv_core_Tensor__get(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t == nullptr) return;
  uint8_t *at = element_of(m, t, 0);
  // A bad position, an argument that is no Array and missing storage all come back as null and are
  // reported alike.
  if (at == nullptr) return fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_OUT_OF_BOUND);
  uint64_t v = 0;
  qv_type_t tag = QV_NULL;
  load_value(t->descriptor.type, at, &v, &tag);
  qv_native__result(m, v, tag);
}

void qv_core_Tensor__getImag(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t == nullptr) return;
  uint8_t *at = element_of(m, t, 0);
  if (at == nullptr) return fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_OUT_OF_BOUND);
  uint8_t type = t->descriptor.type;
  // The imaginary part is the second half of the element: 4 bytes in for a pair of floats, 8 for a
  // pair of doubles.
  if (type == QV_TENSOR_C64) return qv_native__result_float(m, read<float>(at + 4));
  if (type == QV_TENSOR_C128) return qv_native__result_float(m, read<double>(at + 8));
  // For a real or integer element the value itself is returned, exactly as get does, not 0.
  uint64_t v = 0;
  qv_type_t tag = QV_NULL;
  load_value(type, at, &v, &tag);
  qv_native__result(m, v, tag);
}

void qv_core_Tensor__set(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t == nullptr) return;
  uint8_t *at = element_of(m, t, 0);
  if (at == nullptr) return fail(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_INCORRECT_DIM);
  // Any int or float is accepted and converted to the element type, whereas setImag and add insist
  // on the tag that belongs to that type. The owner is marked dirty only after a successful write.
  if (!store_value(t->descriptor.type, at, qv_native__arg_tag(m, 1), qv_native__arg(m, 1)))
    return fail(m, QV_ERROR_WRONG_PARAM_TYPE, ERROR_TENSOR_DIFFERENT_TYPE);
  mark_dirty(t);
}

void qv_core_Tensor__setImag(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t == nullptr) return;
  uint8_t type = t->descriptor.type;
  uint32_t tag = qv_native__arg_tag(m, 1);
  uint64_t v = qv_native__arg(m, 1);
  // The value's type is tested before the position, so a call that is wrong in both reports the
  // type.
  if (tag != qv_core_tensor_descriptor__type(type)) return fail(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_INCORRECT_TYPE);
  uint8_t *at = element_of(m, t, 0);
  if (at == nullptr) return fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_OUT_OF_BOUND);
  // Only the imaginary half is written for complex elements, leaving the real half alone. Other
  // types have a single value, which is overwritten as by set.
  if (type == QV_TENSOR_C64)
    write<float>(at + 4, (float)qv_native__f64_of(v));
  else if (type == QV_TENSOR_C128)
    write<double>(at + 8, qv_native__f64_of(v));
  else
    store_value(type, at, tag, v);
  mark_dirty(t);
}

void qv_core_Tensor__add(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t == nullptr) return;
  uint8_t type = t->descriptor.type;
  uint32_t tag = qv_native__arg_tag(m, 1);
  uint64_t v = qv_native__arg(m, 1);
  if (tag != qv_core_tensor_descriptor__type(type)) return fail(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_INCORRECT_TYPE);
  uint8_t *at = element_of(m, t, 0);
  if (at == nullptr) return fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_OUT_OF_BOUND);
  // Used only by the floating-point cases; the integer cases work on the raw payload v.
  double f = qv_native__f64_of(v);
  switch (type) {
    case QV_TENSOR_I32:
      // Adding as unsigned makes overflow wrap instead of being undefined: 2147483647 plus 1
      // stores -2147483648. Only the low 32 bits of v take part.
      write<int32_t>(at, (int32_t)((uint32_t)read<int32_t>(at) + (uint32_t)v));
      break;
    case QV_TENSOR_I64:
      write<int64_t>(at, (int64_t)((uint64_t)read<int64_t>(at) + v));
      break;
    // A complex element changes only in its real part, which comes first. The sum is formed in
    // double and rounded once when stored as float.
    case QV_TENSOR_F32:
    case QV_TENSOR_C64:
      write<float>(at, (float)((double)read<float>(at) + f));
      break;
    // Covers f64 and the complex type made of doubles, again touching only the real part of the
    // latter.
    default:
      write<double>(at, read<double>(at) + f);
      break;
  }
  mark_dirty(t);
}

void qv_core_Tensor__setCapacity(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t == nullptr) return;
  int64_t n = qv_native__arg_i64(m, 0);
  // Whether n elements already fit, asked without multiplying n (any int)
  // by the element size.
  const int64_t eb = (int64_t)elem_bytes(t);
  // A negative n, or one that already fits, is ignored without an error, so this never shrinks the
  // storage. With 24 bytes of f32, 24 / 4 = 6 elements fit: 6 returns here and 7 goes on. Testing
  // eb first avoids a division by zero.
  if (n < 0 || eb == 0 || n <= (int64_t)t->descriptor.bytes / eb) return;
  // The limit must come before the cast to int32_t below, which could otherwise cut a large n down
  // to a small one.
  if (n > QV_TENSOR_MAX_SIZE) return fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_TOO_LARGE);
  qv_core_tensor__set_capacity(t, (int32_t)n, m);
}

void qv_core_Tensor__sum(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t == nullptr) return;
  const qv_core_tensor_descriptor_t &d = t->descriptor;
  if (is_complex(d.type)) {
    // The failing call still gets a result, 0.0, next to the error.
    qv_native__result_float(m, 0.0);
    return fail(m, QV_ERROR_UNSUPPORTED_OPERATION, ERROR_TENSOR_UNSUPPORTED_TYPE);
  }
  // Missing storage or a negative size counts as no elements, which gives a sum of 0 without
  // touching p.
  int64_t n = t->data == nullptr || d.size < 0 ? 0 : d.size;
  const uint8_t *p = static_cast<const uint8_t *>(t->data);
  double total = 0;
  // Integer elements are summed exactly: fewer than 2^31 elements of at
  // most 2^63 each stay far inside 128 bits. The float result is the one nearest
  // to the exact total, never a total that wrapped around.
  __int128 itotal = 0;
  switch (d.type) {
    case QV_TENSOR_I32:
      for (int64_t i = 0; i < n; i++) itotal += read<int32_t>(p + 4 * i);
      total = (double)itotal;
      break;
    case QV_TENSOR_I64:
      for (int64_t i = 0; i < n; i++) itotal += read<int64_t>(p + 8 * i);
      total = (double)itotal;
      break;
    // Floats are widened and added in double in element order, so the rounding depends on that
    // order.
    case QV_TENSOR_F32:
      for (int64_t i = 0; i < n; i++) total += (double)read<float>(p + 4 * i);
      break;
    // Only f64 arrives here, since the complex types were refused above.
    default:
      for (int64_t i = 0; i < n; i++) total += read<double>(p + 8 * i);
      break;
  }
  qv_native__result_float(m, total);
}

void qv_core_Tensor__size(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t != nullptr) qv_native__result_int(m, t->descriptor.size);
}

void qv_core_Tensor__type(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  // Puts the element type in the upper half and the enum's own type in the lower, so init can take
  // the value back with a shift by 32.
  if (t != nullptr) qv_native__result(m, (uint64_t)t->descriptor.type << 32 | qv_core_TensorType, QV_ENUM);
}

void qv_core_Tensor__shape(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t == nullptr) return;
  // The caller gets a new Array, so changing its cells does not reshape the tensor.
  qv_object_t *a = int_array(t, true);
  if (a == nullptr) return fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  qv_native__result_new(m, a);
}

void qv_core_Tensor__dim(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t != nullptr) qv_native__result_int(m, t->descriptor.nb_dim);
}

void qv_core_Tensor__initPos(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t == nullptr) return;
  // All zeros is the first position of the walk that incPos continues, one cell per dimension.
  qv_object_t *a = int_array(t, false);
  if (a == nullptr) return fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  qv_native__result_new(m, a);
}

void qv_core_Tensor__incPos(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t == nullptr) return;
  qv_object_t *obj = arg_object(m, 0, qv_core_Array);
  const qv_core_tensor_descriptor_t &d = t->descriptor;
  qv_core_array_t *a = reinterpret_cast<qv_core_array_t *>(obj);
  // The length must match before the loop, which uses the dimension number as index into the
  // cells.
  if (a == nullptr || a->size != (uint32_t)d.nb_dim)
    return fail(m, QV_ERROR_DIMENSIONS_MISMATCH, ERROR_TENSOR_DIMENSION_MISMATCH);
  // A tensor with a dimension of 0 has no position: its walk ends at once,
  // every cell back at 0.
  bool empty = false;
  for (int k = 0; k < d.nb_dim; k++) empty = empty || d.shape[k] == 0;
  // Moves to the next position in row-major order by changing the caller's array in place. For
  // shape [2, 3], [0, 2] becomes [1, 0] with true, and [1, 2] becomes [0, 0] with false. Cells
  // left of the one that is raised are not looked at, not even for their tag.
  for (int k = d.nb_dim - 1; k >= 0; k--) {
    if (a->cells[k].tag != QV_INT) return fail(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_INCORRECT_TYPE);
    int64_t p = (int64_t)a->cells[k].payload;
    if (!empty && p + 1 < d.shape[k]) {
      a->cells[k].payload = (uint64_t)(p + 1);
      qv_core__declare_dirty(obj);
      return qv_native__result_bool(m, true);
    }
    // A cell already at 0 is not written, so the array is marked dirty only when it really
    // changes.
    if (p != 0) {
      a->cells[k].payload = 0;
      qv_core__declare_dirty(obj);
    }
  }
  // Every cell has wrapped to 0, so the same array can start another walk.
  qv_native__result_bool(m, false);
}

void qv_core_Tensor__clone(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t == nullptr) return;
  qv_object_t *obj = qv_core_Tensor__create();
  // Creation and copying share one error. If the copy fails, the new object is still held here and
  // must be given up; on success it is handed over as the result.
  if (obj == nullptr || !qv_core_tensor__clone_internal(as_tensor(obj), t)) {
    if (obj != nullptr) qv_object__un_mark(obj, m);
    return fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  }
  qv_native__result_new(m, obj);
}

void qv_core_Tensor__copyElementsFrom(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t == nullptr) return;
  const qv_core_tensor_t *src = as_tensor(arg_object(m, 0, qv_core_Tensor));
  // Equal element types are required because the bytes are moved unchanged, with no conversion as
  // in fill.
  if (src == nullptr || src->descriptor.type != t->descriptor.type)
    return fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_DIFFERENT_TYPE);
  int64_t start = qv_native__arg_i64(m, 1), count = qv_native__arg_i64(m, 2), dest = qv_native__arg_i64(m, 3);
  // Comparing start with size - count avoids the sum start + count, which could overflow. With 6
  // elements, start 4 and count 2 pass (4 > 4 is false) and count 3 fails (4 > 3). A count above
  // the size makes the difference negative, which refuses any start.
  if (count < 0 || start < 0 || start > (int64_t)src->descriptor.size - count)
    return fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_INCORRECT_SHAPE);
  if (dest < 0 || dest > (int64_t)t->descriptor.size - count)
    return fail(m, QV_ERROR_RUNTIME_ERROR, ERROR_TENSOR_OUT_OF_BOUND);
  uint32_t eb = elem_bytes(t);
  // Start and dest count elements in storage order, whatever the shapes. The move is skipped for a
  // count of 0, when either storage may be null, and memmove allows source and target to overlap
  // within one tensor.
  if (count != 0)
    memmove(static_cast<uint8_t *>(t->data) + dest * eb, static_cast<const uint8_t *>(src->data) + start * eb,
            (size_t)(count * eb));
  mark_dirty(t);
}

void qv_core_Tensor__reset(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t == nullptr) return;
  qv_core_tensor__reset_internal(t);
  mark_dirty(t);
}

void qv_core_Tensor__toTable(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t == nullptr) return;
  const qv_core_tensor_descriptor_t &d = t->descriptor;
  if (d.nb_dim > 2) return fail(m, QV_ERROR_WRONG_DIMENSION, ERROR_TENSOR_TABLE);
  if (is_complex(d.type)) return fail(m, QV_ERROR_WRONG_TYPE, ERROR_TENSOR_UNSUPPORTED_TYPE);
  // A vector becomes a single column: [4] gives 4 rows by 1 column and [2, 3] gives 2 by 3. A
  // tensor without dimensions gives an empty table.
  int64_t rows = d.nb_dim == 0 ? 0 : d.shape[0];
  int64_t cols = d.nb_dim == 0 ? 0 : d.nb_dim == 1 ? 1 : d.shape[1];
  qv_object_t *table = qv_core_Table__create();
  if (table == nullptr) return fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  // Columns are set up before rows, and rows only when both counts are above zero. On failure the
  // table is still held here, so it is given up before the error is reported.
  if (!qv_core_Table__init_cols(table, (uint32_t)cols) ||
      (cols != 0 && rows != 0 && !qv_core_Table__init_rows(table, (uint32_t)rows))) {
    qv_object__un_mark(table, m);
    return fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  }
  const uint8_t *p = static_cast<const uint8_t *>(t->data);
  uint32_t eb = elem_bytes(t);
  // An error set on the machine while cells are written stops the copy at the next row; the
  // current row is still finished.
  for (int64_t i = 0; i < rows && cols != 0 && m->error_code == 0; i++) {
    for (int64_t j = 0; j < cols; j++) {
      // Row-major position: with 3 columns, row 1 and column 2 is element 1 * 3 + 2 = 5, which for
      // f64 starts at byte 40.
      const uint8_t *at = p + (i * cols + j) * eb;
      switch (d.type) {
        case QV_TENSOR_I32:
          qv_core_table__set_int(m, table, i, j, read<int32_t>(at));
          break;
        case QV_TENSOR_I64:
          qv_core_table__set_int(m, table, i, j, read<int64_t>(at));
          break;
        case QV_TENSOR_F32:
          // The value the f32 stands for: written as its own short digits.
          qv_core_table__set_float(m, table, i, j, qv_buffer__f32_as_decimal(read<float>(at)));
          break;
        default:
          qv_core_table__set_float(m, table, i, j, read<double>(at));
          break;
      }
    }
  }
  qv_native__result_new(m, table);
}

void qv_core_Tensor__toString(qv_machine_t *m) {
  qv_core_tensor_t *t = receiver(m);
  if (t == nullptr) return;
  qv_buffer_t *text = &m->text;
  // The machine's text buffer is shared, so it is emptied before the tensor is written into it,
  // and again once the string has been made, on failure as well.
  text->size = 0;
  qv_core_tensor__to_text(t, text, m->program);
  qv_object_t *s = qv_core_string__try_create_from(text->data, text->size);
  text->size = 0;
  if (s == nullptr) return fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  qv_native__result_new(m, s);
}

}  // extern "C"
