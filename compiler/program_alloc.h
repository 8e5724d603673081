/* Allocation helpers of the program records: counted, zeroed blocks and the
   growth rule of the program's tables (8 zeroed records at the first append,
   then doubling: most tables of a type or a module hold a few records, and
   a restored program allocates each one at its stored capacity). A record
   handed out by append is zeroed there: the room past a table's records need
   not be (a restored function table leaves it as the allocator gave it).
   Allocation failure here cannot be reported to a caller, so it ends the
   process with a message. */
#ifndef QV_COMPILER_PROGRAM_ALLOC_H
#define QV_COMPILER_PROGRAM_ALLOC_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "qv/memory.h"
#include "qv/program.h"

namespace qv_program_alloc {

constexpr uint32_t kFirstCapacity = 8;

[[noreturn]] inline void out_of_memory(size_t size) {
  fprintf(stderr, "out of memory (program records, %zu bytes)\n", size);
  abort();
}

inline void *zeroed(size_t size) {
  void *p = qv_calloc_tls(size);
  if (p == nullptr && size != 0) out_of_memory(size);
  return p;
}

/* A block of `capacity` records of `rec` bytes whose first `filled` records
   the caller writes at once: only the records after them are zeroed. */
inline void *zeroed_after(size_t rec, size_t filled, size_t capacity) {
  const size_t size = rec * capacity;
  void *p = qv_malloc_tls(size);
  if (p == nullptr && size != 0) out_of_memory(size);
  if (filled < capacity) memset(static_cast<char *>(p) + rec * filled, 0, rec * (capacity - filled));
  return p;
}

/* A block of `capacity` records of `rec` bytes, none of them zeroed: the
   caller writes the first ones at once and leaves the rest to append. */
inline void *unzeroed(size_t rec, size_t capacity) {
  const size_t size = rec * capacity;
  void *p = qv_malloc_tls(size);
  if (p == nullptr && size != 0) out_of_memory(size);
  return p;
}

/* Moves `old_count` records of `rec` bytes into a new zeroed block of
   `new_count` records and frees the old block. */
inline void *regrow(void *old, size_t rec, size_t old_count, size_t new_count) {
  void *p = zeroed(rec * new_count);
  if (old != nullptr) {
    memcpy(p, old, rec * old_count);
    qv_free_tls(old, rec * old_count);
  }
  return p;
}

/* Appends one zeroed record to a {data, size, capacity} table; returns its
   index. */
template <typename Table>
inline uint32_t append(Table *t) {
  using Rec = std::remove_pointer_t<decltype(t->data)>;
  if (t->size >= t->capacity) {
    uint32_t cap = t->capacity == 0 ? kFirstCapacity : t->capacity * 2u;
    t->data = static_cast<Rec *>(regrow(t->data, sizeof(Rec), t->capacity, cap));
    t->capacity = cap;
  }
  memset(static_cast<void *>(&t->data[t->size]), 0, sizeof(Rec));
  return t->size++;
}

/* Appends one record to a table whose index 0 is reserved. */
template <typename Table>
inline uint32_t append_reserved(Table *t) {
  if (t->size == 0) append(t);
  return append(t);
}

template <typename Table>
inline void release(Table *t) {
  using Rec = std::remove_pointer_t<decltype(t->data)>;
  if (t->data != nullptr) qv_free_tls(t->data, sizeof(Rec) * t->capacity);
  t->data = nullptr;
  t->size = 0;
  t->capacity = 0;
}

/* Gives back a buffer's bytes and leaves it empty. */
void free_buffer(qv_buffer_t *buf);
/* Gives back every module's tables and maps, then the module table. */
void release_modules(qv_program_t *program);
/* Gives back every type's tables and maps, then the type table. */
void release_types(qv_program_t *program);
/* Gives back the op words and positions; the op table is left empty. */
void release_ops(qv_program_t *program);

}  // namespace qv_program_alloc

#endif
