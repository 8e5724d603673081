// The natives of String. Strings never change: every native that yields text
// makes a new String. Comparisons and substring searches read every byte of
// a String, zero bytes included.
#include <cstring>

#include "lib/core/native.h"
#include "machine/interpreter.h"
#include "qv/core_natives.h"

namespace {

inline qv_core_string_t *self_string(const qv_machine_t *m) {
  return qv_native__string_of(qv_native__self(m), qv_native__self_tag(m));
}
inline qv_core_string_t *arg_string(const qv_machine_t *m, uint32_t i) {
  return qv_native__string_of(qv_native__arg(m, i), qv_native__arg_tag(m, i));
}

// The result of a native that made a new String, or the runtime error when
// its memory could not be had.
void result_or_fail(qv_machine_t *m, qv_object_t *made) {
  if (made == nullptr) [[unlikely]]
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  qv_native__result_new(m, made);
}

inline bool is_blank(uint8_t c) { return c == ' ' || (c >= 9 && c <= 13); }

// The first place where the `n` bytes of `v` stand in the `size` bytes at
// `at`; null when none (`n` is not 0).
inline const char *find_bytes(const char *at, uint64_t size, const char *v, uint32_t n) {
  return static_cast<const char *>(memmem(at, size, v, n));
}

// A new String of `length` bytes at `bytes`, with `map` applied to each byte;
// null when its memory cannot be had.
template <typename F>
qv_object_t *mapped_copy(const char *bytes, uint32_t length, F map) {
  qv_object_t *o = qv_core_string__try_create_from(bytes, length);
  if (o == nullptr) return nullptr;
  char *out = reinterpret_cast<qv_core_string_t *>(o)->bytes;
  for (uint32_t i = 0; i < length; i++) out[i] = (char)map((uint8_t)out[i]);
  return o;
}

// The search start of indexOfFrom and indexOfStringFrom: -1 when `i` is not
// below the length; a negative start searches from the first byte.
inline int64_t search_start(int64_t i, uint32_t length) {
  if (i >= (int64_t)length) return -1;
  return i < 0 ? 0 : i;
}

// A failure of a direct form, kept out of the way of its common path:
// always false.
[[gnu::noinline, gnu::cold]] bool direct_fail(qv_machine_t *m, uint32_t code, const char *message) {
  qv_native__fail(m, code, message);
  return false;
}

// The receiver of a direct form, a String; null (error set) otherwise.
inline const qv_core_string_t *direct_receiver(qv_machine_t *m, uint64_t self, uint32_t self_tag) {
  const qv_core_string_t *a = qv_native__string_of(self, (qv_type_t)self_tag);
  if (a == nullptr) [[unlikely]]
    direct_fail(m, QV_ERROR_WRONG_PARAM_TYPE, "String expected");
  return a;
}

// The receiver and first argument of a direct form, both Strings; false
// (error set) otherwise.
bool direct_pair(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args, const qv_type_t *tags,
                 const qv_core_string_t **a, const qv_core_string_t **b) {
  *a = qv_native__string_of(self, (qv_type_t)self_tag);
  *b = qv_native__string_of(args[0].u, tags[0]);
  if (*a != nullptr && *b != nullptr) return true;
  qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "String expected");
  return false;
}

// direct_pair on the receiver and first argument of the current frame.
bool self_and_arg(qv_machine_t *m, const qv_core_string_t **self, const qv_core_string_t **arg) {
  const uint32_t base = qv_native__base(m);
  return direct_pair(m, qv_native__self(m), qv_native__self_tag(m), m->stack.data + base, m->stack.types + base,
                     self, arg);
}


// String.get on any receiver and argument: a String and an index within it
// give the byte there as a char; other numbers count as their int value.
[[gnu::noinline]] bool string_get(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                  const qv_type_t *tags, qv_vm_direct_result *result) {
  const qv_core_string_t *a = direct_receiver(m, self, self_tag);
  if (a == nullptr) return false;
  const int64_t i = qv_native__i64_of(args[0].u, tags[0]);
  if (i < 0 || i >= (int64_t)a->length) return direct_fail(m, QV_ERROR_RUNTIME_ERROR, "out of bounds");
  *result = qv_vm_direct_result{(uint8_t)a->bytes[i], QV_CHAR, true};
  return true;
}

// String.slice on any receiver and arguments: the bytes from `from` up to
// `to` as a new String, null when that range is empty or passes the end.
[[gnu::noinline]] bool string_slice(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                    const qv_type_t *tags, qv_vm_direct_result *result) {
  const qv_core_string_t *a = direct_receiver(m, self, self_tag);
  if (a == nullptr) return false;
  const int64_t from = qv_native__i64_of(args[0].u, tags[0]);
  const int64_t to = qv_native__i64_of(args[1].u, tags[1]);
  if (from < 0 || to < 0)
    return direct_fail(m, QV_ERROR_WRONG_PARAMS, "negative bounds forbidden for slice function");
  if (from < to && to <= (int64_t)a->length) {
    qv_object_t *made = qv_core_string__try_create_from(a->bytes + from, (uint64_t)(to - from));
    if (made == nullptr) return direct_fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    *result = qv_vm_direct_result{reinterpret_cast<uint64_t>(made), QV_OBJECT, true};
  } else
    *result = qv_vm_direct_result{0, QV_NULL, true};
  return true;
}

}  // namespace

extern "C" {

bool qv_core_String__compare_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                    const qv_type_t *tags, qv_vm_direct_result *result) {
  const qv_core_string_t *a, *v;
  if (!direct_pair(m, self, self_tag, args, tags, &a, &v)) return false;
  *result = qv_vm_direct_result{(uint64_t)(int64_t)qv_core_string__compare(a, v), QV_INT, true};
  return true;
}

void qv_core_String__compare(qv_machine_t *m) { qv_vm__run_direct<qv_core_String__compare_direct>(m); }

bool qv_core_String__startsWith_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                       const qv_type_t *tags, qv_vm_direct_result *result) {
  const qv_core_string_t *a, *v;
  if (!direct_pair(m, self, self_tag, args, tags, &a, &v)) return false;
  bool r;
  if (v->length == 0)
    r = true;
  else if (v->length > a->length)
    r = false;
  else
    r = memcmp(a->bytes, v->bytes, v->length) == 0;
  *result = qv_vm_direct_result{r, QV_BOOL, true};
  return true;
}

void qv_core_String__startsWith(qv_machine_t *m) { qv_vm__run_direct<qv_core_String__startsWith_direct>(m); }

bool qv_core_String__endsWith_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                     const qv_type_t *tags, qv_vm_direct_result *result) {
  const qv_core_string_t *a, *v;
  if (!direct_pair(m, self, self_tag, args, tags, &a, &v)) return false;
  bool r;
  if (v->length == 0)
    r = true;
  else if (v->length > a->length)
    r = false;
  else
    r = memcmp(a->bytes + (a->length - v->length), v->bytes, v->length) == 0;
  *result = qv_vm_direct_result{r, QV_BOOL, true};
  return true;
}

void qv_core_String__endsWith(qv_machine_t *m) { qv_vm__run_direct<qv_core_String__endsWith_direct>(m); }

bool qv_core_String__contains_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                     const qv_type_t *tags, qv_vm_direct_result *result) {
  const qv_core_string_t *a, *v;
  if (!direct_pair(m, self, self_tag, args, tags, &a, &v)) return false;
  bool r;
  if (v->length == 0)
    r = true;
  else if (a->length == 0)
    r = false;
  else
    r = find_bytes(a->bytes, a->length, v->bytes, v->length) != nullptr;
  *result = qv_vm_direct_result{r, QV_BOOL, true};
  return true;
}

void qv_core_String__contains(qv_machine_t *m) { qv_vm__run_direct<qv_core_String__contains_direct>(m); }

bool qv_core_String__get_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                const qv_type_t *tags, qv_vm_direct_result *result) {
  // A String and an int index within it here; the rest (other numbers,
  // the errors) in string_get.
  const qv_core_string_t *a = qv_native__string_of(self, (qv_type_t)self_tag);
  if (a == nullptr || tags[0] != QV_INT || args[0].u >= a->length) [[unlikely]]
    return string_get(m, self, self_tag, args, tags, result);
  *result = qv_vm_direct_result{(uint8_t)a->bytes[args[0].u], QV_CHAR, true};
  return true;
}

void qv_core_String__get(qv_machine_t *m) { qv_vm__run_direct<qv_core_String__get_direct>(m); }

bool qv_core_String__indexOf_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                    const qv_type_t *, qv_vm_direct_result *result) {
  const qv_core_string_t *a = direct_receiver(m, self, self_tag);
  if (a == nullptr) return false;
  const void *p = memchr(a->bytes, (uint8_t)args[0].u, a->length);
  *result = qv_vm_direct_result{(uint64_t)(p == nullptr ? -1 : (const char *)p - a->bytes), QV_INT, true};
  return true;
}

void qv_core_String__indexOf(qv_machine_t *m) { qv_vm__run_direct<qv_core_String__indexOf_direct>(m); }

bool qv_core_String__indexOfFrom_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                        const qv_type_t *tags, qv_vm_direct_result *result) {
  const qv_core_string_t *a = direct_receiver(m, self, self_tag);
  if (a == nullptr) return false;
  const int64_t from = search_start(qv_native__i64_of(args[1].u, tags[1]), a->length);
  int64_t r = -1;
  if (from >= 0) {
    const void *p = memchr(a->bytes + from, (uint8_t)args[0].u, a->length - (uint32_t)from);
    if (p != nullptr) r = (const char *)p - a->bytes;
  }
  *result = qv_vm_direct_result{(uint64_t)r, QV_INT, true};
  return true;
}

void qv_core_String__indexOfFrom(qv_machine_t *m) { qv_vm__run_direct<qv_core_String__indexOfFrom_direct>(m); }

bool qv_core_String__lastIndexOf_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                        const qv_type_t *, qv_vm_direct_result *result) {
  const qv_core_string_t *a = direct_receiver(m, self, self_tag);
  if (a == nullptr) return false;
  const void *p = memrchr(a->bytes, (uint8_t)args[0].u, a->length);
  *result = qv_vm_direct_result{(uint64_t)(p == nullptr ? -1 : (const char *)p - a->bytes), QV_INT, true};
  return true;
}

void qv_core_String__lastIndexOf(qv_machine_t *m) { qv_vm__run_direct<qv_core_String__lastIndexOf_direct>(m); }

bool qv_core_String__slice_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                  const qv_type_t *tags, qv_vm_direct_result *result) {
  // A String and two int bounds that are not negative here; the rest
  // (other numbers, the errors) in string_slice.
  const qv_core_string_t *a = qv_native__string_of(self, (qv_type_t)self_tag);
  if (a == nullptr || tags[0] != QV_INT || tags[1] != QV_INT || (args[0].i | args[1].i) < 0) [[unlikely]]
    return string_slice(m, self, self_tag, args, tags, result);
  const int64_t from = args[0].i, to = args[1].i;
  if (from < to && to <= (int64_t)a->length) {
    qv_object_t *made = qv_core_string__try_create_from(a->bytes + from, (uint64_t)(to - from));
    if (made == nullptr) [[unlikely]]
      return direct_fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    *result = qv_vm_direct_result{reinterpret_cast<uint64_t>(made), QV_OBJECT, true};
  } else
    *result = qv_vm_direct_result{0, QV_NULL, true};
  return true;
}

void qv_core_String__slice(qv_machine_t *m) { qv_vm__run_direct<qv_core_String__slice_direct>(m); }

void qv_core_String__trim(qv_machine_t *m) {
  qv_core_string_t *a = self_string(m);
  if (a == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "String expected");
  uint32_t start = 0, end = a->length;
  while (start < end && is_blank((uint8_t)a->bytes[start])) start++;
  while (end > start && is_blank((uint8_t)a->bytes[end - 1])) end--;
  result_or_fail(m, qv_core_string__try_create_from(a->bytes + start, end - start));
}

void qv_core_String__lowercase(qv_machine_t *m) {
  qv_core_string_t *a = self_string(m);
  if (a == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "String expected");
  result_or_fail(m, mapped_copy(a->bytes, a->length,
                                [](uint8_t c) { return c >= 'A' && c <= 'Z' ? (uint8_t)(c + 32) : c; }));
}

void qv_core_String__uppercase(qv_machine_t *m) {
  qv_core_string_t *a = self_string(m);
  if (a == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "String expected");
  result_or_fail(m, mapped_copy(a->bytes, a->length,
                                [](uint8_t c) { return c >= 'a' && c <= 'z' ? (uint8_t)(c - 32) : c; }));
}

bool qv_core_String__size_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *,
                                 const qv_type_t *, qv_vm_direct_result *result) {
  const qv_core_string_t *a = direct_receiver(m, self, self_tag);
  if (a == nullptr) return false;
  *result = qv_vm_direct_result{a->length, QV_INT, true};
  return true;
}

void qv_core_String__size(qv_machine_t *m) { qv_vm__run_direct<qv_core_String__size_direct>(m); }

void qv_core_String__clone(qv_machine_t *m) {
  qv_core_string_t *a = self_string(m);
  if (a == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "String expected");
  result_or_fail(m, qv_core_string__try_create_from(a->bytes, a->length));
}

// Every occurrence of `s`, left to right and without overlap, replaced by
// `s2`. An empty pattern matches nothing: the result is a copy.
void qv_core_String__replace(qv_machine_t *m) {
  qv_core_string_t *a = self_string(m);
  qv_core_string_t *s = arg_string(m, 0);
  qv_core_string_t *s2 = arg_string(m, 1);
  if (a == nullptr || s == nullptr || s2 == nullptr)
    return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "String expected");
  qv_buffer_t *text = &m->text;
  text->size = 0;
  const uint32_t pattern = s->length;
  // A text that would pass a String's limit, or cannot grow, fails.
  bool too_long = false;
  auto add = [&](const char *bytes, uint64_t n) {
    if (!qv_buffer__try_prepare(text, n)) {
      too_long = (uint64_t)text->size + n + 3 > QV_STRING_MAX_LENGTH;
      return false;
    }
    qv_buffer__add_str(text, bytes, (uint32_t)n);
    return true;
  };
  bool room = true;
  if (a->length != 0) {
    const char *at = a->bytes;
    const char *end = a->bytes + a->length;
    if (pattern != 0) {
      for (const char *hit;
           room && at < end && (hit = find_bytes(at, (uint64_t)(end - at), s->bytes, pattern)) != nullptr;
           at = hit + pattern)
        room = add(at, (uint64_t)(hit - at)) && add(s2->bytes, s2->length);
    }
    if (room && at < end) room = add(at, (uint64_t)(end - at));
  }
  qv_object_t *made = room ? qv_core_string__try_create_from(text->data, text->size) : nullptr;
  text->size = 0;
  if (made == nullptr)
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, too_long ? qv_core_string__too_long : "out of memory");
  qv_native__result_new(m, made);
}

bool qv_core_String__indexOfString_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                          const qv_type_t *tags, qv_vm_direct_result *result) {
  const qv_core_string_t *a, *v;
  if (!direct_pair(m, self, self_tag, args, tags, &a, &v)) return false;
  int64_t r = -1;
  if (v->length != 0 && a->length != 0) {
    const char *p = find_bytes(a->bytes, a->length, v->bytes, v->length);
    if (p != nullptr) r = p - a->bytes;
  }
  *result = qv_vm_direct_result{(uint64_t)r, QV_INT, true};
  return true;
}

void qv_core_String__indexOfString(qv_machine_t *m) { qv_vm__run_direct<qv_core_String__indexOfString_direct>(m); }

void qv_core_String__indexOfStringFrom(qv_machine_t *m) {
  const qv_core_string_t *a, *v;
  if (!self_and_arg(m, &a, &v)) return;
  int64_t from = search_start(qv_native__arg_i64(m, 1), a->length);
  int64_t r = -1;
  if (v->length != 0 && a->length != 0 && from >= 0) {
    const char *p = find_bytes(a->bytes + from, a->length - (uint64_t)from, v->bytes, v->length);
    if (p != nullptr) r = p - a->bytes;
  }
  qv_native__result_int(m, r);
}

}  // extern "C"
