/* Values: an 8-byte payload and a one-byte tag that says how to read it. */
#ifndef QV_VALUE_H
#define QV_VALUE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qv_object;
struct qv_program;

typedef union qv_slot {
  int64_t i;
  uint64_t u;
  double f;
  struct qv_object *o;
  void *p;
} qv_slot_t;

typedef uint8_t qv_type_t;

enum {
  QV_NULL = 0,
  QV_BOOL = 1,
  QV_CHAR = 2,
  QV_INT = 3,
  QV_FLOAT = 4,
  QV_NODE = 5,
  QV_NODE_TIME = 6,
  QV_NODE_INDEX = 7,
  QV_NODE_LIST = 8,
  QV_NODE_GEO = 9,
  QV_GEO = 10,
  QV_TIME = 11,
  QV_DURATION = 12,
  QV_RAW = 13,
  QV_ENUM = 14,
  QV_OBJECT = 15,
  QV_TI2D = 16,
  QV_TI3D = 17,
  QV_TI4D = 18,
  QV_TI5D = 19,
  QV_TI6D = 20,
  QV_TI10D = 21,
  QV_TF2D = 22,
  QV_TF3D = 23,
  QV_TF4D = 24,
  QV_BLOCK_REF = 25,
  QV_FUNCTION = 26,
  QV_ANY = 27,
  QV_SYMBOL_STRING = 28,
  QV_DECODE_FAILED = 29,
};

/* Numeric readings of a tagged value. bool and char read as their byte (char
   signed); int, time and duration as signed; node handles, geo and tuples as
   unsigned; float as itself, or truncated toward zero and saturated to the
   64-bit range for the integer readings (NaN reads 0); other tags 0. */
double qslot__to_f64(uint64_t v, uint32_t tag);
int64_t qslot__to_i64(uint64_t v, uint32_t tag);

/* Order key: unsigned comparison of keys follows the signed order of the
   values (signed readings are offset by 2^63; bool is not). */
uint64_t qslot__to_u64(uint64_t v, uint32_t tag);

/* Value hash: the 64-bit MurmurHash3 finaliser of the payload (char
   sign-extended, float truncated, enum values by their ABI index); Strings
   by their cached FNV-1 hash; bool 1, null 0. Values without a hash write a
   diagnostic to standard error and hash to 0. */
uint64_t qslot__hash(uint64_t v, uint32_t tag, const struct qv_program *prog);
/* Makes the program's table of the keys its enum values hash by, from its
   ABI (program->abi); false when out of memory (the keys are then looked up
   in the ABI at each hash). Called once the ABI update is done. */
bool qslot__index_enum_keys(struct qv_program *prog);

/* The language's equality: floats within 1e-7, Strings by content, other
   objects by identity, mixed numeric tags by value. */
bool qslot__equals(uint64_t a, uint32_t tag_a, uint64_t b, uint32_t tag_b, const struct qv_program *prog);

/* Strict equality: same tag and same value (floats by ==, Strings by
   content, other objects by identity). */
bool qv_object__set_at_equals(uint64_t a, uint32_t tag_a, uint64_t b, uint32_t tag_b, const struct qv_program *prog);

/* The 64-bit MurmurHash3 finaliser. */
static inline uint64_t qslot__mix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

#ifdef __cplusplus
}
#endif

#endif
