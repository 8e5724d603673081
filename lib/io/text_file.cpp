// TextWriter and TextReader: values written as text, lines read back.
#include <cstring>

#include "foundation/render_parts.h"
#include "lib/io/in_window.h"
#include "lib/io/io_native.h"
#include "lib/io/out_file.h"
#include "qv/render.h"

namespace {

// Turns values into text for a file and gives a file's text back line by line. The writing side
// gathers the text of each value in a memory buffer, which goes to the file when a flush, a
// directly written Buffer or the finalizer calls for it. The reading side keeps a byte position in
// a window on the file, and reading a line or setting the position moves it. Each side is an
// object whose header comes first, so that one pointer serves as both object and state. The
// constant is the first span readLine looks at, 64 KiB, doubled while no line end is found.
constexpr uint64_t kFirstView = 64u << 10;

struct writer_t {
  qv_object_t header;
  qv_io_out_t out;
};

struct reader_t {
  qv_object_t header;
  qv_io_window_t in;
};

// The text form of a value; a String as its bytes, with `json` an object
// other than a String as its JSON. The reason when it cannot be written
// (nothing of it is then kept), else null.
const char *add_text(qv_buffer_t *buf, uint64_t v, qv_type_t tag, const qv_program_t *prog, bool json) {
  const qv_core_string_t *s = qv_native__string_of(v, tag);
  if (s != nullptr) {
    // Room is reserved before copying, so a String that does not fit gives a reason and leaves the
    // buffer as it was.
    if (!qv_buffer__try_prepare(buf, s->length)) return "out of memory";
    qv_buffer__add_str(buf, s->bytes, s->length);
    return nullptr;
  }
  // Rendering may fail halfway. With 10 bytes pending and 7 more written before the failure, the
  // size goes from 17 back to 10. The error slot is emptied first, so that the reason taken
  // afterwards belongs to this value.
  const uint32_t start = buf->size;
  (void)qv_render__take_error();
  if (json && tag == QV_OBJECT && v != 0)
    qv_render__object_json(buf, reinterpret_cast<const qv_object_t *>(v), prog);
  else
    qv_buffer__add_as_string_custom(buf, v, tag, '.', 0, prog);
  const char *why = qv_render__take_error();
  if (why != nullptr) buf->size = start;
  return why;
}

void open_writer(qv_machine_t *m, bool append) {
  qv_object_t *o = qv_io__new_object(sizeof(writer_t), qv_io_TextWriter);
  if (o == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  writer_t *w = reinterpret_cast<writer_t *>(o);
  qv_io_out__init(&w->out);
  // A failed open frees the object here and gives no result; this function adds no message of its
  // own.
  if (!qv_io_out__open(&w->out, m, qv_native__arg(m, 0), qv_native__arg_tag(m, 0), append))
    return qv_io__free_object(o, sizeof(writer_t));
  qv_native__result_new(m, o);
}

// Null means the caller must return at once; the callers add no error themselves.
writer_t *usable_writer(qv_machine_t *m) {
  writer_t *w = qv_io__self<writer_t>(m, qv_io_TextWriter, "TextWriter");
  return w != nullptr && qv_io_out__usable(&w->out, m) ? w : nullptr;
}

reader_t *self_reader(qv_machine_t *m) { return qv_io__self<reader_t>(m, qv_io_TextReader, "TextReader"); }

}  // namespace

extern "C" {

// ---- TextWriter ----

qv_object_t *qv_io_TextWriter__create(void) {
  qv_object_t *o = qv_io__new_object(sizeof(writer_t), qv_io_TextWriter);
  if (o != nullptr) qv_io_out__init(&reinterpret_cast<writer_t *>(o)->out);
  return o;
}

void qv_io_TextWriter__finalize(qv_object_t *self_ptr, qv_machine_t *m) {
  writer_t *w = reinterpret_cast<writer_t *>(self_ptr);
  // The whole buffer size is passed as pending, so text not yet flushed is handed over before the
  // object is freed.
  qv_io_out__close(&w->out, w->out.buf.size, m, "TextWriter");
  qv_io__free_object(self_ptr, sizeof(writer_t));
}

void qv_io_TextWriter__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_io__type_header_json(self_ptr, buf, prog);
}

void qv_io_TextWriter__new(qv_machine_t *m) { open_writer(m, false); }
void qv_io_TextWriter__new_append(qv_machine_t *m) { open_writer(m, true); }

void qv_io_TextWriter__write(qv_machine_t *m) {
  writer_t *w = usable_writer(m);
  if (w == nullptr) return;
  if (const char *why = add_text(&w->out.buf, qv_native__arg(m, 0), qv_native__arg_tag(m, 0), m->program, false))
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, why);
  qv_io_out__maybe_flush(&w->out, m);
}

void qv_io_TextWriter__writeln(qv_machine_t *m) {
  writer_t *w = usable_writer(m);
  if (w == nullptr) return;
  if (const char *why = add_text(&w->out.buf, qv_native__arg(m, 0), qv_native__arg_tag(m, 0), m->program, false))
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, why);
  // The line feed follows only a value that was rendered, so a failed one leaves no empty line
  // behind.
  qv_buffer__add_char(&w->out.buf, '\n');
  qv_io_out__maybe_flush(&w->out, m);
}

void qv_io_TextWriter__write_raw(qv_machine_t *m) {
  writer_t *w = usable_writer(m);
  if (w == nullptr) return;
  const uint64_t v = qv_native__arg(m, 0);
  const qv_type_t tag = qv_native__arg_tag(m, 0);
  const uint8_t *bytes = nullptr;
  uint32_t size = 0;
  // Objects that are not a Buffer fail this test and go on to the JSON form below. If the pending
  // text cannot be written, the Buffer is not written either, which keeps the output in order.
  if (tag == QV_OBJECT && v != 0 && qv_render__util_buffer_bytes(reinterpret_cast<qv_object_t *>(v), &bytes, &size)) {
    // A Buffer goes out directly, after what is pending.
    if (qv_io_out__write_pending(&w->out, w->out.buf.size, m)) qv_io_out__write_direct(&w->out, bytes, size, m);
    return;
  }
  if (const char *why = add_text(&w->out.buf, v, tag, m->program, true))
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, why);
  qv_io_out__maybe_flush(&w->out, m);
}

// ---- TextReader ----

qv_object_t *qv_io_TextReader__create(void) {
  qv_object_t *o = qv_io__new_object(sizeof(reader_t), qv_io_TextReader);
  if (o != nullptr) qv_io_window__init(&reinterpret_cast<reader_t *>(o)->in);
  return o;
}

void qv_io_TextReader__finalize(qv_object_t *self_ptr, qv_machine_t *) {
  qv_io_window__close(&reinterpret_cast<reader_t *>(self_ptr)->in);
  qv_io__free_object(self_ptr, sizeof(reader_t));
}

void qv_io_TextReader__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_io__type_header_json(self_ptr, buf, prog);
}

void qv_io_TextReader__new(qv_machine_t *m) {
  qv_object_t *o = qv_io_TextReader__create();
  if (o == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  reader_t *r = reinterpret_cast<reader_t *>(o);
  // The window was initialised by create, so the finalizer can clean up after a failed open.
  if (!qv_io_window__open(&r->in, m, qv_native__arg(m, 0), qv_native__arg_tag(m, 0)))
    return qv_io_TextReader__finalize(o, m);
  qv_native__result_new(m, o);
}

void qv_io_TextReader__readLine(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r == nullptr) return;
  // Null marks the end of the file; an empty line gives an empty String instead.
  if (qv_io_window__left(&r->in) <= 0) return qv_native__result_null(m);
  // A UTF-8 byte order mark at the start of the file, which some editors
  // write, is no part of the first line.
  if (r->in.pos == 0 && r->in.size >= 3) {
    uint64_t avail = 0;
    const uint8_t *p = qv_io_window__view(&r->in, 3, &avail, m);
    if (p == nullptr) return;
    // Going back to position 0 skips the mark again. A file of just these three bytes has nothing
    // left and gives null.
    if (avail >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) r->in.pos = 3;
    if (qv_io_window__left(&r->in) <= 0) return qv_native__result_null(m);
  }
  // Every turn looks again from the same position with a larger view, so pointers from an earlier
  // turn are not used again.
  uint64_t want = kFirstView;
  for (;;) {
    uint64_t avail = 0;
    const uint8_t *p = qv_io_window__view(&r->in, want, &avail, m);
    if (p == nullptr) return;
    const uint8_t *stop = static_cast<const uint8_t *>(memchr(p, '\n', avail));
    // A NUL is searched for only before the line feed, so the earlier of the two ends the line:
    // "ab", NUL, "cd", LF gives "ab" and moves by 3, and the next call gives "cd".
    const uint64_t scan = stop != nullptr ? (uint64_t)(stop - p) : avail;
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(p, '\0', scan));
    if (nul != nullptr) stop = nul;
    if (stop == nullptr && (int64_t)avail < qv_io_window__left(&r->in)) {
      want = avail * 2;
      continue;
    }
    // Without a line end the view reaches the end of the file, and all of it is the last line.
    const uint64_t n = stop != nullptr ? (uint64_t)(stop - p) : avail;
    // A line whose String cannot be had is not read: the position stays.
    qv_object_t *line = qv_core_string__try_create_from(p, n);
    if (line == nullptr)
      return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR,
                             n > QV_STRING_MAX_LENGTH ? qv_core_string__too_long : "out of memory");
    // A line feed or a NUL byte ends the line and is stepped over.
    r->in.pos += (int64_t)n + (stop != nullptr ? 1 : 0);
    return qv_native__result_new(m, line);
  }
}

void qv_io_TextReader__available(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r != nullptr) qv_native__result_int(m, qv_io_window__left(&r->in));
}

void qv_io_TextReader__get_pos(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r != nullptr) qv_native__result_int(m, r->in.pos);
}

void qv_io_TextReader__set_pos(qv_machine_t *m) {
  reader_t *r = self_reader(m);
  if (r == nullptr) return;
  const int64_t pos = qv_native__arg_i64(m, 0);
  // The end of the file is a position get_pos gives too.
  if (pos < 0 || pos > r->in.size) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "Text file position ");
    qv_native__msg_int(m, pos);
    qv_native__msg(m, " is outside [0, ");
    qv_native__msg_int(m, r->in.size);
    qv_native__msg(m, "]");
    return;
  }
  // The position may fall inside a line; the next readLine then returns the rest of that line.
  r->in.pos = pos;
}

}  // extern "C"
