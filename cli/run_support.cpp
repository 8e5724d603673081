// Helpers shared by the run and test commands.
#include "cli/run_support.h"

#include <errno.h>

#include "cli/cli.h"
#include "foundation/os.h"
#include "qv/error.h"
#include "qv/log.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "qv/store.h"

extern "C" {

namespace {
// Opens the store and carries a call's result from the machine to standard output. Rendering turns
// the result into text and releases it in one step, while the objects it points to still live; the
// text then stands alone and can be written later. A trial rendering can go first and turn an
// object that cannot be shown into an Error. Both renderings take the pending render error
// beforehand, so that an older one is not blamed on this result.
const char kStoreFile[] = "qvdata/store/data.bin";
}

struct MDBX_env *qv_cli__open_store(uint64_t store_bytes, uint32_t readers) {
  if (qv_common__mkpath("qvdata/store") != 0) return nullptr;
  return qv_store__create_env(kStoreFile, store_bytes, readers);
}

void qv_cli__print_result(qv_machine_t *m) {
  qv_buffer_t text{};
  qv_cli__render_result(m, &text);
  qv_cli__show_result(&text);
}

void qv_cli__render_result(qv_machine_t *m, qv_buffer_t *out) {
  out->size = 0;
  if (m->result_type != QV_NULL) {
    (void)qv_render__take_error();
    qv_buffer__add_as_json(out, m->result, m->result_type, m->program);
    if (const char *why = qv_render__take_error()) {
      // The call has happened; only its result cannot be shown.
      fprintf(stderr, "result not shown: %s\n", why);
      // An error the call already has is kept.
      if (m->error_code == QV_ERROR_NONE) m->error_code = QV_ERROR_RUNTIME_ERROR;
      out->size = 0;
    }
  }
  // The result may hold objects of stored blocks: it goes while they live.
  qv_cli__drop_result(m);
}

namespace {
bool g_result_line_open;
}

bool qv_cli__result_line_open(void) { return g_result_line_open; }

void qv_cli__show_result(qv_buffer_t *text) {
  if (text->size != 0 && fwrite(text->data, 1, text->size, stdout) != text->size) qv_log__note_output_error(errno);
  // An empty text leaves the flag as the last result set it, since nothing was added to the line.
  if (text->size != 0) g_result_line_open = text->data[text->size - 1] != '\n';
  if (fflush(stdout) != 0) qv_log__note_output_error(errno);
  qv_free_tls(text->data, text->capacity);
  *text = qv_buffer_t{};
}

void qv_cli__check_result(qv_machine_t *m) {
  if (m->error_code != QV_ERROR_NONE || m->result_type != QV_OBJECT || m->result == 0) return;
  qv_buffer_t trial{};
  (void)qv_render__take_error();
  qv_buffer__add_as_json(&trial, m->result, m->result_type, m->program);
  qv_free_tls(trial.data, trial.capacity);
  const char *why = qv_render__take_error();
  if (why == nullptr) return;
  // The old object is un-marked before the Error takes its place, while the machine still has its
  // pointer. When no Error can be made, the result stays the QV_NULL set here.
  qv_cli__drop_result(m);
  m->error_msg.size = 0;
  qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, why);
  qv_core_error_t *e = qv_core_error__create_for_failure(m);
  if (e == nullptr) return;
  m->result = reinterpret_cast<uint64_t>(e);
  m->result_type = QV_OBJECT;
}

// The type becomes QV_NULL, so a second call finds no object to un-mark.
void qv_cli__drop_result(qv_machine_t *m) {
  m->text.size = 0;
  if (m->result_type == QV_OBJECT && m->result != 0)
    qv_object__un_mark(reinterpret_cast<qv_object_t *>(m->result), m);
  m->result = 0;
  m->result_type = QV_NULL;
}

void qv_cli__explain_interrupt(qv_machine_t *m, uint32_t function) {
  // The word holds the signal's number, which is no stop word of the
  // server's: the cause is always the process stopping.
  if (__atomic_load_n(&global_force_stop, __ATOMIC_SEQ_CST) != 0) qv_server__explain_stop(m, function, QV_STOP_SERVER);
}

void qv_cli__report_call_error(qv_machine_t *m) {
  if (m->error_msg.size != 0) fwrite(m->error_msg.data, 1, m->error_msg.size, stderr);
  fputc('\n', stderr);
}

void qv_cli__put_symbol(FILE *out, const qv_program_t *program, uint32_t symbol) {
  const qv_program_symbol_t *s = symbol != 0 ? qv_program__get_symbol(program, symbol) : nullptr;
  if (s != nullptr) fwrite(s->bytes, 1, s->length, out);
}

uint64_t qv_cli__megabytes(int64_t megabytes) {
  if (megabytes < 1) return 0;
  // 2^44 - 1 megabytes is the most that can be shifted without losing bits. Anything above gives
  // 2^64 - 2^20, the bytes of that same value.
  if ((uint64_t)megabytes > (UINT64_MAX >> 20)) return UINT64_MAX & ~((uint64_t)(1u << 20) - 1);
  return (uint64_t)megabytes << 20;
}

uint32_t qv_cli__user(const qv_env_values_t *values) {
  // The range check of the options keeps it within 32 bits.
  const int64_t user = values->slots[QV_OPT_USER].i64;
  // Without this test the cast would turn 4294967297 into user 1.
  return user < 0 || user > (int64_t)UINT32_MAX ? 0u : (uint32_t)user;
}

uint32_t qv_cli__readers(const qv_env_values_t *values) {
  int64_t n = 0;
  // A sum overflows only when both counts have the same sign, so the sign of the first tells which
  // end of 1 to 32767 it passed.
  if (__builtin_add_overflow(values->slots[QV_OPT_FRONT_WORKERS].i64, values->slots[QV_OPT_TASK_WORKERS].i64, &n))
    n = values->slots[QV_OPT_FRONT_WORKERS].i64 < 0 ? 1 : 32767;
  if (n < 1) return 1;
  if (n > 32767) return 32767;
  return (uint32_t)n;
}

}  // extern "C"
