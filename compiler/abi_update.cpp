// The ABI update and its upgrade journal.
//
// 1. Every program type starts without an ABI index.
// 2. Each stored layout finds its program type by module and name (a type
//    the program no longer declares is created, filled from the layout and
//    the layout marked removed), claims it, and has its fields or enum
//    values matched: by position when nothing changed, else by name, which
//    marks the layout outdated. A field whose type changed still takes the
//    stored values that convert to its new type without loss (the reader
//    converts them, and counts the values it has to drop).
// 3. Every type without a layout, or whose layout is outdated, gets a new
//    one. So does a type whose layout embeds an object or enum field of a
//    type that now writes with another layout: a reader decodes embedded
//    values with the layout that the embedding layout names.
// 4. The new layouts are appended, and every stored layout names the one
//    its type now writes with.
// 5. The exposed functions' signatures are rebuilt; the stamp is made once.
#include "compiler/abi_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/os.h"
#include "foundation/stored_convert.h"
#include "qv/memory.h"

namespace {

constexpr uint32_t kNone = QV_ABI_NONE;

enum Kind { kAdd, kUpdate, kReuse, kRemove };

constexpr const char *kOpening[4][2] = {
    {"ADD_TYPE \"", "ADD_ENUM \""},
    {"UPDATE_TYPE \"", "UPDATE_ENUM \""},
    {"REUSE_TYPE \"", "REUSE_ENUM \""},
    {"REMOVE_TYPE \"", "REMOVE_ENUM \""},
};

class Update {
 public:
  Update(qv_abi_t *abi, qv_program_t *p, qv_buffer_t *buf, const char *dir) : abi_(abi), p_(p), buf_(buf), dir_(dir) {}
  ~Update() {
    if (need_ != nullptr) qv_free_tls(need_, need_size_);
    close_journal();
  }
  Update(const Update &) = delete;
  Update &operator=(const Update &) = delete;

  bool run();

 private:
  qv_abi_t *abi_;
  qv_program_t *p_;
  qv_buffer_t *buf_;
  const char *dir_;
  int journal_ = -1;
  bool journal_failed_ = false;
  uint32_t t0_ = 0;          // program types before the update; later ones were created by it
  uint8_t *need_ = nullptr;  // per program type: 1 when it gets a new layout
  size_t need_size_ = 0;

  qv_program_type_t *type(uint32_t id) { return &p_->types.data[id]; }
  const qv_program_type_t *type(uint32_t id) const { return &p_->types.data[id]; }
  bool valid_type(uint32_t id) const { return id != 0 && id < p_->types.size; }
  uint32_t module_name(uint32_t id) const {
    uint32_t m = type(id)->module;
    return m == 0 ? 0 : p_->modules.table.data[m].name;
  }

  // ---- text

  void add(const char *text) { qv_buffer__add_cstr(buf_, text); }
  void add_symbol(uint32_t id) {
    if (id == 0) return;
    const qv_program_symbol_t *s = qv_program__get_symbol(p_, id);
    qv_buffer__add_str(buf_, s->bytes, s->length);
  }
  // "module.name"; without a module only the name, unless the dot is wanted
  // anyway.
  void add_qname(uint32_t module, uint32_t name, bool dot_without_module) {
    if (module != 0 || dot_without_module) {
      add_symbol(module);
      qv_buffer__add_char(buf_, '.');
    }
    add_symbol(name);
  }
  void say() {
    fwrite(buf_->data, 1, buf_->size, stdout);
    fflush(stdout);
  }
  // Prints head, "module.name", "\"\n" and fails.
  bool fail_on(const char *head, uint32_t module, uint32_t name) {
    qv_buffer__clear(buf_);
    add(head);
    add_qname(module, name, true);
    add("\"\n");
    say();
    return false;
  }
  bool fail_non_nullable(uint32_t field, uint32_t module, uint32_t name) {
    qv_buffer__clear(buf_);
    add("ERROR: abi update failed: can't add a non-nullable field \"");
    add_symbol(field);
    add("\" in type \"");
    add_qname(module, name, true);
    add("\"\n");
    say();
    return false;
  }
  bool fail_plain(const char *message) {
    fputs(message, stdout);
    fflush(stdout);
    return false;
  }

  // ---- journal

  // Raises the version and opens the journal named by it, at the first line.
  bool open_journal() {
    if (journal_ >= 0) return true;
    if (journal_failed_) return false;
    journal_failed_ = true;
    abi_->version++;
    if (qv_common__mkpath(dir_) != 0) {
      fprintf(stderr, "can't open cache storage\n");
      return false;
    }
    qv_buffer__clear(buf_);
    add(dir_);
    qv_buffer__add_char(buf_, '/');
    qv_buffer__add_int(buf_, abi_->version, 0);
    buf_->data[buf_->size] = 0;
    const char *path = reinterpret_cast<const char *>(buf_->data);
    journal_ = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (journal_ < 0) {
      perror(path);
      return false;
    }
    journal_failed_ = false;
    return true;
  }

  // False when the journal could not be made durable.
  bool close_journal() {
    if (journal_ < 0) return true;
    const bool ok = fsync(journal_) == 0 || errno == EINVAL;
    if (!ok && !journal_failed_) perror("disk write error");
    close(journal_);
    journal_ = -1;
    return ok;
  }

  // Writes the text in the buffer with one write. A journal that cannot be
  // written whole (a full disk) is reported once and stops the update: the
  // ABI is then not saved, and the next run writes the journal again.
  bool write_line() {
    if (journal_failed_) return false;
    ssize_t w = write(journal_, buf_->data, buf_->size);
    if (w == (ssize_t)buf_->size) return true;
    if (w >= 0) errno = ENOSPC;
    perror("disk write error");
    journal_failed_ = true;
    return false;
  }

  bool line(Kind kind, bool is_enum, uint32_t module, uint32_t name, uint32_t index, bool dot_without_module) {
    if (!open_journal()) return false;
    qv_buffer__clear(buf_);
    add(kOpening[kind][is_enum ? 1 : 0]);
    add_qname(module, name, dot_without_module);
    add("\" (");
    qv_buffer__add_int(buf_, index, 0);
    add(")\n");
    if (!write_line()) return fail_plain("upgrade failed: can't write the upgrade journal\n");
    return true;
  }

  // ---- program types

  uint32_t find_type(uint32_t module, uint32_t name) const {
    if (module == 0) return qv_program__resolve_anonymous_type(p_, name);
    uint32_t m = qv_program__resolve_module(p_, module);
    return m == 0 ? 0 : qv_program__resolve_type(p_, m, name);
  }

  // The program type of that module and name, created (with its module) when
  // the program has none; 0 after the failure was printed.
  uint32_t find_or_create(uint32_t module, uint32_t name) {
    uint32_t id = find_type(module, name);
    if (id != 0) return id;
    uint32_t m = 0;
    if (module != 0) {
      m = qv_program__resolve_module(p_, module);
      if (m == 0 && !qv_program__create_module(p_, module, &m)) {
        qv_buffer__clear(buf_);
        add("upgrade failed: can't create module \"");
        add_symbol(module);
        add("\"\n");
        say();
        return 0;
      }
    }
    if (!qv_program_module__create_type(p_, m, name, &id)) {
      fail_on("upgrade failed: can't create type \"", module, name);
      return 0;
    }
    return id;
  }

  // Whether stored layout k has the name and module name of program type id.
  bool same_name(uint32_t k, uint32_t id) const {
    const qv_abi_type_t &e = abi_->types[k];
    return valid_type(id) && e.name == type(id)->name && e.module == module_name(id);
  }
  // ... and the same abstractness.
  bool same_type(uint32_t k, uint32_t id) const {
    return same_name(k, id) && abi_->types[k].is_abstract == type(id)->is_abstract;
  }

  // Whether a symbol holds the given text.
  bool symbol_is(uint32_t id, const char *text) const {
    if (id == 0) return false;
    const qv_program_symbol_t *s = qv_program__get_symbol(p_, id);
    return s->length == strlen(text) && memcmp(s->bytes, text, s->length) == 0;
  }
  // Whether stored layout k, or program type id, is core.String.
  bool is_string_layout(uint32_t k) const {
    return k < abi_->type_count && symbol_is(abi_->types[k].module, "core") && symbol_is(abi_->types[k].name, "String");
  }
  bool is_string_type(uint32_t id) const {
    return valid_type(id) && symbol_is(module_name(id), "core") && symbol_is(type(id)->name, "String");
  }

  bool check_record() const;
  bool fill_from(uint32_t id, uint32_t i);
  bool match_fields(uint32_t i, uint32_t id, bool created);
  void match_values(uint32_t i, uint32_t id);
  bool claim(uint32_t i);
  bool plan_layouts(uint32_t &types, uint32_t &fields);
  void reach_embedding_layouts();
  bool append_layouts(uint32_t types, uint32_t fields);
  bool rebuild_functions();
};

// The record must hold together and name symbols the program has: the ABI's
// symbols are interned before compiling, or aligned after restoring.
bool Update::check_record() const {
  const uint32_t nsym = p_->symbols.offsets.size / 4;
  auto sym = [nsym](uint32_t id) { return id == 0 || id < nsym; };
  for (uint32_t i = 0; i < abi_->type_count; i++) {
    const qv_abi_type_t &e = abi_->types[i];
    if (!sym(e.module) || !sym(e.name) || (uint64_t)e.first_field + e.field_count > abi_->field_count) return false;
    for (uint32_t k = 0; k < e.field_count; k++) {
      const qv_abi_field_t &f = abi_->fields[e.first_field + k];
      if (!sym(f.name) || (!e.is_enum && f.type >= abi_->type_count)) return false;
    }
  }
  return true;
}

// Gives a type that the program no longer declares the fields (or values)
// of stored layout i. Its any and nullable fields are numbered in order, so
// that its object layout holds every field whatever layouts it was built
// from.
bool Update::fill_from(uint32_t id, uint32_t i) {
  const qv_abi_type_t &e = abi_->types[i];
  type(id)->is_abstract = e.is_abstract;
  if (e.is_enum) {
    type(id)->is_enum = 1;
    for (uint32_t k = 0; k < e.field_count; k++) {
      uint32_t idx;
      qv_program__create_type_static_field(p_, id, abi_->fields[e.first_field + k].name, &idx);
    }
    return true;
  }
  for (uint32_t k = 0; k < e.field_count; k++) {
    const qv_abi_field_t &sf = abi_->fields[e.first_field + k];
    const qv_abi_type_t &declared = abi_->types[sf.type];
    uint32_t d = find_or_create(declared.module, declared.name);
    if (d == 0) return false;
    uint32_t idx;
    qv_program__create_type_field(p_, id, sf.name, &idx);
    qv_program_field_t *f = &type(id)->fields.table.data[idx];
    f->type = d;
    f->tag = sf.tag;
    f->nullable = sf.nullable;
  }
  qv_program_type_t *t = type(id);
  uint32_t any = 0, nullable = 0;
  for (uint32_t k = 0; k < t->fields.table.size; k++) {
    qv_program_field_t *f = &t->fields.table.data[k];
    f->any_index = f->tag == QV_ANY ? any++ : 0;
    f->null_index = f->nullable ? nullable++ : 0;
  }
  t->any_count = any;
  t->nullable_count = nullable;
  return true;
}

// Matches the stored fields of layout i with the fields of program type id.
// A type created from stored layouts holds the fields of all of them, so
// the checks against added non-nullable fields concern program types only.
bool Update::match_fields(uint32_t i, uint32_t id, bool created) {
  qv_abi_type_t &e = abi_->types[i];
  qv_abi_field_t *stored = abi_->fields + e.first_field;
  const bool was_current = e.current == i;
  const qv_program_type_t *t = type(id);
  const qv_program_field_t *fields = t->fields.table.data;
  const uint32_t count = t->fields.table.size;

  bool by_position = count == e.field_count && e.is_abstract == t->is_abstract;
  for (uint32_t k = 0; by_position && k < count; k++) {
    const qv_abi_field_t &sf = stored[k];
    const qv_program_field_t &pf = fields[k];
    // A field without a declared type is settled by its tag alone.
    by_position = sf.name == pf.name && sf.tag == pf.tag && sf.nullable == pf.nullable &&
                  (pf.type == 0 || same_type(sf.type, pf.type));
  }
  if (by_position) {
    for (uint32_t k = 0; k < count; k++) {
      stored[k].index = k;
      stored[k].present = 1;
      stored[k].program_type = fields[k].type;
      stored[k].any_index = fields[k].any_index;
    }
    return true;
  }

  e.current = kNone;
  for (uint32_t k = 0; k < e.field_count; k++) {
    qv_abi_field_t &sf = stored[k];
    uint32_t idx;
    sf.present = 0;
    if (!qv_program__resolve_field(t, sf.name, &idx)) continue;
    const qv_program_field_t &f = fields[idx];
    bool present;
    if (f.tag == QV_ANY) {
      present = true;
    } else if (sf.tag != f.tag) {
      // A changed type keeps the values that convert without loss.
      const bool from_string = sf.tag == QV_OBJECT && is_string_layout(sf.type);
      const bool to_string = f.tag == QV_OBJECT && is_string_type(f.type);
      present = qv_stored__may_convert(sf.tag, from_string, f.tag, to_string);
    } else if (f.tag == QV_OBJECT) {
      // The declared type itself, or a stored descendant of it.
      present = same_name(sf.type, f.type);
      if (!present && f.type != 0) {
        const qv_abi_type_t &st = abi_->types[sf.type];
        uint32_t s = find_type(st.module, st.name);
        if (valid_type(s)) {
          const uint32_t *anc = type(s)->ancestors;
          present = anc[0] == f.type || anc[1] == f.type || anc[2] == f.type || anc[3] == f.type;
        }
      }
    } else {
      if (sf.nullable && !f.nullable && !created) return fail_non_nullable(f.name, e.module, e.name);
      present = true;
    }
    if (present) {
      sf.present = 1;
      sf.index = idx;
      sf.any_index = f.any_index;
    }
  }

  // Fields the stored layout lacks must be nullable: stored values have
  // nothing to give them. Checked against every layout of another size, and
  // against the layout the type wrote with until now (a field renamed into a
  // non-nullable one is such a field too).
  if (!created && count != 0 && (count != e.field_count || was_current)) {
    for (uint32_t k = 0; k < count; k++) {
      if (fields[k].nullable) continue;
      bool stored_too = false;
      for (uint32_t j = 0; j < e.field_count && !stored_too; j++) stored_too = stored[j].name == fields[k].name;
      if (!stored_too) return fail_non_nullable(fields[k].name, e.module, e.name);
    }
  }
  return true;
}

// Matches the stored values of enum layout i with program enum id; values
// the program lost are added back, so stored values keep their meaning.
void Update::match_values(uint32_t i, uint32_t id) {
  qv_abi_type_t &e = abi_->types[i];
  qv_abi_field_t *stored = abi_->fields + e.first_field;
  const qv_program_type_t *t = type(id);
  bool by_position = t->statics.table.size == e.field_count;
  for (uint32_t k = 0; by_position && k < e.field_count; k++)
    by_position = stored[k].name == t->statics.table.data[k].name;
  if (by_position) {
    for (uint32_t k = 0; k < e.field_count; k++) {
      stored[k].index = k;
      stored[k].present = 1;
      stored[k].program_type = 0;
      stored[k].any_index = 0;
    }
    return;
  }
  e.current = kNone;
  for (uint32_t k = 0; k < e.field_count; k++) {
    uint32_t idx;
    if (!qv_program__resolve_static_field(type(id), stored[k].name, &idx))
      qv_program__create_type_static_field(p_, id, stored[k].name, &idx);
    stored[k].present = 1;
    stored[k].index = idx;
    stored[k].any_index = 0;
  }
}

// Step 2 for stored layout i: find (or create) its program type, claim it
// and match its fields.
bool Update::claim(uint32_t i) {
  const uint32_t module = abi_->types[i].module, name = abi_->types[i].name;
  uint32_t id = find_type(module, name);
  if (id == 0) {
    if (abi_->types[i].is_native) {
      const bool journal = open_journal();  // uses the buffer for its path
      qv_buffer__clear(buf_);
      add("FATAL: missing native ABI type from program \"");
      add_qname(module, name, true);
      add("\" (");
      qv_buffer__add_int(buf_, i, 0);
      add(")\n");
      if (journal) write_line();
      say();
      return false;
    }
    id = find_or_create(module, name);
    if (id == 0) return false;
  }

  qv_abi_type_t &e = abi_->types[i];
  const bool is_enum = e.is_enum != 0;
  if (id < t0_) {
    if (e.is_removed) {
      e.is_removed = 0;
      Kind kind = type(id)->abi_index == kNone ? kReuse : kUpdate;
      if (!line(kind, is_enum, module, name, i, true)) return false;
    }
  } else {
    if (!e.is_removed) {
      e.is_removed = 1;
      if (!line(kRemove, is_enum, module, name, i, true)) return false;
    }
    if (!fill_from(id, i)) return false;
  }

  e.program_type = id;
  e.previous = type(id)->abi_index;
  type(id)->abi_index = i;

  if (e.is_native != type(id)->is_native || e.is_enum != type(id)->is_enum)
    return fail_on("upgrade failed: type changed nature \"", module, name);

  if (e.is_enum) {
    match_values(i, id);
    return true;
  }
  return match_fields(i, id, id >= t0_);
}

// A type whose layout is current can still need a new one: when a field of
// object or enum type names a stored layout other than the one that type
// now writes with. The writer emits such values with their type's current
// layout, without a type index (enums, and objects of a type that is not
// abstract), while the reader takes the layout the embedding one names.
// Repeated until nothing changes, since embedding goes through any depth.
void Update::reach_embedding_layouts() {
  const uint32_t n = p_->types.size;
  for (bool changed = true; changed;) {
    changed = false;
    for (uint32_t id = 1; id < n; id++) {
      if (need_[id]) continue;
      const qv_program_type_t *t = type(id);
      qv_abi_type_t &e = abi_->types[t->abi_index];
      if (e.is_enum) continue;
      for (uint32_t k = 0; k < e.field_count; k++) {
        const qv_abi_field_t &sf = abi_->fields[e.first_field + k];
        if ((sf.tag != QV_ENUM && sf.tag != QV_OBJECT) || sf.index >= t->fields.table.size) continue;
        uint32_t d = t->fields.table.data[sf.index].type;
        if (!valid_type(d) || (!need_[d] && type(d)->abi_index == sf.type)) continue;
        const qv_abi_type_t &st = abi_->types[sf.type];
        const bool indexed = sf.tag == QV_OBJECT && st.is_abstract && !st.is_enum && type(d)->is_abstract &&
                             !type(d)->is_enum;
        if (indexed) continue;  // the stream names the value's own layout
        need_[id] = 1;
        e.current = kNone;
        changed = true;
        break;
      }
    }
  }
}

// Step 3: which types get a new layout, with their journal lines; counts the
// types and fields to append.
bool Update::plan_layouts(uint32_t &types, uint32_t &fields) {
  const uint32_t n = p_->types.size;
  need_size_ = n == 0 ? 1 : n;
  need_ = static_cast<uint8_t *>(qv_calloc_tls(need_size_));
  if (need_ == nullptr) return fail_plain("upgrade failed: out of memory\n");
  for (uint32_t id = 1; id < n; id++) {
    uint32_t k = type(id)->abi_index;
    need_[id] = k == kNone || abi_->types[k].current == kNone;
  }
  reach_embedding_layouts();

  types = 0;
  fields = 0;
  for (uint32_t id = 1; id < n; id++) {
    if (!need_[id]) continue;
    const qv_program_type_t *t = type(id);
    Kind kind = t->abi_index == kNone ? kAdd : kUpdate;
    if (!line(kind, t->is_enum != 0, module_name(id), t->name, abi_->type_count + types, false)) return false;
    types++;
    fields += t->is_enum ? t->statics.table.size : t->fields.table.size;
  }
  return true;
}

// Step 4: appends the planned layouts and points every layout at the one its
// type writes with now.
bool Update::append_layouts(uint32_t types, uint32_t fields) {
  const uint32_t stored = abi_->type_count;
  const uint32_t first_new_field = abi_->field_count;
  if (types == 0) return true;
  if (!qv_abi__append(abi_, types, fields)) return fail_plain("upgrade failed: out of memory\n");
  uint32_t at = stored, ff = first_new_field;
  for (uint32_t id = 1; id < p_->types.size; id++) {
    if (!need_[id]) continue;
    qv_program_type_t *t = type(id);
    qv_abi_type_t &e = abi_->types[at];
    e.module = module_name(id);
    e.name = t->name;
    e.reserved = 0;
    e.program_type = id;
    e.current = at;
    e.previous = 0;
    // A type the program does not declare (rebuilt from stored layouts that
    // needed a common new one) stays removed.
    e.is_removed = id >= t0_;
    e.first_field = ff;
    e.is_native = t->is_native;
    e.is_abstract = t->is_abstract;
    e.is_enum = t->is_enum;
    t->abi_index = at;
    if (t->is_enum) {
      e.field_count = t->statics.table.size;
      e.bitmap_size = 0;
      for (uint32_t k = 0; k < e.field_count; k++) {
        qv_abi_field_t &f = abi_->fields[ff++];
        f.name = t->statics.table.data[k].name;
        f.type = 0;
        f.program_type = 0;
        f.tag = QV_ANY;
        f.nullable = 0;
        f.present = 1;
        f.any_index = 0;
        f.index = k;
      }
    } else {
      e.field_count = t->fields.table.size;
      uint32_t nullable = 0;
      for (uint32_t k = 0; k < e.field_count; k++) {
        const qv_program_field_t &pf = t->fields.table.data[k];
        qv_abi_field_t &f = abi_->fields[ff++];
        f.name = pf.name;
        f.type = pf.type;  // the declared type id; an ABI index below
        f.program_type = pf.type;
        f.tag = (uint8_t)pf.tag;
        f.nullable = pf.nullable;
        f.present = 1;
        f.any_index = pf.any_index;
        f.index = k;
        nullable += pf.nullable != 0;
      }
      e.bitmap_size = (nullable + 7) / 8;
    }
    at++;
  }
  for (uint32_t i = 0; i < stored; i++) {
    uint32_t id = abi_->types[i].program_type;
    if (valid_type(id)) abi_->types[i].current = type(id)->abi_index;
  }
  for (uint32_t i = stored; i < abi_->type_count; i++) {
    const qv_abi_type_t &e = abi_->types[i];
    if (e.is_enum) continue;
    for (uint32_t k = 0; k < e.field_count; k++) {
      qv_abi_field_t &f = abi_->fields[e.first_field + k];
      f.type = valid_type(f.type) ? type(f.type)->abi_index : 0;
    }
  }
  return true;
}

// Step 5: one signature per exposed function, in function id order.
bool Update::rebuild_functions() {
  uint32_t count = 0;
  for (uint32_t i = 1; i < p_->functions.size; i++) count += p_->functions.data[i].is_exposed != 0;
  if (!qv_abi__reset_functions(abi_, count)) return fail_plain("upgrade failed: out of memory\n");
  auto index_of = [this](uint32_t id) { return valid_type(id) ? type(id)->abi_index : 0u; };
  uint32_t at = 0;
  for (uint32_t i = 1; i < p_->functions.size; i++) {
    const qv_program_function_t &f = p_->functions.data[i];
    if (!f.is_exposed) continue;
    if (f.param_count > QV_MAX_PARAMS) return fail_plain("upgrade failed: function with more than 16 parameters\n");
    qv_abi_function_t &s = abi_->functions[at++];
    s.module = f.module != 0 && f.module < p_->modules.table.size ? p_->modules.table.data[f.module].name : 0;
    s.type = valid_type(f.owner) ? type(f.owner)->name : 0;
    s.name = f.name;
    s.reserved = 0;
    s.param_count = f.param_count;
    for (uint32_t k = 0; k < f.param_count; k++) {
      s.param_nullable[k] = f.param_nullable[k];
      s.param_types[k] = index_of(f.param_types[k]);
      s.param_names[k] = f.param_names[k];
    }
    s.ret_type = index_of(f.ret_type);
    s.ret_nullable = f.ret_nullable;
    s.is_task = f.is_task;
  }
  return true;
}

bool Update::run() {
  if (!check_record()) return fail_plain("upgrade failed: the ABI does not match the program's symbols\n");
  t0_ = p_->types.size;
  for (uint32_t id = 1; id < t0_; id++) type(id)->abi_index = kNone;
  for (uint32_t i = 0; i < abi_->type_count; i++)
    if (!claim(i)) return false;
  uint32_t types = 0, fields = 0;
  if (!plan_layouts(types, fields) || !append_layouts(types, fields) || !rebuild_functions()) return false;
  if (abi_->stamp == 0)
    abi_->stamp = (uint16_t)(abi_->type_count ^ abi_->field_count ^ qv_common__current_s());
  if (!close_journal()) return fail_plain("upgrade failed: can't write the upgrade journal\n");
  return true;
}

}  // namespace

extern "C" {

bool qv_abi__update_in(qv_abi_t *abi, qv_program_t *program, qv_buffer_t *buffer, const char *updates_dir) {
  Update update(abi, program, buffer, updates_dir);
  return update.run();
}

bool qv_abi__update(qv_abi_t *abi, qv_program_t *program, qv_buffer_t *buffer) {
  return qv_abi__update_in(abi, program, buffer, QV_ABI_UPDATES_DIR);
}

}  // extern "C"
