// The ABI record, its file "qvdata/store/abi" and the 8-byte ABI header of
// binary payloads.
//
// File layout, little-endian: header {u16 major 1, u16 stamp, u32 version,
// u64 image_crc}; three sections, each an u64 byte size of the rest of the
// section followed by its content: symbols {u32 N, N x (varu32 length,
// bytes)}, types {u32 type count, u32 field count, per type 9 varu32 and a
// flag byte followed by its fields, 5 varu32, tag byte and flag byte each},
// functions {u32 count, per function 5 varu32, per parameter a nullable byte
// and 2 varu32, then varu32 return type and a flag byte}.
//
// The file is read back from disk, where it may have been cut short or
// damaged: every size, count, index and symbol id is checked before use.
#include "compiler/abi.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/codec.h"
#include "foundation/file_write.h"
#include "qv/memory.h"

namespace {

constexpr uint32_t kHeaderSize = 16;
// Flag bits are added together in one byte: an abstract type that is also removed is written as 2
// + 8 = 10. The encoder and the decoder share these values, so changing one changes the meaning of
// files already on disk.
constexpr uint8_t kTypeNative = 1, kTypeAbstract = 2, kTypeEnum = 4, kTypeRemoved = 8;
constexpr uint8_t kFieldNullable = 1, kFieldPresent = 2;
constexpr uint8_t kFnRetNullable = 1, kFnTask = 2;
// qv_abi__encode refuses the whole record when a function has more parameters than this.
constexpr uint32_t kMaxParams = 16;
// Smallest encodings, used to bound counts by the bytes that hold them.
constexpr uint64_t kMinTypeBytes = 10, kMinFieldBytes = 7;

// ---------------------------------------------------------------- writing

struct Out {
  qv_buffer_t *b;
  void bytes(const void *p, uint32_t n) { qv_buffer__add_str(b, p, n); }
  void u8(uint8_t v) { qv_buffer__add_char(b, v); }
  void u16(uint16_t v) {
    uint8_t t[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    bytes(t, 2);
  }
  void u32(uint32_t v) {
    uint8_t t[4];
    for (int i = 0; i < 4; i++) t[i] = (uint8_t)(v >> (8 * i));
    bytes(t, 4);
  }
  void u64(uint64_t v) {
    uint8_t t[8];
    qv_codec::put_u64le(t, v);
    bytes(t, 8);
  }
  void varu32(uint32_t v) {
    // Five bytes are the most a 32-bit value takes at seven bits a byte. put_varu32 returns the
    // position after the last byte it wrote, so the difference is the length.
    uint8_t t[5];
    bytes(t, (uint32_t)(qv_codec::put_varu32(t, v) - t));
  }
  // A position is kept as an offset and not as a pointer, because the buffer's data may move when
  // it grows. close_section adds the offset to the data pointer of that moment.
  uint32_t at() const { return b->size; }
  // Writes the size of the section whose u64 size field is at `start`.
  void close_section(uint32_t start) { qv_codec::put_u64le(b->data + start, (uint64_t)(b->size - start - 8)); }
};

inline uint32_t symbol_count(const qv_program_t *program) {
  // The offsets are counted in bytes, four to a symbol id. The result includes id 0, which the
  // encoder leaves out of the file.
  return program == nullptr ? 0 : program->symbols.offsets.size / 4;
}

// ---------------------------------------------------------------- reading

struct In {
  // The unread bytes run from p up to, but not including, end. The fixed-size readers test the
  // room before they move p, so a read that fails leaves the position and the value as they were.
  const uint8_t *p;
  const uint8_t *end;
  uint64_t left() const { return (uint64_t)(end - p); }
  bool u8(uint8_t &v) {
    if (p >= end) return false;
    v = *p++;
    return true;
  }
  bool u16(uint16_t &v) {
    if (left() < 2) return false;
    v = (uint16_t)(p[0] | (p[1] << 8));
    p += 2;
    return true;
  }
  bool u32(uint32_t &v) {
    if (left() < 4) return false;
    v = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    p += 4;
    return true;
  }
  bool u64(uint64_t &v) {
    if (left() < 8) return false;
    v = qv_codec::get_u64le(p);
    p += 8;
    return true;
  }
  bool varu32(uint32_t &v) { return qv_codec::get_varu32(p, end, v); }
  // Takes the next section: its u64 size, then that many bytes.
  bool section(In &sec) {
    // The size is compared with the bytes left before it is added to p, so a huge value can't
    // carry the pointer past the buffer. When the size is too large, p already stands behind the
    // size field.
    uint64_t n;
    if (!u64(n) || n > left()) return false;
    sec.p = p;
    sec.end = p + n;
    // The outer reader steps over the whole section at once. Reads through sec end at the
    // section's own bound, and the outer reader is ready for the next section whether or not this
    // one is read.
    p += n;
    return true;
  }
};

struct Header {
  uint16_t major, stamp;
  uint32_t version;
  uint64_t image_crc;
};

// Reads the header, the symbol section's bounds and its symbol count (the
// section is left at the first symbol).
uint32_t read_front(In &in, Header &h, In &symbols, uint32_t &symbol_count, const char **why) {
  // The major version is read and judged alone, before the rest of the header. A file of another
  // major version is thus reported as foreign even when its header is shorter than the one known
  // here.
  if (!in.u16(h.major)) {
    *why = "file shorter than its header";
    return QV_ABI_READ_CORRUPT;
  }
  if (h.major != QV_ABI_MAJOR) {
    *why = "major version is not 1";
    return QV_ABI_READ_FOREIGN;
  }
  if (!in.u16(h.stamp) || !in.u32(h.version) || !in.u64(h.image_crc)) {
    *why = "file shorter than its header";
    return QV_ABI_READ_CORRUPT;
  }
  if (!in.section(symbols)) {
    *why = "symbol section runs past the end of the file";
    return QV_ABI_READ_CORRUPT;
  }
  // A symbol takes at least one byte, for its length, so a section with 100 bytes left can't list
  // 101 symbols. This bounds the count before a caller loops over it.
  if (!symbols.u32(symbol_count) || symbol_count > symbols.left()) {
    *why = "symbol count larger than its section";
    return QV_ABI_READ_CORRUPT;
  }
  return QV_ABI_READ_OK;
}

template <typename T>
T *alloc_zeroed(uint64_t count) {
  // A count of 0 gives null without an allocation, so null means failure only when the count is
  // not 0. The callers test both.
  if (count == 0) return nullptr;
  T *p = static_cast<T *>(qv_malloc_tls(sizeof(T) * count));
  if (p != nullptr) memset(p, 0, sizeof(T) * count);
  return p;
}

template <typename T>
void free_array(T *p, uint64_t count) {
  // The count must be the one the array was allocated with, because qv_free_tls is given the size.
  // This is why callers free an array before they overwrite its count.
  if (p != nullptr) qv_free_tls(p, sizeof(T) * count);
}

// A file mapped read-only for the two readers; closed on every way out.
// The mapping stays until the process ends: the file is read once or twice
// per command, and taking the mapping away again costs a flush of the
// processor's address translations, which on a virtual machine with slow
// page-table changes costs more than reading the file (the process's end
// drops it with everything else).
struct Mapped {
  int fd = -1;
  void *map = MAP_FAILED;
  size_t size = 0;
  ~Mapped() {
    // Closing the descriptor does not end the mapping, so bytes() stays readable.
    if (fd >= 0) close(fd);
  }
  uint32_t open_file(const char *path) {
    fd = open(path, O_RDONLY | O_CLOEXEC);
    // A file that does not exist has its own status, since report prints nothing for it. For the
    // other failures errno is left for report to print.
    if (fd < 0) return errno == ENOENT ? QV_ABI_READ_MISSING : QV_ABI_READ_ERROR;
    struct stat st;
    if (fstat(fd, &st) != 0) return QV_ABI_READ_ERROR;
    // An empty file counts as missing, not as corrupt. It could not be mapped either: mmap refuses
    // a length of 0.
    if (st.st_size == 0) return QV_ABI_READ_MISSING;
    size = (size_t)st.st_size;
    map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return QV_ABI_READ_ERROR;
    return QV_ABI_READ_OK;
  }
  const uint8_t *bytes() const { return static_cast<const uint8_t *>(map); }
};

void report(const char *path, uint32_t status, const char *why) {
  // A missing file and one of a foreign major version print nothing; the caller learns of them
  // from the status. The read error relies on errno still holding the cause.
  if (status == QV_ABI_READ_CORRUPT) fprintf(stderr, "corrupt ABI file %s: %s\n", path, why);
  else if (status == QV_ABI_READ_ERROR) fprintf(stderr, "can't read ABI file %s: %s\n", path, strerror(errno));
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- header

bool qv_abi__save_header(const qv_abi_t *abi, qv_buffer_t *stream) {
  uint8_t *p = qv_codec::reserve(stream, 8);
  if (p == nullptr) return false;
  p[0] = (uint8_t)QV_ABI_MAJOR;
  p[1] = (uint8_t)(QV_ABI_MAJOR >> 8);
  p[2] = (uint8_t)abi->stamp;
  p[3] = (uint8_t)(abi->stamp >> 8);
  // The version goes out lowest byte first: 0x01020304 is written as 04 03 02 01. Unlike the
  // file's header, this one carries no image_crc.
  for (int i = 0; i < 4; i++) p[4 + i] = (uint8_t)(abi->version >> (8 * i));
  // The cursor moves once, after all eight bytes are in place; a failed reservation returns before
  // this and leaves it where it was.
  stream->cursor = p + 8;
  return true;
}

uint32_t qv_abi__check_header(const qv_abi_t *abi, qv_buffer_t *stream) {
  // The length is tested once for the whole header, so the reads below need no tests of their own.
  // A stream that is too short keeps its cursor.
  if (qv_codec__remaining(stream) < sizeof(qv_abi_header_t)) return QV_ABI_HEADER_SHORT;
  const uint8_t *p = stream->cursor;
  uint16_t major = (uint16_t)(p[0] | (p[1] << 8));
  // The cursor passes each field before that field is judged: a wrong major leaves it 2 bytes on,
  // a wrong stamp 4 and a version that is too new 8.
  stream->cursor += 2;
  if (major != QV_ABI_MAJOR) return QV_ABI_HEADER_BAD_MAJOR;
  uint16_t stamp = (uint16_t)(p[2] | (p[3] << 8));
  stream->cursor += 2;
  if (stamp != abi->stamp) return QV_ABI_HEADER_BAD_STAMP;
  uint32_t version = (uint32_t)p[4] | ((uint32_t)p[5] << 8) | ((uint32_t)p[6] << 16) | ((uint32_t)p[7] << 24);
  stream->cursor += 4;
  // The stamp must be equal, but the version may be older: with a record at version 7, payloads of
  // versions 0 to 7 pass and 8 is refused.
  if (version > abi->version) return QV_ABI_HEADER_TOO_NEW;
  return QV_ABI_HEADER_OK;
}

// ---------------------------------------------------------------- encoding

bool qv_abi__encode(const qv_abi_t *abi, const qv_program_t *program, qv_buffer_t *out) {
  for (uint32_t i = 0; i < abi->type_count; i++) {
    const qv_abi_type_t *t = &abi->types[i];
    // The sum is taken in 64 bits. In 32 bits a first_field of 0xFFFFFFFF with a field_count of 1
    // would wrap to 0 and pass. Both loops run before the first byte is written, so a refused
    // record leaves the output as it was.
    if ((uint64_t)t->first_field + t->field_count > abi->field_count) return false;
  }
  for (uint32_t i = 0; i < abi->function_count; i++)
    if (abi->functions[i].param_count > kMaxParams) return false;

  Out o{out};
  o.u16((uint16_t)QV_ABI_MAJOR);
  o.u16(abi->stamp);
  o.u32(abi->version);
  o.u64(abi->image_crc);

  uint32_t start = o.at();
  // This zero holds the place of the section's size, which close_section fills in once the content
  // is written. The two sections below do the same.
  o.u64(0);
  uint32_t count = symbol_count(program);
  o.u32(count == 0 ? 0 : count - 1);
  // Ids are not written: a symbol's id is its place in the list, counted from 1. The order must
  // therefore stay that of the ids, or the names in the type and function sections would point at
  // other symbols.
  for (uint32_t id = 1; id < count; id++) {
    const qv_program_symbol_t *s = qv_program__get_symbol(program, id);
    o.varu32(s->length);
    o.bytes(s->bytes, s->length);
  }
  o.close_section(start);

  start = o.at();
  o.u64(0);
  o.u32(abi->type_count);
  o.u32(abi->field_count);
  for (uint32_t i = 0; i < abi->type_count; i++) {
    const qv_abi_type_t *t = &abi->types[i];
    o.varu32(t->module);
    o.varu32(t->name);
    o.varu32(t->reserved);
    o.varu32(t->field_count);
    o.varu32(t->first_field);
    o.varu32(t->program_type);
    o.varu32(t->current);
    o.varu32(t->previous);
    o.varu32(t->bitmap_size);
    o.u8((uint8_t)((t->is_native ? kTypeNative : 0) | (t->is_abstract ? kTypeAbstract : 0) |
                   (t->is_enum ? kTypeEnum : 0) | (t->is_removed ? kTypeRemoved : 0)));
    // Fields follow the type that owns them and not the order of the field table. The decoder uses
    // first_field to put them back at their old indexes.
    for (uint32_t j = 0; j < t->field_count; j++) {
      const qv_abi_field_t *f = &abi->fields[t->first_field + j];
      o.varu32(f->name);
      o.varu32(f->type);
      o.varu32(f->program_type);
      o.varu32(f->any_index);
      o.varu32(f->index);
      o.u8(f->tag);
      o.u8((uint8_t)((f->nullable ? kFieldNullable : 0) | (f->present ? kFieldPresent : 0)));
    }
  }
  o.close_section(start);

  start = o.at();
  o.u64(0);
  o.u32(abi->function_count);
  for (uint32_t i = 0; i < abi->function_count; i++) {
    const qv_abi_function_t *f = &abi->functions[i];
    o.varu32(f->module);
    o.varu32(f->type);
    o.varu32(f->name);
    o.varu32(f->reserved);
    o.varu32(f->param_count);
    for (uint32_t k = 0; k < f->param_count; k++) {
      o.u8(f->param_nullable[k]);
      o.varu32(f->param_types[k]);
      o.varu32(f->param_names[k]);
    }
    o.varu32(f->ret_type);
    o.u8((uint8_t)((f->ret_nullable ? kFnRetNullable : 0) | (f->is_task ? kFnTask : 0)));
  }
  o.close_section(start);
  return true;
}

// ---------------------------------------------------------------- decoding

uint32_t qv_abi__decode_types(qv_abi_t *abi, const uint8_t *bytes, uint64_t size, const char **why) {
  In in{bytes, bytes + size};
  Header h;
  In symbols;
  uint32_t nsym;
  uint32_t status = read_front(in, h, symbols, nsym, why);
  if (status != QV_ABI_READ_OK) return status;

  In sec;
  uint32_t type_count, field_count;
  if (!in.section(sec) || !sec.u32(type_count) || !sec.u32(field_count)) {
    *why = "type section runs past the end of the file";
    return QV_ABI_READ_CORRUPT;
  }
  // The smallest type entry is nine one-byte numbers and a flag byte, 10 bytes; the smallest field
  // entry is 7. Two types and three fields thus need at least 2 * 10 + 3 * 7 = 41 bytes. The test
  // keeps a damaged count from asking for huge arrays, and its 64-bit arithmetic can't overflow.
  if (type_count * kMinTypeBytes + field_count * kMinFieldBytes > sec.left()) {
    *why = "type or field count larger than its section";
    return QV_ABI_READ_CORRUPT;
  }
  In functions;
  // The function section is checked for its bounds alone. Its entries are not decoded, and
  // abi->functions stays as it is.
  if (!in.section(functions)) {
    *why = "function section runs past the end of the file";
    return QV_ABI_READ_CORRUPT;
  }

  qv_abi_type_t *types = alloc_zeroed<qv_abi_type_t>(type_count);
  qv_abi_field_t *fields = alloc_zeroed<qv_abi_field_t>(field_count);
  // One bit for each field, rounded up to whole bytes: 9 fields need 2.
  uint64_t claim_bytes = ((uint64_t)field_count + 7) / 8;
  uint8_t *claimed = alloc_zeroed<uint8_t>(claim_bytes);
  if ((type_count != 0 && types == nullptr) || (field_count != 0 && (fields == nullptr || claimed == nullptr))) {
    free_array(types, type_count);
    free_array(fields, field_count);
    free_array(claimed, claim_bytes);
    *why = "out of memory";
    // This is set after the arrays are freed, so that nothing in between can change the cause that
    // report prints.
    errno = ENOMEM;
    return QV_ABI_READ_ERROR;
  }

  // The file counts as corrupt until the checks after the loop have passed. A break out of the
  // loop therefore needs to set nothing but the reason.
  status = QV_ABI_READ_CORRUPT;
  uint64_t fields_seen = 0;
  // Id 0 passes as well as 1 to nsym; it stands for no listed symbol.
  auto symbol_ok = [nsym](uint32_t id) { return id <= nsym; };
  auto index_ok = [type_count](uint32_t i) { return i < type_count || i == QV_ABI_NONE; };
  uint32_t i = 0;
  for (; i < type_count; i++) {
    qv_abi_type_t *t = &types[i];
    uint8_t flags;
    // The reads must keep the order in which qv_abi__encode writes the numbers, since the entries
    // carry no names or lengths.
    if (!sec.varu32(t->module) || !sec.varu32(t->name) || !sec.varu32(t->reserved) ||
        !sec.varu32(t->field_count) || !sec.varu32(t->first_field) || !sec.varu32(t->program_type) ||
        !sec.varu32(t->current) || !sec.varu32(t->previous) || !sec.varu32(t->bitmap_size) || !sec.u8(flags)) {
      *why = "type entry cut short";
      break;
    }
    t->is_native = (flags & kTypeNative) != 0;
    t->is_abstract = (flags & kTypeAbstract) != 0;
    t->is_enum = (flags & kTypeEnum) != 0;
    t->is_removed = (flags & kTypeRemoved) != 0;
    if (!symbol_ok(t->module) || !symbol_ok(t->name)) {
      *why = "type entry names an unknown symbol";
      break;
    }
    if (!index_ok(t->current) || !index_ok(t->previous)) {
      *why = "type entry refers to a type index out of range";
      break;
    }
    // Once this holds, each index built below from first_field lies inside both the field table
    // and the claim bits.
    if ((uint64_t)t->first_field + t->field_count > field_count) {
      *why = "type entry's fields lie outside the field table";
      break;
    }
    uint32_t nullable = 0;
    uint32_t j = 0;
    for (; j < t->field_count; j++) {
      uint32_t at = t->first_field + j;
      // Field 10 is bit 2 of byte 1. A bit already set means that an earlier type's range overlaps
      // this one, and reading on would overwrite that type's field.
      if (claimed[at >> 3] & (1u << (at & 7))) {
        *why = "two type entries share a field";
        break;
      }
      claimed[at >> 3] |= (uint8_t)(1u << (at & 7));
      qv_abi_field_t *f = &fields[at];
      uint8_t fflags;
      if (!sec.varu32(f->name) || !sec.varu32(f->type) || !sec.varu32(f->program_type) ||
          !sec.varu32(f->any_index) || !sec.varu32(f->index) || !sec.u8(f->tag) || !sec.u8(fflags)) {
        *why = "field entry cut short";
        break;
      }
      f->nullable = (fflags & kFieldNullable) != 0;
      f->present = (fflags & kFieldPresent) != 0;
      if (!symbol_ok(f->name)) {
        *why = "field entry names an unknown symbol";
        break;
      }
      // QV_ABI_NONE is not accepted here, unlike for current and previous: a field must have a
      // type of this file.
      if (f->type >= type_count) {
        *why = "field entry refers to a type index out of range";
        break;
      }
      if (f->tag == QV_NULL || f->tag > QV_ANY) {
        *why = "field entry has an invalid tag";
        break;
      }
      if (f->nullable) nullable++;
    }
    // The loop over the fields can leave only itself. A j short of the count carries its failure
    // outward, and i then stays below type_count.
    if (j < t->field_count) break;
    // The bitmap has one bit for each nullable field: none need 0 bytes, 8 need 1 and 9 need 2.
    // Enum types are exempt from the rule.
    if (!t->is_enum && t->bitmap_size != (nullable + 7) / 8) {
      *why = "presence bitmap size does not match the nullable fields";
      break;
    }
    fields_seen += t->field_count;
  }
  if (i == type_count) {
    // No field can be claimed twice, so the sum equals the table's size exactly when each field
    // belongs to a type.
    if (fields_seen != field_count) *why = "field table has entries of no type";
    else if (sec.left() != 0) *why = "type section longer than its entries";
    else status = QV_ABI_READ_OK;
  }
  free_array(claimed, claim_bytes);
  if (status != QV_ABI_READ_OK) {
    free_array(types, type_count);
    free_array(fields, field_count);
    return status;
  }

  // The record is touched from here on, after everything was decoded and checked; a failure above
  // leaves the old one whole. The old arrays are freed with the old counts, which are replaced
  // just after. Pointers into the old arrays end here.
  free_array(abi->types, abi->type_count);
  free_array(abi->fields, abi->field_count);
  abi->types = types;
  abi->fields = fields;
  abi->type_count = type_count;
  abi->field_count = field_count;
  abi->stamp = h.stamp;
  abi->version = h.version;
  abi->image_crc = h.image_crc;
  return QV_ABI_READ_OK;
}

uint32_t qv_abi__decode_symbols(qv_program_t *program, const uint8_t *bytes, uint64_t size, const char **why) {
  In in{bytes, bytes + size};
  Header h;
  In symbols;
  uint32_t n;
  uint32_t status = read_front(in, h, symbols, n, why);
  if (status != QV_ABI_READ_OK) return status;
  // Check every length first, so that a damaged section interns nothing.
  In check = symbols;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t len;
    if (!check.varu32(len) || len > check.left()) {
      *why = "symbol runs past the end of its section";
      return QV_ABI_READ_CORRUPT;
    }
    check.p += len;
  }
  if (check.left() != 0) {
    *why = "symbol section longer than its symbols";
    return QV_ABI_READ_CORRUPT;
  }
  // A table with no symbols beyond id 0 must give out the ids 1, 2, 3 and so on, matching the
  // places in the file. If the list were a, b, a, the third would come back as 1 instead of 3. A
  // table that already has symbols may give other ids, so there the test is left out.
  bool fresh = symbol_count(program) <= 1;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t len = 0;
    symbols.varu32(len);  // checked above
    uint32_t id = qv_program__encode_symbol(program, symbols.p, len);
    symbols.p += len;
    if (fresh && id != i + 1) {
      *why = "a symbol is listed twice";
      return QV_ABI_READ_CORRUPT;
    }
  }
  return QV_ABI_READ_OK;
}

// ---------------------------------------------------------------- file

bool qv_abi__save_to(const qv_abi_t *abi, const qv_program_t *program, const char *path) {
  qv_common_replacement_t file;
  if (!qv_common__replace_begin(&file, path, path)) return false;
  qv_buffer_t out = {};
  if (!qv_abi__encode(abi, program, &out)) {
    qv_free_tls(out.data, out.capacity);
    fprintf(stderr, "qv_abi__save: inconsistent ABI record, not saved\n");
    return false;
  }
  // The file is handed over as one finished buffer, so an inconsistent record never reaches this
  // step.
  bool ok = qv_common__replace_commit(&file, out.data, out.size);
  qv_free_tls(out.data, out.capacity);
  return ok;
}

bool qv_abi__save(const qv_abi_t *abi, const qv_program_t *program) {
  return qv_abi__save_to(abi, program, QV_ABI_PATH);
}

uint32_t qv_abi__read_types(qv_abi_t *abi, const char *path) {
  Mapped file;
  uint32_t status = file.open_file(path);
  const char *why = "";
  if (status == QV_ABI_READ_OK) status = qv_abi__decode_types(abi, file.bytes(), file.size, &why);
  // The report comes before the mapping object is destroyed, so closing the file can't change
  // errno first.
  report(path, status, why);
  return status;
}

// Missing, foreign, corrupt and unreadable files all give false here; a caller that must tell them
// apart uses qv_abi__read_types.
bool qv_abi__load_types(qv_abi_t *abi) { return qv_abi__read_types(abi, QV_ABI_PATH) == QV_ABI_READ_OK; }

bool qv_abi__load_symbols_from(qv_program_t *program, const char *path) {
  Mapped file;
  uint32_t status = file.open_file(path);
  const char *why = "";
  if (status == QV_ABI_READ_OK) status = qv_abi__decode_symbols(program, file.bytes(), file.size, &why);
  report(path, status, why);
  return status == QV_ABI_READ_OK;
}

bool qv_abi__load_symbols(qv_program_t *program) { return qv_abi__load_symbols_from(program, QV_ABI_PATH); }

// ---------------------------------------------------------------- record

bool qv_abi__append(qv_abi_t *abi, uint32_t types, uint32_t fields) {
  uint64_t nt = (uint64_t)abi->type_count + types, nf = (uint64_t)abi->field_count + fields;
  // The counts are stored in 32 bits, so a sum beyond them is refused before anything is
  // allocated.
  if (nt > UINT32_MAX || nf > UINT32_MAX) return false;
  // With nothing to add, t is the record's own array and not a new one, which is why the frees
  // below depend on types and fields. Both allocations come before either array is replaced, so a
  // failure leaves the record unchanged.
  qv_abi_type_t *t = types == 0 ? abi->types : alloc_zeroed<qv_abi_type_t>(nt);
  qv_abi_field_t *f = fields == 0 ? abi->fields : alloc_zeroed<qv_abi_field_t>(nf);
  if ((types != 0 && t == nullptr) || (fields != 0 && f == nullptr)) {
    if (types != 0) free_array(t, nt);
    if (fields != 0) free_array(f, nf);
    return false;
  }
  if (types != 0) {
    // The old entries keep their indexes and the new ones follow, zeroed: adding 2 types to 5
    // gives the new indexes 5 and 6. Pointers into the old array don't survive the call.
    if (abi->type_count != 0) memcpy(t, abi->types, sizeof(qv_abi_type_t) * abi->type_count);
    free_array(abi->types, abi->type_count);
    abi->types = t;
    abi->type_count = (uint32_t)nt;
  }
  if (fields != 0) {
    if (abi->field_count != 0) memcpy(f, abi->fields, sizeof(qv_abi_field_t) * abi->field_count);
    free_array(abi->fields, abi->field_count);
    abi->fields = f;
    abi->field_count = (uint32_t)nf;
  }
  return true;
}

bool qv_abi__reset_functions(qv_abi_t *abi, uint32_t count) {
  // The new array is allocated before the old one is freed, so a failure keeps the old functions.
  // Nothing is copied over: the entries start zeroed, and a count of 0 leaves a null array.
  qv_abi_function_t *f = alloc_zeroed<qv_abi_function_t>(count);
  if (count != 0 && f == nullptr) return false;
  free_array(abi->functions, abi->function_count);
  abi->functions = f;
  abi->function_count = count;
  return true;
}

void qv_abi__finalize(qv_abi_t *abi) {
  free_array(abi->fields, abi->field_count);
  free_array(abi->types, abi->type_count);
  free_array(abi->functions, abi->function_count);
  // With null pointers and zero counts the record can be filled again, and a second call frees
  // nothing. The record itself is not freed, and its stamp, version and image_crc stay.
  abi->fields = nullptr;
  abi->types = nullptr;
  abi->functions = nullptr;
  abi->field_count = 0;
  abi->type_count = 0;
  abi->function_count = 0;
}

}  // extern "C"
