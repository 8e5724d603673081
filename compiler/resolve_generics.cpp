// Type references with generic arguments: their names become type ids, the
// generic parameters of the enclosing type stay names, and the base type
// must take as many arguments as were written.
#include "compiler/resolver.h"

namespace {

// One argument written as a name: a generic parameter of the enclosing type
// keeps its name and gets `generic_flag`; any other name becomes a type id.
bool argument(qv_resolver_t *r, const qv_program_unresolved_t *ref, uint32_t *arg, uint32_t *flags,
              uint32_t generic_flag) {
  if (qv_resolver__is_generic_param(r->program, ref->owner, *arg)) {
    *flags |= generic_flag;
    return true;
  }
  const uint32_t id = qv_resolver__lookup_type(r, ref->module, *arg);
  if (id == 0) return qv_resolver__fail_type(r, qv_resolver__ref_pos(ref), *arg);
  *arg = id;
  return true;
}

}  // namespace

extern "C" {

bool qv_resolver__type_reference(qv_resolver_t *r, qv_program_unresolved_t *ref) {
  qv_program_t *program = r->program;
  const qv_program_pos_t pos = qv_resolver__ref_pos(ref);
  if (ref->op == 0 || ref->op >= program->s_types.size)
    return qv_resolver__fail(r, QV_CERR_SYNTAX, pos, "inconsistent reference", nullptr, nullptr);
  qv_program_s_type_t e = program->s_types.data[ref->op];
  // Arguments that are type references themselves are settled by their own
  // references.
  if ((e.flags & QV_S_TYPE_ARG1_KIND_MASK) == QV_S_TYPE_KIND_TYPE &&
      !argument(r, ref, &e.arg1, &e.flags, QV_S_TYPE_ARG1_GENERIC))
    return false;
  if (((e.flags & QV_S_TYPE_ARG2_KIND_MASK) >> 4) == QV_S_TYPE_KIND_TYPE &&
      !argument(r, ref, &e.arg2, &e.flags, QV_S_TYPE_ARG2_GENERIC))
    return false;
  const uint32_t base = qv_resolver__lookup_type(r, ref->module, e.base);
  if (base == 0) return qv_resolver__fail_type(r, pos, e.base);
  e.base = base;
  const qv_program_type_t *t = &program->types.data[base];
  const bool two = (e.flags & QV_S_TYPE_ARG2_KIND_MASK) != 0;
  if (t->generic_param1 == 0 || (two && t->generic_param2 == 0))
    return qv_resolver__fail(r, QV_CERR_UNRESOLVED_TYPE, pos, "invalid generic type specialization", nullptr,
                             nullptr);
  program->s_types.data[ref->op] = e;
  return true;
}

}  // extern "C"
