// Compiler scopes: local variables with their slots, the name index that
// finds the newest live declaration of a name, and the block statement.
#include <cstdio>
#include <cstring>

#include "compiler/compiler.h"
#include "qv/memory.h"

namespace {

constexpr uint32_t kFirstVars = 128;
// Index capacities must be powers of two, because capacity - 1 serves as the mask that wraps slot
// numbers; doubling keeps this true.
constexpr uint32_t kFirstIndex = 256;
// Flag on the hash of a removed slot. name_hash leaves this bit clear and does not return 0, so a
// slot's hash tells apart unused (0), live and deleted.
constexpr uint32_t kDeleted = 0x80000000u;

// Thomas Wang's 32-bit integer hash, 31 bits, never 0.
uint32_t name_hash(uint32_t k) {
  uint32_t h = (k ^ (k >> 16) ^ 0x3du) * 9u;
  h ^= h >> 4;
  h *= 0x27d4eb2du;
  h ^= h >> 15;
  h &= 0x7fffffffu;
  return h == 0 ? 1u : h;
}

qv_compiler_var_index_slot_t *alloc_index(uint32_t capacity) {
  auto *p = static_cast<qv_compiler_var_index_slot_t *>(qv_calloc_tls(capacity * sizeof(qv_compiler_var_index_slot_t)));
  if (p == nullptr) qv_memory__fatal("scope index", capacity * sizeof(qv_compiler_var_index_slot_t));
  return p;
}

// The live index slot of a symbol, or null.
qv_compiler_var_index_slot_t *find_slot(const qv_compiler_var_table_t *t, uint32_t symbol) {
  if (t->index_capacity == 0 || t->index_live == 0) return nullptr;
  const uint32_t h = name_hash(symbol);
  const uint32_t mask = t->index_capacity - 1;
  uint32_t i = h & mask;
  for (uint32_t n = 0; n < t->index_capacity; n++) {
    qv_compiler_var_index_slot_t *s = &t->index[i];
    // Only a slot that was never used ends the search. Deleted ones are stepped over, since the
    // symbol may have been placed beyond them; their flag keeps them from equalling h.
    if (s->hash == 0) return nullptr;
    if (s->hash == h && s->symbol == symbol) return s;
    i = (i + 1) & mask;
  }
  return nullptr;
}

// Places a slot known to be absent at the first free or deleted place.
void place(qv_compiler_var_table_t *t, uint32_t symbol, uint32_t entry, uint32_t h) {
  const uint32_t mask = t->index_capacity - 1;
  uint32_t i = h & mask;
  for (;;) {
    qv_compiler_var_index_slot_t *s = &t->index[i];
    if (s->hash == 0 || (s->hash & kDeleted) != 0) {
      // A deleted slot was already counted as used, so taking it over raises only the live count.
      if (s->hash == 0) t->index_used++;
      s->symbol = symbol;
      s->entry = entry;
      s->hash = h;
      t->index_live++;
      return;
    }
    i = (i + 1) & mask;
  }
}

// Makes room for one more live slot: a table whose used slots (live and
// deleted) would reach 90 % is rebuilt from its live slots, twice as large
// when the live ones alone fill half of it.
void reserve_slot(qv_compiler_var_table_t *t) {
  if (t->index_capacity == 0) {
    t->index = alloc_index(kFirstIndex);
    t->index_capacity = kFirstIndex;
    t->index_used = 0;
    t->index_live = 0;
    return;
  }
  // With 256 slots the limit is 230, so the rebuild comes when 229 are used. With 126 live ones
  // (127 * 2 = 254) the size stays and only deleted slots are dropped; with 127 (128 * 2 = 256) it
  // becomes 512.
  const uint32_t limit = t->index_capacity * 9u / 10u;
  if (t->index_used + 1 < limit) return;
  const uint32_t old_capacity = t->index_capacity;
  qv_compiler_var_index_slot_t *old = t->index;
  const uint32_t capacity = (t->index_live + 1) * 2u >= old_capacity ? old_capacity * 2u : old_capacity;
  t->index = alloc_index(capacity);
  t->index_capacity = capacity;
  t->index_used = 0;
  t->index_live = 0;
  for (uint32_t i = 0; i < old_capacity; i++) {
    const qv_compiler_var_index_slot_t &s = old[i];
    if (s.hash != 0 && (s.hash & kDeleted) == 0) place(t, s.symbol, s.entry, s.hash);
  }
  qv_free_tls(old, old_capacity * sizeof(qv_compiler_var_index_slot_t));
}

}  // namespace

extern "C" {

// Returns the slot of the new variable. Entry 0 is kept unused so that 0 in `shadowed` can mean
// "hides nothing"; entry e has slot e - 1, so the first variable is entry 1 in slot 0.
uint32_t qv_compiler_var__push(qv_compiler_var_table_t *t, uint32_t symbol, uint32_t depth) {
  if (t->count == 0) t->count = 1;
  // Growth moves the entries, so a pointer from qv_compiler_var__lookup is not to be kept across a
  // push.
  if (t->count >= t->vars_capacity) {
    const uint32_t capacity = t->vars_capacity == 0 ? kFirstVars : t->vars_capacity * 2u;
    auto *vars = static_cast<qv_compiler_var_t *>(qv_calloc_tls(capacity * sizeof(qv_compiler_var_t)));
    if (vars == nullptr) qv_memory__fatal("scope entries", capacity * sizeof(qv_compiler_var_t));
    if (t->vars != nullptr) {
      memcpy(vars, t->vars, t->vars_capacity * sizeof(qv_compiler_var_t));
      qv_free_tls(t->vars, t->vars_capacity * sizeof(qv_compiler_var_t));
    }
    t->vars = vars;
    t->vars_capacity = capacity;
  }
  const uint32_t e = t->count++;
  t->vars[e] = qv_compiler_var_t{symbol, e - 1, 0, depth};
  if (symbol != 0) {
    qv_compiler_var_index_slot_t *s = find_slot(t, symbol);
    if (s != nullptr) {
      // The index points at the newest declaration, and the entry it hides is remembered for
      // qv_compiler_var__pop to bring back.
      t->vars[e].shadowed = s->entry;
      s->entry = e;
    } else {
      // Room is made before the place is searched, because a rebuild changes the slot positions.
      reserve_slot(t);
      place(t, symbol, e, name_hash(symbol));
    }
  }
  return e - 1;
}

// The slot number handed out holds only until the table changes, as a rebuild moves slots.
bool qv_compiler_var__find(const qv_compiler_var_table_t *t, uint32_t symbol, uint32_t *index_slot) {
  if (symbol == 0) return false;
  const qv_compiler_var_index_slot_t *s = find_slot(t, symbol);
  if (s == nullptr) return false;
  *index_slot = (uint32_t)(s - t->index);
  return true;
}

const qv_compiler_var_t *qv_compiler_var__lookup(const qv_compiler_var_table_t *t, uint32_t symbol) {
  uint32_t slot = 0;
  if (!qv_compiler_var__find(t, symbol, &slot)) return nullptr;
  return &t->vars[t->index[slot].entry];
}

// Removes the newest n entries, newest first; entry 0 stays, however large n is.
void qv_compiler_var__pop(qv_compiler_var_table_t *t, uint32_t n) {
  while (n-- > 0 && t->count > 1) {
    const uint32_t e = t->count - 1;
    const qv_compiler_var_t &v = t->vars[e];
    // Entries without a name are not in the index, and their `shadowed` may hold a role instead of
    // an entry, so it must not be followed.
    if (v.symbol != 0) {
      qv_compiler_var_index_slot_t *s = find_slot(t, v.symbol);
      // Because entries leave in reverse order, the index must point at the one being removed;
      // otherwise the removal stops there.
      if (s == nullptr || s->entry != e) {
        fputs("inconsistency error (qv_compiler_var__pop)\n", stderr);
        return;
      }
      if (v.shadowed != 0) {
        s->entry = v.shadowed;
      } else {
        // Clearing the hash to 0 instead would cut the probe sequence of symbols placed further
        // on, and they would no longer be found.
        s->hash |= kDeleted;
        t->index_live--;
      }
    }
    t->count--;
  }
}

// Empties the table but keeps its memory for the next use.
void qv_compiler_var__reset(qv_compiler_var_table_t *t) {
  if (t->index != nullptr) memset(t->index, 0, t->index_capacity * sizeof(qv_compiler_var_index_slot_t));
  t->index_used = 0;
  t->index_live = 0;
  t->count = 1;
}

void qv_compiler_var__free(qv_compiler_var_table_t *t) {
  if (t->index != nullptr) qv_free_tls(t->index, t->index_capacity * sizeof(qv_compiler_var_index_slot_t));
  if (t->vars != nullptr) qv_free_tls(t->vars, t->vars_capacity * sizeof(qv_compiler_var_t));
  memset(t, 0, sizeof(*t));
  t->count = 1;
}

uint32_t qv_compiler__declare(qv_program_compiler_context_t *ctx, uint32_t symbol) {
  return qv_compiler_var__push(&ctx->scopes, symbol, ctx->block_depth);
}

// Declares a slot that no name can reach. Its role goes into `shadowed`, which is free for this
// because the entry has no symbol; slot + 1 is the entry number.
uint32_t qv_compiler__declare_hidden(qv_program_compiler_context_t *ctx, uint32_t role) {
  const uint32_t slot = qv_compiler_var__push(&ctx->scopes, 0, ctx->block_depth);
  ctx->scopes.vars[slot + 1].shadowed = role;
  return slot;
}

// Shrinks the table to an earlier count. It emits no op, so the caller must emit the matching
// QV_OP_POP where the running code has to drop the values too.
void qv_compiler__leave_scope(qv_program_compiler_context_t *ctx, uint32_t count) {
  if (ctx->scopes.count > count) qv_compiler_var__pop(&ctx->scopes, ctx->scopes.count - count);
}

bool qv_compiler__block(qv_program_compiler_context_t *ctx) {
  if (ctx->error_code != 0) return false;
  qv_compiler__skip_blanks(ctx->states.top);
  qv_compiler__push_state(ctx);
  const uint32_t mark = ctx->scopes.count;
  ctx->block_depth++;
  // Kept as a copy, because states pushed while the body is parsed can move the stack.
  const qv_compiler_state_t open = *ctx->states.top;
  const bool body = qv_compiler__match_char(ctx, '{') && qv_compiler__statements(ctx);
  const bool ok = body && qv_compiler__match_char(ctx, '}');
  // Reported only when the statements themselves were parsed; otherwise the failure lies at the
  // opening brace or inside the body.
  if (body && !ok) qv_compiler__unclosed(ctx, "the block", &open);
  ctx->block_depth--;
  // Counted before the entries are dropped below; the number is the operand of QV_OP_POP.
  const uint32_t added = ctx->scopes.count - mark;
  if (!ok) {
    qv_compiler__leave_scope(ctx, mark);
    qv_compiler__fail_state(ctx);
    return false;
  }
  if (added != 0) qv_compiler__emit(ctx, QV_OP_POP, added);
  qv_compiler__leave_scope(ctx, mark);
  qv_compiler_validate_scope(ctx);
  return true;
}

}  // extern "C"
