// The arguments of a call that arrives from outside the program: a JSON
// array (or one JSON value for a json_direct_param function), or binary
// values after an ABI header. Accepted values are pushed in parameter order
// above the call's first frame; a mismatch leaves an ErrorCode and a message
// and the call is not run.
#include <cstring>

#include "machine/interpreter.h"
#include "qv/abi.h"
#include "qv/codec.h"
#include "qv/render.h"

extern "C" {
// The JSON reader (io library): skips blanks and parses one JSON value with
// typed decoding (ignore_types false); the value's reference belongs to the
// caller. On failure the report, when given, receives why and where the text
// was refused. The length is passed wide and the tag read from a zeroed word,
// whichever widths the reader declares.
bool qv_io_json__parse_str_report(qv_machine_t *machine, uint64_t *value, uint32_t *tag, const char *text,
                                  uint64_t length, bool ignore_types, qv_buffer_t *report) __attribute__((weak));
}

namespace {

const qv_program_function_t *function_for(qv_machine_t *m, uint32_t id) {
  if (id == 0 || id >= m->program->functions.size) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "unknown function ");
    qv_vm__msg_u64(m, id);
    return nullptr;
  }
  return &m->program->functions.data[id];
}

bool push_value(qv_machine_t *m, uint64_t value, uint32_t tag) {
  if (qv_vm__push(m, value, tag)) return true;
  qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  return false;
}

// The part of the wrong-type message after the parameter (and function)
// name: " type <value type> found while <expectation> expected".
void msg_found_expected(qv_machine_t *m, uint64_t value, uint32_t tag, uint32_t type) {
  qv_vm__msg(m, " type ");
  qv_vm__msg_type_name(m, value, tag);
  qv_vm__msg(m, " found while ");
  if (tag == QV_NULL)
    qv_vm__msg(m, "none nullable");
  else
    qv_vm__msg_type_by_id(m, type);
  qv_vm__msg(m, " expected");
}

// Whether float x rounds (x + 0.5 rounded down) to an int: false for NaN, the
// infinities and every float whose rounding lies outside the 64-bit range
// (2^63 - 1 itself is no float: the nearest one is 2^63).
bool rounds_to_int(double x) {
  const double y = x + 0.5;
  return y >= -9223372036854775808.0 && y < 9223372036854775808.0;
}

// Number conversions of JSON arguments: a float for an int parameter is
// rounded (x + 0.5 rounded down) when it rounds to an int, else it stays a
// float, which the parameter refuses; an int for a float parameter is
// converted.
void convert_number(uint64_t *value, uint32_t *tag, uint32_t type) {
  if (*tag == QV_FLOAT && type != 0 && type == qv_core_int) {
    const double x = qv_vm__as_f64(*value);
    if (!rounds_to_int(x)) return;
    *value = (uint64_t)qv_vm__f64_round(x);
    *tag = QV_INT;
  } else if (*tag == QV_INT && type != 0 && type == qv_core_float) {
    *value = qv_vm__f64_bits((double)(int64_t)*value);
    *tag = QV_FLOAT;
  }
}

// Checks and pushes JSON argument j (a reference is taken for the stack).
bool accept_json(qv_machine_t *m, const qv_program_function_t *fn, uint32_t j, uint64_t value, uint32_t tag) {
  uint32_t type = fn->param_types[j];
  convert_number(&value, &tag, type);
  if (!qv_vm__accepts(m->program, value, tag, type, fn->param_nullable[j] != 0)) {
    qv_vm__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "wrong type found for parameter ");
    qv_vm__msg_symbol(m, fn->param_names[j]);
    msg_found_expected(m, value, tag, type);
    if (tag == QV_FLOAT && type != 0 && type == qv_core_int) qv_vm__msg(m, "; the float is outside the range of an int");
    return false;
  }
  if (!push_value(m, value, tag)) return false;
  qv_vm__retain(value, tag);
  return true;
}

}  // namespace

extern "C" {

void qv_machine__accept_json_params(qv_machine_t *m, uint32_t function, uint64_t value, uint32_t tag) {
  const qv_program_function_t *fn = function_for(m, function);
  if (fn == nullptr) return;
  if (fn->is_json_direct_param) {
    if (fn->param_count != 1) {
      qv_vm__fail(m, QV_ERROR_WRONG_PARAMS, "wrong number of params for function ");
      qv_vm__msg_symbol(m, fn->name);
      qv_vm__msg(m, "(json_direct_param support only one param of type any nullable)");
      return;
    }
    accept_json(m, fn, 0, value, tag);
    return;
  }
  if (!qv_vm__is_array(value, tag)) {
    qv_vm__fail(m, QV_ERROR_WRONG_PARAMS, "the arguments of function ");
    qv_vm__msg_symbol(m, fn->name);
    qv_vm__msg(m, " must be a JSON array, not ");
    qv_vm__msg_type_name(m, value, tag);
    return;
  }
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(value);
  if (a->size != fn->param_count) {
    qv_vm__fail(m, QV_ERROR_WRONG_PARAMS, "wrong number of params for function ");
    qv_vm__msg_symbol(m, fn->name);
    qv_vm__msg(m, " ");
    qv_vm__msg_u64(m, a->size);
    qv_vm__msg(m, " detected ");
    qv_vm__msg_u64(m, fn->param_count);
    qv_vm__msg(m, " expected");
    return;
  }
  for (uint32_t j = 0; j < a->size; j++)
    if (!accept_json(m, fn, j, a->cells[j].payload, a->cells[j].tag)) return;
}

void qv_machine__parse_json_params(qv_machine_t *m, uint32_t function, const uint8_t *bytes, uint32_t length) {
  if (function_for(m, function) == nullptr) return;
  if (qv_io_json__parse_str_report == nullptr) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "JSON arguments cannot be read: the JSON reader is not linked");
    return;
  }
  uint64_t value = 0;
  uint32_t tag = QV_NULL;
  qv_buffer_t report{};
  if (!qv_io_json__parse_str_report(m, &value, &tag, reinterpret_cast<const char *>(bytes), length, false,
                                    &report)) {
    // The failure is the arguments' one, whatever the reader set on the
    // machine: why and where the text was refused.
    qv_vm__release(m, value, tag & 0xff);
    m->error_msg.size = 0;
    m->error_code = QV_ERROR_NONE;
    qv_vm__fail(m, QV_ERROR_WRONG_PARAMS, "the arguments cannot be read as JSON");
    if (report.size > 0) {
      qv_vm__msg(m, ": ");
      qv_buffer__add_str(&m->error_msg, report.data, report.size);
    }
    if (report.data != nullptr) qv_free_tls(report.data, report.capacity);
    return;
  }
  tag &= 0xff;
  qv_machine__accept_json_params(m, function, value, tag);
  // The parsed tree goes; the stack holds its own references.
  qv_vm__release(m, value, tag);
}

void qv_machine__parse_bin_params(qv_machine_t *m, uint32_t function, qv_buffer_t *stream) {
  const qv_program_function_t *fn = function_for(m, function);
  if (fn == nullptr) return;
  // The payload is the stream's bytes from its start to its size; every
  // read is bounded by it.
  qv_buffer_t view{};
  view.data = stream->data;
  view.capacity = stream->data == nullptr ? 0 : stream->size;
  view.cursor = stream->data;
  const qv_abi_t *abi = m->program->abi;
  if (abi == nullptr || qv_abi__check_header(abi, &view) != QV_ABI_HEADER_OK) {
    stream->cursor = view.cursor;
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "wrong abi header");
    return;
  }
  const uint8_t *end = view.data + view.capacity;
  uint32_t j = 0;
  // One value per parameter; bytes after the last one are not read.
  while (j < fn->param_count && view.cursor < end) {
    qv_slot_t s;
    s.u = 0;
    const uint8_t *at = view.cursor;
    qv_codec__clear_error();
    qv_type_t tag = qv_slot__load(&s, nullptr, &view, m);
    if (tag == QV_DECODE_FAILED || tag == QV_ANY) {
      // A value that cannot be decoded is never an argument, not even of a
      // parameter of type any. The message says where it starts in the
      // payload (header included) and, when the decoder tells, why.
      qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "wrong value found for parameter ");
      qv_vm__msg_symbol(m, fn->param_names[j]);
      qv_vm__msg(m, " of function ");
      qv_vm__msg_symbol(m, fn->name);
      qv_vm__msg(m, ": the value at byte ");
      qv_vm__msg_u64(m, (uint64_t)(at - view.data));
      qv_vm__msg(m, " cannot be decoded");
      const char *why = qv_codec__last_error();
      if (tag == QV_ANY) {
        qv_vm__msg(m, " (unknown value tag ");
        qv_vm__msg_u64(m, *at);
        qv_vm__msg(m, ")");
      } else if (why[0] != 0) {
        qv_vm__msg(m, " (");
        qv_vm__msg(m, why);
        qv_vm__msg(m, ")");
      }
      break;
    }
    uint32_t type = fn->param_types[j];
    if (!qv_vm__accepts(m->program, s.u, tag, type, fn->param_nullable[j] != 0)) {
      qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "wrong type found for parameter ");
      qv_vm__msg_symbol(m, fn->param_names[j]);
      qv_vm__msg(m, " of function ");
      qv_vm__msg_symbol(m, fn->name);
      msg_found_expected(m, s.u, tag, type);
      qv_vm__release(m, s.u, tag);
      break;
    }
    if (!push_value(m, s.u, tag)) {
      qv_vm__release(m, s.u, tag);
      break;
    }
    j++;
  }
  stream->cursor = view.cursor;
  if (m->error_code == QV_ERROR_NONE && j != fn->param_count) {
    // Fewer values than parameters: the function would read its missing
    // arguments from slots that hold none.
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "wrong number of params for function ");
    qv_vm__msg_symbol(m, fn->name);
    qv_vm__msg(m, " ");
    qv_vm__msg_u64(m, j);
    qv_vm__msg(m, " detected ");
    qv_vm__msg_u64(m, fn->param_count);
    qv_vm__msg(m, " expected");
  }
}

}  // extern "C"
