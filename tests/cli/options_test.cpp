// The option table, option parsing from name=value texts, the .env file and
// the environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli_fixture.h"

namespace {

// Holds one set of option values for a test: the constructor fills in the defaults and the
// destructor clears them, so declaring a new object gives a known starting point. Tests change the
// slots through qv_env__parse_str, qv_env__fill or direct writes by way of get(), then read them
// back with the typed accessors. An option's number indexes both the slots here and the rows of
// qv_env_options. Hand the object on by reference, as refusal() does: a copy would hold the same
// text pointers and clear them a second time.
class Values {
 public:
  Values() { qv_env__fill_default(&v_); }
  ~Values() { qv_env__clear(&v_); }
  qv_env_values_t *get() { return &v_; }
  // The accessors read the slot without looking at the option's type, so the caller picks the one
  // that fits: i64 for numbers, flag for booleans, str for texts.
  int64_t i64(uint32_t n) const { return v_.slots[n].i64; }
  bool flag(uint32_t n) const { return v_.slots[n].flag != 0; }
  // A null slot becomes "<unset>", since a std::string can't be built from null. It also keeps an
  // option without a value apart from one set to the empty text, which reads as "".
  std::string str(uint32_t n) const { return v_.slots[n].str == nullptr ? "<unset>" : v_.slots[n].str; }

 private:
  qv_env_values_t v_;
};

// Option numbers start at 1, so row 0 is left out here and in the other loops over the table.
TEST(OptionTable, RowsFollowTheirNumbersAndNaming) {
  for (uint32_t n = 1; n < QV_OPT_COUNT; n++) {
    const qv_env_option_t &o = qv_env_options[n];
    std::string expected_env = "QUIVANE_";
    // Only letters change, so "io_workers" must pair with "QUIVANE_IO_WORKERS". The cast is needed
    // because toupper is undefined for negative char values.
    for (const char *p = o.name; *p; p++) expected_env += (char)toupper((unsigned char)*p);
    EXPECT_EQ(expected_env, o.env_name) << n;
    EXPECT_TRUE(o.type == QV_ENV_BOOL || o.type == QV_ENV_I64 || o.type == QV_ENV_STR) << n;
  }
  // The loop above compares each row only with itself, so two swapped rows would still pass it.
  // These fixed names tie a few numbers to their rows.
  EXPECT_STREQ("log", qv_env_options[QV_OPT_LOG].name);
  EXPECT_STREQ("keep_alive", qv_env_options[QV_OPT_KEEP_ALIVE].name);
  EXPECT_STREQ("tz", qv_env_options[QV_OPT_TZ].name);
  EXPECT_EQ(6u, qv_env_options[QV_OPT_LOG].count);
  // Every target that codegen writes.
  const qv_env_option_t &target = qv_env_options[QV_OPT_TARGET];
  // An ASSERT, so that a shorter list ends the test before the entries below are read out of
  // bounds.
  ASSERT_EQ(3u, target.count);
  EXPECT_STREQ("ts", target.allowed[0]);
  EXPECT_STREQ("java", target.allowed[1]);
  EXPECT_STREQ("python", target.allowed[2]);
}

// Each option says what it sets in its own words.
TEST(OptionTable, EveryOptionHasItsOwnDescription) {
  // Starting b at a + 1 compares each pair once and no row with itself.
  for (uint32_t a = 1; a < QV_OPT_COUNT; a++)
    for (uint32_t b = a + 1; b < QV_OPT_COUNT; b++)
      EXPECT_STRNE(qv_env_options[a].description, qv_env_options[b].description)
          << qv_env_options[a].name << " and " << qv_env_options[b].name;
  EXPECT_STREQ("Number of requests served at once", qv_env_options[QV_OPT_REQUEST_POOL_CAPACITY].description);
}

// These are the values that hold when no source sets an option. The text options without a default
// must read as "<unset>", not as an empty text.
TEST(OptionTable, DefaultsFillEverySlot) {
  Values v;
  EXPECT_EQ("info", v.str(QV_OPT_LOG));
  EXPECT_FALSE(v.flag(QV_OPT_LOGFILE));
  EXPECT_EQ(16384, v.i64(QV_OPT_CACHE));
  EXPECT_EQ(10240, v.i64(QV_OPT_STORE));
  EXPECT_EQ(3, v.i64(QV_OPT_IO_WORKERS));
  EXPECT_EQ(2, v.i64(QV_OPT_FRONT_WORKERS));
  EXPECT_EQ(2, v.i64(QV_OPT_TASK_WORKERS));
  EXPECT_EQ(8080, v.i64(QV_OPT_PORT));
  EXPECT_EQ("<unset>", v.str(QV_OPT_WEBROOT));
  EXPECT_EQ(86400, v.i64(QV_OPT_VALIDITY));
  EXPECT_EQ(10000, v.i64(QV_OPT_TASK_POOL_CAPACITY));
  EXPECT_EQ(128, v.i64(QV_OPT_REQUEST_POOL_CAPACITY));
  EXPECT_EQ("ts", v.str(QV_OPT_TARGET));
  EXPECT_EQ("<unset>", v.str(QV_OPT_MODE));
  EXPECT_FALSE(v.flag(QV_OPT_KEEP_ALIVE));
}

// Each command has its own list of options, and a name outside that list is refused even if the
// table has it: port is known to serve but not to run. Command numbers outside the range, here -1
// and QV_CMD_COUNT, accept nothing. "target=xyz" passes because only the name is checked against
// the command at this point.
TEST(OptionTable, CommandListsAcceptOnlyTheirOptions) {
  struct Case {
    int32_t command;
    const char *text;
    bool ok;
  };
  const Case cases[] = {
      {QV_CMD_RUN, "port=1", false},      {QV_CMD_SERVE, "port=9000", true}, {QV_CMD_RUN, "cache=5", true},
      {QV_CMD_TEST, "tz=UTC", true},      {QV_CMD_TEST, "mode=run", false},  {QV_CMD_SERVE, "mode=run", true},
      {QV_CMD_NONE, "log=debug", false},  {QV_CMD_BUILD, "log=debug", false}, {QV_CMD_CODEGEN, "target=xyz", true},
      {QV_CMD_CODEGEN, "log=info", false}, {QV_CMD_INIT, "force", true},      {QV_CMD_INIT, "root_pass=x", true},
      {QV_CMD_SERVE, "root_pass=x", false}, {QV_CMD_CLEANUP, "force", false}, {-1, "log=x", false},
      {QV_CMD_COUNT, "log=x", false},
  };
  for (const Case &c : cases) {
    // A new set for each case, so that no result depends on what an earlier text stored.
    Values v;
    EXPECT_EQ(c.ok, qv_env__parse_str(v.get(), true, c.text, c.command)) << c.command << " " << c.text;
  }
}

// The typed name has to be a prefix of the option's name, not the other way round: "cach" selects
// cache, while "cachesize" selects nothing. Where several options match, list order decides, so a
// new option placed earlier can change what an abbreviation means.
TEST(OptionParse, NamePrefixSelectsTheFirstOptionOfTheList) {
  Values v;
  ASSERT_TRUE(qv_env__parse_str(v.get(), true, "cach=7", QV_CMD_RUN));
  EXPECT_EQ(7, v.i64(QV_OPT_CACHE));
  // "log" comes before "logfile" in the list.
  ASSERT_TRUE(qv_env__parse_str(v.get(), true, "log=trace", QV_CMD_RUN));
  EXPECT_EQ("trace", v.str(QV_OPT_LOG));
  EXPECT_FALSE(v.flag(QV_OPT_LOGFILE));
  // A name longer than any option matches none.
  EXPECT_FALSE(qv_env__parse_str(v.get(), true, "cachesize=7", QV_CMD_RUN));
  // The refused text must not have touched the 7 stored before.
  EXPECT_EQ(7, v.i64(QV_OPT_CACHE));
  // No name at all selects nothing (on the command line "--=debug", in a
  // .env file the line "=debug").
  EXPECT_FALSE(qv_env__parse_str(v.get(), true, "=debug", QV_CMD_RUN));
  // The leading blanks are skipped first, which leaves an empty name. An empty text is a prefix of
  // every name, so it has to be refused explicitly in both naming modes.
  EXPECT_FALSE(qv_env__parse_str(v.get(), false, "  =debug", QV_CMD_SERVE));
  EXPECT_EQ("trace", v.str(QV_OPT_LOG));
}

// The stored column shows that a refused text can still change the slot: "80x" fails but leaves
// 80, and "-" or "x80" leaves 0. Only a missing or empty value keeps the default of 16384. A
// caller must therefore go by the result, not by the slot.
TEST(OptionParse, IntegerValues) {
  struct Case {
    const char *text;
    bool ok;
    int64_t stored;
  };
  const Case cases[] = {
      {"cache=12", true, 12},  {"cache=-5", true, -5}, {"cache=-", false, 0}, {"cache=80x", false, 80},
      {"cache=x80", false, 0}, {"cache", false, 16384}, {"cache=", false, 16384}, {"cache=007", true, 7},
      {"cache=9223372036854775807", true, INT64_MAX},
      {"cache=-9223372036854775808", true, INT64_MIN},
      // Beyond the 64-bit range: refused and held at the bound, never
      // wrapped round to a small number that would pass.
      {"cache=9223372036854775808", false, INT64_MAX},
      {"cache=18446744073709551617", false, INT64_MAX},
      {"cache=-9223372036854775809", false, INT64_MIN},
      {"cache=99999999999999999999999x", false, INT64_MAX},
  };
  // As an example of the bounds, 18446744073709551617 is 2^64 + 1 and would wrap to 1 in 64 bits;
  // it must end as INT64_MAX with a false result.
  for (const Case &c : cases) {
    Values v;
    EXPECT_EQ(c.ok, qv_env__parse_str(v.get(), true, c.text, QV_CMD_RUN)) << c.text;
    EXPECT_EQ(c.stored, v.i64(QV_OPT_CACHE)) << c.text;
  }
}

// The words are true, ON and 1 against false, OFF and 0, compared with case, so "on" fails. "O"
// begins both ON and OFF and counts as true. An option without a value, or with an empty one, is
// true as well. A value longer than its word, such as "truex" or "10", is refused.
TEST(OptionParse, FlagValuesArePrefixesOfTheWords) {
  struct Case {
    const char *text;
    bool ok;
    bool value;
  };
  const Case cases[] = {
      {"logfile", true, true},        {"logfile=", true, true},     {"logfile=true", true, true},
      {"logfile=t", true, true},      {"logfile=ON", true, true},   {"logfile=O", true, true},
      {"logfile=1", true, true},      {"logfile=false", true, false}, {"logfile=fa", true, false},
      {"logfile=OFF", true, false},   {"logfile=0", true, false},   {"logfile=maybe", false, false},
      {"logfile=truex", false, false}, {"logfile=on", false, false}, {"logfile=10", false, false},
  };
  for (const Case &c : cases) {
    Values v;
    EXPECT_EQ(c.ok, qv_env__parse_str(v.get(), true, c.text, QV_CMD_RUN)) << c.text;
    EXPECT_EQ(c.value, v.flag(QV_OPT_LOGFILE)) << c.text;
  }
  // A failing value leaves a set flag as it was.
  Values v;
  // The flag is set first because its default is false: in the table above, a refused value that
  // wrote false would look the same as one that wrote nothing.
  ASSERT_TRUE(qv_env__parse_str(v.get(), true, "logfile", QV_CMD_RUN));
  EXPECT_FALSE(qv_env__parse_str(v.get(), true, "logfile=maybe", QV_CMD_RUN));
  EXPECT_TRUE(v.flag(QV_OPT_LOGFILE));
}

TEST(OptionParse, TextValuesAreCopiedAndReplaced) {
  Values v;
  EXPECT_FALSE(qv_env__parse_str(v.get(), true, "tz", QV_CMD_RUN));  // a text needs a value
  ASSERT_TRUE(qv_env__parse_str(v.get(), true, "tz=Europe/Luxembourg", QV_CMD_RUN));
  EXPECT_EQ("Europe/Luxembourg", v.str(QV_OPT_TZ));
  // Only the first "=" separates name from value; later ones belong to the value.
  ASSERT_TRUE(qv_env__parse_str(v.get(), true, "tz=a=b", QV_CMD_RUN));
  EXPECT_EQ("a=b", v.str(QV_OPT_TZ));
  // The allowed list is not checked when parsing.
  ASSERT_TRUE(qv_env__parse_str(v.get(), true, "log=verbose", QV_CMD_RUN));
  EXPECT_EQ("verbose", v.str(QV_OPT_LOG));
  ASSERT_TRUE(qv_env__parse_str(v.get(), true, "log=info", QV_CMD_RUN));
  EXPECT_EQ("info", v.str(QV_OPT_LOG));
  // Compares the pointers, not the characters: the slot now holds "info", the same text as the
  // default, but must have storage of its own rather than point into the table.
  EXPECT_NE(qv_env_options[QV_OPT_LOG].def.str, v.get()->slots[QV_OPT_LOG].str);
}

// Blanks are dropped before the name, between the name and "=", and at the end of the value, but
// one right after "=" is part of the value. A line end stops the value, so "log=debug" on a second
// line is not read, which the check that log is still "info" confirms.
TEST(OptionParse, TextSplitting) {
  struct Case {
    const char *text;
    bool ok;
    const char *tz;
  };
  const Case cases[] = {
      {"  \t tz=UTC", true, "UTC"},          {"tz=UTC \t\r", true, "UTC"},   {"tz  =UTC", true, "UTC"},
      {"tz= UTC", true, " UTC"},             {"tz=UTC\nlog=debug", true, "UTC"}, {"tz=Europe/Paris\r\n", true, "Europe/Paris"},
  };
  for (const Case &c : cases) {
    Values v;
    EXPECT_EQ(c.ok, qv_env__parse_str(v.get(), true, c.text, QV_CMD_RUN)) << c.text;
    EXPECT_EQ(c.tz, v.str(QV_OPT_TZ)) << c.text;
    EXPECT_EQ("info", v.str(QV_OPT_LOG)) << c.text;
  }
}

// The second argument selects the naming: true matches the short option names, false the
// environment names. Neither mode accepts the other's form.
TEST(OptionParse, ByEnvironmentName) {
  Values v;
  EXPECT_TRUE(qv_env__parse_str(v.get(), false, "QUIVANE_PORT=9000", QV_CMD_SERVE));
  EXPECT_EQ(9000, v.i64(QV_OPT_PORT));
  EXPECT_FALSE(qv_env__parse_str(v.get(), false, "port=1", QV_CMD_SERVE));
  EXPECT_FALSE(qv_env__parse_str(v.get(), true, "QUIVANE_PORT=1", QV_CMD_SERVE));
  EXPECT_EQ(9000, v.i64(QV_OPT_PORT));
}

// Unlike option names, command words must match whole: "runs" fails, and so does the empty text.
// The codes follow the order of the words from 1, and "none" is no word a user can give.
TEST(OptionParse, MatchModeAndAllowedCodes) {
  const char *words[] = {"build", "run", "test", "cleanup", "print", "generate", "codegen", "init", "serve"};
  for (int32_t i = 0; i < 9; i++) {
    int32_t code = -1;
    ASSERT_TRUE(qv_env__match_mode(words[i], &code)) << words[i];
    EXPECT_EQ(i + 1, code);
  }
  int32_t code = 77;
  EXPECT_FALSE(qv_env__match_mode("none", &code));
  EXPECT_FALSE(qv_env__match_mode("runs", &code));
  EXPECT_FALSE(qv_env__match_mode("", &code));
  // A failed match leaves the output alone, so the 77 put there before the three calls is still in
  // place.
  EXPECT_EQ(77, code);

  Values v;
  // The code is the position in the option's allowed list, counted from 0: none, error, warn, info
  // gives 3 for info, and trace is 5.
  EXPECT_EQ(3u, qv_env__str_option_to_code(v.get(), QV_OPT_LOG));  // info
  ASSERT_TRUE(qv_env__parse_str(v.get(), true, "log=trace", QV_CMD_RUN));
  EXPECT_EQ(5u, qv_env__str_option_to_code(v.get(), QV_OPT_LOG));
  ASSERT_TRUE(qv_env__parse_str(v.get(), true, "log=loud", QV_CMD_RUN));
  // An unknown word gives 0, the same code as the valid word "none", so the code alone can't tell
  // the two apart. Unset options, options that are not texts and numbers past the table give 0 as
  // well.
  EXPECT_EQ(0u, qv_env__str_option_to_code(v.get(), QV_OPT_LOG));
  EXPECT_EQ(0u, qv_env__str_option_to_code(v.get(), QV_OPT_MODE));  // unset
  EXPECT_EQ(0u, qv_env__str_option_to_code(v.get(), QV_OPT_CACHE));  // not a text
  EXPECT_EQ(0u, qv_env__str_option_to_code(v.get(), QV_OPT_COUNT));
}

// Runs qv_env__fill in a temporary working directory with a given .env and
// environment, restoring both afterwards.
class FillTest : public ::testing::Test {
 protected:
  // The variables are unset first so that settings of the shell that started the tests can't leak
  // into a case. The old directory has to be saved before the change, as TearDown needs it to get
  // back.
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    for (uint32_t n = 1; n < QV_OPT_COUNT; n++) unsetenv(qv_env_options[n].env_name);
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
  }
  // Environment and working directory belong to the whole process, so later tests would see what a
  // case left behind. The option variables end up unset. gtest destroys the fixture after this
  // call, so the process has left dir_ before that object goes away.
  void TearDown() override {
    for (uint32_t n = 1; n < QV_OPT_COUNT; n++) unsetenv(qv_env_options[n].env_name);
    ASSERT_EQ(0, chdir(cwd_));
  }
  // Writes into dir_, which SetUp made the working directory, where qv_env__fill looks for the
  // file.
  void dotenv(const std::string &text) { cli_test::write_file(dir_.file(".env"), text); }

  cli_test::TempDir dir_;
  char cwd_[PATH_MAX];
};

// Lines are matched by environment name against the options of serve, so the root password is
// passed over although the table has it. Lines that are unknown or can't be used don't make the
// fill fail: it still returns true and the lines after them are read.
TEST_F(FillTest, DotEnvLines) {
  dotenv(
      "QUIVANE_PORT=9000 \n"
      "QUIVANE_LOGFILE\n"
      "\n"
      "QUIVANE_ROOT_PASS=secret\n"
      "QUIVANE_UNKNOWN=1\n"
      "QUIVANE_TZ=Europe/Luxembourg\r\n"
      "QUIVANE_IO_WORKERS=80x\n"
      "QUIVANE_FRONT_WORKERS= 9000\n"
      "QUIVANE_VALIDITY\n"
      "QUIVANE_MODE=run");
  Values v;
  EXPECT_TRUE(qv_env__fill(v.get()));
  EXPECT_EQ(9000, v.i64(QV_OPT_PORT));
  EXPECT_TRUE(v.flag(QV_OPT_LOGFILE));
  EXPECT_EQ("<unset>", v.str(QV_OPT_ROOT_PASS));  // not a serve option
  EXPECT_EQ("Europe/Luxembourg", v.str(QV_OPT_TZ));
  // The text "80x" is refused by the parser, but the digits read before the "x" stay in the slot.
  EXPECT_EQ(80, v.i64(QV_OPT_IO_WORKERS));
  // The blank after "=" counts as part of the value, so no digit is found at its start and the
  // slot becomes 0, not 9000.
  EXPECT_EQ(0, v.i64(QV_OPT_FRONT_WORKERS));
  EXPECT_EQ(86400, v.i64(QV_OPT_VALIDITY));  // no "=": no value for an integer
  EXPECT_EQ("run", v.str(QV_OPT_MODE));       // last line without a newline
}

TEST_F(FillTest, MissingOrEmptyDotEnvIsNoError) {
  Values v;
  EXPECT_TRUE(qv_env__fill(v.get()));
  EXPECT_EQ(8080, v.i64(QV_OPT_PORT));
  dotenv("");
  EXPECT_TRUE(qv_env__fill(v.get()));
  EXPECT_EQ(8080, v.i64(QV_OPT_PORT));
}

// Sources apply in the order defaults, .env, environment, command line, and a later one replaces
// only what it names. So port goes from 8080 to 9000 to 1 to 2, while log keeps the "debug" from
// the file.
TEST_F(FillTest, EnvironmentOverridesDotEnv) {
  dotenv("QUIVANE_PORT=9000\nQUIVANE_LOG=debug\n");
  setenv("QUIVANE_PORT", "1", 1);
  setenv("QUIVANE_ROOT_PASS", "pw", 1);  // the environment sets every option
  setenv("QUIVANE_UNSECURE", "ON", 1);
  setenv("QUIVANE_TARGET", "", 1);
  Values v;
  EXPECT_TRUE(qv_env__fill(v.get()));
  EXPECT_EQ(1, v.i64(QV_OPT_PORT));
  EXPECT_EQ("debug", v.str(QV_OPT_LOG));
  EXPECT_EQ("pw", v.str(QV_OPT_ROOT_PASS));
  EXPECT_TRUE(v.flag(QV_OPT_UNSECURE));
  // A variable set to nothing still counts for a text option: it replaces the default "ts" with an
  // empty text.
  EXPECT_EQ("", v.str(QV_OPT_TARGET));
  // The command line comes last and wins.
  EXPECT_TRUE(qv_env__parse_str(v.get(), true, "port=2", QV_CMD_SERVE));
  EXPECT_EQ(2, v.i64(QV_OPT_PORT));
}

// Integers from the environment follow other rules than those in name=value texts: leading blanks
// and a plus sign are taken, and "12abc" gives 12 with success, where "cache=80x" fails. A value
// with no number in it fails, prints a message and keeps the default.
TEST_F(FillTest, EnvironmentIntegersAndFlags) {
  struct Case {
    const char *value;
    bool ok;
    int64_t cache;
  };
  const Case cases[] = {
      {"12abc", true, 12}, {"  -3", true, -3}, {"abc", false, 16384}, {"", false, 16384}, {"+4", true, 4}};
  for (const Case &c : cases) {
    setenv("QUIVANE_CACHE", c.value, 1);
    setenv("QUIVANE_STORE", "77", 1);
    Values v;
    // Each capture must be ended by GetCapturedStderr before the next one starts, so it is opened
    // and closed within one round of the loop.
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.ok, qv_env__fill(v.get())) << c.value;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.cache, v.i64(QV_OPT_CACHE)) << c.value;
    // A bad value leaves its option as it was; the later variables are read.
    EXPECT_EQ(77, v.i64(QV_OPT_STORE)) << c.value;
    if (c.ok)
      EXPECT_EQ("", err);
    else
      EXPECT_EQ(std::string("wrong param for QUIVANE_CACHE, i64 expected, instead: ") + c.value + "\n", err);
  }
  unsetenv("QUIVANE_CACHE");
  setenv("QUIVANE_LOGFILE", "yes", 1);
  Values v;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qv_env__fill(v.get()));
  EXPECT_EQ("wrong param for QUIVANE_LOGFILE, bool expected, instead: yes\n", testing::internal::GetCapturedStderr());
  // Flags from the environment must be whole words.
  setenv("QUIVANE_LOGFILE", "t", 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qv_env__fill(v.get()));
  // Called to end the capture; the message itself was already compared for "yes".
  testing::internal::GetCapturedStderr();
  setenv("QUIVANE_LOGFILE", "1", 1);
  EXPECT_TRUE(qv_env__fill(v.get()));
  EXPECT_TRUE(v.flag(QV_OPT_LOGFILE));
}

// The message of an option value out of its range, and whether it was
// refused, for the command's list.
std::string refusal(Values &v, int32_t command, bool *ok) {
  // open_memstream allocates the buffer, and data and size are only dependable once the stream is
  // flushed or closed. Hence the order below: close, copy into a string, then free.
  char *data = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&data, &size);
  *ok = qv_env__check_ranges(v.get(), command, f);
  fclose(f);
  std::string text(data, size);
  free(data);
  return text;
}

TEST(OptionRanges, ValuesOutOfTheirRangeAreRefusedWithTheRange) {
  const int64_t kMax = INT64_MAX;
  const struct Case {
    uint32_t option;
    std::vector<int64_t> bad;
    int64_t min, max;  // max 0: the validity's, from the clock
  } cases[] = {
      {QV_OPT_CACHE, {0, -1, 134217728, kMax}, 1, 134217727},
      {QV_OPT_STORE, {0, -5, 134217728, kMax}, 1, 134217727},
      {QV_OPT_IO_WORKERS, {1, 0, -1, 1025, kMax}, 2, 1024},
      {QV_OPT_FRONT_WORKERS, {0, -1, 1025, kMax}, 1, 1024},
      {QV_OPT_TASK_WORKERS, {0, -1, 1025}, 1, 1024},
      {QV_OPT_USER, {-1, 4294967296, kMax}, 0, 4294967295},
      {QV_OPT_VALIDITY, {0, -1, INT32_MAX, kMax}, 1, 0},
      {QV_OPT_TASK_POOL_CAPACITY, {0, -1, 1048577, kMax}, 1, 1048576},
      {QV_OPT_REQUEST_POOL_CAPACITY, {0, -1, 1048577, kMax}, 1, 1048576},
      {QV_OPT_MAX_DEPTH, {15, 0, -1, 4294967296}, 16, 4294967295},
      {QV_OPT_PORT, {65536, 70000, 4294967376, kMax}, 1, 65535},
  };
  // Each case checks both sides of a range: the bad values must give a message that states the
  // limits, and the limits themselves must pass. Some bad values would look valid if cut to 32
  // bits: 4294967376 is 2^32 + 80 and would turn into port 80.
  for (const Case &c : cases) {
    const qv_env_option_t &o = qv_env_options[c.option];
    // A token made now must end before the 32-bit seconds do.
    const int64_t max = c.max != 0 ? c.max : (int64_t)INT32_MAX - (int64_t)time(nullptr);
    for (int64_t value : c.bad) {
      Values v;
      // Written straight into the slot, so that only the range check is under test and not the
      // parser.
      v.get()->slots[c.option].i64 = value;
      // Starts as the opposite of the expected answer, so a check that never wrote its result
      // would be noticed.
      bool ok = true;
      const std::string text = refusal(v, QV_CMD_SERVE, &ok);
      EXPECT_FALSE(ok) << o.name << "=" << value;
      const std::string head = std::string("wrong value for option ") + o.name + " (" + o.env_name +
                               "): " + std::to_string(value) + ", it must be from " + std::to_string(c.min) + " to ";
      // An ASSERT, because the next line reads a number from the text after this head and would
      // throw if there were none.
      ASSERT_EQ(text.substr(0, head.size()), head) << text;
      // The upper limit is read back from the message because the one for validity depends on the
      // clock. stoll stops at the first character that is no digit, so the note that follows the
      // port's limit does no harm.
      const int64_t said = std::stoll(text.substr(head.size()));
      EXPECT_LE(said, max) << text;
      EXPECT_GE(said, max - 1) << text;  // the clock may have moved on
      EXPECT_EQ(text.back(), '\n');
    }
    // The limits themselves are taken.
    for (int64_t value : {c.min, c.max != 0 ? c.max : max - 1}) {
      // For validity the value tried is one below the computed limit, since the real limit drops
      // by one if a second passes before the check.
      Values v;
      v.get()->slots[c.option].i64 = value;
      bool ok = false;
      EXPECT_EQ(refusal(v, QV_CMD_SERVE, &ok), "") << o.name << "=" << value;
      EXPECT_TRUE(ok) << o.name << "=" << value;
    }
  }
}

// A port of 0 or less opens no socket: any such number is taken, and the
// message of a port past the last one says so.
TEST(OptionRanges, PortsOfZeroOrLessAreTaken) {
  // There is no lower bound at all, down to INT64_MIN. The low 32 bits of -4294967296 are all
  // zero, so it also covers a value that changes when narrowed.
  for (int64_t value : {(int64_t)0, (int64_t)-1, (int64_t)-4294967296ll, INT64_MIN}) {
    Values v;
    v.get()->slots[QV_OPT_PORT].i64 = value;
    bool ok = false;
    EXPECT_EQ(refusal(v, QV_CMD_SERVE, &ok), "") << value;
    EXPECT_TRUE(ok) << value;
  }
  Values v;
  v.get()->slots[QV_OPT_PORT].i64 = 65536;
  bool ok = true;
  EXPECT_EQ(refusal(v, QV_CMD_SERVE, &ok),
            "wrong value for option port (QUIVANE_PORT): 65536, it must be from 1 to 65535 (0 or less: no "
            "connection is accepted)\n");
  EXPECT_FALSE(ok);
}

TEST(OptionRanges, DefaultsFitAndOnlyTheCommandsOwnOptionsAreChecked) {
  for (int32_t command = 0; command < QV_CMD_COUNT; command++) {
    Values v;
    bool ok = false;
    EXPECT_EQ(refusal(v, command, &ok), "") << command;
    EXPECT_TRUE(ok) << command;
  }
  // run has no io workers and init no integer option at all.
  Values v;
  // Zero is out of range for both options, but neither is in the list of run, so run must not
  // complain.
  v.get()->slots[QV_OPT_IO_WORKERS].i64 = 0;
  v.get()->slots[QV_OPT_VALIDITY].i64 = 0;
  bool ok = false;
  refusal(v, QV_CMD_RUN, &ok);
  EXPECT_TRUE(ok);
  // The same set of values now passes for init and fails for run, which shows that the command's
  // list decides and not the values alone.
  v.get()->slots[QV_OPT_CACHE].i64 = 0;
  refusal(v, QV_CMD_INIT, &ok);
  EXPECT_TRUE(ok);
  refusal(v, QV_CMD_RUN, &ok);
  EXPECT_FALSE(ok);
}

// A log level that is none of the level words is refused with the list;
// every level word is taken, and commands without a log are not checked.
TEST(OptionRanges, LogLevelsOutsideTheirListAreRefused) {
  for (const char *word : {"loud", "INFO", "inf", "warning", ""}) {
    Values v;
    // Set directly with its length, so the empty word reaches the check too. The level must match
    // a whole word with its case: "inf" and "INFO" are refused, although option names may be
    // shortened.
    qv_env__set_text(v.get(), QV_OPT_LOG, word, (uint32_t)strlen(word));
    for (int32_t command : {QV_CMD_RUN, QV_CMD_TEST, QV_CMD_SERVE}) {
      bool ok = true;
      EXPECT_EQ(refusal(v, command, &ok), std::string("wrong value for option log (QUIVANE_LOG): ") + word +
                                              ", it must be one of none, error, warn, info, debug, trace\n")
          << word;
      EXPECT_FALSE(ok) << word;
    }
    bool ok = false;
    EXPECT_EQ(refusal(v, QV_CMD_INIT, &ok), "") << word;
    EXPECT_TRUE(ok) << word;
  }
  for (const char *word : {"none", "error", "warn", "info", "debug", "trace"}) {
    Values v;
    qv_env__set_text(v.get(), QV_OPT_LOG, word, (uint32_t)strlen(word));
    bool ok = false;
    EXPECT_EQ(refusal(v, QV_CMD_SERVE, &ok), "") << word;
    EXPECT_TRUE(ok) << word;
  }
}

// The project for the command line tests below. Its main prints "ran", so that line in the output
// shows that a run got past the checks of its options.
const char kServed[] = R"(@expose
@permission("public")
fn hello(): int {
  return 7;
}

fn main() {
  println("ran");
}
)";

// A command line under a time limit: the executable is killed after
// `seconds` (then the status is not 1).
cli_test::Result run_limited(const std::string &dir, const std::vector<std::string> &args,
                             const std::vector<std::string> &env, int seconds) {
  // env -i starts from an empty environment, so only what is listed here reaches the executable.
  // PATH is passed on because the timeout command has to be found through it.
  std::string command = "env -i PATH=";
  command += cli_test::shell_quote(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
  command += " QUIVANE_STORE=64 QUIVANE_CACHE=64";
  // These come after the two sizes, and env lets the later assignment of a name win, so a case
  // could replace them.
  for (const std::string &e : env) command.append(" ").append(cli_test::shell_quote(e));
  command.append(" timeout -s KILL ").append(std::to_string(seconds));
  command.append(" ").append(cli_test::shell_quote(cli_test::quivane_path()));
  for (const std::string &a : args) command.append(" ").append(cli_test::shell_quote(a));
  return cli_test::run_shell(dir, command);
}

// Values that would leave a server serving nothing, from each source of
// values, end the command line at once with its usage status. The server
// gets no port, so that nothing listens when a value is taken.
TEST(OptionRanges, ServeRefusesValuesThatLeaveItUseless) {
  cli_test::TempDir dir;
  cli_test::write_file(dir.file("project.qvl"), kServed);
  const struct {
    std::vector<std::string> env, args;
    std::string dotenv, message;
  } cases[] = {
      {{"QUIVANE_IO_WORKERS=0"}, {}, "", "io_workers (QUIVANE_IO_WORKERS): 0, it must be from 2 to 1024"},
      {{"QUIVANE_IO_WORKERS=-1"}, {}, "", "io_workers (QUIVANE_IO_WORKERS): -1, it must be from 2 to 1024"},
      {{"QUIVANE_FRONT_WORKERS=0"}, {}, "", "front_workers (QUIVANE_FRONT_WORKERS): 0, it must be from 1 to 1024"},
      {{}, {"--request_pool_capacity=9223372036854775807"}, "",
       "request_pool_capacity (QUIVANE_REQUEST_POOL_CAPACITY): 9223372036854775807, it must be from 1 to 1048576"},
      {{}, {}, "QUIVANE_TASK_POOL_CAPACITY=0\n",
       "task_pool_capacity (QUIVANE_TASK_POOL_CAPACITY): 0, it must be from 1 to 1048576"},
      {{}, {"--task_workers=0"}, "", "task_workers (QUIVANE_TASK_WORKERS): 0, it must be from 1 to 1024"},
  };
  for (const auto &c : cases) {
    // Only a case with text for it gets a .env, and the unlink at the end of the round removes it
    // so that it can't affect the next case. That unlink fails harmlessly where no file was
    // written.
    if (!c.dotenv.empty()) cli_test::write_file(dir.file(".env"), c.dotenv);
    std::vector<std::string> args = {"serve", "--port=0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A server that accepted the value would go on running until the kill after 30 seconds, and
    // its status would then differ from the 1 expected below.
    const cli_test::Result r = run_limited(dir.path(), args, c.env, 30);
    EXPECT_EQ(r.status, 1) << c.message << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "wrong value for option " + c.message + "\n") << r.out;
    EXPECT_EQ(r.out.find("serving"), std::string::npos) << r.out;
    unlink(dir.file(".env").c_str());
  }
  // A run is checked the same way.
  const cli_test::Result r = run_limited(dir.path(), {"run", "--max_depth=3"}, {}, 30);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "wrong value for option max_depth (QUIVANE_MAX_DEPTH): 3, it must be from 16 to 4294967295\n");
  // The same project without the bad option runs to its end, so the refusals above come from the
  // values and not from the project.
  EXPECT_EQ(run_limited(dir.path(), {"run"}, {}, 60).out, "ran\n");
}

// A .env that is not a regular file is refused at once; a FIFO is not
// opened in a way that waits for a writer.
TEST(OptionRanges, DotEnvThatIsNotARegularFileIsRefused) {
  cli_test::TempDir dir;
  cli_test::write_file(dir.file("project.qvl"), kServed);
  for (const char *kind : {"fifo", "directory"}) {
    const std::string env = dir.file(".env");
    // Both kinds are made at the same path, so each must be gone before the next round; a
    // directory needs rmdir where the FIFO takes unlink.
    ASSERT_EQ(std::string(kind) == "fifo" ? mkfifo(env.c_str(), 0600) : mkdir(env.c_str(), 0700), 0) << kind;
    // A run that waited for a writer would be ended at the limit, with
    // another status.
    const cli_test::Result r = run_limited(dir.path(), {"run"}, {}, 30);
    EXPECT_EQ(r.status, 1) << kind << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "the .env file of the working directory is not a regular file: remove it or make it one\n")
        << kind;
    EXPECT_EQ(r.out, "") << kind;
    ASSERT_EQ(std::string(kind) == "fifo" ? unlink(env.c_str()) : rmdir(env.c_str()), 0) << kind;
  }
  // A regular one is read.
  cli_test::write_file(dir.file(".env"), "QUIVANE_LOG=none\n");
  EXPECT_EQ(run_limited(dir.path(), {"run"}, {}, 60).out, "ran\n");
}

}  // namespace
