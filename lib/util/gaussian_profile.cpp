// GaussianProfile: per numbered slot, the running count, sum, sum of
// squares, minimum and maximum of the floats added. Stored compactly: the
// slot words go through the block compressor.
#include <cmath>
#include <cstring>

#include "foundation/compressor.h"
#include "lib/util/table_out.h"
#include "qv/codec.h"
#include "qv/memory.h"
#include "qv/quantizer.h"
#include "qv/render.h"
#include "qv/std_types.h"

namespace {

struct slot_t {
  double sum;
  double sumsq;
  uint64_t count;
  double min;
  double max;
};
static_assert(sizeof(slot_t) == 40, "five words a slot");

struct profile_t {
  qv_object_t header;
  uint32_t n;
  slot_t *slots;
};

constexpr uint32_t kWords = 5;
constexpr const char kOutOfBounds[] = "out of bounds";

profile_t *receiver(qv_machine_t *m) {
  return reinterpret_cast<profile_t *>(
      qv_native__object_of(qv_native__self(m), qv_native__self_tag(m), qv_util_GaussianProfile));
}

// The receiver's slot named by argument 0, or null with "out of bounds".
slot_t *slot_arg(qv_machine_t *m) {
  profile_t *p = receiver(m);
  if (p == nullptr) return nullptr;
  const int64_t i = qv_native__arg_i64(m, 0);
  if (i < 0 || i >= (int64_t)p->n) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kOutOfBounds);
    return nullptr;
  }
  return &p->slots[i];
}

profile_t *new_profile(uint32_t n) {
  profile_t *p = static_cast<profile_t *>(qv_malloc_tls(sizeof(profile_t)));
  if (p == nullptr) return nullptr;
  memset(p, 0, sizeof *p);
  p->header.refcount = 1;
  p->header.type = qv_util_GaussianProfile;
  p->n = n;
  if (n != 0) {
    p->slots = static_cast<slot_t *>(qv_malloc_tls(sizeof(slot_t) * (uint64_t)n));
    if (p->slots == nullptr) {
      qv_free_tls(p, sizeof *p);
      return nullptr;
    }
    memset(p->slots, 0, sizeof(slot_t) * (uint64_t)n);
  }
  return p;
}

void free_profile(profile_t *p) {
  if (p->slots != nullptr) qv_free_tls(p->slots, sizeof(slot_t) * (uint64_t)p->n);
  qv_free_tls(p, sizeof *p);
}

double avg_of(const slot_t &s) { return s.count == 0 ? 0.0 : s.sum / (double)s.count; }

// The sample standard deviation; 0 when the values are all the same (the
// sums would leave a trace of their rounding).
double std_of(const slot_t &s) {
  if (s.count <= 1 || s.min == s.max) return 0.0;
  const double c = (double)s.count;
  if (s.sumsq > s.sum * s.sum / c) return std::sqrt((s.sumsq - s.sum * s.sum / c) / (c - 1));
  return 0.0;
}

void json_float(qv_buffer_t *buf, double v, const qv_program_t *prog) {
  qv_buffer__add_as_json(buf, qv_native__bits_of(v), QV_FLOAT, prog);
}

}  // namespace

extern "C" {

void qv_util_GaussianProfile__new(qv_machine_t *m) {
  const int64_t n = qv_native__arg_i64(m, 0);
  if (n < 0 || n > (int64_t)UINT32_MAX) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kOutOfBounds);
    return;
  }
  profile_t *p = new_profile((uint32_t)n);
  if (p == nullptr) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "GaussianProfile::new: out of memory");
    return;
  }
  qv_native__result_new(m, &p->header);
}

void qv_util_GaussianProfile__add(qv_machine_t *m) {
  slot_t *s = slot_arg(m);
  if (s == nullptr) return;
  const double v = qv_native__arg_f64(m, 1);
  if (!std::isnan(v)) {
    if (s->count == 0) {
      s->min = s->max = v;
    } else {
      if (v > s->max) s->max = v;
      if (v < s->min) s->min = v;
    }
    s->sum += v;
    const double sq = v * v;
    s->sumsq += sq;
  }
  s->count++;
  qv_object__declare_dirty(&receiver(m)->header);
}

void qv_util_GaussianProfile__avg(qv_machine_t *m) {
  if (slot_t *s = slot_arg(m)) qv_native__result_float(m, avg_of(*s));
}
void qv_util_GaussianProfile__std(qv_machine_t *m) {
  if (slot_t *s = slot_arg(m)) qv_native__result_float(m, std_of(*s));
}
void qv_util_GaussianProfile__min(qv_machine_t *m) {
  if (slot_t *s = slot_arg(m)) qv_native__result_float(m, s->min);
}
void qv_util_GaussianProfile__max(qv_machine_t *m) {
  if (slot_t *s = slot_arg(m)) qv_native__result_float(m, s->max);
}
void qv_util_GaussianProfile__sum(qv_machine_t *m) {
  if (slot_t *s = slot_arg(m)) qv_native__result_float(m, s->sum);
}
void qv_util_GaussianProfile__sumsq(qv_machine_t *m) {
  if (slot_t *s = slot_arg(m)) qv_native__result_float(m, s->sumsq);
}
void qv_util_GaussianProfile__size(qv_machine_t *m) {
  if (slot_t *s = slot_arg(m)) qv_native__result_int(m, (int64_t)s->count);
}

void qv_util_GaussianProfile__getSlots(qv_machine_t *m) {
  if (profile_t *p = receiver(m)) qv_native__result_int(m, p->n);
}

// One row per slot with the columns size, min, max, avg, std and sum (the
// type's table_off_* offsets). A Quantizer names the slots the profile is
// kept by: its slot count must equal the profile's.
void qv_util_GaussianProfile__toTable(qv_machine_t *m) {
  profile_t *p = receiver(m);
  if (p == nullptr) return;
  const qv_object_t *q = qv_native__object_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0), qv_util_Quantizer);
  if (q != nullptr && reinterpret_cast<const qv_util_quantizer_t *>(q)->slot_count != p->n) {
    qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "GaussianProfile::toTable: the Quantizer has ");
    qv_native__msg_int(m, reinterpret_cast<const qv_util_quantizer_t *>(q)->slot_count);
    qv_native__msg(m, " slots, the profile ");
    qv_native__msg_int(m, p->n);
    return;
  }
  qv_object_t *t = qv_util__new_table(m, 6, "GaussianProfile::toTable");
  if (t == nullptr) return;
  for (uint32_t i = 0; i < p->n; i++) {
    const slot_t &s = p->slots[i];
    qv_util__table_int(m, t, i, 0, (int64_t)s.count);
    qv_util__table_float(m, t, i, 1, s.min);
    qv_util__table_float(m, t, i, 2, s.max);
    qv_util__table_float(m, t, i, 3, avg_of(s));
    qv_util__table_float(m, t, i, 4, std_of(s));
    qv_util__table_float(m, t, i, 5, s.sum);
  }
  qv_native__result_new(m, t);
}

bool qv_util_GaussianProfile__foreach_slots(qv_object_t *, qv_object_type_foreach_slots_action_t *,
                                            qv_object_type_foreach_slots_action_t *, const qv_machine_t *) {
  return true;
}

// Stored form: u32 n, u32 L, then L bytes: the 5 n slot words compressed.
// They are compressed straight into the stream: the room they may take is
// reserved first, and a stream that cannot grow fails the save.
void qv_util_GaussianProfile__save(qv_object_t *self, qv_buffer_t *buf, const qv_program_t *) {
  const profile_t *p = reinterpret_cast<const profile_t *>(self);
  const uint64_t words = (uint64_t)kWords * p->n;
  const uint64_t room =
      words == 0 ? 8 : words > UINT32_MAX ? UINT32_MAX : 8 + qv_compressor__encode_bound((uint32_t)words);
  // A form of 4 GiB or more fails the save at its reservation.
  if (!qv_codec__reserve(buf, room >= UINT32_MAX ? UINT32_MAX : (uint32_t)room)) return;
  uint8_t *at = buf->cursor;
  const uint32_t length =
      p->n != 0 ? qv_compressor__encode(reinterpret_cast<const uint64_t *>(p->slots), (uint32_t)words, at + 8) : 0;
  memcpy(at, &p->n, 4);
  memcpy(at + 4, &length, 4);
  buf->cursor = at + 8 + length;
}

qv_type_t qv_util_GaussianProfile__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *) {
  s->u = 0;
  uint32_t n = 0, length = 0;
  if (!qv_codec__read_bytes(buf, &n, 4) || !qv_codec__read_bytes(buf, &length, 4)) return QV_DECODE_FAILED;
  if (qv_codec__remaining(buf) < length) return QV_DECODE_FAILED;
  // Every compressed word takes at least one bit: a count beyond that
  // cannot be honest and must not size an allocation.
  if ((uint64_t)kWords * n > (uint64_t)length * 8 || (n == 0 && length != 0)) return QV_DECODE_FAILED;
  profile_t *p = new_profile(n);
  if (p == nullptr) return QV_DECODE_FAILED;
  if (n != 0) {
    const uint32_t used =
        qv_compressor__decode(reinterpret_cast<uint64_t *>(p->slots), kWords * n, buf->cursor, length);
    if (used != length) {
      free_profile(p);
      return QV_DECODE_FAILED;
    }
    buf->cursor += length;
  }
  p->header.owner = owner;
  p->header.refcount = owner == nullptr ? 1 : 0;
  s->o = &p->header;
  return QV_OBJECT;
}

qv_object_t *qv_util_GaussianProfile__create(void) {
  profile_t *p = new_profile(0);
  return p == nullptr ? nullptr : &p->header;
}

void qv_util_GaussianProfile__finalize(qv_object_t *self, qv_machine_t *) {
  free_profile(reinterpret_cast<profile_t *>(self));
}

// {"_type":"util.GaussianProfile","slots":[null,{"min":..,"max":..,"avg":..,
// "std":..,"sum":..,"sum_squared":..,"size":..},...]}
void qv_util_GaussianProfile__to_json(const qv_object_t *self, qv_buffer_t *buf, const qv_program_t *prog) {
  const profile_t *p = reinterpret_cast<const profile_t *>(self);
  qv_buffer__add_cstr(buf, "{\"_type\":\"");
  qv_buffer__add_type_qname(buf, reinterpret_cast<uint64_t>(self), QV_OBJECT, prog);
  qv_buffer__add_cstr(buf, "\",\"slots\":[");
  for (uint32_t i = 0; i < p->n; i++) {
    if (i != 0) qv_buffer__add_char(buf, ',');
    const slot_t &s = p->slots[i];
    if (s.count == 0) {
      qv_buffer__add_cstr(buf, "null");
      continue;
    }
    qv_buffer__add_cstr(buf, "{\"min\":");
    json_float(buf, s.min, prog);
    qv_buffer__add_cstr(buf, ",\"max\":");
    json_float(buf, s.max, prog);
    qv_buffer__add_cstr(buf, ",\"avg\":");
    json_float(buf, avg_of(s), prog);
    qv_buffer__add_cstr(buf, ",\"std\":");
    json_float(buf, std_of(s), prog);
    qv_buffer__add_cstr(buf, ",\"sum\":");
    json_float(buf, s.sum, prog);
    qv_buffer__add_cstr(buf, ",\"sum_squared\":");
    json_float(buf, s.sumsq, prog);
    qv_buffer__add_cstr(buf, ",\"size\":");
    qv_buffer__add_int(buf, (int64_t)s.count, 0);
    qv_buffer__add_char(buf, '}');
  }
  qv_buffer__add_cstr(buf, "]}");
}

}  // extern "C"
