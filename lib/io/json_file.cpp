// JsonWriter and JsonReader: values written as JSON text one after the
// other, and read back one at a time with the JSON value reader.
#include <cstring>

#include "lib/io/in_window.h"
#include "lib/io/io_native.h"
#include "lib/io/json_reader.h"
#include "lib/io/out_file.h"
#include "qv/json.h"
#include "qv/memory.h"
#include "qv/render.h"

namespace {

// 65536 bytes: the first window that read asks for, doubled when a value does not fit, and the
// step by which skipUntil goes through the file.
constexpr uint64_t kFirstView = 64u << 10;

// The header has to stay the first member, since the same address is used both as a qv_object_t
// and as a writer_t. The same holds for reader_t.
struct writer_t {
  qv_object_t header;
  qv_io_out_t out;
};

struct reader_t {
  qv_object_t header;
  qv_io_window_t in;
  // Zero from the allocation and set to 1 by ignore_types. It is kept outside the state because
  // aim resets the state for each attempt to read a value.
  uint8_t ignore_types;
  qv_json_state_t state;  // its string buffer lives as long as the reader
};

void open_writer(qv_machine_t *m, bool append) {
  qv_object_t *o = qv_io__new_object(sizeof(writer_t), qv_io_JsonWriter);
  if (o == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  writer_t *w = reinterpret_cast<writer_t *>(o);
  // The output must be initialized before the open, as the allocation only zeroes it. When the
  // open fails, the object is freed directly and no result is set.
  qv_io_out__init(&w->out);
  if (!qv_io_out__open(&w->out, m, qv_native__arg(m, 0), qv_native__arg_tag(m, 0), append))
    return qv_io__free_object(o, sizeof(writer_t));
  qv_native__result_new(m, o);
}

void write_value(qv_machine_t *m, bool line) {
  writer_t *w = qv_io__self<writer_t>(m, qv_io_JsonWriter, "JsonWriter");
  if (w == nullptr || !qv_io_out__usable(&w->out, m)) return;
  // The size before the value is the point to return to if rendering fails. An error left over
  // from earlier rendering is taken and dropped first, so that the check after this value sees its
  // own error alone.
  const uint32_t start = w->out.buf.size;
  (void)qv_render__take_error();
  qv_buffer__add_as_json(&w->out.buf, qv_native__arg(m, 0), qv_native__arg_tag(m, 0), m->program);
  if (const char *why = qv_render__take_error()) {
    w->out.buf.size = start;  // nothing of the value is written
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, why);
  }
  if (line) qv_buffer__add_char(&w->out.buf, '\n');
  // Flushing waits until the value is complete. A flush in the middle could send out half a value
  // and would make the remembered start size meaningless.
  qv_io_out__maybe_flush(&w->out, m);
}

reader_t *self_reader(qv_machine_t *m) { return qv_io__self<reader_t>(m, qv_io_JsonReader, "JsonReader"); }

// The state pointed at [p, p + n), its string buffer kept.
void aim(reader_t *r, qv_machine_t *m, const uint8_t *p, uint64_t n) {
  // qv_json__init clears the whole state, which would lose the pointer to the string buffer.
  // Carrying the buffer across keeps its memory in use from one value to the next and leaves it
  // for finalize to free.
  qv_buffer_t kept = r->state.string;
  qv_json__init(&r->state, m, reinterpret_cast<const char *>(p), n);
  r->state.string = kept;
  r->state.string.size = 0;
  r->state.ignore_types = r->ignore_types;
}

void parse_string(qv_machine_t *m, bool untyped) {
  const qv_core_string_t *s = qv_native__string_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  if (s == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "String expected");
  uint64_t value = 0;
  uint32_t tag = 0;
  qv_buffer_t report{};
  // Only the start of the text has to be a value: "1 2" gives 1, and what follows is not looked
  // at.
  if (qv_io_json__parse_start_report(m, &value, &tag, s->bytes, s->length, untyped, &report)) {
    // An object comes with a reference that the parser made, which is handed on as a new result.
    // Other tags carry their value in the 64 bits themselves.
    if (tag == QV_OBJECT)
      qv_native__result_new(m, reinterpret_cast<qv_object_t *>(value));
    else
      qv_native__result(m, value, tag);
  } else if (report.size >= 13 && memcmp(report.data, "out of memory", 13) == 0) {
    // Not the text's fault: the values it holds could not be made.
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  } else {
    qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "json syntax error");
    if (report.size > 0) {
      qv_native__msg(m, ": ");
      qv_buffer__add_str(&m->error_msg, report.data, report.size);
    }
  }
  if (report.data != nullptr) qv_free_tls(report.data, report.capacity);
}

}  // namespace

extern "C" {

// ---- JsonWriter ----

qv_object_t *qv_io_JsonWriter__create(void) {
  qv_object_t *o = qv_io__new_object(sizeof(writer_t), qv_io_JsonWriter);
  if (o != nullptr) qv_io_out__init(&reinterpret_cast<writer_t *>(o)->out);
  return o;
}

void qv_io_JsonWriter__finalize(qv_object_t *self_ptr, qv_machine_t *m) {
  writer_t *w = reinterpret_cast<writer_t *>(self_ptr);
  qv_io_out__close(&w->out, w->out.buf.size, m, "JsonWriter");
  qv_io__free_object(self_ptr, sizeof(writer_t));
}

void qv_io_JsonWriter__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_io__type_header_json(self_ptr, buf, prog);
}

void qv_io_JsonWriter__new(qv_machine_t *m) { open_writer(m, false); }
void qv_io_JsonWriter__new_append(qv_machine_t *m) { open_writer(m, true); }
void qv_io_JsonWriter__write(qv_machine_t *m) { write_value(m, false); }
void qv_io_JsonWriter__writeln(qv_machine_t *m) { write_value(m, true); }

// ---- JsonReader ----

qv_object_t *qv_io_JsonReader__create(void) {
  qv_object_t *o = qv_io__new_object(sizeof(reader_t), qv_io_JsonReader);
  // The zeroed state counts as one with no string buffer, so finalize also works on a reader that
  // never opened a file or read a value.
  if (o != nullptr) qv_io_window__init(&reinterpret_cast<reader_t *>(o)->in);
  return o;
}

void qv_io_JsonReader__finalize(qv_object_t *self_ptr, qv_machine_t *) {
  reader_t *r = reinterpret_cast<reader_t *>(self_ptr);
  qv_io_window__close(&r->in);
  qv_json__finish(&r->state);
  qv_io__free_object(self_ptr, sizeof(reader_t));
}

void qv_io_JsonReader__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_io__type_header_json(self_ptr, buf, prog);
}

// A UTF-8 byte order mark at the start of the file, which some editors
// write, is stepped over; false when the file cannot be read.
bool skip_byte_order_mark(reader_t *r, qv_machine_t *m) {
  // Only a read at position 0 looks for the mark, so setting the position back to 0 makes the next
  // read step over it again. A file under 3 bytes cannot hold it.
  if (r->in.pos != 0 || r->in.size < 3) return true;
  uint64_t avail = 0;
  const uint8_t *p = qv_io_window__view(&r->in, 3, &avail, m);
  if (p == nullptr) return false;
  if (avail >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) r->in.pos = 3;
  return true;
}

void qv_io_JsonReader__new(qv_machine_t *m) {
  qv_object_t *o = qv_io_JsonReader__create();
  if (o == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  reader_t *r = reinterpret_cast<reader_t *>(o);
  if (!qv_io_window__open(&r->in, m, qv_native__arg(m, 0), qv_native__arg_tag(m, 0)))
    return qv_io_JsonReader__finalize(o, m);
  qv_native__result_new(m, o);
}

void qv_io_JsonReader__ignore_types(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r != nullptr) r->ignore_types = 1;
}

void qv_io_JsonReader__parse(qv_machine_t *m) { parse_string(m, false); }
void qv_io_JsonReader__parse_untyped(qv_machine_t *m) { parse_string(m, true); }

// Parses the next value from a window on the file, and starts again from the same position with a
// window twice as large while the end of the window may have cut the value. The position moves
// only once the outcome is certain, so each attempt sees the value from its first byte.
void qv_io_JsonReader__read(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r == nullptr) return;
  if (qv_io_window__left(&r->in) <= 0) return qv_native__result_null(m);
  if (!skip_byte_order_mark(r, m)) return;
  // The length of the message before parsing, to which a failed attempt is cut back before the
  // next one.
  const uint32_t msg_size = m->error_msg.size;
  uint64_t want = kFirstView;
  for (;;) {
    uint64_t avail = 0;
    const uint8_t *p = qv_io_window__view(&r->in, want, &avail, m);
    if (p == nullptr) return;
    // True when the window reaches the end of the file. Then nothing more can follow, and what the
    // parser finds is final.
    const bool whole = (int64_t)avail >= qv_io_window__left(&r->in);
    const char *end = reinterpret_cast<const char *>(p) + avail;
    aim(r, m, p, avail);
    qv_json_state_t *s = &r->state;
    // Only blanks and comments up to the end of the file: the end, as after
    // the last value.
    qv_json__skip_blanks(s);
    if (s->cursor >= end) {
      if (!whole) {
        // Blanks filled the whole window, so a value may still come: 65536 bytes seen leads to a
        // request for 131072.
        want = avail * 2;
        continue;
      }
      r->in.pos += avail;
      return qv_native__result_null(m);
    }
    if (qv_json__parse_value(s)) {
      qv_json__skip_blanks(s);
      // A value that runs to the window's edge may go on beyond it.
      if (s->cursor >= end && !whole) {
        // The value is parsed anew from the larger window, so this copy has to be released. A
        // number shows why: "12" at the edge may be the start of "123".
        if (s->tag == QV_OBJECT) qv_object__un_mark(reinterpret_cast<qv_object_t *>(s->value), m);
        want = avail * 2;
        continue;
      }
      // The position goes past the value and the blanks and comments after it, so the next read
      // begins at the next value or at the end.
      r->in.pos += s->cursor - reinterpret_cast<const char *>(p);
      if (s->tag == QV_OBJECT) return qv_native__result_new(m, reinterpret_cast<qv_object_t *>(s->value));
      return qv_native__result(m, s->value, s->tag);
    }
    // A window that ends inside a value looks like a syntax error. The search widens until the
    // file ends or the window has QV_IO_VALUE_MAX bytes; from then on the error is reported.
    if (!whole && avail < QV_IO_VALUE_MAX) {
      // Perhaps the window cut the value: look further.
      m->error_code = QV_ERROR_NONE;
      m->error_msg.size = msg_size;
      want = avail * 2;
      continue;
    }
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "json syntax error");
    if (s->failure != nullptr) {
      qv_native__msg(m, ": ");
      qv_native__msg(m, s->failure);
    }
    if (s->failure_at != nullptr) {
      qv_native__msg(m, " at byte ");
      // The position has not moved, so adding the offset in the window gives the place in the
      // file: position 100 and offset 7 give byte 107.
      qv_native__msg_int(m, r->in.pos + (s->failure_at - reinterpret_cast<const char *>(p)));
    }
    return;
  }
}

void qv_io_JsonReader__available(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r != nullptr) qv_native__result_int(m, qv_io_window__left(&r->in));
}

// Looks for the raw byte and parses nothing, so a ',' inside a string or a comment ends the search
// too.
void qv_io_JsonReader__skipUntil(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r == nullptr) return;
  const uint8_t token = (uint8_t)qv_native__arg(m, 1);
  if (token != ',' && token != ':' && token != '[') {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "Wrong token: ");
    qv_buffer__add_char(&m->error_msg, token);
    return;
  }
  while (qv_io_window__left(&r->in) > 0) {
    uint64_t avail = 0;
    const uint8_t *p = qv_io_window__view(&r->in, kFirstView, &avail, m);
    if (p == nullptr) return;
    const uint8_t *at = static_cast<const uint8_t *>(memchr(p, token, avail));
    if (at != nullptr) {
      // The position lands just after the token: a view from position 10 with the token at offset
      // 4 gives 15.
      r->in.pos += at - p + 1;
      return;
    }
    // No token in this view, so all of it is passed. If the file ends without one, the position
    // stays at the end.
    r->in.pos += (int64_t)avail;
  }
  qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "Unexpected end of file");
}

void qv_io_JsonReader__readComma(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r == nullptr) return;
  uint64_t avail = 0;
  // At the end of the file no view is taken and the answer is false. A null pointer together with
  // an error code means that the view failed, and then no result is set.
  const uint8_t *p = qv_io_window__left(&r->in) > 0 ? qv_io_window__view(&r->in, 1, &avail, m) : nullptr;
  if (p == nullptr && m->error_code != QV_ERROR_NONE) return;
  // Blanks are not skipped: the comma has to be the very next byte, and another byte is left
  // unread.
  const bool comma = p != nullptr && avail > 0 && p[0] == ',';
  if (comma) r->in.pos++;
  qv_native__result_bool(m, comma);
}

void qv_io_JsonReader__get_pos(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r != nullptr) qv_native__result_int(m, r->in.pos);
}

void qv_io_JsonReader__set_pos(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r == nullptr) return;
  const int64_t pos = qv_native__arg_i64(m, 0);
  // The end of the file is a position get_pos gives too.
  if (pos < 0 || pos > r->in.size) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "Json file position ");
    qv_native__msg_int(m, pos);
    qv_native__msg(m, " is outside [0, ");
    qv_native__msg_int(m, r->in.size);
    qv_native__msg(m, "]");
    return;
  }
  r->in.pos = pos;
}

}  // extern "C"
