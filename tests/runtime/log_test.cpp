// Log lines of programs, requests and the server, and print / println.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>


#include "cli/globals.h"
#include "qv/log.h"
#include "tests/core/core_fixture.h"

using namespace core_test;

namespace {

// A temporary file that stands for the output descriptor.
struct Output {
  // tmpfile() leaves no name to clean up: the file goes when the destructor closes it. The machine
  // is handed only the descriptor, so this FILE's own buffer holds none of the output.
  FILE *file = tmpfile();
  int fd() const { return fileno(file); }
  ~Output() { fclose(file); }
  // Everything written so far.
  std::string text() const {
    std::string s;
    char buf[4096];
    off_t at = 0;
    // pread reads at its own offset and leaves the file position alone, so text() can be called
    // between two writes and the next write still lands at the end. End of file (0) and an error
    // (-1) both stop the loop.
    for (ssize_t n; (n = pread(fd(), buf, sizeof buf, at)) > 0; at += n) s.append(buf, (size_t)n);
    return s;
  }
};

// The bytes are copied into the string before the buffer is freed, and qv_free_tls needs the
// capacity of the buffer, not its size.
std::string stamp(int64_t us) {
  qv_buffer_t b{};
  qv_log__add_timestamp(&b, us);
  std::string s((const char *)b.data, b.size);
  qv_free_tls(b.data, b.capacity);
  return s;
}

std::string level_tag(uint32_t level, bool colour) {
  qv_buffer_t b{};
  qv_log__add_level(&b, level, colour);
  std::string s((const char *)b.data, b.size);
  qv_free_tls(b.data, b.capacity);
  return s;
}

// The text with each timestamp replaced by "<time>": "YYYY-MM-DDTHH:MM:SS"
// followed by "Z", or by six digits of microseconds and an offset "+HH:MM".
std::string mask_times(const std::string &t) {
  // In a shape, 'd' stands for a digit and 's' for a sign; every other character stands for
  // itself. The length is checked at each character, so a text that ends in the middle of a shape
  // does not match.
  const auto fits = [&](size_t at, const char *shape) {
    for (size_t k = 0; shape[k] != 0; k++) {
      if (at + k >= t.size()) return false;
      const char c = t[at + k];
      if (shape[k] == 'd' ? (c < '0' || c > '9') : shape[k] == 's' ? (c != '+' && c != '-') : c != shape[k])
        return false;
    }
    return true;
  };
  std::string out;
  for (size_t i = 0; i < t.size();) {
    // The shapes share their first 19 characters and differ in the next one, 'Z' or '.', so at
    // most one of them fits at a position.
    const char *shape = fits(i, "dddd-dd-ddTdd:dd:ddZ")              ? "dddd-dd-ddTdd:dd:ddZ"
                        : fits(i, "dddd-dd-ddTdd:dd:dd.ddddddsdd:dd") ? "dddd-dd-ddTdd:dd:dd.ddddddsdd:dd"
                                                                      : nullptr;
    if (shape != nullptr) {
      out += "<time>";
      i += strlen(shape);
    } else {
      // No stamp starts here, so one character is copied and the search moves on by one: "INFO
      // 2024-03-01T12:00:00Z 5/77" becomes "INFO  <time> 5/77".
      out += t[i++];
    }
  }
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  Program P;
  VM vm{P};
  Output out;
  uint32_t f_main = 0, f_check = 0;

  // The zone, the colour switch and the task hook are process globals, so each test starts by
  // setting them. Zone 177 gives stamps that end in Z or +00:00, and with colours off the masked
  // lines compare as plain text.
  LogTest() {
    vm.m->out_fd = out.fd();
    f_main = P.function(P.app, 0, "main");
    f_check = P.function(P.app, P.t_Item, "check");
    P.link_symbols();
    qv_global_tz = 177;
    qv_global_log_tty = 0;
    qv_log__task_ids = nullptr;
  }
  // The globals outlive the fixture: a test that turns colours on or installs task_ids would
  // otherwise change the tests that run after it, also when it fails halfway.
  ~LogTest() override {
    qv_global_log_tty = 0;
    qv_log__task_ids = nullptr;
  }

  // Frames main -> Item.check -> the native that logs, with its argument.
  void call_native(qv_native_fn fn, Val arg) {
    // The reset before and after gives every call the same three frames, so one test can call
    // several natives in a row. An object passed as the argument still belongs to the test, which
    // drops it once at its end.
    qv_machine__reset_call(vm.m);
    qv_frame_t *f = qv_machine__new_frame(vm.m);
    f->function = f_main;
    f = qv_machine__new_frame(vm.m);
    f->function = f_check;
    vm.push(Null());
    vm.push(arg);
    f = qv_machine__new_frame(vm.m);
    f->kind = QV_FRAME_NATIVE;
    // The base is the index of the argument, the last value pushed. With only Null and the
    // argument on the stack the size is 2 and the base 1.
    f->base = vm.m->stack.size - 1;
    fn(vm.m);
    qv_machine__reset_call(vm.m);
  }
};

TEST(LogTimestamp, UtcForms) {
  qv_global_tz = 177;
  const int64_t noon = 1709294400ll * 1000000;  // 2024-03-01T12:00:00Z
  // A whole second takes the short form with Z; a fraction, as on the next line, takes six digits
  // and the offset.
  EXPECT_EQ(stamp(noon), "2024-03-01T12:00:00Z");
  EXPECT_EQ(stamp(noon + 123), "2024-03-01T12:00:00.000123+00:00");
  EXPECT_EQ(stamp(noon + 250), "2024-03-01T12:00:00.000250+00:00");
  EXPECT_EQ(stamp(0), "1970-01-01T00:00:00Z");
  // Times before 1970 round down, not towards zero: -1 microsecond is second -1 plus 999999
  // microseconds.
  EXPECT_EQ(stamp(-1), "1969-12-31T23:59:59.999999+00:00");
  // 2000 is a leap year because 400 divides it. 2100 is not, so the next case, 59 days after
  // January 1, is already March 1.
  EXPECT_EQ(stamp(951782400ll * 1000000), "2000-02-29T00:00:00Z");
  EXPECT_EQ(stamp(4107542400ll * 1000000 + 59 * 1000000), "2100-03-01T00:00:59Z");
}

// Each tag is padded to six characters, so the stamps after it line up. Levels outside 1 to 5,
// here 0 and 9, take the ERROR tag.
TEST(LogLevels, Tags) {
  EXPECT_EQ(level_tag(1, false), "ERROR ");
  EXPECT_EQ(level_tag(2, false), "WARN  ");
  EXPECT_EQ(level_tag(3, false), "INFO  ");
  EXPECT_EQ(level_tag(4, false), "DEBUG ");
  EXPECT_EQ(level_tag(5, false), "TRACE ");
  EXPECT_EQ(level_tag(0, false), "ERROR ");
  EXPECT_EQ(level_tag(9, false), "ERROR ");
  // The colour covers the level alone; the second sequence sets the style of the stamp that
  // follows. The tag does not reset it: that comes later in the line, before the message.
  EXPECT_EQ(level_tag(1, true), "\033[1;31mERROR \033[1;37;2m");
  EXPECT_EQ(level_tag(2, true), "\033[1;33mWARN  \033[1;37;2m");
  EXPECT_EQ(level_tag(3, true), "\033[1;32mINFO  \033[1;37;2m");
  EXPECT_EQ(level_tag(4, true), "\033[1;34mDEBUG \033[1;37;2m");
  EXPECT_EQ(level_tag(5, true), "\033[1;35mTRACE \033[1;37;2m");
}

TEST_F(LogTest, ProgramLineNamesUserRequestAndCaller) {
  vm.m->user_id = 5;
  vm.m->request_id = 77;
  // The quotes inside the string show that a logged String is written as JSON, in quotes and with
  // escapes, while println writes it bare.
  qv_object_t *s = vm.str("he said \"hi\"");
  call_native(qv_core__info, Obj(s));
  call_native(qv_core__warn, Int(3));
  call_native(qv_core__error, Null());
  call_native(qv_core__debug, Float(0.5));
  call_native(qv_core__trace, Bool(true));
  vm.drop(s);
  std::string t = out.text();
  EXPECT_EQ(mask_times(t),
            "INFO  <time> 5/77 app.Item.check \"he said \\\"hi\\\"\"\nWARN  <time> 5/77 app.Item.check 3\n"
            "ERROR <time> 5/77 app.Item.check null\nDEBUG <time> 5/77 app.Item.check 0.5\n"
            "TRACE <time> 5/77 app.Item.check true\n");
  EXPECT_EQ(vm.m->text.size, 0u);
}

TEST_F(LogTest, CallerOfAModuleFunctionAndWithoutBytecodeFrames) {
  qv_machine__reset_call(vm.m);
  qv_frame_t *f = qv_machine__new_frame(vm.m);
  f->function = f_main;
  // The caller is taken from the innermost frame that is not native. Here that is main's own
  // frame.
  qv_core__log(vm.m, 3, 1, QV_INT);
  f = qv_machine__new_frame(vm.m);
  f->kind = QV_FRAME_NATIVE;
  f->function = f_check;
  // The native frame on top is passed over although it has a function, so the line still names
  // main.
  qv_core__log(vm.m, 3, 2, QV_INT);
  qv_machine__reset_call(vm.m);
  f = qv_machine__new_frame(vm.m);
  f->kind = QV_FRAME_NATIVE;
  f->function = f_check;
  // With no bytecode frame at all, the function of the native frame is named.
  qv_core__log(vm.m, 3, 3, QV_INT);
  qv_machine__reset_call(vm.m);
  std::string t = out.text();
  EXPECT_EQ(mask_times(t), "INFO  <time> 0/0 app.main 1\nINFO  <time> 0/0 app.main 2\nINFO  <time> 0/0 app.Item.check 3\n");
}

// A lambda has no name of its own: its line names it by where it is written.
TEST_F(LogTest, CallerThatIsALambda) {
  uint32_t lambda = 0;
  ASSERT_TRUE(qv_program__create_function(&P.p, P.app, 0, 0, &lambda));
  P.p.functions.data[lambda].pos = qv_program_pos_t{P.app, 4, 11};
  qv_machine__reset_call(vm.m);
  qv_frame_t *f = qv_machine__new_frame(vm.m);
  f->function = f_main;
  f = qv_machine__new_frame(vm.m);
  f->function = lambda;
  qv_core__log(vm.m, 2, 7, QV_INT);
  qv_machine__reset_call(vm.m);
  EXPECT_EQ(mask_times(out.text()), "WARN  <time> 0/0 app.lambda at src/app.qvl:4:11 7\n");
}

// Entry 1 is a task without a parent (-1), shown as "900.0"; any other entry is task 4 under
// parent 900, shown as "900.4".
bool task_ids(void *, int32_t entry, int64_t *task_id, int64_t *parent) {
  if (entry == 1) {
    *task_id = 900;
    *parent = -1;
  } else {
    *task_id = 4;
    *parent = 900;
  }
  return true;
}

TEST_F(LogTest, TaskLinesShowTaskIds) {
  // task_ids ignores its first parameter, so the address of any object will do as the server.
  int dummy_server = 0;
  qv_log__task_ids = task_ids;
  vm.m->server = &dummy_server;
  vm.m->user_id = 2;
  vm.m->request_id = 11;
  vm.m->task_index = 1;
  call_native(qv_core__info, Int(1));
  vm.m->task_index = 2;
  call_native(qv_core__info, Int(2));
  // Index -1 means that no task is running, and the line falls back to the request id, 11.
  vm.m->task_index = -1;
  call_native(qv_core__info, Int(3));
  // The machine outlives dummy_server, a local of this test, so the pointer is cleared before the
  // test returns.
  vm.m->server = nullptr;
  std::string t = out.text();
  EXPECT_NE(t.find(" 2/900.0 app.Item.check 1\n"), std::string::npos) << t;
  EXPECT_NE(t.find(" 2/900.4 app.Item.check 2\n"), std::string::npos) << t;
  EXPECT_NE(t.find(" 2/11 app.Item.check 3\n"), std::string::npos) << t;
}

TEST_F(LogTest, ColoursOnlyOnTerminalsAndNeverInTasks) {
  qv_global_log_tty = 1;
  call_native(qv_core__warn, Int(1));
  std::string t = out.text();
  EXPECT_EQ(mask_times(t), "\033[1;33mWARN  \033[1;37;2m<time>\033[1;36m 0/0 app.Item.check \033[0m1\n");
  // The terminal switch is still 1 here, so print_json alone takes the colours away. Only the text
  // added after the first line is searched.
  vm.m->print_json = 1;  // a background task
  call_native(qv_core__warn, Int(2));
  t = out.text().substr(t.size());
  EXPECT_EQ(t.find('\033'), std::string::npos) << t;
}

TEST_F(LogTest, PrintlnWritesTextOrJson) {
  qv_object_t *s = vm.str("a\"b");
  call_native(qv_core__println, Obj(s));
  call_native(qv_core__println, Float(1.5));
  call_native(qv_core__println, Null());
  EXPECT_EQ(out.text(), "a\"b\n1.5\nnull\n");
  vm.m->print_json = 1;
  call_native(qv_core__println, Obj(s));
  EXPECT_EQ(out.text(), "a\"b\n1.5\nnull\n\"a\\\"b\"\n");
  // println leaves nothing behind in the machine's output buffer, in JSON form too.
  EXPECT_EQ(vm.m->out.size, 0u);
  vm.drop(s);
}

TEST_F(LogTest, PrintBuffersUntilLargeOrFlushed) {
  call_native(qv_core__print, Int(42));
  call_native(qv_core__print, Char('x'));
  EXPECT_EQ(out.text(), "");
  // println writes what print has buffered together with its own text, so the order of the calls
  // is kept: 42, x, then 1 and the line end.
  call_native(qv_core__println, Int(1));
  EXPECT_EQ(out.text(), "42x1\n");
  call_native(qv_core__print, Int(7));
  qv_log__flush(vm.m);
  EXPECT_EQ(out.text(), "42x1\n7");
  qv_log__flush(vm.m);  // nothing left
  EXPECT_EQ(out.text(), "42x1\n7");
  // 8192 bytes stay buffered, the 8193rd writes everything
  qv_object_t *chunk = vm.str(std::string(4096, 'a'));
  call_native(qv_core__print, Obj(chunk));
  call_native(qv_core__print, Obj(chunk));
  // Two chunks of 4096 make exactly 8192 bytes, which is not yet over the limit. The file still
  // holds the 6 bytes of "42x1\n7".
  EXPECT_EQ(out.text().size(), 6u);
  call_native(qv_core__print, Char('b'));
  EXPECT_EQ(out.text().size(), 6u + 8193u);
  EXPECT_EQ(vm.m->out.size, 0u);
  vm.drop(chunk);
}

TEST_F(LogTest, RequestLineKeepsTheTextBuffer) {
  vm.m->user_id = 3;
  vm.m->request_id = 9;
  qv_machine__reset_call(vm.m);
  qv_frame_t *f = qv_machine__new_frame(vm.m);
  // check is the outermost frame here and main the innermost. A request line names the outermost
  // one, the function the request entered by, unlike the log natives.
  f->function = f_check;
  f = qv_machine__new_frame(vm.m);
  f->function = f_main;
  qv_buffer__add_cstr(&vm.m->text, "kept");
  // The flag picks the level, TRACE for false and ERROR for true, and the text goes in as it is,
  // without quotes or escapes.
  qv_log__req_log(vm.m, false, "{\"ok\":1}", 8);
  qv_log__req_log(vm.m, true, "oops", 4);
  qv_machine__reset_call(vm.m);
  EXPECT_EQ(std::string((const char *)vm.m->text.data, vm.m->text.size), "kept");
  EXPECT_EQ(mask_times(out.text()),
            "TRACE <time> 3/9 app.Item.check/result {\"ok\":1}\nERROR <time> 3/9 app.Item.check/result oops\n");
}

TEST_F(LogTest, ServerLines) {
  qv_buffer_t stream{};
  qv_buffer__add_cstr(&stream, "Quivane is serving on port: 8080");
  // The first argument is the most detailed level that is let through, the last the level of the
  // line: INFO is more detailed than WARN, so nothing is written.
  qv_log__server_line(QV_LOG_WARN, out.fd(), nullptr, &stream, QV_LOG_INFO);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(stream.size, 32u);  // left as it was
  // A line of level NONE is not written even when everything down to TRACE is let through.
  qv_log__server_line(QV_LOG_TRACE, out.fd(), nullptr, &stream, QV_LOG_NONE);
  EXPECT_EQ(out.text(), "");
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  qv_log__server_line(QV_LOG_INFO, out.fd(), &lock, &stream, QV_LOG_INFO);
  EXPECT_EQ(mask_times(out.text()), "INFO  <time> Quivane is serving on port: 8080\n");
  // The line end is added in the stream's own buffer, which is why 33 bytes are compared for a
  // text of 32.
  EXPECT_EQ(std::string((const char *)stream.data, 33), "Quivane is serving on port: 8080\n");
  qv_free_tls(stream.data, stream.capacity);
}

}  // namespace
