// The message of a call or task that its stop word ended: which function
// was stopped and why.
#include <gtest/gtest.h>

#include <string>

#include "qv/memory.h"
#include "qv/program.h"
#include "server/server.h"

namespace {

// Builds a small program by hand and checks the sentence the server writes for each stop cause,
// with no server started. The destructor finalizes the program even when a failed ASSERT leaves
// the test early.
struct Program {
  qv_program_t p{};
  ~Program() { qv_program__finalize(&p); }
  uint32_t sym(const std::string &s) { return qv_program__encode_symbol(&p, s.data(), (uint32_t)s.size()); }
};

TEST(StopMessage, NamesTheFunctionAndTheCause) {
  Program prog;
  uint32_t app = 0, box = 0, spin = 0, open = 0;
  ASSERT_TRUE(qv_program__create_module(&prog.p, prog.sym("app"), &app));
  ASSERT_TRUE(qv_program_module__create_type(&prog.p, app, prog.sym("Box"), &box));
  // Type 0 puts spin directly in the module, hence app::spin below; open is created with box and
  // reads app::Box::open.
  ASSERT_TRUE(qv_program__create_function(&prog.p, app, 0, prog.sym("spin"), &spin));
  ASSERT_TRUE(qv_program__create_function(&prog.p, app, box, prog.sym("open"), &open));
  // Taken from the server's own constant, so the expected texts follow a changed limit.
  const std::string limit = std::to_string(QV_SERVER_REQUEST_SECONDS);
  const struct {
    uint32_t function, stop;
    bool task;
    std::string text;
  } cases[] = {
      {spin, QV_STOP_TIMEOUT, false,
       "the call of app::spin was stopped: its request ran past the time limit of " + limit + " seconds"},
      {open, QV_STOP_TIMEOUT, false,
       "the call of app::Box::open was stopped: its request ran past the time limit of " + limit + " seconds"},
      {spin, QV_TASK_STOP_CANCEL, true, "the task app::spin was stopped: it was cancelled"},
      {spin, QV_STOP_SERVER, false, "the call of app::spin was stopped: the process is stopping"},
      {spin, QV_STOP_SERVER, true, "the task app::spin was stopped: the process is stopping"},
      // Stopped by the process-wide word alone: the process is stopping.
      {spin, QV_STOP_NONE, false, "the call of app::spin was stopped: the process is stopping"},
  };
  for (const auto &c : cases) {
    // A fresh zeroed buffer for each case, as the message is added to what the buffer holds.
    qv_buffer_t b{};
    qv_server__add_stop_message(&b, &prog.p, c.function, c.stop, c.task);
    // Built from pointer and size, so no terminating zero is needed.
    EXPECT_EQ(std::string((const char *)b.data, b.size), c.text);
    // The free takes the capacity, not the text's size.
    qv_free_tls(b.data, b.capacity);
  }
}

}  // namespace
