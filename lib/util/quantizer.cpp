// Quantizer: key vectors to slot numbers over per-dimension sorted bounds.
// A Quantizer has no stored form: it refuses to join a stored graph.
#include <cstring>

#include "lib/core/native.h"
#include "qv/array.h"
#include "qv/memory.h"
#include "qv/merge_sort.h"
#include "qv/quantizer.h"
#include "qv/render.h"
#include "qv/std_types.h"

namespace {

using quantizer_t = qv_util_quantizer_t;

// Callers return at once on a null receiver, before touching any field.
quantizer_t *receiver(qv_machine_t *m) {
  return reinterpret_cast<quantizer_t *>(
      qv_native__object_of(qv_native__self(m), qv_native__self_tag(m), qv_util_Quantizer));
}

const qv_core_array_t *array_of(uint64_t v, qv_type_t tag) {
  return reinterpret_cast<const qv_core_array_t *>(qv_native__object_of(v, tag, qv_core_Array));
}

// The byte counts come from total_bounds and dimensions, so this has to run while those fields
// still describe the arrays being freed. Nulling the pointers makes a second call free nothing.
void free_arrays(quantizer_t *q) {
  if (q->bounds != nullptr) qv_free_tls(q->bounds, sizeof(int64_t) * (uint64_t)q->total_bounds);
  if (q->bound_counts != nullptr) qv_free_tls(q->bound_counts, sizeof(uint32_t) * (uint64_t)q->dimensions);
  q->bounds = nullptr;
  q->bound_counts = nullptr;
}

// The interval of key k among c ascending bounds: 0 at or below the first,
// -1 above the last, else the first bound at or above k.
int64_t interval(const int64_t *b, uint32_t c, int64_t k) {
  // Needs c of at least 1, since the first and last bounds are read unconditionally; the slot
  // lookup skips dimensions without bounds. With bounds 10, 20, 30 the keys 10, 11, 25 and 31 give
  // 0, 1, 2 and -1.
  if (k <= b[0]) return 0;
  if (k > b[c - 1]) return -1;
  uint32_t lo = 0, hi = c - 1;
  while (lo <= hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (b[mid] == k) return mid;
    if (b[mid] < k)
      lo = mid + 1;
    else if (mid == 0)
      break;
    else
      hi = mid - 1;
  }
  // Without an exact match the search ends with hi on the last bound below k. For key 25 in 10,
  // 20, 30: mid 1 moves lo to 2, mid 2 moves hi to 1, and the result is 2.
  return (int64_t)hi + 1;
}

}  // namespace

extern "C" {

qv_object_t *qv_util_Quantizer__create(void);

int64_t qv_util_quantizer__get_slot(const qv_object_t *quantizer, const qv_object_t *keys, qv_machine_t *m) {
  const quantizer_t *q = reinterpret_cast<const quantizer_t *>(quantizer);
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(keys);
  // An empty key array answers slot 0 before the dimension check, whatever the number of
  // dimensions.
  if (a->size == 0) return 0;
  if (a->size != q->dimensions) {
    qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "Quantizer::quantize: ");
    qv_native__msg_int(m, a->size);
    qv_native__msg(m, " keys for ");
    qv_native__msg_int(m, q->dimensions);
    qv_native__msg(m, " dimensions");
    return 0;
  }
  int64_t radix = 1, sum = 0;
  uint32_t end = q->total_bounds;
  // The slot is a mixed-radix number whose last dimension varies fastest. The bounds of all
  // dimensions lie end to end in one array, so walking backwards finds each start by subtracting
  // the count. With 2 and 3 bounds and intervals 1 and 2, the sum is 2 * 1 + 1 * 3 = 5, the last
  // of 6 slots.
  for (uint32_t d = q->dimensions; d-- > 0;) {
    const uint32_t c = q->bound_counts[d];
    const uint32_t start = end - c;
    const qv_core_array_cell_t &key = a->cells[d];
    // Keys are checked as the walk reaches them, last dimension first. The partial sum returned
    // here means nothing; the error set on the machine is what tells the failure.
    if (key.tag != QV_INT) {
      qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "Quantizer::quantize: key ");
      qv_native__msg_int(m, d);
      qv_native__msg(m, " is not an int");
      return sum;
    }
    // A dimension without bounds adds nothing and leaves the radix alone, though its key must
    // still be an int.
    if (c != 0) {
      const int64_t i = interval(q->bounds + start, c, (int64_t)key.payload);
      // One key above its last bound makes the whole answer -1, with no error raised. Dimensions
      // before this one are then not looked at, not even for their tags.
      if (i < 0) return -1;
      sum += i * radix;
      radix *= c;
    }
    end = start;
  }
  return sum;
}

void qv_util_Quantizer__new(qv_machine_t *m) { qv_native__result_new(m, qv_util_Quantizer__create()); }

// Checks the whole input and allocates both arrays before the first write to the quantizer, so a
// failed call leaves the previous configuration working.
void qv_util_Quantizer__configure(qv_machine_t *m) {
  quantizer_t *q = receiver(m);
  if (q == nullptr) return;
  const qv_core_array_t *dim = array_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  if (dim == nullptr) {
    qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "Quantizer::configure: the dimensions are not an Array");
    return;
  }
  uint64_t total = 0;
  // The slot count, and the product of the dimensions that have bounds (the
  // largest radix of a slot number): both must stay within 32 bits.
  uint64_t radix = 1;
  bool empty_dimension = false;
  for (uint32_t d = 0; d < dim->size; d++) {
    const qv_core_array_t *inner = array_of(dim->cells[d].payload, (qv_type_t)dim->cells[d].tag);
    if (inner == nullptr) {
      qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "Quantizer::configure: dimension ");
      qv_native__msg_int(m, d);
      qv_native__msg(m, " is not an Array of ints");
      return;
    }
    for (uint32_t i = 0; i < inner->size; i++) {
      if (inner->cells[i].tag != QV_INT) {
        qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "Quantizer::configure: bound ");
        qv_native__msg_int(m, i);
        qv_native__msg(m, " of dimension ");
        qv_native__msg_int(m, d);
        qv_native__msg(m, " is not an int");
        return;
      }
    }
    total += inner->size;
    // Once past 32 bits the radix is no longer multiplied and stays too large for the check below
    // to miss: 65536 x 65536 is 4294967296, one over the limit.
    if (inner->size == 0)
      empty_dimension = true;
    else if (radix <= UINT32_MAX)
      radix *= inner->size;  // at most 2^32 x (2^32 - 1): no wrap
  }
  if (total > UINT32_MAX) {
    qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "Quantizer::configure: too many bounds");
    return;
  }
  if (radix > UINT32_MAX) {
    qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "Quantizer::configure: more than 4294967295 slots");
    return;
  }
  // A size of zero keeps a null pointer without allocating, so null means out of memory only where
  // the byte count is not zero.
  const uint64_t counts_bytes = sizeof(uint32_t) * (uint64_t)dim->size, bounds_bytes = sizeof(int64_t) * total;
  uint32_t *counts = counts_bytes == 0 ? nullptr : static_cast<uint32_t *>(qv_malloc_tls(counts_bytes));
  int64_t *bounds = bounds_bytes == 0 ? nullptr : static_cast<int64_t *>(qv_malloc_tls(bounds_bytes));
  if ((counts_bytes != 0 && counts == nullptr) || (bounds_bytes != 0 && bounds == nullptr)) {
    // Either allocation may have succeeded alone, so each is released on its own.
    if (counts != nullptr) qv_free_tls(counts, counts_bytes);
    if (bounds != nullptr) qv_free_tls(bounds, bounds_bytes);
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "Quantizer::configure: out of memory");
    return;
  }
  uint32_t at = 0;
  for (uint32_t d = 0; d < dim->size; d++) {
    const qv_core_array_t *inner = array_of(dim->cells[d].payload, (qv_type_t)dim->cells[d].tag);
    counts[d] = inner->size;
    for (uint32_t i = 0; i < inner->size; i++) bounds[at + i] = (int64_t)inner->cells[i].payload;
    // Only this dimension's stretch of the copy is sorted; the caller's array keeps its order. The
    // sort called here does not check lo < hi, and its merge reads the element after the middle,
    // so a single bound must not reach it. With at = 3 and 4 bounds it sorts 3..6.
    if (inner->size >= 2) qv_sort_merge_internal_rec_i64(bounds, (int32_t)at, (int32_t)(at + inner->size - 1));
    at += inner->size;
  }
  // The old arrays go first, while dimensions and total_bounds still hold their sizes.
  free_arrays(q);
  q->dimensions = dim->size;
  q->bound_counts = counts;
  q->total_bounds = (uint32_t)total;
  q->bounds = bounds;
  // Dimensions of 4 and 5 bounds give 20 slots, 4 and 0 give 0, and an empty list of dimensions
  // gives 1.
  q->slot_count = empty_dimension ? 0 : (uint32_t)radix;
  qv_object__declare_dirty(&q->header);
}

void qv_util_Quantizer__size(qv_machine_t *m) {
  quantizer_t *q = receiver(m);
  if (q != nullptr) qv_native__result_int(m, q->slot_count);
}

void qv_util_Quantizer__dimensions(qv_machine_t *m) {
  quantizer_t *q = receiver(m);
  if (q != nullptr) qv_native__result_int(m, q->dimensions);
}

void qv_util_Quantizer__quantize(qv_machine_t *m) {
  quantizer_t *q = receiver(m);
  if (q == nullptr) return;
  const qv_core_array_t *keys = array_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  if (keys == nullptr) {
    qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "Quantizer::quantize: the keys are not an Array");
    return;
  }
  qv_native__result_int(m, qv_util_quantizer__get_slot(&q->header, &keys->header, m));
}

// A Quantizer cannot be stored: attaching it to a stored owner fails.
bool qv_util_Quantizer__foreach_slots(qv_object_t *, qv_object_type_foreach_slots_action_t *,
                                      qv_object_type_foreach_slots_action_t *, const qv_machine_t *) {
  return false;
}

qv_type_t qv_util_Quantizer__load(qv_slot_t *s, qv_block_t *, qv_buffer_t *, const qv_machine_t *) {
  s->u = 0;
  return QV_DECODE_FAILED;
}

// Writes no bytes, in line with load, which reads none and reports a decode failure.
void qv_util_Quantizer__save(qv_object_t *, qv_buffer_t *, const qv_program_t *) {}

qv_object_t *qv_util_Quantizer__create(void) {
  quantizer_t *q = static_cast<quantizer_t *>(qv_malloc_tls(sizeof(quantizer_t)));
  if (q == nullptr) return nullptr;
  // Zeroed fields are a valid unconfigured state: null arrays, no dimensions and a size of 0.
  // Until configured, only an empty key array is accepted.
  memset(q, 0, sizeof *q);
  q->header.refcount = 1;
  q->header.type = qv_util_Quantizer;
  return &q->header;
}

void qv_util_Quantizer__finalize(qv_object_t *self, qv_machine_t *) {
  quantizer_t *q = reinterpret_cast<quantizer_t *>(self);
  // The arrays are freed before the object because their pointers and sizes are read from it.
  free_arrays(q);
  qv_free_tls(q, sizeof *q);
}

// Renders the type name alone; the bounds do not appear in the JSON.
void qv_util_Quantizer__to_json(const qv_object_t *self, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_buffer__add_cstr(buf, "{\"_type\":\"");
  qv_buffer__add_type_qname(buf, reinterpret_cast<uint64_t>(self), QV_OBJECT, prog);
  qv_buffer__add_cstr(buf, "\"}");
}

}  // extern "C"
