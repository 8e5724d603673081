// Saving a block as one column-oriented record and loading it back. Every
// read of the loader is checked against the end of the record; a record that
// is short or whose content does not fit its own header is refused.
#include "machine/block_format.h"

#include <cstdio>
#include <cstring>

#include "foundation/compressor.h"
#include "foundation/stored_drops.h"
#include "foundation/stored_kept.h"
#include "machine/sorted_block.h"
#include "qv/abi.h"
#include "qv/codec.h"
#include "qv/index_bucket.h"
#include "qv/machine.h"
#include "qv/object.h"

namespace {

// ---- writing at the stream's cursor (room reserved beforehand) ----

inline void put_u8(qv_buffer_t *s, uint8_t v) { *s->cursor++ = v; }
inline void put_u16(qv_buffer_t *s, uint16_t v) {
  memcpy(s->cursor, &v, 2);
  s->cursor += 2;
}
inline void put_u32(qv_buffer_t *s, uint32_t v) {
  memcpy(s->cursor, &v, 4);
  s->cursor += 4;
}
inline void put_u64(qv_buffer_t *s, uint64_t v) {
  memcpy(s->cursor, &v, 8);
  s->cursor += 8;
}
inline void put_stream(qv_buffer_t *s, const uint64_t *values, uint32_t n) {
  s->cursor += qv_compressor__encode(values, n, s->cursor);
}

// ---- reading, bounded by data + capacity ----

struct reader_t {
  qv_buffer_t *s;
  const char *why = nullptr;

  uint64_t left() const { return qv_codec__remaining(s); }
  bool fail(const char *reason) {
    if (why == nullptr) why = reason;
    return false;
  }
  bool bytes(void *out, uint32_t n) {
    if (left() < n) return fail("record ends early");
    memcpy(out, s->cursor, n);
    s->cursor += n;
    return true;
  }
  bool u8(uint8_t *v) { return bytes(v, 1); }
  bool u16(uint16_t *v) { return bytes(v, 2); }
  bool u32(uint32_t *v) { return bytes(v, 4); }
  bool u64(uint64_t *v) { return bytes(v, 8); }
  bool stream(uint64_t *values, uint32_t n) { return stream_strided(values, 1, n); }
  // The same, value i going to out[i * stride].
  bool stream_strided(uint64_t *out, uint32_t stride, uint32_t n) {
    uint64_t avail = left();
    uint32_t used =
        qv_compressor__decode_strided(out, stride, n, s->cursor, avail > UINT32_MAX ? UINT32_MAX : (uint32_t)avail);
    if (used == QV_COMPRESSOR_BAD_INPUT || used > avail) return fail("compressed column damaged or cut short");
    s->cursor += used;
    return true;
  }
};

inline bool is_symbol(const qv_program_t *prog, const qv_object_t *obj) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(obj);
  const uint8_t *base = prog->symbols.arena.data;
  return base != nullptr && p >= base && p < base + prog->symbols.arena.size;
}

inline uint32_t symbol_count(const qv_program_t *prog) { return prog->symbols.offsets.size / 4; }

inline const qv_program_type_t *type_of(const qv_program_t *prog, uint32_t id) {
  return id != 0 && id < prog->types.size ? &prog->types.data[id] : nullptr;
}

// The stored tag and payload of one value entry. Objects that cannot be
// written (no type record or save hook) are stored as null rather than
// leave a record the loader could not read.
inline uint8_t stored_value(const qv_program_t *prog, const qv_sbi_entry_t *e, uint64_t *payload) {
  uint8_t tag = (uint8_t)e->tag;
  *payload = e->value;
  if ((tag == QV_OBJECT || tag == QV_ENUM) && prog == nullptr) {
    *payload = 0;
    return QV_NULL;
  }
  if (tag == QV_OBJECT) {
    const qv_object_t *obj = (const qv_object_t *)(uintptr_t)e->value;
    if (obj == nullptr) {
      *payload = 0;
      return QV_NULL;
    }
    if (qv_object__owned_by_program(obj) && is_symbol(prog, obj)) {
      *payload = qv_program__get_symbol_off(obj);
      return QV_SYMBOL_STRING;
    }
    const qv_program_type_t *t = type_of(prog, obj->type);
    if (t == nullptr || t->header.save == nullptr) {
      *payload = 0;
      return QV_NULL;
    }
    return QV_OBJECT;
  }
  if (tag == QV_ENUM) {
    const qv_program_type_t *t = type_of(prog, (uint32_t)e->value);
    if (t == nullptr) {
      *payload = 0;
      return QV_NULL;
    }
    *payload = (e->value & 0xffffffff00000000ull) | t->abi_index;
  }
  return tag;
}

// Each writer returns false when the stream cannot grow for the record (the
// save is then marked failed).
bool save_references(const qv_block_t *b, qv_buffer_t *s, const qv_block_columns_t *c) {
  uint32_t r = b->refs;
  const qv_sbi_entry_t *pl = b->payload;
  for (uint32_t i = 0; i < r; i++) {
    c->keys[i] = pl[i].key;
    c->values[i] = pl[i].value;
    c->counts[i] = pl[i].count;
    c->tags[i] = (uint8_t)pl[i].level;
  }
  if (!qv_codec__reserve(s, 49 * r)) return false;
  put_stream(s, c->keys, r);
  put_stream(s, c->values, r);
  put_stream(s, c->counts, r);
  memcpy(s->cursor, c->tags, r);
  s->cursor += r;
  return true;
}

bool save_values(const qv_block_t *b, qv_buffer_t *s, const qv_program_t *prog, const qv_block_columns_t *c) {
  const qv_sbi_entry_t *pl = b->payload + b->refs;
  uint32_t v = (uint32_t)b->entries - b->refs;
  bool absolute = (b->flags & QV_BLOCK_FLAG_ABSOLUTE) != 0;
  uint64_t prev = 0, dmin = UINT64_MAX, dmax = 0, pmin = UINT64_MAX, pmax = 0;
  uint8_t tmin = 0xff, tmax = 0;
  uint32_t p = 0;
  // The columns in locals: a store into one of them cannot then be taken
  // to change where the others are, and the scan reads each once.
  uint64_t *const keys = c->keys, *const values = c->values;
  uint8_t *const tags = c->tags;
  for (uint32_t i = 0; i < v; i++) {
    uint64_t key = pl[i].key;
    uint64_t k = absolute ? key : key - prev;
    prev = key;
    keys[i] = k;
    if (i > 0) {
      if (k < dmin) dmin = k;
      if (k > dmax) dmax = k;
    }
    uint64_t payload;
    uint8_t tag = stored_value(prog, &pl[i], &payload);
    tags[i] = tag;
    if (tag < tmin) tmin = tag;
    if (tag > tmax) tmax = tag;
    if (tag != QV_OBJECT) {
      values[p++] = payload;
      if (payload < pmin) pmin = payload;
      if (payload > pmax) pmax = payload;
    }
  }
  uint8_t flags = 0;
  if (tmin == tmax) flags |= QV_BLOCK_VALUES_SAME_TAG;
  if (p > 0 && pmin == pmax) flags |= QV_BLOCK_VALUES_SAME_PAYLOAD;
  if (!absolute && v > 1 && dmin == dmax) flags |= QV_BLOCK_VALUES_REGULAR_KEYS;

  uint32_t room = 3;
  room += (flags & QV_BLOCK_VALUES_REGULAR_KEYS) ? 16 : 16 * v;
  room += (flags & QV_BLOCK_VALUES_SAME_TAG) ? 1 : v;
  room += (flags & QV_BLOCK_VALUES_SAME_PAYLOAD) ? 8 : 16 * p;
  if (!qv_codec__reserve(s, room)) return false;
  put_u8(s, flags);
  if (flags & QV_BLOCK_VALUES_REGULAR_KEYS) {
    put_u64(s, c->keys[0]);
    put_u64(s, c->keys[1]);
  } else {
    put_stream(s, c->keys, v);
  }
  if (flags & QV_BLOCK_VALUES_SAME_TAG) {
    put_u8(s, c->tags[0]);
  } else {
    memcpy(s->cursor, c->tags, v);
    s->cursor += v;
  }
  put_u16(s, (uint16_t)p);
  if (p > 0) {
    if (flags & QV_BLOCK_VALUES_SAME_PAYLOAD)
      put_u64(s, c->values[0]);
    else
      put_stream(s, c->values, p);
  }
  if (p == v) return true;
  std::vector<uint8_t> record;
  for (uint32_t i = 0; i < v; i++) {
    if (c->tags[i] != QV_OBJECT) continue;
    qv_object_t *obj = (qv_object_t *)(uintptr_t)pl[i].value;
    const qv_program_type_t *t = &prog->types.data[obj->type];
    uint32_t layout;
    if (qv_stored_kept__record(obj, prog, &layout, record)) {
      // Unchanged since it was read: the record it was read from, with the
      // values this program does not read.
      if (record.size() > UINT32_MAX - 4 || !qv_codec__reserve(s, 4 + (uint32_t)record.size())) return false;
      put_u32(s, layout);
      if (!record.empty()) memcpy(s->cursor, record.data(), record.size());
      s->cursor += record.size();
      continue;
    }
    if (!qv_codec__reserve(s, 4)) return false;
    put_u32(s, t->abi_index);
    t->header.save(obj, s, prog);
  }
  return true;
}

// ---- loading ----

bool load_references(reader_t &r, qv_block_t *b, const qv_block_columns_t *c) {
  uint32_t n = b->refs;
  if (!r.stream(c->keys, n) || !r.stream(c->values, n) || !r.stream(c->counts, n) || !r.bytes(c->tags, n))
    return false;
  qv_sbi_entry_t *pl = b->payload;
  for (uint32_t i = 0; i < n; i++) {
    if (c->tags[i] == 0) return r.fail("reference with level 0");
    if (c->tags[i] >= b->level) return r.fail("reference level not below the block's level");
    if (i > 0 && c->keys[i] <= c->keys[i - 1]) return r.fail("reference keys out of order");
    if (c->counts[i] >> 48) return r.fail("reference count beyond 48 bits");
    pl[i].key = c->keys[i];
    pl[i].value = c->values[i];
    pl[i].count = c->counts[i];
    pl[i].level = c->tags[i];
    pl[i].tag = QV_BLOCK_REF;
  }
  b->entries = (uint16_t)n;
  return true;
}

// Turns a stored enum payload (value index, ABI type index) into the current
// one (value index, program type id).
bool current_enum(const qv_abi_t *abi, uint64_t payload, uint64_t *out) {
  uint32_t k = (uint32_t)payload, v = (uint32_t)(payload >> 32);
  if (abi == nullptr || k >= abi->type_count) return false;
  const qv_abi_type_t *t = &abi->types[k];
  if (!t->is_enum || v >= t->field_count || (uint64_t)t->first_field + v >= abi->field_count) return false;
  *out = ((uint64_t)abi->fields[t->first_field + v].index << 32) | t->program_type;
  return true;
}

bool load_object(reader_t &r, qv_block_t *b, const qv_program_t *prog, qv_machine_t *ctx, uint64_t *out) {
  if (prog == nullptr) return r.fail("object value without a program");
  const qv_abi_t *abi = prog->abi;
  uint32_t k;
  if (!r.u32(&k)) return false;
  if (abi == nullptr || k >= abi->type_count) return r.fail("object type index outside the ABI");
  const qv_abi_type_t *t = &abi->types[k];
  if (t->is_enum) return r.fail("object type index names an enum");
  qv_slot_t s;
  s.u = 0;
  qv_type_t got;
  if (t->is_native) {
    const qv_program_type_t *pt = type_of(prog, t->program_type);
    if (pt == nullptr || pt->header.load == nullptr) return r.fail("native object type cannot be loaded");
    got = pt->header.load(&s, b, r.s, ctx);
  } else {
    const uint8_t *record = r.s->cursor;
    const uint64_t drops = qv_stored_drops__seen();
    got = qv_object__load(&s, b, t, r.s, ctx);
    if (got == QV_OBJECT && s.o != nullptr) qv_stored_kept__note(s.o, b, k, record, r.s->cursor, drops, prog);
  }
  if (got != QV_OBJECT || s.o == nullptr) return r.fail("object value damaged");
  *out = s.u;
  return true;
}

// A value entry: count 1, level 0.
inline qv_sbi_entry_t value_entry(uint64_t key, uint64_t value, uint8_t tag) {
  qv_sbi_entry_t e{};
  e.key = key;
  e.value = value;
  e.count = 1;
  e.tag = tag;
  return e;
}

// Tags whose stored payload is the value itself.
inline bool plain_tag(uint8_t tag) { return tag != QV_OBJECT && tag != QV_ENUM && tag != QV_SYMBOL_STRING; }

// Reads `v` value entries after the references; b->entries counts the
// entries built so far.
bool load_values(reader_t &r, qv_block_t *b, uint32_t v, const qv_program_t *prog, const qv_block_columns_t *c,
                 qv_machine_t *ctx) {
  bool absolute = (b->flags & QV_BLOCK_FLAG_ABSOLUTE) != 0;
  uint8_t flags;
  if (!r.u8(&flags)) return false;
  if (flags & ~(QV_BLOCK_VALUES_SAME_TAG | QV_BLOCK_VALUES_SAME_PAYLOAD | QV_BLOCK_VALUES_REGULAR_KEYS))
    return r.fail("unknown value flags");
  bool regular = (flags & QV_BLOCK_VALUES_REGULAR_KEYS) != 0;
  uint64_t first = 0, step = 0;
  if (regular) {
    if (!r.u64(&first) || !r.u64(&step)) return false;
  } else {
    if (!r.stream(c->keys, v)) return false;
    if (!absolute)
      for (uint32_t i = 1; i < v; i++) c->keys[i] += c->keys[i - 1];
  }
  // What the saver writes: a tree block holds its value keys strictly
  // ascending, all above its reference keys; a slot block is an array whose
  // keys are 0 (or a slot index): with absolute keys in any order, as deltas
  // all 0 (the later blocks of a node chain).
  const bool after_refs = b->entries > 0;
  const uint64_t last_ref = after_refs ? b->payload[b->entries - 1].key : 0;
  if (!absolute) {
    bool ascending = true, zero = true;
    if (regular) {
      uint64_t span, last;
      if (v > 1 && (__builtin_mul_overflow(step, (uint64_t)(v - 1), &span) ||
                    __builtin_add_overflow(first, span, &last)))
        return r.fail("value keys out of order");
      ascending = v < 2 || step != 0;
      zero = first == 0 && step == 0;
    } else {
      for (uint32_t i = 0; i < v; i++) {
        if (i > 0 && c->keys[i] <= c->keys[i - 1]) ascending = false;
        if (c->keys[i] != 0) zero = false;
      }
    }
    if (!ascending && !(zero && !after_refs)) return r.fail("value keys out of order");
    if (after_refs && (regular ? first : c->keys[0]) <= last_ref) return r.fail("value keys out of order");
  }
  bool same_tag = (flags & QV_BLOCK_VALUES_SAME_TAG) != 0;
  uint8_t tag0 = 0;
  if (same_tag) {
    if (!r.u8(&tag0)) return false;
  } else if (!r.bytes(c->tags, v)) {
    return false;
  }
  uint32_t payloads = 0;
  if (same_tag) {
    if (tag0 > QV_SYMBOL_STRING) return r.fail("stored tag out of range");
    if (tag0 != QV_OBJECT) payloads = v;
  } else {
    for (uint32_t i = 0; i < v; i++) {
      uint8_t tag = c->tags[i];
      if (tag > QV_SYMBOL_STRING) return r.fail("stored tag out of range");
      if (tag != QV_OBJECT) payloads++;
    }
  }
  uint16_t p;
  if (!r.u16(&p)) return false;
  if (p != payloads) return r.fail("payload count does not match the tags");
  bool same_payload = (flags & QV_BLOCK_VALUES_SAME_PAYLOAD) != 0;
  if (same_tag && plain_tag(tag0) && !same_payload && p > 0) {
    // Every entry carries its payload as it is: the payloads are decoded
    // straight into the entries, once these hold their keys.
    qv_sbi_entry_t *pl = b->payload + b->entries;
    const qv_sbi_entry_t model = value_entry(0, 0, tag0);
    if (regular) {
      uint64_t key = first;
      for (uint32_t i = 0; i < v; i++, key += step) {
        pl[i] = model;
        pl[i].key = key;
      }
    } else {
      const uint64_t *keys = c->keys;
      for (uint32_t i = 0; i < v; i++) {
        pl[i] = model;
        pl[i].key = keys[i];
      }
    }
    static_assert(sizeof(qv_sbi_entry_t) % sizeof(uint64_t) == 0, "entries are whole words");
    if (!r.stream_strided(&pl[0].value, sizeof(qv_sbi_entry_t) / sizeof(uint64_t), v)) return false;
    b->entries = (uint16_t)(b->entries + v);
    return true;
  }
  uint64_t one = 0;
  if (p > 0) {
    if (same_payload) {
      if (!r.u64(&one)) return false;
    } else if (!r.stream(c->values, p)) {
      return false;
    }
  } else if (same_payload) {
    return r.fail("equal payloads flagged without payloads");
  }

  if (same_tag && plain_tag(tag0)) {
    // One payload for all (the others were decoded into the entries above):
    // nothing can fail any more.
    qv_sbi_entry_t *pl = b->payload + b->entries;
    const qv_sbi_entry_t model = value_entry(0, one, tag0);
    uint64_t key = first;
    for (uint32_t i = 0; i < v; i++, key += step) {
      pl[i] = model;
      pl[i].key = regular ? key : c->keys[i];
    }
    b->entries = (uint16_t)(b->entries + v);
    return true;
  }

  uint32_t next_payload = 0;
  uint32_t symbols = prog != nullptr ? symbol_count(prog) : 0;
  bool weighted = false;  // an entry stands for several keys
  for (uint32_t i = 0; i < v; i++) {
    uint64_t key = regular ? first + (uint64_t)i * step : c->keys[i];
    uint8_t tag = same_tag ? tag0 : c->tags[i];
    qv_sbi_entry_t e;
    if (tag == QV_OBJECT) {
      uint64_t obj;
      if (!load_object(r, b, prog, ctx, &obj)) return false;
      e = value_entry(key, obj, QV_OBJECT);
      // The stored form keeps no value counts: a bucket of an index counts
      // its keys.
      e.count = qv_index_bucket__keys(obj, QV_OBJECT);
      if (e.count != 1) weighted = true;
      b->flags |= QV_BLOCK_FLAG_OBJECTS;
    } else {
      uint64_t payload = same_payload ? one : c->values[next_payload];
      next_payload++;
      if (tag == QV_ENUM) {
        uint64_t value;
        if (!current_enum(prog != nullptr ? prog->abi : nullptr, payload, &value)) return r.fail("enum value outside the ABI");
        e = value_entry(key, value, QV_ENUM);
      } else if (tag == QV_SYMBOL_STRING) {
        if (payload == 0 || payload >= symbols) return r.fail("symbol id out of range");
        e = value_entry(key, (uint64_t)(uintptr_t)qv_program__get_symbol(prog, (uint32_t)payload), QV_OBJECT);
      } else {
        e = value_entry(key, payload, tag);
      }
    }
    // Entries are counted as they are built, so that a failure further on
    // frees exactly the objects already placed.
    b->payload[b->entries++] = e;
  }
  if (weighted) {
    // The block's count is that of its entries (a store written before
    // the buckets' keys were counted holds one per entry).
    uint64_t total = 0;
    for (uint32_t i = 0; i < b->entries; i++) total += b->payload[i].count;
    b->count = total;
  }
  return true;
}

void save_block(qv_block_t *block, qv_buffer_t *stream, const qv_program_t *prog, const qv_block_columns_t *cols,
                qv_sbi_entry_t *scratch) {
  if (block->tail != 0) qv_block__reorder(block, scratch);
  if (!qv_codec__reserve(stream, QV_BLOCK_HEADER_BYTES)) return;
  put_u8(stream, block->size_class);
  put_u8(stream, block->level);
  put_u16(stream, block->entries);
  put_u16(stream, block->refs);
  put_u8(stream, (block->flags & QV_BLOCK_FLAG_OBJECTS) ? 1 : 0);
  put_u8(stream, (block->flags & QV_BLOCK_FLAG_ABSOLUTE) ? 1 : 0);
  put_u64(stream, block->count);
  if (block->refs > 0 && !save_references(block, stream, cols)) return;
  if (block->entries > block->refs) save_values(block, stream, prog, cols);
}

}  // namespace

void qv_block_format__save(qv_block_t *block, qv_buffer_t *stream, const qv_program_t *prog,
                           const qv_block_columns_t *cols, qv_sbi_entry_t *scratch) {
  const bool writing = qv_stored_kept__writing(true);
  save_block(block, stream, prog, cols, scratch);
  qv_stored_kept__writing(writing);
}

qv_block_t *qv_block_format__load(qv_buffer_t *stream, const qv_program_t *prog, const qv_block_columns_t *cols,
                                  uint64_t id, qv_machine_t *ctx, const char **why) {
  reader_t r{stream};
  uint8_t head[QV_BLOCK_HEADER_BYTES];
  if (!r.bytes(head, sizeof head)) {
    *why = "record shorter than its header";
    return nullptr;
  }
  uint8_t size_class = head[0], level = head[1];
  uint16_t entries, refs;
  uint64_t count;
  memcpy(&entries, head + 2, 2);
  memcpy(&refs, head + 4, 2);
  memcpy(&count, head + 8, 8);
  if (size_class > QV_BLOCK_CLASS_MAX) {
    *why = "size class out of range";
    return nullptr;
  }
  if (entries > QV_BLOCK_CAPACITY(size_class) || refs > entries) {
    *why = "entry counts do not fit the size class";
    return nullptr;
  }
  if (level == 0) {
    *why = "block level 0";
    return nullptr;
  }
  qv_block_t *b = qv_block__new_from(ctx != nullptr ? ctx->cache.pool : nullptr, size_class);
  if (b == nullptr) {
    *why = "out of memory";
    return nullptr;
  }
  b->id = id;
  b->level = level;
  b->refs = refs;
  b->count = count;
  b->flags = 0;
  if (head[6] & 1) b->flags |= QV_BLOCK_FLAG_OBJECTS;
  if (head[7] & 1) b->flags |= QV_BLOCK_FLAG_ABSOLUTE;
  bool ok = true;
  if (refs > 0) ok = load_references(r, b, cols);
  if (ok && entries > refs) {
    b->entries = refs;
    ok = load_values(r, b, (uint32_t)(entries - refs), prog, cols, ctx);
  }
  if (!ok) {
    *why = r.why != nullptr ? r.why : "record damaged";
    qv_block__free(b, ctx);
    return nullptr;
  }
  b->entries = entries;
  b->tail = 0;
  if (entries > refs) {
    b->min_index = refs;
    b->max_index = (uint16_t)(entries - 1);
  }
  return b;
}

namespace {

inline qv_block_columns_t columns_of(qv_machine_t *m) {
  return qv_block_columns_t{m->codec.keys, m->codec.tags, m->codec.values, m->codec.counts};
}

}  // namespace

extern "C" {

void qv_block__save(qv_block_t *block, qv_buffer_t *stream, qv_sbi_cursor_t *cursor) {
  qv_machine_t *m = cursor->machine;
  qv_block_columns_t cols = columns_of(m);
  // The tail is never longer than the largest tail limit, so a block is
  // reordered in room of its own: saving may run inside autosync, in the
  // middle of a cursor operation that uses the shared scratch.
  qv_sbi_entry_t tail_room[128];
  qv_sbi_entry_t *scratch = block->tail <= 128 ? tail_room : cursor->scratch;
  qv_block_format__save(block, stream, m->program, &cols, scratch);
}

qv_block_t *qv_block__load(qv_buffer_t *stream, qv_machine_t *machine, uint64_t id) {
  qv_block_columns_t cols = columns_of(machine);
  const char *why = "unknown fault";
  qv_block_t *b = qv_block_format__load(stream, machine->program, &cols, id, machine, &why);
  if (b == nullptr) fprintf(stderr, "block %lu: damaged record (%s)\n", (unsigned long)id, why);
  return b;
}

}  // extern "C"
