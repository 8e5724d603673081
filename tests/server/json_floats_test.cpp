// Floats in call arguments and answers: the exponent forms other writers
// use are read, and every float is answered with the digits that read back
// as the same double.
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

}  // namespace
