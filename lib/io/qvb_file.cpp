// QvbWriter and QvbReader: values in the binary value format after the
// program's ABI header, one after the other.
#include <sys/stat.h>

#include <cstring>

#include "lib/io/in_window.h"
#include "lib/io/io_native.h"
#include "lib/io/out_file.h"
#include "qv/abi.h"
#include "qv/codec.h"

namespace {

// Length of the ABI header at the start of the file. Positions inside the window count it; those
// given to programs do not.
constexpr int64_t kHeader = 8;
// A value is first decoded from this many bytes; the window grows while it
// comes out truncated.
constexpr uint64_t kFirstView = 64u << 10;

// The object header must stay the first member, because pointers to the object and to the writer
// are cast into each other. The same holds for reader_t.
struct writer_t {
  qv_object_t header;
  qv_io_out_t out;
};

struct reader_t {
  qv_object_t header;
  qv_io_window_t in;
};

// The encoder moves the cursor, so the distance from data is the number of bytes waiting. The size
// field is brought in line only after a value has been saved.
uint32_t pending(const writer_t *w) { return (uint32_t)(w->out.buf.cursor - w->out.buf.data); }

// Makes the object and opens the file named by argument 0. When opening fails, no descriptor,
// buffer or path has been adopted, so freeing the object alone is enough. On null the machine's
// error is set and callers just return.
writer_t *open_writer(qv_machine_t *m, bool append) {
  qv_object_t *o = qv_io__new_object(sizeof(writer_t), qv_io_QvbWriter);
  if (o == nullptr) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return nullptr;
  }
  writer_t *w = reinterpret_cast<writer_t *>(o);
  qv_io_out__init(&w->out);
  if (!qv_io_out__open(&w->out, m, qv_native__arg(m, 0), qv_native__arg_tag(m, 0), append)) {
    qv_io__free_object(o, sizeof(writer_t));
    return nullptr;
  }
  return w;
}

}  // namespace

extern "C" {

// ---- QvbWriter ----

qv_object_t *qv_io_QvbWriter__create(void) {
  // The result has no file: a write on it is refused by qv_io_out__usable, and finalizing it only
  // frees the object.
  qv_object_t *o = qv_io__new_object(sizeof(writer_t), qv_io_QvbWriter);
  if (o != nullptr) qv_io_out__init(&reinterpret_cast<writer_t *>(o)->out);
  return o;
}

void qv_io_QvbWriter__finalize(qv_object_t *self_ptr, qv_machine_t *m) {
  writer_t *w = reinterpret_cast<writer_t *>(self_ptr);
  // Values still in the buffer reach the file here, so a program may see a write error only when
  // the writer ends. A writer that never had a buffer has nothing pending.
  qv_io_out__close(&w->out, w->out.buf.data != nullptr ? pending(w) : 0, m, "QvbWriter");
  qv_io__free_object(self_ptr, sizeof(writer_t));
}

void qv_io_QvbWriter__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_io__type_header_json(self_ptr, buf, prog);
}

void qv_io_QvbWriter__new(qv_machine_t *m) {
  writer_t *w = open_writer(m, false);
  if (w == nullptr) return;
  // The header only goes into the buffer; it reaches the file with the first flush or at the end.
  // A failure from here on goes through finalize, since the writer now owns an open file.
  if (!qv_abi__save_header(m->program->abi, &w->out.buf)) {
    qv_io_QvbWriter__finalize(&w->header, m);
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  }
  qv_native__result_new(m, &w->header);
}

// Values go after those already in the file; a file that is new or empty
// gets the header first, or it could never be read.
void qv_io_QvbWriter__new_append(qv_machine_t *m) {
  writer_t *w = open_writer(m, true);
  if (w == nullptr) return;
  struct stat st {};
  // The size is read before anything is written, so zero means no header is there yet. Appended
  // output goes to the end of the file, which puts the buffered header at offset 0.
  if (fstat(w->out.fd, &st) == 0 && st.st_size == 0 && !qv_abi__save_header(m->program->abi, &w->out.buf)) {
    qv_io_QvbWriter__finalize(&w->header, m);
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  }
  qv_native__result_new(m, &w->header);
}

// Encodes the argument behind what is already pending, then flushes if the buffer has passed the
// threshold.
void qv_io_QvbWriter__write(qv_machine_t *m) {
  writer_t *w = qv_io__self<writer_t>(m, qv_io_QvbWriter, "QvbWriter");
  if (w == nullptr || !qv_io_out__usable(&w->out, m)) return;
  // Kept as an offset rather than a pointer, so it still holds if the buffer moves while growing.
  const uint32_t before = pending(w);
  if (!qv_slot__save(qv_native__arg(m, 0), qv_native__arg_tag(m, 0), &w->out.buf, m->program)) {
    // Nothing of a value that could not be written whole stays behind.
    w->out.buf.cursor = w->out.buf.data + before;
    // The cursor and the size go back together; the ABI header and earlier values still waiting in
    // the buffer are kept.
    w->out.buf.size = before;
    if (qv_codec__out_of_memory()) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "value can't be written in binary: ");
    qv_native__msg(m, qv_codec__last_error());
    return;
  }
  w->out.buf.size = pending(w);
  // 4096 pending bytes stay, 4097 are written. The result can be ignored because a failed write
  // has already set the machine's error and marked the writer, so the next write is refused.
  if (pending(w) > QV_IO_FLUSH_THRESHOLD) qv_io_out__write_pending(&w->out, pending(w), m);
}

// ---- QvbReader ----

qv_object_t *qv_io_QvbReader__create(void) {
  qv_object_t *o = qv_io__new_object(sizeof(reader_t), qv_io_QvbReader);
  if (o != nullptr) qv_io_window__init(&reinterpret_cast<reader_t *>(o)->in);
  return o;
}

void qv_io_QvbReader__finalize(qv_object_t *self_ptr, qv_machine_t *) {
  qv_io_window__close(&reinterpret_cast<reader_t *>(self_ptr)->in);
  qv_io__free_object(self_ptr, sizeof(reader_t));
}

void qv_io_QvbReader__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_io__type_header_json(self_ptr, buf, prog);
}

// Opens the file and checks its header before the object is handed to the program; each failure
// after the object is made finalizes it instead.
void qv_io_QvbReader__new(qv_machine_t *m) {
  qv_object_t *o = qv_io_QvbReader__create();
  if (o == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  reader_t *r = reinterpret_cast<reader_t *>(o);
  if (!qv_io_window__open(&r->in, m, qv_native__arg(m, 0), qv_native__arg_tag(m, 0)))
    return qv_io_QvbReader__finalize(o, m);
  const char *failure = nullptr;
  uint64_t avail = 0;
  const uint8_t *p = nullptr;
  // A file shorter than 8 bytes can't hold the header, so it is refused without being viewed.
  if (r->in.size < kHeader) {
    failure = "empty abi header";
  } else if ((p = qv_io_window__view(&r->in, kHeader, &avail, m)) != nullptr) {
    qv_buffer_t stream{const_cast<uint8_t *>(p), (uint32_t)kHeader, (uint32_t)kHeader, const_cast<uint8_t *>(p)};
    switch (qv_abi__check_header(m->program->abi, &stream)) {
      case QV_ABI_HEADER_OK: break;
      case QV_ABI_HEADER_BAD_MAJOR: failure = "wrong abi major"; break;
      case QV_ABI_HEADER_BAD_STAMP: failure = "wrong abi magic"; break;
      case QV_ABI_HEADER_TOO_NEW: failure = "abi version can't be greater than local abi"; break;
      default: failure = "empty abi header"; break;
    }
  }
  // A null p without a failure text means the view itself failed, so no message is added here.
  if (p == nullptr || failure != nullptr) {
    if (failure != nullptr) qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, failure);
    return qv_io_QvbReader__finalize(o, m);
  }
  // The first read starts right behind the header, which get_pos reports as 0.
  r->in.pos = kHeader;
  qv_native__result_new(m, o);
}

// Decodes the value at the current position, trying again with a larger view while the value might
// only be cut off. The position moves only on success, so a failed read leaves it at the start of
// the same value.
void qv_io_QvbReader__read(qv_machine_t *m) {
  reader_t *r = qv_io__self<reader_t>(m, qv_io_QvbReader, "QvbReader");
  if (r == nullptr) return;
  uint64_t want = kFirstView;
  for (;;) {
    uint64_t avail = 0;
    const uint8_t *p = qv_io_window__view(&r->in, want, &avail, m);
    if (p == nullptr) return;
    qv_buffer_t stream{const_cast<uint8_t *>(p), (uint32_t)avail, (uint32_t)avail, const_cast<uint8_t *>(p)};
    qv_slot_t value;
    value.u = 0;
    const qv_type_t tag = qv_slot__load(&value, nullptr, &stream, m);
    if (tag == QV_DECODE_FAILED) {
      // Truncated by the window rather than by the file: look further.
      if ((int64_t)avail < qv_io_window__left(&r->in) && avail < QV_IO_VALUE_MAX) {
        // A view of 65536 bytes is followed by a request for 131072, and decoding starts again
        // from the first byte of the value. The loop ends once the view reaches the end of the
        // file or QV_IO_VALUE_MAX, so a damaged value in a long file is reported only then.
        want = avail * 2;
        continue;
      }
      return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "can't load from binary");
    }
    // The cursor stands behind the last byte decoded, so its distance from p is the encoded length
    // of this value.
    r->in.pos += stream.cursor - p;
    if (tag == QV_OBJECT) return qv_native__result_new(m, value.o);
    // A decoded QV_ANY is how a null comes back.
    if (tag == QV_ANY) return qv_native__result_null(m);
    return qv_native__result(m, value.u, tag);
  }
}

void qv_io_QvbReader__available(qv_machine_t *m) {
  reader_t *r = qv_io__self<reader_t>(m, qv_io_QvbReader, "QvbReader");
  if (r != nullptr) qv_native__result_int(m, qv_io_window__left(&r->in));
}

void qv_io_QvbReader__get_pos(qv_machine_t *m) {
  reader_t *r = qv_io__self<reader_t>(m, qv_io_QvbReader, "QvbReader");
  if (r != nullptr) qv_native__result_int(m, r->in.pos - kHeader);
}

// Accepts each byte offset in the range, whether or not a value starts there; offsets from get_pos
// are the ones that mark value boundaries.
void qv_io_QvbReader__set_pos(qv_machine_t *m) {
  reader_t *r = qv_io__self<reader_t>(m, qv_io_QvbReader, "QvbReader");
  if (r == nullptr) return;
  const int64_t pos = qv_native__arg_i64(m, 0);
  // The end of the file is a position get_pos gives too.
  if (pos < 0 || pos > r->in.size - kHeader) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "QVB file position ");
    qv_native__msg_int(m, pos);
    qv_native__msg(m, " is outside [0, ");
    qv_native__msg_int(m, r->in.size - kHeader);
    qv_native__msg(m, "]");
    return;
  }
  r->in.pos = kHeader + pos;
}

}  // extern "C"
