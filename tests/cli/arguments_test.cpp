// The argument grammar, the usage text with its option sections, and the
// mapping of command statuses to process exit statuses.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "compiler/project.h"
#include "tests/support/capture.h"

namespace {

// Runs the command-line layer in process and compares what it returns and prints. Words go through
// parse, which builds an argument vector, captures both standard streams and hands back the status
// with the parsed fields. A status of -1 means that a command should go on, 0 that a short form
// printed its text and ended the parse, and 1 that the line was wrong. Usage texts are printed to
// a stream and compared with literal text or with what a parse printed. Option values are filled
// with defaults before use and cleared afterwards.
std::string capture(void (*print)(FILE *, const qv_env_values_t *, int32_t), const qv_env_values_t *v, int32_t c) {
  return qv_test::capture([&](FILE *f) { print(f, v, c); });
}

// Result of one parse. In args, input and name only tell null from non-null, since the words they
// pointed into are gone.
struct Parsed {
  int status;
  qv_cli_args_t args;
  std::string out;
  std::string err;
  // Already cleared when parse returns, so option values cannot be read from here.
  qv_env_values_t values;
};

// Parses a command line as qv_cli__main would, with `mode` as the value of
// the mode option.
Parsed parse(std::vector<std::string> words, const char *mode = nullptr) {
  Parsed p;
  // Defaults come first, so that the mode set next is not overwritten by them.
  qv_env__fill_default(&p.values);
  if (mode != nullptr) qv_env__set_text(&p.values, QV_OPT_MODE, mode, (uint32_t)strlen(mode));
  // The program name takes place 0, as in main. It is inserted before pointers are collected,
  // because an insertion moves the strings and would leave earlier pointers dangling.
  words.insert(words.begin(), "quivane");
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  // The closing null follows the convention for main and is not counted: words.size() is passed as
  // the count.
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.status = qv_cli__parse_args(&p.values, (int)words.size(), argv.data(), &p.args);
  // Text still held in the stdio buffer has to reach the redirected stream before the capture is
  // read.
  fflush(stdout);
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  // The words are gone after return: keep only what the tests compare.
  p.args.input = p.args.input != nullptr ? "set" : nullptr;
  p.args.name = p.args.name != nullptr ? "set" : nullptr;
  qv_env__clear(&p.values);
  return p;
}

TEST(Arguments, CommandWordsAndPositionalWords) {
  // A single positional word is the input if it ends in a known extension, .qvl or .qvlx for
  // source and .qvp for an image, and otherwise it is the name: notes.txt is a name. With two
  // words the first is the input whatever its ending, so other gets kind NONE, and the second is
  // the name.
  struct Case {
    std::vector<std::string> words;
    int32_t command;
    uint32_t positional;
    bool input;
    uint32_t kind;
    bool name;
  };
  const Case cases[] = {
      {{"run"}, QV_CMD_RUN, 0, false, QV_CLI_INPUT_NONE, false},
      {{"run", "tools.qvl"}, QV_CMD_RUN, 1, true, QV_CLI_INPUT_SOURCE, false},
      {{"run", "setup"}, QV_CMD_RUN, 1, false, QV_CLI_INPUT_NONE, true},
      {{"run", "x.qvp"}, QV_CMD_RUN, 1, true, QV_CLI_INPUT_IMAGE, false},
      {{"run", "a.b.qvlx"}, QV_CMD_RUN, 1, true, QV_CLI_INPUT_SOURCE, false},
      {{"run", "notes.txt"}, QV_CMD_RUN, 1, false, QV_CLI_INPUT_NONE, true},
      {{"run", "project.qvl", "main"}, QV_CMD_RUN, 2, true, QV_CLI_INPUT_SOURCE, true},
      {{"run", "other", "main"}, QV_CMD_RUN, 2, true, QV_CLI_INPUT_NONE, true},
      {{"test", "--log=debug", "m.qvp", "mod"}, QV_CMD_TEST, 2, true, QV_CLI_INPUT_IMAGE, true},
      // Command words are recognised only while no command is known.
      {{"run", "serve"}, QV_CMD_RUN, 1, false, QV_CLI_INPUT_NONE, true},
      {{"generate", "dir", "lib"}, QV_CMD_GENERATE, 2, true, QV_CLI_INPUT_NONE, true},
      {{"--lifecycle", "generate"}, QV_CMD_GENERATE, 0, false, QV_CLI_INPUT_NONE, false},
      {{}, QV_CMD_NONE, 0, false, QV_CLI_INPUT_NONE, false},
      // Everything after the first positional word is positional.
      {{"run", "main", "--log=debug"}, QV_CMD_RUN, 2, true, QV_CLI_INPUT_NONE, true},
  };
  for (const Case &c : cases) {
    Parsed p = parse(c.words);
    std::string label;
    for (const std::string &w : c.words) label += w + " ";
    // An empty command line also gives -1, with QV_CMD_NONE as its command.
    EXPECT_EQ(-1, p.status) << label;
    EXPECT_EQ(c.command, p.args.command) << label;
    EXPECT_EQ(c.positional, p.args.positional) << label;
    EXPECT_EQ(c.input, p.args.input != nullptr) << label;
    EXPECT_EQ(c.kind, p.args.input_kind) << label;
    EXPECT_EQ(c.name, p.args.name != nullptr) << label;
    EXPECT_EQ("", p.err) << label;
  }
  EXPECT_EQ(1, parse({"--lifecycle", "generate"}).args.lifecycle);
  EXPECT_EQ(0, parse({"generate"}).args.lifecycle);
}

TEST(Arguments, UsageErrors) {
  struct Case {
    std::vector<std::string> words;
    const char *err;
  };
  // An option is refused when it does not belong to the command, when it comes before a command is
  // known, or when its value does not parse. The last case has three positional words where two
  // are the limit.
  const Case cases[] = {
      {{"run", "--port=1"}, "wrong command option: --port=1\n"},
      {{"--log=debug", "run"}, "wrong command option: --log=debug\n"},
      {{"run", "--logfile=maybe"}, "wrong command option: --logfile=maybe\n"},
      {{"run", "--cache=-"}, "wrong command option: --cache=-\n"},
      {{"build", "--log=info"}, "wrong command option: --log=info\n"},
      {{"run", "--"}, "wrong command option: --\n"},
      {{"run", "main", "extra", "third"}, "wrong number of arguments\n"},
  };
  for (const Case &c : cases) {
    Parsed p = parse(c.words);
    EXPECT_EQ(1, p.status) << c.err;
    EXPECT_EQ(c.err, p.err);
    // Unlike an unknown command, these errors do not print the usage text.
    EXPECT_EQ("", p.out);
  }
}

// A word where the command belongs that is none of the command words: it is
// named before the list of commands, whatever follows it.
TEST(Arguments, UnknownCommandIsNamedBeforeTheUsage) {
  // The expected text comes from default values, which is also what parse starts from when no mode
  // is given.
  qv_env_values_t v;
  qv_env__fill_default(&v);
  const std::string usage = capture(qv_cli__usage_to, &v, QV_CMD_NONE);
  qv_env__clear(&v);
  // Command words match exactly: Run differs in case and runn has a letter too many. A source file
  // name is no substitute for a command either.
  const std::vector<std::vector<std::string>> cases = {
      {"frobnicate"}, {"Run"}, {"project.qvl"}, {"a", "b", "c"}, {"runn", "main"}};
  for (const std::vector<std::string> &words : cases) {
    Parsed p = parse(words);
    EXPECT_EQ(1, p.status) << words[0];
    EXPECT_EQ("unknown command '" + words[0] + "'\n", p.err);
    EXPECT_EQ(usage, p.out) << words[0];
  }
  // With a command from the mode, the same word is a positional one.
  EXPECT_EQ(-1, parse({"frobnicate"}, "run").status);
}

TEST(Arguments, ModeSelectsTheDefaultCommand) {
  // Of the values tried here, serve and server both select serve and run selects run, while test
  // and the empty text leave the command unset.
  EXPECT_EQ(QV_CMD_SERVE, parse({}, "serve").args.command);
  EXPECT_EQ(QV_CMD_SERVE, parse({}, "server").args.command);
  EXPECT_EQ(QV_CMD_RUN, parse({}, "run").args.command);
  EXPECT_EQ(QV_CMD_NONE, parse({}, "test").args.command);
  EXPECT_EQ(QV_CMD_NONE, parse({}, "").args.command);
  // With run from the option, serve is the main function's name.
  Parsed p = parse({"serve"}, "run");
  EXPECT_EQ(QV_CMD_RUN, p.args.command);
  EXPECT_EQ(1u, p.args.positional);
  EXPECT_NE(nullptr, p.args.name);
  // An option of the command from mode is accepted before any word.
  EXPECT_EQ(-1, parse({"--port=9000"}, "serve").status);
  // mode after serve is accepted and changes nothing.
  Parsed s = parse({"serve", "--mode=run"});
  EXPECT_EQ(-1, s.status);
  EXPECT_EQ(QV_CMD_SERVE, s.args.command);
}

TEST(Arguments, ShortForms) {
  const std::string version = qv_version;
  // The short version is what stands before the first plus sign: 1.2+abc would give 1.2. Without a
  // plus sign both forms are the same.
  const size_t plus = version.find('+');
  const std::string short_version = plus == std::string::npos ? version : version.substr(0, plus);
  for (const char *w : {"version", "-v", "--version"}) {
    Parsed p = parse({"run", w});
    EXPECT_EQ(0, p.status) << w;
    EXPECT_EQ(short_version + "\n", p.out) << w;
  }
  for (const char *w : {"-vv", "--version-full"}) {
    // The bad option after the short form is not reported, because the parse ends at the short
    // form.
    Parsed p = parse({w, "--bad"});
    EXPECT_EQ(0, p.status) << w;
    EXPECT_EQ(version + " (" + qv_target + ")\n", p.out) << w;
  }
  // A short form acts on what was read before it: a bad option first fails.
  Parsed bad = parse({"run", "--port=1", "-v"});
  EXPECT_EQ(1, bad.status);
  EXPECT_EQ("", bad.out);
}

TEST(Arguments, HelpFollowsTheCommandReadSoFar) {
  qv_env_values_t v;
  qv_env__fill_default(&v);
  const std::string none = capture(qv_cli__usage_to, &v, QV_CMD_NONE);
  const std::string run = capture(qv_cli__usage_to, &v, QV_CMD_RUN);
  // The usage text shows current option values, so the mode must be set here as parse sets it for
  // the comparison to hold. The 5 is the length of serve.
  qv_env__set_text(&v, QV_OPT_MODE, "serve", 5);
  const std::string serve = capture(qv_cli__usage_to, &v, QV_CMD_SERVE);
  qv_env__clear(&v);
  for (const char *w : {"help", "-h", "--help"}) {
    EXPECT_EQ(none, parse({w}).out) << w;
    EXPECT_EQ(run, parse({"run", w}).out) << w;
    EXPECT_EQ(0, parse({"run", w}).status) << w;
  }
  EXPECT_EQ(serve, parse({"-h"}, "serve").out);
  // The command comes after -h and is not read yet, so the general text is printed.
  EXPECT_EQ(none, parse({"-h", "run"}).out);
}

// The process sets up its allocator before the arguments are parsed: the
// command lines it takes for ones that only print must end in the parse,
// with the text on standard output, whatever the mode; any other first word
// goes on to a command.
TEST(Arguments, PrintsOnlyWhenTheFirstWordEndsTheParse) {
  struct Case {
    std::vector<std::string> words;
    // Judged on the first word alone. The line run --version is false here although its parse
    // prints the version too, because its first word is a command.
    bool prints;
  };
  const Case cases[] = {
      {{"help"}, true},
      {{"-h", "run"}, true},
      {{"--help", "--bad"}, true},
      {{"version"}, true},
      {{"-v", "serve"}, true},
      {{"--version"}, true},
      {{"-vv"}, true},
      {{"--version-full", "x.qvl"}, true},
      {{}, false},
      {{"run"}, false},
      {{"run", "--version"}, false},
      {{"--port=1", "-v"}, false},
      {{"--lifecycle", "help"}, false},
      {{"helps"}, false},
      {{"-V"}, false},
      {{"build-version"}, false},
      {{"project.qvl"}, false},
  };
  for (const Case &c : cases) {
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "quivane");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string line = words.size() > 1 ? words[1] : "(none)";
    EXPECT_EQ(c.prints, qv_cli__prints_only((int)words.size(), argv.data())) << line;
    // The remaining lines may go on to a command, fail or still print, so nothing more is checked
    // for them.
    if (!c.prints) continue;
    // The cast gives the list a single element type; a bare nullptr beside string literals would
    // not deduce.
    for (const char *mode : {(const char *)nullptr, "run", "serve"}) {
      Parsed p = parse(c.words, mode);
      EXPECT_EQ(0, p.status) << line;
      EXPECT_NE("", p.out) << line;
      EXPECT_EQ("", p.err) << line;
    }
  }
  // With a count of zero the vector must not be touched, as it may be null.
  EXPECT_FALSE(qv_cli__prints_only(0, nullptr));
}

TEST(Usage, NoCommand) {
  qv_env_values_t v;
  qv_env__fill_default(&v);
  const std::string text = capture(qv_cli__usage_to, &v, QV_CMD_NONE);
  qv_env__clear(&v);
  // Version and target are taken from the program's own variables, so only the fixed wording is
  // pinned. The comparison covers the whole text, including its last blank line.
  const std::string expected = std::string("  Quivane ") + qv_version + " (" + qv_target +
                               ")\n"
                               "  Usage:\n"
                               "    quivane <command> [options] (in_file)? (main_fn)? [short]?\n"
                               "\n"
                               "  Command:\n"
                               "    build                  Build current project, no expected main_fn\n"
                               "    run                    Run current project\n"
                               "    test                   Run included @test functions\n"
                               "    cleanup                Delete the built program and the stored data (qvdata/store)\n"
                               "    print                  Display previously build program\n"
                               "    generate               Generate C headers file for modules\n"
                               "    codegen                Generate ABI-compliant (de)serializers for the targetted "
                               "language (ts,java,python)\n"
                               "    init                   Initialize Quivane private key and user policy\n"
                               "    serve                  Serve current project as RPC enabled server\n"
                               "\n"
                               "  Short:\n"
                               "    -v or --version                       Print Quivane version\n"
                               "    -vv or --version-full                 Print Quivane full version (+GIT_HASH)\n"
                               "    -h or --help                          Print this menu according to current command\n"
                               "\n"
                               "  Examples:\n"
                               "    quivane run project.qvl main\n"
                               "    quivane -v\n"
                               "\n";
  EXPECT_EQ(expected, text);
}

TEST(Usage, OptionSectionsOfCodegen) {
  qv_env_values_t v;
  qv_env__fill_default(&v);
  // A value other than the default shows that the environment section prints the current setting.
  qv_env__set_text(&v, QV_OPT_LIB, "mylib", 5);
  const std::string text = capture(qv_cli__usage_to, &v, QV_CMD_CODEGEN);
  qv_env__clear(&v);
  // W = 14 (QUIVANE_TARGET); columns line up at W + 9.
  const std::string expected_sections =
      "  Options:\n"
      "    --target=<str"
      ">         Target language\n"
      "    --lib=<str>            Library name, defaults to the current project library\n"
      "\n"
      "  Environment variables:\n"
      "    QUIVANE_TARGET=ts      Target language (ts,java,python)\n"
      "    QUIVANE_LIB=mylib      Library name, defaults to the current project library\n"
      "\n";
  // Blank lines on both sides are part of the match. After the indent, QUIVANE_LIB=mylib takes 17
  // characters and 6 spaces, which makes 23, or 14 + 9.
  EXPECT_NE(std::string::npos, text.find("\n\n" + expected_sections + "  Short:\n")) << text;
  // The list of commands is left out once a command is known.
  EXPECT_EQ(std::string::npos, text.find("  Command:"));
}

TEST(Usage, OptionSectionsOfRun) {
  qv_env_values_t v;
  qv_env__fill_default(&v);
  // The three settings cover a number, a flag given without a value, which becomes true, and a
  // negative number. The other options show their defaults, and a text without a value shows as
  // (null).
  ASSERT_TRUE(qv_env__parse_str(&v, true, "cache=64", QV_CMD_RUN));
  ASSERT_TRUE(qv_env__parse_str(&v, true, "logfile", QV_CMD_RUN));
  ASSERT_TRUE(qv_env__parse_str(&v, true, "user=-7", QV_CMD_RUN));
  char *data = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&data, &size);
  qv_env__print_options_to(f, QV_CMD_RUN);
  qv_env__print_to(f, &v, QV_CMD_RUN);
  // The stream must be closed before data and size are read: open_memstream sets them only on a
  // flush or close. The memory then belongs to the caller, hence the free.
  fclose(f);
  const std::string text(data, size);
  free(data);
  qv_env__clear(&v);
  // This description is read from the option table, so the test does not depend on its wording.
  const std::string tz = qv_env_options[QV_OPT_TZ].description;
  // The longest name, QUIVANE_TASK_WORKERS, has 20 characters, so descriptions start 29 characters
  // after the indent: QUIVANE_TASK_WORKERS=2 takes 22 and 7 spaces follow.
  const std::string expected =
      "  Options:\n"
      "    --log=<str>                  Level of log\n"
      "    --logfile                    Create a logfile\n"
      "    --cache=<i64>                Size of cache in MB\n"
      "    --store=<i64>                Size of store in MB\n"
      "    --task_workers=<i64>         Number of task workers\n"
      "    --user=<i64>                 Impersonate mode to serve or run using a user id\n"
      "    --tz=<str>                   " +
      tz +
      "\n"
      "    --max_depth=<i64>            Most nested calls a call may make before it fails\n"
      "\n"
      "  Environment variables:\n"
      "    QUIVANE_LOG=info             Level of log (none,error,warn,info,debug,trace)\n"
      "    QUIVANE_LOGFILE=true         Create a logfile\n"
      "    QUIVANE_CACHE=64             Size of cache in MB\n"
      "    QUIVANE_STORE=10240          Size of store in MB\n"
      "    QUIVANE_TASK_WORKERS=2       Number of task workers\n"
      "    QUIVANE_USER=-7              Impersonate mode to serve or run using a user id\n"
      "    QUIVANE_TZ=(null)            " +
      tz +
      "\n"
      "    QUIVANE_MAX_DEPTH=200000     Most nested calls a call may make before it fails\n"
      "\n";
  EXPECT_EQ(expected, text);
}

// The values of the password options are not shown, whoever set them.
TEST(Usage, PasswordsAreNotShown) {
  qv_env_values_t v;
  qv_env__fill_default(&v);
  // Captures the values by reference, so each call prints the settings as they are at that moment.
  auto print = [&](int32_t command) {
    char *data = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&data, &size);
    qv_env__print_to(f, &v, command);
    fclose(f);
    const std::string text(data, size);
    free(data);
    return text;
  };
  // An unset password shows as (null) and a set one as (set), so the reader still learns whether
  // there is one. The space at the end of the searched text makes sure that nothing follows the
  // marker.
  EXPECT_NE(print(QV_CMD_INIT).find("QUIVANE_ROOT_PASS=(null) "), std::string::npos);
  ASSERT_TRUE(qv_env__parse_str(&v, true, "root_pass=hunter2", QV_CMD_INIT));
  ASSERT_TRUE(qv_env__parse_str(&v, true, "keysafe=sesame", QV_CMD_SERVE));
  ASSERT_TRUE(qv_env__parse_str(&v, true, "webroot=www", QV_CMD_SERVE));
  const std::string init = print(QV_CMD_INIT), serve = print(QV_CMD_SERVE);
  EXPECT_EQ(init.find("hunter2"), std::string::npos) << init;
  EXPECT_NE(init.find("QUIVANE_ROOT_PASS=(set) "), std::string::npos) << init;
  EXPECT_EQ(serve.find("sesame"), std::string::npos) << serve;
  EXPECT_NE(serve.find("QUIVANE_KEYSAFE=(set) "), std::string::npos) << serve;
  // An ordinary text option of the same command keeps its value, so the hiding is limited to the
  // password options.
  EXPECT_NE(serve.find("QUIVANE_WEBROOT=www "), std::string::npos) << serve;
  qv_env__clear(&v);
}

TEST(Usage, CommandsWithoutOptionsPrintNoSections) {
  qv_env_values_t v;
  qv_env__fill_default(&v);
  // Both section printers must write nothing at all for these commands, not even a heading, so the
  // stream's size stays 0.
  for (int32_t c : {QV_CMD_NONE, QV_CMD_BUILD, QV_CMD_CLEANUP, QV_CMD_PRINT, QV_CMD_GENERATE}) {
    char *data = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&data, &size);
    qv_env__print_options_to(f, c);
    qv_env__print_to(f, &v, c);
    fclose(f);
    EXPECT_EQ(0u, size) << c;
    // The stream allocates its buffer even when nothing was written, so it is freed here too.
    free(data);
  }
  qv_env__clear(&v);
}

TEST(ExitStatus, StatusesThatDoNotFitBecomeTwenty) {
  struct Case {
    int status;
    int exit;
    bool message;
  };
  // A process exit status keeps only the low 8 bits: 256 and 1024 would become 0 and look like
  // success, and 1001 would become 233. Values from 0 to 255 pass unchanged and without a message.
  // Others become 20, and the message keeps the real number.
  const Case cases[] = {{0, 0, false},     {1, 1, false},      {12, 12, false},   {20, 20, false}, {255, 255, false},
                        {256, 20, true},   {1001, 20, true},   {1024, 20, true},  {-1, 20, true}};
  for (const Case &c : cases) {
    char *data = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&data, &size);
    EXPECT_EQ(c.exit, qv_cli__exit_status(c.status, f)) << c.status;
    fclose(f);
    const std::string text(data, size);
    free(data);
    if (c.message)
      EXPECT_NE(std::string::npos, text.find("error code " + std::to_string(c.status))) << text;
    else
      EXPECT_EQ("", text);
  }
}

TEST(Signals, TrapStoresTheSignalNumber) {
  // The flag is global to the process, so it is zeroed before the test and again at the end, or
  // later code in this process would see a stop request.
  __atomic_store_n(&global_force_stop, 0u, __ATOMIC_SEQ_CST);
  // The handler is called as a plain function; no signal is raised.
  qv_cli__trap_halt(SIGTERM);
  EXPECT_EQ((uint32_t)SIGTERM, __atomic_load_n(&global_force_stop, __ATOMIC_SEQ_CST));
  // A second signal replaces the stored number of the first.
  qv_cli__trap_halt(SIGHUP);
  EXPECT_EQ((uint32_t)SIGHUP, __atomic_load_n(&global_force_stop, __ATOMIC_SEQ_CST));
  __atomic_store_n(&global_force_stop, 0u, __ATOMIC_SEQ_CST);
}

}  // namespace
