// Object literals: an object of a named type, or of an anonymous type made
// up from the field names, built by push_obj and one store per field.
#include <cstring>

#include "compiler/compiler.h"
#include "qv/memory.h"

namespace {

// The field names of one literal, for the anonymous type's name and fields.
class FieldNames {
 public:
  FieldNames() = default;
  FieldNames(const FieldNames &) = delete;
  FieldNames &operator=(const FieldNames &) = delete;
  ~FieldNames() {
    if (data_ != nullptr) qv_free_tls(data_, (size_t)capacity_ * sizeof(uint32_t));
  }
  void add(uint32_t name) {
    if (size_ == capacity_) {
      const uint32_t capacity = capacity_ == 0 ? 16u : capacity_ * 2u;
      auto *p = static_cast<uint32_t *>(qv_malloc_tls((size_t)capacity * sizeof(uint32_t)));
      if (p == nullptr) qv_memory__fatal("object literal fields", capacity);
      if (size_ != 0) memcpy(p, data_, (size_t)size_ * sizeof(uint32_t));
      if (data_ != nullptr) qv_free_tls(data_, (size_t)capacity_ * sizeof(uint32_t));
      data_ = p;
      capacity_ = capacity;
    }
    data_[size_++] = name;
  }
  uint32_t size() const { return size_; }
  uint32_t operator[](uint32_t i) const { return data_[i]; }

 private:
  uint32_t *data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

// The type named "<f1,f2,...>" of no module; created with one field of tag
// any per name when it does not exist yet. 0 after an error.
uint32_t anonymous_type(qv_program_compiler_context_t *ctx, const FieldNames &names, uint32_t *type_name) {
  qv_program_t *program = ctx->program;
  qv_buffer_t text = {};
  qv_buffer__add_char(&text, '<');
  for (uint32_t i = 0; i < names.size(); i++) {
    if (i != 0) qv_buffer__add_char(&text, ',');
    const qv_program_symbol_t *s = qv_program__get_symbol(program, names[i]);
    qv_buffer__add_str(&text, s->bytes, s->length);
  }
  qv_buffer__add_char(&text, '>');
  *type_name = qv_program__encode_symbol(program, text.data, text.size);
  qv_free_tls(text.data, text.capacity);

  uint32_t id = qv_program__resolve_anonymous_type(program, *type_name);
  if (id != 0) return id;
  id = qv_program__create_anonymous_type(program, *type_name);
  const qv_program_pos_t pos = qv_compiler__position(ctx);
  for (uint32_t i = 0; i < names.size(); i++) {
    uint32_t index = 0;
    if (!qv_program__create_type_field(program, id, names[i], &index)) {
      qv_buffer_t detail = {};
      qv_buffer__add_cstr(&detail, "field name: ");
      const qv_program_symbol_t *s = qv_program__get_symbol(program, names[i]);
      qv_buffer__add_str(&detail, s->bytes, s->length);
      qv_buffer__add_cstr(&detail, ", given twice in the object");
      qv_buffer__add_char(&detail, 0);
      qv_compiler__set_error_detail(ctx, QV_CERR_FIELD_DECLARED, reinterpret_cast<const char *>(detail.data));
      qv_free_tls(detail.data, detail.capacity);
      return 0;
    }
    qv_program_type_t *t = &program->types.data[id];
    qv_program_field_t *f = &t->fields.table.data[index];
    f->type = 0;
    f->tag = QV_ANY;
    f->nullable = 0;
    f->any_index = t->any_count++;
    f->pos = pos;
    qv_compiler__unresolved(ctx, QV_UNRES_FIELD_TYPE, 0, id, index, ctx->current_module);
  }
  return id;
}

}  // namespace

extern "C" {

bool qv_compiler__object_literal(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  uint32_t type = 0;
  if (!qv_compiler__type_ref(ctx, &type)) type = 0;
  if (ctx->error_code != 0 || !qv_compiler__match_char(ctx, '{')) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  const uint32_t module = ctx->current_module;
  const uint32_t push = qv_compiler__emit(ctx, QV_OP_PUSH_OBJ, type);
  const uint32_t literal = qv_compiler__unresolved(ctx, QV_UNRES_OP_TYPE, push, type, ctx->current_function, module);
  FieldNames names;
  bool ok = true;
  for (;;) {
    const uint8_t c = *qv_compiler__peek(ctx);
    if (c == '}' || c == 0) break;
    if (ctx->error_code != 0) {
      ok = false;
      break;
    }
    if (!qv_compiler__read_symbol(ctx)) {
      if (c == '"')
        qv_compiler__syntax_error_here(ctx, "the name of a field is written without quotes: {name: value}");
      qv_compiler__expected(ctx, "a field name or '}' in the object");
      ok = false;
      break;
    }
    const uint32_t field = ctx->last_symbol;
    if (!qv_compiler__match_char(ctx, ':')) {
      // After a type name, "{" and a name begin nothing but an object.
      if (type != 0) qv_compiler__expected(ctx, "':' after the field name in the object");
      ok = false;
      break;
    }
    if (!qv_compiler__expression(ctx)) {
      qv_compiler__expected(ctx, "the value of the field after ':'");
      ok = false;
      break;
    }
    const uint32_t store = qv_compiler__emit(ctx, QV_OP_STORE_OFIELD, 0);
    const uint32_t ref = qv_compiler__unresolved(ctx, QV_UNRES_LITERAL_FIELD, store, type, field, module);
    ctx->unresolved.data[ref].literal = literal;
    if (type == 0) names.add(field);
    if (!qv_compiler__match_char(ctx, ',')) break;
  }
  // A type name, or a first field read whole, makes it an object for sure.
  if (ok && (type != 0 || names.size() != 0) && *qv_compiler__peek(ctx) != '}')
    qv_compiler__expected(ctx, "',' or '}' after a field of the object");
  if (!ok || !qv_compiler__match_char(ctx, '}')) {
    qv_compiler__fail_state(ctx);
    return false;
  }
  if (type == 0) {
    uint32_t type_name = 0;
    if (anonymous_type(ctx, names, &type_name) == 0) {
      qv_compiler__fail_state(ctx);
      return false;
    }
    // The literal's own references (and those of nested literals that name
    // no type) look the anonymous type up among the types of no module.
    auto &un = ctx->unresolved;
    for (uint32_t i = literal + 1; i < un.count; i++) {
      qv_program_unresolved_t &r = un.data[i];
      if (r.kind == QV_UNRES_FIELD_TYPE || r.kind == QV_UNRES_S_TYPE || r.owner != 0) continue;
      r.owner = type_name;
      if (r.kind != QV_UNRES_MODULE_VAR) r.module = 0;
    }
    un.data[literal].owner = type_name;
    un.data[literal].module = 0;
  }
  const uint32_t end = qv_compiler__unresolved(ctx, QV_UNRES_LITERAL_END, 0, 0, 0, 0);
  ctx->unresolved.data[end].literal = literal;
  qv_compiler_validate_scope(ctx);
  return true;
}

}  // extern "C"
