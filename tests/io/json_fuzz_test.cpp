// Untrusted input: every prefix of valid documents, and random mutations of
// them, parse or fail without reading past the input, crashing or keeping
// memory. Each input is copied into a block of exactly its size so that a
// read past the end is caught by the sanitizer build.
#include <cstdlib>
#include <random>
#include <vector>

#include "tests/io/json_fixture.h"

using namespace json_test;

namespace {

const char *const kFixedCorpus[] = {
    "null",
    "[true, false, -12, 3.5e-2, .5, +7, \"s\\n\\u00e9\\ud83d\\ude00\"]",
    "{\"a\": [1, 2, {\"b\": null}], \"c\": \"d\", }",
    "/* c */ [1, // x\n 2,]\xc2\xa0",
    "{\"_type\":\"core.duration\",\"s\":2,\"us\":5}",
    "{\"_type\":\"core.float\",\"v\":\"-Infinity\"}",
    "{\"_type\":\"core.nodeTime\",\"ref\":\"0100000000000000\"}",
    "{\"_type\":\"core.geo\",\"lat\":48.85,\"lng\":2.35}",
    "{\"_type\":\"core.time\",\"epoch\":1,\"us\":2,\"tz\":{\"_type\":\"core.TimeZone\",\"field\":\"UTC\"}}",
    "{\"epoch\":1,\"_type\":\"core.time\",\"us\":2}",
    "{\"_type\":\"project.Color\",\"field\":\"green\"}",
    "{\"_type\":\"core.ti3d\",\"x0\":-5,\"x1\":0,\"x2\":7}",
    "{\"_type\":\"project.Point\",\"x\":1,\"y\":2.5,\"c\":\"x\",\"name\":\"n\",\"items\":[1,\"two\",[3]],"
    "\"color\":{\"_type\":\"project.Color\",\"field\":\"blue\"},\"where\":{\"_type\":\"core.geo\",\"lat\":1,\"lng\":2}}",
    "{\"x\":1,\"_type\":\"project.Point\",\"y\":2,\"c\":\"q\"}",
    "{\"_type\":\"project.Holder\",\"p\":{\"_type\":\"project.Point\",\"x\":1,\"y\":2},"
    "\"n\":{\"_type\":\"core.node\",\"ref\":\"0510000000000000\"}}",
    "{\"_type\":\"no.Such\",\"a\":[{\"_type\":\"core.TimeZone\",\"field\":\"UTC\"}]}",
    "[9223372036854775807, -9223372036854775808, 1e308, 1e-308]",
};

// The fixed documents and one with native data.
std::vector<std::string> corpus(Machine &M) {
  std::vector<std::string> docs(std::begin(kFixedCorpus), std::end(kFixedCorpus));
  docs.push_back("{\"_type\":\"core.Map\",\"data\":\"" + native_map_hex(M, 1) + "\"}");
  return docs;
}

const char *const kTokens[] = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "\\udc00", "/*", "*/", "//", "\n", "\xc2\xa0",
    "\xc2", "_type", "\"_type\":", "\"core.time\"", "\"core.Map\"", "\"project.Point\"", "1e", "-", "+", ".",
    "99999999999999999999999", "1e999999", "null", "tru", "\"ref\":", "\"data\":\"0100\"", "\"x0\":",
};

// Parses exactly `len` bytes of a block of that size; the result is
// given back. The thread's memory must come back to what it was.
bool parse_exact(Machine &M, const std::string &text, bool untyped) {
  const size_t len = text.size();
  char *block = (char *)malloc(len == 0 ? 1 : len);
  if (len != 0) memcpy(block, text.data(), len);
  const int64_t before = M.live();
  uint64_t v = 0;
  uint32_t t = 0;
  qv_buffer_t report{};
  const bool ok = qv_io_json__parse_str_report(M.m, &v, &t, block, len, untyped, &report);
  if (ok && t == QV_OBJECT && v != 0) qv_object__un_mark((qv_object_t *)v, M.m);
  if (!ok) {
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(v, 0u);
    EXPECT_GT(report.size, 0u) << text;
  }
  qv_free_tls(report.data, report.capacity);
  EXPECT_EQ(M.live(), before) << text;
  free(block);
  M.clear_error();
  return ok;
}

TEST(JsonFuzz, EveryPrefixOfValidDocuments) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  for (const std::string &full : corpus(M)) {
    {
      Parsed whole(M.m, full);
      EXPECT_TRUE(whole.ok) << full << " " << whole.report;
    }
    for (size_t n = 0; n <= full.size(); n++) {
      parse_exact(M, full.substr(0, n), false);
      parse_exact(M, full.substr(0, n), true);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(JsonFuzz, RandomMutations) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  std::mt19937_64 rng(0x5eed5eedull);
  auto pick = [&](size_t n) { return (size_t)(rng() % (n == 0 ? 1 : n)); };
  const std::vector<std::string> docs = corpus(M);
  const size_t tokens = sizeof kTokens / sizeof kTokens[0];
  int accepted = 0;
  for (int round = 0; round < 20000; round++) {
    std::string s = docs[pick(docs.size())];
    const int edits = 1 + (int)pick(4);
    for (int e = 0; e < edits; e++) {
      const size_t at = pick(s.size() + 1);
      switch (pick(6)) {
        case 0:  // one byte changed
          if (!s.empty()) s[pick(s.size())] = (char)rng();
          break;
        case 1:  // a range removed
          if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
          break;
        case 2:  // a token inserted
          s.insert(at, kTokens[pick(tokens)]);
          break;
        case 3:  // a slice repeated
          if (!s.empty()) {
            const size_t from = pick(s.size());
            s.insert(at, s.substr(from, 1 + pick(16)));
          }
          break;
        case 4:  // cut short
          s.resize(at);
          break;
        default:  // a NUL or a high byte
          s.insert(at, 1, pick(2) == 0 ? '\0' : (char)(0x80 | rng()));
          break;
      }
    }
    accepted += parse_exact(M, s, (round & 7) == 0) ? 1 : 0;
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "round " << round;
      return;
    }
  }
  // the mutations give both kinds of input
  EXPECT_GT(accepted, 1000);
  EXPECT_LT(accepted, 19000);
}

TEST(JsonFuzz, RandomBytes) {
  Machine M;
  JSON_WORLD_OR_SKIP(M);
  std::mt19937_64 rng(42);
  const char alphabet[] = "{}[],:\"\\/*-+.0123456789eEnulltruefalse_ \n\xc2\xa0u";
  for (int round = 0; round < 20000; round++) {
    std::string s;
    const size_t n = rng() % 40;
    for (size_t i = 0; i < n; i++) s += alphabet[rng() % (sizeof alphabet - 1)];
    parse_exact(M, s, false);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "round " << round;
      return;
    }
  }
}

}  // namespace
