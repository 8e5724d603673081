// The report of stored values that a run does not read: one line per field
// with the number of values, at the end of the upgrade journal of the ABI's
// version and, the first time the journal holds it, on standard error. The
// values stay in the store until what holds them is written again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/abi_update.h"
#include "foundation/stored_drops.h"
#include "qv/memory.h"

namespace {

struct Line {
  uint32_t type;   // program type of the layout
  uint32_t field;  // field name symbol
  uint32_t layout; // the first layout counted, for the stored type
  uint32_t at;     // the field's position in it
  uint64_t count;
};

void add_symbol(qv_buffer_t *b, const qv_program_t *p, uint32_t id) {
  if (id == 0 || id >= p->symbols.offsets.size / 4) return;
  const qv_program_symbol_t *s = qv_program__get_symbol(p, id);
  qv_buffer__add_str(b, s->bytes, s->length);
}

bool symbol_is(const qv_program_t *p, uint32_t id, const char *text) {
  if (id == 0 || id >= p->symbols.offsets.size / 4) return false;
  const qv_program_symbol_t *s = qv_program__get_symbol(p, id);
  return s->length == strlen(text) && memcmp(s->bytes, text, s->length) == 0;
}

// The name of a stored field's declared type, or of its tag; with its
// module when `qualified`.
void add_stored_type(qv_buffer_t *b, const qv_abi_t *abi, const qv_program_t *p, const qv_abi_field_t &f,
                     bool qualified) {
  if (f.type < abi->type_count && abi->types[f.type].name != 0) {
    if (qualified && abi->types[f.type].module != 0) {
      add_symbol(b, p, abi->types[f.type].module);
      qv_buffer__add_char(b, '.');
    }
    add_symbol(b, p, abi->types[f.type].name);
    return;
  }
  qv_buffer__add_cstr(b, f.tag == QV_ANY ? "any" : "value");
}

// The name of a program type; with its module when `qualified`.
void add_type(qv_buffer_t *b, const qv_program_t *p, uint32_t type, bool qualified) {
  if (type == 0 || type >= p->types.size) {
    qv_buffer__add_cstr(b, "another type");
    return;
  }
  const qv_program_type_t &t = p->types.data[type];
  if (qualified && t.module != 0 && t.module < p->modules.table.size) {
    add_symbol(b, p, p->modules.table.data[t.module].name);
    qv_buffer__add_char(b, '.');
  }
  add_symbol(b, p, t.name);
}

// The text the writer gives, as a string.
template <typename Writer>
std::string text_of(Writer write) {
  qv_buffer_t b{};
  write(&b);
  std::string out(reinterpret_cast<const char *>(b.data), b.size);
  if (b.data != nullptr) qv_free_tls(b.data, b.capacity);
  return out;
}

void add_line(qv_buffer_t *b, const qv_abi_t *abi, const qv_program_t *p, const Line &l) {
  const qv_program_type_t *t = &p->types.data[l.type];
  const qv_abi_field_t &sf = abi->fields[abi->types[l.layout].first_field + l.at];
  const bool one = l.count == 1;
  const bool variable = t->module == 0 && symbol_is(p, t->name, "$$$root");
  qv_buffer__add_int(b, (int64_t)l.count, 0);
  qv_buffer__add_cstr(b, one ? " stored value of " : " stored values of ");
  if (variable) {
    qv_buffer__add_cstr(b, "module variable \"");
    add_symbol(b, p, l.field);
  } else {
    qv_buffer__add_cstr(b, "field \"");
    add_symbol(b, p, l.field);
    qv_buffer__add_cstr(b, "\" of type \"");
    if (t->module != 0 && t->module < p->modules.table.size) {
      add_symbol(b, p, p->modules.table.data[t->module].name);
      qv_buffer__add_char(b, '.');
    }
    add_symbol(b, p, t->name);
  }
  qv_buffer__add_cstr(b, one ? "\" is" : "\" are");
  qv_buffer__add_cstr(b, " kept in the store, no longer read by this program (");
  uint32_t idx;
  if (!qv_program__resolve_field(t, l.field, &idx)) {
    qv_buffer__add_cstr(b, variable ? "the variable was removed" : "the field was removed");
  } else {
    const qv_program_field_t &f = t->fields.table.data[idx];
    // The same name on both sides: a type moved to another module, or
    // values whose own types the declared one no longer takes (a subtype
    // removed, or no longer extending it).
    bool qualified = false;
    std::string before, now;
    for (int pass = 0; pass < 2 && before == now; pass++) {
      qualified = pass == 1;
      before = text_of([&](qv_buffer_t *o) { add_stored_type(o, abi, p, sf, qualified); });
      now = text_of([&](qv_buffer_t *o) { add_type(o, p, f.type, qualified); });
    }
    if (before == now) {
      qv_buffer__add_cstr(b, one ? "its type no longer extends " : "their types no longer extend ");
      add_type(b, p, f.type, false);
    } else {
      qv_buffer__add_cstr(b, "stored as ");
      qv_buffer__add_str(b, before.data(), (uint32_t)before.size());
      qv_buffer__add_cstr(b, ", now ");
      qv_buffer__add_str(b, now.data(), (uint32_t)now.size());
    }
  }
  // What holds the values is written as this program declares it, without them.
  qv_buffer__add_cstr(b, "); writing ");
  qv_buffer__add_cstr(b, variable ? "the module variables" : one ? "its object" : "their objects");
  qv_buffer__add_cstr(b, one ? " again drops it\n" : " again drops them\n");
}

// The lines of `lines` that the journal of `version` does not hold yet,
// appended to it: a run that reads the same stored values as an earlier one
// finds the same lines there. All of them when the journal cannot be read.
std::string append_to_journal(const qv_buffer_t *lines, const char *updates_dir, uint32_t version) {
  const char *text = reinterpret_cast<const char *>(lines->data);
  char path[4096];
  snprintf(path, sizeof path, "%s/%u", updates_dir, version);
  const int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror("can't write the upgrade journal");
    return std::string(text, lines->size);
  }
  std::string held = "\n";  // each line held is found as "\n" line
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) held.append(chunk, (size_t)n);
  std::string fresh;
  for (uint32_t at = 0; at < lines->size;) {
    const char *end = static_cast<const char *>(memchr(text + at, '\n', lines->size - at));
    const uint32_t next = end == nullptr ? lines->size : (uint32_t)(end - text) + 1;
    std::string line = "\n";
    line.append(text + at, next - at);
    if (held.find(line) == std::string::npos) fresh.append(text + at, next - at);
    at = next;
  }
  if (!fresh.empty() && (write(fd, fresh.data(), fresh.size()) != (ssize_t)fresh.size() || fsync(fd) != 0))
    perror("can't write the upgrade journal");
  close(fd);
  return fresh;
}

}  // namespace

extern "C" {

uint32_t qv_abi__report_drops(const qv_abi_t *abi, const qv_program_t *program, qv_buffer_t *buffer,
                              const char *updates_dir, bool end_open_line) {
  const std::vector<qv_stored_drop_t> drops = qv_stored_drops__take();
  // One line per field of a program type, whatever layouts it was stored with.
  std::vector<Line> lines;
  for (const qv_stored_drop_t &d : drops) {
    if (d.layout >= abi->type_count) continue;
    const qv_abi_type_t &e = abi->types[d.layout];
    if (d.field >= e.field_count || (uint64_t)e.first_field + e.field_count > abi->field_count) continue;
    const uint32_t type = e.program_type;
    if (type == 0 || type >= program->types.size) continue;
    const uint32_t name = abi->fields[e.first_field + d.field].name;
    bool merged = false;
    for (Line &l : lines) {
      if (l.type == type && l.field == name) {
        l.count += d.count;
        merged = true;
        break;
      }
    }
    if (!merged) lines.push_back({type, name, d.layout, d.field, d.count});
  }
  if (lines.empty()) return 0;

  qv_buffer__clear(buffer);
  for (const Line &l : lines) add_line(buffer, abi, program, l);
  // Said once: the lines an earlier run of this version reported already
  // are in its journal, and what they say still holds.
  const std::string fresh = abi->version != 0 ? append_to_journal(buffer, updates_dir, abi->version)
                                              : std::string(reinterpret_cast<const char *>(buffer->data), buffer->size);
  qv_buffer__clear(buffer);
  if (fresh.empty()) return 0;
  if (end_open_line) fputc('\n', stdout);
  fflush(stdout);  // after what the run printed
  fwrite(fresh.data(), 1, fresh.size(), stderr);
  fflush(stderr);
  return (uint32_t)std::count(fresh.begin(), fresh.end(), '\n');
}

}  // extern "C"
