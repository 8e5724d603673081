// The type hooks of Table: traversal, the stored form (column headers, then
// the cells column by column in the most compact form of the column's
// tag), release and the JSON form.
#include <cstdio>
#include <cstring>

#include "lib/core/native.h"
#include "qv/abi.h"
#include "qv/codec.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "qv/table.h"

namespace {

inline qv_core_table_t *as_table(qv_object_t *o) { return reinterpret_cast<qv_core_table_t *>(o); }

// Releases storage only, so objects held by the cells must have been let go before. The sizes are
// worked out again from capacity and cols, which therefore have to match what was allocated;
// capacity counts cells, not rows.
void free_record(qv_core_table_t *t) {
  if (t->cells != nullptr) qv_free_tls(t->cells, sizeof(qv_core_array_cell_t) * (uint64_t)t->capacity);
  if (t->columns != nullptr) qv_free_tls(t->columns, sizeof(qv_core_table_column_t) * (uint64_t)t->cols);
  qv_free_tls(t, sizeof *t);
}

inline qv_machine_t *mutable_machine(const qv_machine_t *ctx) { return const_cast<qv_machine_t *>(ctx); }

// The fewest bytes one cell of a column with this tag takes in the stored
// form: nothing for an all-null column and for objects (a save hook may
// write nothing), 8 for floats, one otherwise (a varint or a tag byte).
inline uint64_t least_cell_bytes(uint8_t tag) {
  if (tag == QV_NULL || tag == QV_OBJECT) return 0;
  return tag == QV_FLOAT ? 8 : 1;
}

// What a column reads its cells with.
struct column_source {
  uint32_t abi_index;            // tags 14 and 15
  // Stays null for tags other than enum and object, whose entries keep the zeros they were
  // allocated with.
  const qv_abi_type_t *stored;   // its stored layout
};

// The enum value of stored value index v of a stored enum layout, with the
// current enum type in the low 32 bits.
bool enum_cell(const qv_program_t *prog, const qv_abi_type_t *e, uint32_t type, uint32_t v, uint64_t *out) {
  const qv_abi_t *abi = prog->abi;
  // The index must lie within the enum's own fields, and those fields within the table of the abi;
  // the sum is taken in 64 bits so it cannot wrap. The result has the field's index in the high
  // half: type 7 with index 2 gives 0x200000007.
  if (!e->is_enum || v >= e->field_count || (uint64_t)e->first_field + e->field_count > abi->field_count)
    return false;
  *out = (uint64_t)type | (uint64_t)abi->fields[e->first_field + v].index << 32;
  return true;
}

// Reads the cells of column c. False on bad or truncated input.
bool load_column(qv_core_table_t *t, uint32_t c, const column_source &src, qv_block_t *owner, qv_buffer_t *buf,
                 const qv_machine_t *ctx) {
  const qv_program_t *prog = ctx->program;
  qv_core_table_column_t &col = t->columns[c];
  const uint8_t tag = col.tag;
  for (uint32_t r = 0; r < t->rows; r++) {
    qv_core_array_cell_t *cell = qv_core_table__cell(t, r, c);
    switch (tag) {
      // Nothing was stored for such a cell. It keeps the zeros from the allocation in
      // qv_core_Table__load, as does each cell that a case below leaves unset.
      case QV_NULL:
        break;
      case QV_INT:
      case QV_TIME:
      case QV_DURATION: {
        int64_t x;
        if (!qv_codec__read_zigzag(buf, &x)) return false;
        cell->payload = (uint64_t)x;
        cell->tag = tag;
        break;
      }
      case QV_FLOAT: {
        uint8_t raw[8];
        if (!qv_codec__read_bytes(buf, raw, 8)) return false;
        uint64_t x = 0;
        // The lowest byte comes first in the stored form, so the loop starts from the last one.
        // Bytes 00 00 00 00 00 00 F0 3F give 0x3FF0000000000000, which is 1.0, whatever the byte
        // order of the host.
        for (int k = 7; k >= 0; k--) x = x << 8 | raw[k];
        cell->payload = x;
        cell->tag = QV_FLOAT;
        break;
      }
      case QV_ENUM: {
        uint32_t v;
        uint64_t x;
        // The number read is a position in the stored layout, not in the current enum; enum_cell
        // translates it, so values survive a change in the order of the fields.
        if (!qv_codec__read_varu32(buf, &v) || !enum_cell(prog, src.stored, col.type, v, &x)) return false;
        cell->payload = x;
        cell->tag = QV_ENUM;
        break;
      }
      case QV_OBJECT: {
        qv_slot_t s;
        s.u = 0;
        qv_type_t got;
        const qv_program_type_t *type = &prog->types.data[col.type];
        // A native type reads itself through its own hook, and without one the load fails. Other
        // types are read by the stored layout, which may differ from the current one.
        if (type->is_native)
          got = type->header.load != nullptr ? type->header.load(&s, owner, buf, ctx) : (qv_type_t)QV_DECODE_FAILED;
        else
          got = qv_object__load(&s, owner, src.stored, buf, ctx);
        if (got == QV_DECODE_FAILED) return false;
        if (got == QV_OBJECT && s.o != nullptr) {
          cell->payload = s.u;
          cell->tag = QV_OBJECT;
        }
        break;
      }
      // For the remaining tags the header does not settle how a cell is coded, so each cell is
      // read as a slot that brings its own tag.
      default: {
        qv_slot_t s;
        s.u = 0;
        qv_type_t got = qv_slot__load(&s, owner, buf, ctx);
        if (got == QV_DECODE_FAILED) return false;
        if (got == QV_ANY || (got == QV_OBJECT && s.o == nullptr)) break;
        cell->payload = s.u;
        cell->tag = got;
        break;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" {

// Shows each cell to callback and stops at the first refusal. The result is all or nothing: on
// false, the cells already accepted have been handed to rollback, if there is one.
bool qv_core_Table__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                  qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx) {
  qv_core_table_t *t = as_table(self_ptr);
  const uint64_t n = t->cells == nullptr ? 0 : (uint64_t)t->rows * t->cols;
  for (uint64_t i = 0; i < n; i++) {
    qv_slot_t s;
    s.u = t->cells[i].payload;
    if (!callback(self_ptr, s, (qv_type_t)t->cells[i].tag, ctx)) {
      if (rollback != nullptr) {
        // Runs backwards from the cell before the refused one: a refusal at cell 3 undoes 2, 1 and
        // 0. The refused cell itself is not rolled back.
        for (uint64_t j = i; j-- > 0;) {
          qv_slot_t r;
          r.u = t->cells[j].payload;
          rollback(self_ptr, r, (qv_type_t)t->cells[j].tag, ctx);
        }
      }
      return false;
    }
  }
  // Reached only after a complete walk; a refused one leaves the marks as they were.
  for (uint32_t c = 0; c < t->cols; c++) t->columns[c].stale = 1;
  return true;
}

void qv_core_Table__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_core_table_t *t = as_table(self_ptr);
  // Room for the counts and headers only: two varints of up to 5 bytes, then 2 bytes and a varint
  // of up to 5 for each column. Three columns reserve 31 bytes.
  if (!qv_codec__reserve(buf, 10 + 7 * t->cols)) return;
  qv_codec__write_varu32(buf, t->cols);
  qv_codec__write_varu32(buf, t->rows);
  for (uint32_t c = 0; c < t->cols; c++) {
    // Must run before the header is written: the tag settles both what the header says and how the
    // second loop codes the cells, and load relies on the two agreeing.
    qv_core_table__column_stats(t, c, prog);
    const qv_core_table_column_t &col = t->columns[c];
    const uint8_t head[2] = {col.tag, col.index};
    qv_codec__write_bytes(buf, head, 2);
    // The type is written as its index in the abi, not as the program's own type number; load maps
    // it back through the layout's program_type.
    if (col.tag == QV_ENUM || col.tag == QV_OBJECT) qv_codec__write_varu32(buf, prog->types.data[col.type].abi_index);
  }
  if (t->cells == nullptr) return;
  for (uint32_t c = 0; c < t->cols; c++) {
    const qv_core_table_column_t &col = t->columns[c];
    for (uint32_t r = 0; r < t->rows; r++) {
      const qv_core_array_cell_t &cell = *qv_core_table__cell(t, r, c);
      switch (col.tag) {
        case QV_NULL:
          break;
        case QV_INT:
        case QV_TIME:
        case QV_DURATION:
          qv_codec__write_zigzag(buf, (int64_t)cell.payload);
          break;
        case QV_FLOAT: {
          uint8_t raw[8];
          // Lowest byte first, the order that load_column puts together again.
          for (int k = 0; k < 8; k++) raw[k] = (uint8_t)(cell.payload >> (8 * k));
          qv_codec__write_bytes(buf, raw, 8);
          break;
        }
        case QV_ENUM:
          // Only the high half is written, since the type in the low half is the same for the
          // column and stands in its header: 0x200000007 writes 2.
          qv_codec__write_varu32(buf, (uint32_t)(cell.payload >> 32));
          break;
        case QV_OBJECT: {
          qv_object_t *o = reinterpret_cast<qv_object_t *>(cell.payload);
          const qv_program_type_t *type = &prog->types.data[col.type];
          // A save hook takes precedence, for native and other types alike; the general object
          // form is used only for types that are not native.
          if (type->header.save != nullptr)
            type->header.save(o, buf, prog);
          else if (!type->is_native)
            qv_object__save(o, buf, prog);
          break;
        }
        default:
          qv_slot__save(cell.payload, cell.tag, buf, prog);
          break;
      }
    }
  }
}

// Reads the counts, then the headers, then the cells. Once the table exists, ok carries the first
// failure past the remaining steps to a single clean-up. On failure the slot stays 0.
qv_type_t qv_core_Table__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  s->u = 0;
  const qv_program_t *prog = ctx->program;
  uint32_t cols = 0, rows = 0;
  // A count is read only if bytes are left, so an empty buffer loads as a table without columns
  // and rows.
  if (qv_codec__remaining(buf) != 0 && !qv_codec__read_varu32(buf, &cols)) return QV_DECODE_FAILED;
  if (qv_codec__remaining(buf) != 0 && !qv_codec__read_varu32(buf, &rows)) return QV_DECODE_FAILED;
  // Every column header takes two bytes.
  if (cols >= QV_TABLE_MAX_COLS || (uint64_t)cols * 2 > qv_codec__remaining(buf)) return QV_DECODE_FAILED;
  qv_object_t *obj = qv_core_Table__create();
  if (obj == nullptr) return QV_DECODE_FAILED;
  qv_core_table_t *t = as_table(obj);
  obj->owner = owner;
  // A table inside a block starts with no references of its own, which is what finalize expects of
  // members sharing its owner. One without an owner starts with the reference its receiver takes
  // over.
  obj->refcount = owner == nullptr ? 1 : 0;
  column_source *sources = nullptr;
  const uint64_t sources_bytes = sizeof(column_source) * (uint64_t)cols;
  bool ok = qv_core_Table__init_cols(obj, cols);
  if (ok && cols != 0) {
    sources = static_cast<column_source *>(qv_calloc_tls(sources_bytes));
    ok = sources != nullptr;
  }
  // Column headers, and the fewest bytes one row of cells takes.
  uint64_t row_bytes = 0;
  const qv_abi_t *abi = prog->abi;
  for (uint32_t c = 0; ok && c < cols; c++) {
    uint8_t head[2];
    if (!qv_codec__read_bytes(buf, head, 2)) {
      ok = false;
      break;
    }
    qv_core_table_column_t &col = t->columns[c];
    col.tag = head[0];
    col.index = head[1] != 0;
    col.stale = 1;
    if (col.tag == QV_ENUM || col.tag == QV_OBJECT) {
      uint32_t k;
      ok = qv_codec__read_varu32(buf, &k) && abi != nullptr && k < abi->type_count;
      if (!ok) break;
      const qv_abi_type_t *e = &abi->types[k];
      const uint32_t type = e->program_type;
      // The stored type must still map to a type of this program, with 0 meaning none, and must be
      // an enum exactly when the tag says so, since load_column picks its way of reading by the
      // tag.
      ok = type != 0 && type < prog->types.size && (e->is_enum != 0) == (col.tag == QV_ENUM);
      if (!ok) break;
      col.type = type;
      sources[c] = column_source{k, e};
    }
    row_bytes += least_cell_bytes(col.tag);
  }
  // Rows x columns cells are allocated: they must fit 32 bits, and the
  // cells must fit the bytes that are left.
  const uint64_t cells = (uint64_t)rows * cols;
  // Checked before allocating, so a short input cannot ask for a huge table. An int and a float
  // column take at least 9 bytes a row, so 100 rows need 900. If all columns are null or object,
  // the sum is 0 and only the 32-bit limit holds.
  if (ok && (cells > UINT32_MAX || (uint64_t)rows * row_bytes > qv_codec__remaining(buf))) ok = false;
  if (ok && cells != 0) {
    t->cells = static_cast<qv_core_array_cell_t *>(qv_calloc_tls(sizeof(qv_core_array_cell_t) * cells));
    ok = t->cells != nullptr;
    if (ok) t->capacity = (uint32_t)cells;
  }
  // Set before any cell is read, so that after a failure half way finalize reaches the objects
  // already loaded. Cells not yet read are still zero, and it passes over them.
  if (ok) t->rows = rows;
  for (uint32_t c = 0; ok && c < cols && t->cells != nullptr; c++) ok = load_column(t, c, sources[c], owner, buf, ctx);
  if (sources != nullptr) qv_free_tls(sources, sources_bytes);
  if (!ok) {
    qv_core_Table__finalize(obj, mutable_machine(ctx));
    return QV_DECODE_FAILED;
  }
  s->o = obj;
  return QV_OBJECT;
}

// Lets go of the objects in the cells and then frees the record, so the table must not be touched
// afterwards. Load also uses it for tables that were only partly read.
void qv_core_Table__finalize(qv_object_t *self_ptr, qv_machine_t *ctx) {
  qv_core_table_t *t = as_table(self_ptr);
  const uint64_t n = t->cells == nullptr ? 0 : (uint64_t)t->rows * t->cols;
  for (uint64_t i = 0; i < n; i++) {
    if (t->cells[i].tag != QV_OBJECT || t->cells[i].payload == 0) continue;
    qv_object_t *o = reinterpret_cast<qv_object_t *>(t->cells[i].payload);
    // Objects owned by the program do not depend on this table and are left alone.
    if (qv_object__owned_by_program(o)) continue;
    // A member in the same block as the table is finalized along with it and should have no
    // references left; a count other than 0 is reported. Any other member is only un-marked, as
    // others may still hold it.
    if (o->owner != nullptr && o->owner == self_ptr->owner) {
      if (o->refcount != 0)
        qv_object__broken_count(ctx, "table inconsistency error\n",
                                "finalize of a member still referenced from outside", o);
      qv_core__finalize_object(o, ctx);
    } else {
      qv_object__un_mark(o, ctx);
    }
  }
  free_record(t);
}

// Writes the cells row by row, where save goes column by column. Two rows of two ints end in
// "data":[[1,2],[3,4]], and a table without cells in "data":[].
void qv_core_Table__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_object_t *obj = const_cast<qv_object_t *>(self_ptr);
  qv_core_table_t *t = as_table(obj);
  qv_buffer__add_cstr(buf, "{\"");
  qv_buffer__add_cstr(buf, qv_buffer_type_header);
  qv_buffer__add_cstr(buf, "\":\"");
  qv_buffer__add_type_qname(buf, reinterpret_cast<uint64_t>(self_ptr), QV_OBJECT, prog);
  qv_buffer__add_cstr(buf, "\",\"meta\":[");
  for (uint32_t c = 0; c < t->cols; c++) {
    if (c != 0) qv_buffer__add_char(buf, ',');
    qv_core_Table__meta_to_json(obj, c, buf, prog);
  }
  qv_buffer__add_cstr(buf, "],\"data\":[");
  if (t->cells != nullptr) {
    for (uint32_t r = 0; r < t->rows; r++) {
      if (r != 0) qv_buffer__add_char(buf, ',');
      qv_buffer__add_char(buf, '[');
      for (uint32_t c = 0; c < t->cols; c++) {
        if (c != 0) qv_buffer__add_char(buf, ',');
        const qv_core_array_cell_t &cell = *qv_core_table__cell(t, r, c);
        qv_buffer__add_as_json(buf, cell.payload, cell.tag, prog);
      }
      qv_buffer__add_char(buf, ']');
    }
  }
  qv_buffer__add_cstr(buf, "]}");
}

}  // extern "C"
