// Strings that are not valid UTF-8 are kept byte for byte, and every JSON
// answer that holds them is valid UTF-8 all the same.
#include "server_fixture.h"
#include "tests/support/utf8_check.h"

using namespace server_test;

namespace {

const char kProject[] = R"(use runtime;

var kept: String?;

@expose
@write
@permission("public")
fn keep(s: String): int {
  kept = s;
  return s.size();
}

@expose
@permission("public")
fn stored(): Array<any?> {
  return [kept, kept!!.size()];
}

@expose
@permission("public")
fn refuse(s: String) {
  throw s;
}
)";

TEST(JsonUtf8, InvalidBytesAreStoredAsTheyAreAndAnsweredAsValidUtf8) {
  if (!server_test::private_network()) GTEST_SKIP() << "no private network namespace: the server tests need one";
  Served s{kProject};
  ASSERT_EQ(s.run({"init", "--root_pass=x"}), 0);
  ASSERT_TRUE(s.start()) << s.log();
  const std::string R = "\xef\xbf\xbd";
  // A lone continuation byte, a cut 3-byte sequence, a surrogate, a byte
  // past F4, and valid 2- and 4-byte sequences beside them: 16 bytes.
  const std::string text = "a\x80\xe2\x82|\xed\xa0\x80\xff\xc3\xa9\xf0\x9f\x98\x80z";
  const std::string shown = "a" + R + R + "|" + R + R + R + R + "\xc3\xa9\xf0\x9f\x98\x80z";
  ASSERT_EQ(text.size(), 16u);
  Response kept = s.call("/keep", "[\"" + text + "\"]");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.body, "16");

  Response back = s.call("/stored", "");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, "[\"" + shown + "\",16]");
  EXPECT_TRUE(qv_test::is_valid_utf8(back.body)) << back.body;

  Response error = s.call("/refuse", "[\"" + text + "\"]");
  EXPECT_NE(error.status, 200);
  EXPECT_NE(error.body.find(shown), std::string::npos) << error.body;
  EXPECT_TRUE(qv_test::is_valid_utf8(error.body)) << error.body;

  // The stored bytes survive a restart unchanged.
  EXPECT_EQ(s.stop(), 0);
  ASSERT_TRUE(s.start()) << s.log();
  EXPECT_EQ(s.call("/stored", "").body, "[\"" + shown + "\",16]");
}

}  // namespace
