// Floats in call arguments and answers: the exponent forms other writers
// use are read, every float is answered with the digits that read back as
// the same double, and a float for an int parameter is taken only when it
// rounds to an int.
#include "server_fixture.h"

using namespace server_test;

namespace {

const char kProject[] = R"(
@expose
@permission("public")
fn echo(xs: Array<float>): Array<float> {
  return xs;
}

@expose
@permission("public")
fn half(x: float): float {
  return x / 2.0;
}

@expose
@permission("public")
fn num(x: int): int {
  return x;
}
)";

TEST(JsonFloats, ArgumentsAndAnswersKeepEveryDigit) {
  if (!server_test::private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s{kProject};
  ASSERT_EQ(s.run({"init", "--root_pass=x"}), 0);
  ASSERT_TRUE(s.start()) << s.log();
  // As Python's json module writes them.
  Response echo = s.call("/echo", "[[1e+16, 1.0157e-09, -0.0, 5e-324, 1.7976931348623157e+308, 123456789012.75, "
                                  "0.30000000000000004, 2.5E+3]]");
  ASSERT_EQ(echo.status, 200) << echo.body;
  EXPECT_EQ(echo.body,
            "[1.0E16,0.0000000010157,-0.0,5.0E-324,1.7976931348623157E308,1.2345678901275E11,"
            "0.30000000000000004,2500.0]");
  Response half = s.call("/half", "[1E+16]");
  ASSERT_EQ(half.status, 200) << half.body;
  EXPECT_EQ(half.body, "5.0E15");
  // A malformed exponent is still refused.
  EXPECT_EQ(s.call("/half", "[1e*5]").status, 400);
}

// A float for an int parameter is rounded when the int exists; past the
// 64-bit range it is refused as a String is, never answered as some int.
TEST(JsonFloats, AFloatForAnIntIsRoundedOnlyWithinTheIntRange) {
  if (!server_test::private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s{kProject};
  ASSERT_EQ(s.run({"init", "--root_pass=x"}), 0);
  ASSERT_TRUE(s.start()) << s.log();
  const struct {
    const char *args;
    const char *answer;  // null: refused
  } cases[] = {
      {"[1.5]", "2"},
      {"[-2.5]", "-2"},
      {"[-2.0]", "-2"},
      {"[-1e0]", "-1"},
      {"[-0.7]", "-1"},
      {"[9.2e18]", "9200000000000000000"},
      {"[-9.223372036854775808e18]", "-9223372036854775808"},
      {"[9223372036854775807.0]", nullptr},
      {"[9.3e18]", nullptr},
      {"[-9.3e18]", nullptr},
      {"[1e300]", nullptr},
      {"[-1e300]", nullptr},
      {"[\"7\"]", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const Response r = s.call("/num", c.args);
    if (c.answer != nullptr) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body, c.answer);
    } else {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_NE(r.body.find("\"field\":\"wrong_param_type\""), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("wrong type found for parameter x type "), std::string::npos) << r.body;
    }
  }
}

}  // namespace
