// The text forms of a tensor: the JSON-like text of toString (and the
// descriptor members it starts with), and the printout on standard output.
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "lib/core/tensor_internal.h"
#include "qv/render.h"

using namespace qv_tensor;

namespace {

// Renders a tensor in two ways, as JSON-like text appended to a buffer and as an indented printout
// on standard output. Both walk the elements in storage order and use block_sizes to learn how
// many elements a block of each dimension spans; a block starts at an index divisible by that span
// and ends just before the next one. Above kPrintLimit elements, both write "too big" instead of
// the values. Without data the text has null and the printout stops after its heading.
constexpr int32_t kPrintLimit = 999999;

void add_float(qv_buffer_t *buf, double v, const qv_program_t *prog) {
  qv_buffer__add_custom(buf, qv_native__bits_of(v), QV_FLOAT, '.', 0, prog);
}

// An f32 element with its own shortest digits.
void add_float(qv_buffer_t *buf, float v, const qv_program_t *prog) { qv_buffer__add_f32_custom(buf, v, '.', 0, prog); }

// Copying the bytes avoids reading through a cast pointer, so the address needs no particular
// alignment.
template <typename T>
T read(const uint8_t *at) {
  T v;
  memcpy(&v, at, sizeof v);
  return v;
}

// A part of a complex element inside its quoted text: a finite number as a
// float value, the others by the words a float value shows them with.
template <typename T>
void add_part(qv_buffer_t *buf, T v, const qv_program_t *prog) {
  // The overload follows T, so a c64 part is written like an f32 element and a c128 part like an
  // f64 one.
  if (std::isfinite(v)) return add_float(buf, v, prog);
  // NaN is tested first because v < 0 is false for it and would lead to Infinity.
  const char *word = std::isnan(v) ? "NaN" : v < 0 ? "-Infinity" : "Infinity";
  qv_buffer__add_str(buf, word, (uint32_t)strlen(word));
}

// A complex element as "re+imi" (the sign of a negative imaginary part,
// -0.0 included, is its own).
template <typename T>
void add_complex(qv_buffer_t *buf, T re, T im, const qv_program_t *prog) {
  qv_buffer__add_char(buf, '"');
  add_part(buf, re, prog);
  // signbit also sees the sign of -0.0, which a comparison with 0 would miss. A NaN may carry a
  // sign bit, so it gets the plus here and loses its sign below.
  if (std::isnan(im) || !std::signbit(im)) qv_buffer__add_char(buf, '+');
  add_part(buf, std::isnan(im) ? std::fabs(im) : im, prog);
  qv_buffer__add_str(buf, "i\"", 2);
}

void add_element(qv_buffer_t *buf, uint8_t type, const uint8_t *at, const qv_program_t *prog) {
  switch (type) {
    case QV_TENSOR_I32:
      qv_buffer__add_int(buf, read<int32_t>(at), 0);
      return;
    case QV_TENSOR_I64:
      qv_buffer__add_int(buf, read<int64_t>(at), 0);
      return;
    case QV_TENSOR_F32:
      add_float(buf, read<float>(at), prog);
      return;
    case QV_TENSOR_F64:
      add_float(buf, read<double>(at), prog);
      return;
    case QV_TENSOR_C64:
      add_complex(buf, read<float>(at), read<float>(at + 4), prog);
      return;
    default:
      add_complex(buf, read<double>(at), read<double>(at + 8), prog);
      return;
  }
}

void print_element(uint8_t type, const uint8_t *at) {
  switch (type) {
    case QV_TENSOR_I32:
      printf("%i", read<int32_t>(at));
      return;
    case QV_TENSOR_I64:
      printf("%" PRId64, read<int64_t>(at));
      return;
    case QV_TENSOR_F32:
      printf("%f", (double)read<float>(at));
      return;
    case QV_TENSOR_F64:
      printf("%E", read<double>(at));
      return;
    case QV_TENSOR_C64:
      printf("%.6f %+.6fi", (double)read<float>(at), (double)read<float>(at + 4));
      return;
    default:
      printf("%.6E %+.6Ei", read<double>(at), read<double>(at + 8));
      return;
  }
}

// b_k = shape[k] * ... * shape[n-1], for k from 0 to n-1.
void block_sizes(const qv_core_tensor_descriptor_t &d, int64_t *b) {
  // Working back from the last dimension, shape {2, 3, 4} gives b = {24, 12, 4}.
  int64_t p = 1;
  for (int k = d.nb_dim - 1; k >= 0; k--) {
    p *= d.shape[k];
    b[k] = p;
  }
}

}  // namespace

extern "C" {

// Writes the members without enclosing braces, so that a caller can add more to the same object.
void qv_core_tensor_descriptor__to_json(const qv_core_tensor_descriptor_t *d, qv_buffer_t *buf,
                                        const qv_program_t *prog) {
  qv_buffer__add_cstr(buf, "\"dim\":");
  qv_buffer__add_int(buf, d->nb_dim, 0);
  qv_buffer__add_cstr(buf, ",\"shape\":[");
  for (int k = 0; k < d->nb_dim; k++) {
    if (k != 0) qv_buffer__add_char(buf, ',');
    qv_buffer__add_int(buf, d->shape[k], 0);
  }
  qv_buffer__add_cstr(buf, "],\"type\":");
  // The enum value is packed with its type id in the low 32 bits and the element type in the high
  // 32, hence the cast before the shift.
  qv_buffer__add_as_json(buf, (uint64_t)d->type << 32 | qv_core_TensorType, QV_ENUM, prog);
}

void qv_core_tensor__to_text(const qv_core_tensor_t *t, qv_buffer_t *buf, const qv_program_t *prog) {
  const qv_core_tensor_descriptor_t &d = t->descriptor;
  qv_buffer__add_char(buf, '{');
  qv_core_tensor_descriptor__to_json(&d, buf, prog);
  qv_buffer__add_cstr(buf, ",\"data\":");
  if (t->data == nullptr || d.size <= 0) {
    qv_buffer__add_cstr(buf, "null");
  } else if (d.size > kPrintLimit) {
    qv_buffer__add_cstr(buf, "\"too big\"");
  } else {
    int n = d.nb_dim;
    int64_t b[QV_TENSOR_MAX_DIM] = {};
    block_sizes(d, b);
    uint32_t eb = elem_bytes(d.type);
    const uint8_t *at = static_cast<const uint8_t *>(t->data);
    qv_buffer__add_char(buf, '[');
    // The outermost brackets stand outside this loop, so k starts at 1. For shape {2, 3}, b[1] is
    // 3: brackets open at i = 0 and 3 and close after 2 and 5, giving [[a,b,c],[d,e,f]].
    for (int64_t i = 0; i < d.size; i++) {
      for (int k = 1; k < n; k++)
        if (i % b[k] == 0) qv_buffer__add_char(buf, '[');
      add_element(buf, d.type, at + i * eb, prog);
      for (int k = 1; k < n; k++)
        if ((i + 1) % b[k] == 0) qv_buffer__add_char(buf, ']');
      if (i + 1 < d.size) qv_buffer__add_char(buf, ',');
    }
    qv_buffer__add_char(buf, ']');
  }
  qv_buffer__add_char(buf, '}');
}

void qv_core_tensor__print(const qv_core_tensor_t *t, const char *name) {
  const qv_core_tensor_descriptor_t &d = t->descriptor;
  int n = d.nb_dim;
  printf("Tensor %s, dim %i: [", name != nullptr ? name : "", n);
  for (int k = 0; k < n; k++) printf(k == 0 ? "%i" : ", %i", d.shape[k]);
  printf("]\n");
  if (t->data == nullptr) return;
  if (d.size > kPrintLimit) {
    printf("\"too big\"\n");
    return;
  }
  if (d.size <= 0) {
    printf("\n");
    return;
  }
  int64_t b[QV_TENSOR_MAX_DIM] = {};
  block_sizes(d, b);
  uint32_t eb = elem_bytes(d.type);
  const uint8_t *at = static_cast<const uint8_t *>(t->data);
  for (int64_t i = 0; i < d.size; i++) {
    for (int j = 0; j < n; j++) {
      if (i % b[j] != 0) continue;
      if (j > 0) printf("\n");
      for (int tab = 0; tab < j; tab++) printf("\t");
      printf("[");
    }
    // A closed row has already written its comma, so one is added only inside a row.
    if (n > 0 && i > 0 && i % d.shape[n - 1] != 0) printf(", ");
    print_element(d.type, at + i * eb);
    // Closes from the innermost block outwards. For shape {2, 2}, i = 1 closes a row, and i = 3
    // closes a row and then the whole tensor, whose bracket has no comma.
    for (int k = n - 1; k >= 0; k--) {
      if ((i + 1) % b[k] != 0) continue;
      if (k == 0) {
        if (n != 1) printf("\n");
        printf("]\n");
        break;
      }
      if (k < n - 1) {
        printf("\n");
        for (int tab = 0; tab < k; tab++) printf("\t");
        printf("],");
      } else {
        printf("],");
      }
    }
  }
  printf("\n");
}

}  // extern "C"
