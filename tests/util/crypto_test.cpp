// Crypto: digests and encodings against Python's hashlib, base64 and
// urllib (run as /usr/bin/python3), decoding back, the hexadecimal and
// percent-decoding rules, and the PKCS#1 signature against
// `openssl dgst -sha256 -sign` with keys made at test time.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qv/std_types.h"
#include "tests/support/std_world.h"

// Runs the Crypto natives on real strings and compares the results with what Python and the
// openssl command produce while the test runs, so both programs must be installed. The fixture's
// run() wraps plain strings as String objects, calls a native and returns its text or a formatted
// error, which lets the tests compare std::string values. Reference files and keys live in a
// temporary directory. The test of overlong results goes around run() and passes a String built by
// hand in mapped memory.
#define QV_CRYPTO_NATIVES(X)                                                                                  \
  X(sha1) X(sha1hex) X(sha256) X(sha256hex) X(sha256_sign_pkcs1) X(sha256_sign_pkcs1_hex) X(base64_encode)    \
  X(base64_decode) X(base64url_encode) X(base64url_decode) X(hex_encode) X(hex_decode) X(url_encode)          \
  X(url_decode)

extern "C" {
// Applied to the list above, this turns each name into a prototype, such as qv_util_Crypto__sha1,
// so a further native needs only a new entry in the list.
#define QV_CRYPTO_DECLARE(name) void qv_util_Crypto__##name(qv_machine_t *);
QV_CRYPTO_NATIVES(QV_CRYPTO_DECLARE)
#undef QV_CRYPTO_DECLARE
}

namespace {

using namespace qv_test;

const char kProject[] = "use util;\nfn main() { }\n";

// Reads in binary so that signature bytes arrive unchanged. A file that can't be opened gives an
// empty string, which the callers notice as a missing line or a wrong size.
std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string hex(const std::string &bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would index before the table. 0xe9 becomes "e9".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

class CryptoTest : public ::testing::Test {
 protected:
  StdWorld &w = StdWorld::get(kProject);
  Direct d{w};
  TempDir tmp;
  void SetUp() override { ASSERT_EQ(w.error, "") << "the test program did not build"; }
  void TearDown() override { d.release(); }

  // The native's String result, or "error <code>: <message>".
  std::string run(qv_native_fn fn, std::initializer_list<std::string> args) {
    // These references belong to run() and are dropped after the call, whether it succeeded or
    // failed.
    std::vector<qv_object_t *> strings;
    for (const std::string &a : args) strings.push_back(qv_core_string__create_from(a.data(), a.size()));
    std::vector<Val> vals;
    for (qv_object_t *s : strings) vals.push_back(Obj(s));
    // Natives here take one or two strings, so args must hold one or two entries.
    if (vals.size() == 1)
      d.call(fn, {vals[0]});
    else
      d.call(fn, {vals[0], vals[1]});
    for (qv_object_t *s : strings) qv_object__un_mark(s, d.m);
    // The text is taken before release(), which may free the result.
    std::string r = d.code != 0 ? "error " + std::to_string(d.code) + ": " + d.message : d.str();
    d.release();
    return r;
  }
  std::string run(qv_native_fn fn, const std::string &a) { return run(fn, {a}); }
};

TEST_F(CryptoTest, DigestsAndEncodingsMatchPython) {
  // Lengths 0 to 5 meet each remainder of base64's three-byte groups; the others bring zero bytes,
  // UTF-8, reserved URL characters and long input.
  std::vector<std::string> inputs = {"", "a", "ab", "abc", "abcd", "abcde", std::string("\x00\xff", 2),
                                     "a b~\xc3\xa9/?&=+%", std::string(1000, 'a'), "The quick brown fox"};
  std::string all;
  for (int i = 0; i < 256; i++) all += (char)i;
  inputs.push_back(all);
  {
    std::ofstream in(tmp.path + "/in");
    // Inputs travel as hexadecimal because some contain newlines or zero bytes. The empty string
    // still writes its own line, which keeps inputs and answers in step.
    for (const std::string &s : inputs) in << hex(s) << "\n";
  }
  const std::string cmd = "/usr/bin/python3 " QV_SOURCE_DIR "/tests/util/crypto_reference.py " + tmp.path + "/in " +
                          tmp.path + "/out";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::istringstream out(slurp(tmp.path + "/out"));
  for (const std::string &s : inputs) {
    SCOPED_TRACE(hex(s));
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    std::vector<std::string> ref;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, '\t');) ref.push_back(f);
    // getline yields no field after a final tab. For the empty input the last four fields are
    // empty, so only five are read and resize restores the sixth.
    ref.resize(6);
    EXPECT_EQ(run(qv_util_Crypto__sha1hex, s), ref[0]);
    EXPECT_EQ(hex(run(qv_util_Crypto__sha1, s)), ref[0]);
    EXPECT_EQ(run(qv_util_Crypto__sha256hex, s), ref[1]);
    EXPECT_EQ(hex(run(qv_util_Crypto__sha256, s)), ref[1]);
    EXPECT_EQ(run(qv_util_Crypto__base64_encode, s), ref[2]);
    EXPECT_EQ(run(qv_util_Crypto__base64url_encode, s), ref[3]);
    EXPECT_EQ(run(qv_util_Crypto__hex_encode, s), ref[4]);
    EXPECT_EQ(run(qv_util_Crypto__url_encode, s), ref[5]);
    // And back.
    EXPECT_EQ(run(qv_util_Crypto__base64_decode, ref[2]), s);
    EXPECT_EQ(run(qv_util_Crypto__base64url_decode, ref[3]), s);
    EXPECT_EQ(run(qv_util_Crypto__hex_decode, ref[4]), s);
    EXPECT_EQ(run(qv_util_Crypto__url_decode, ref[5]), s);
  }
}

TEST_F(CryptoTest, DecodingRules) {
  struct Case {
    qv_native_fn fn;
    std::string in, out;
  };
  // The results for "g0" and "0g" are those of a bad digit counting as -1 and the sum being cut to
  // a byte: -16 is 0xf0 and -1 is 0xff. In URL text, malformed escapes are copied as they stand
  // and a plus stays a plus. For "_-8" the values 63, 62 and 60 give the bits 111111 111110
  // 111100, whose first 16 are 0xff 0xef.
  const Case cases[] = {
      {qv_util_Crypto__hex_decode, "4A6b", "Jk"},
      {qv_util_Crypto__hex_decode, "414", "A"},  // the odd character is dropped
      {qv_util_Crypto__hex_decode, "g0", "\xf0"},
      {qv_util_Crypto__hex_decode, "0g", "\xff"},
      {qv_util_Crypto__hex_decode, "", ""},
      {qv_util_Crypto__url_decode, "a%2Fb", "a/b"},
      {qv_util_Crypto__url_decode, "%zz%4", "%zz%4"},
      {qv_util_Crypto__url_decode, "a+b%41%42", "a+bAB"},
      {qv_util_Crypto__base64_encode, std::string("\x00\xff", 2), "AP8="},
      {qv_util_Crypto__base64url_encode, std::string("\x00\xff", 2), "AP8"},
      {qv_util_Crypto__base64url_decode, "_-8", "\xff\xef"},
      // Padding is optional both ways: a last group without "=" is not
      // dropped, and "=" after URL-safe text is no data.
      {qv_util_Crypto__base64_decode, "aGVsbG8gd29ybGQ", "hello world"},
      {qv_util_Crypto__base64_decode, "aGVsbG8gd29ybA", "hello worl"},
      {qv_util_Crypto__base64_decode, "aGVsbG8gd29ybGQ=", "hello world"},
      {qv_util_Crypto__base64_decode, "aGVsbG8gd29ybA==", "hello worl"},
      {qv_util_Crypto__base64_decode, "aGVsbG8gd29y", "hello wor"},
      {qv_util_Crypto__base64url_decode, "aGVsbG8gd29ybGQ=", "hello world"},
      {qv_util_Crypto__base64url_decode, "aGVsbG8gd29ybA==", "hello worl"},
      {qv_util_Crypto__base64url_decode, "AP8=", std::string("\x00\xff", 2)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(run(c.fn, c.in), c.out);
  }
  // Called directly because run() can pass only strings; a value of another type is refused.
  d.call(qv_util_Crypto__sha256, {Int(1)});
  EXPECT_EQ(d.code, (uint32_t)QV_ERROR_WRONG_PARAM_TYPE);
}

// A result that no String can hold (4 GiB or more) fails with an error
// and writes nothing past the machine's buffer. The input String lies in
// reserved memory whose zero pages are never written: it costs nothing.
TEST_F(CryptoTest, ResultsTooLongForAStringFail) {
  const uint64_t length = 3221225472ull;  // zero bytes
  // Room for the String's header, the bytes and one terminating zero.
  const size_t size = sizeof(qv_core_string_t) + length + 1;
  void *area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  madvise(area, size, MADV_HUGEPAGE);  // fewer faults where the zero pages come large
  qv_object_t *model = qv_core_string__create_from("", 0);
  // Copying an empty String supplies a valid header with type and reference count; after that only
  // the length needs changing.
  memcpy(area, model, sizeof(qv_core_string_t));
  qv_core_string_t *big = static_cast<qv_core_string_t *>(area);
  big->length = (uint32_t)length;
  // The shortest input of each whose result passes the limit.
  const struct {
    const char *what;
    qv_native_fn fn;
    // The length the String claims. For base64, 3221225472 / 3 * 4 is 4294967296, one more than 32
    // bits hold; hexadecimal doubles 2147483648 to the same number; URL encoding triples
    // 1431655766 to 4294967298.
    uint32_t length;
  } cases[] = {
      {"Crypto.base64_encode", qv_util_Crypto__base64_encode, 3221225472u},
      {"Crypto.base64url_encode", qv_util_Crypto__base64url_encode, 3221225472u},
      {"Crypto.hex_encode", qv_util_Crypto__hex_encode, 2147483648u},
      {"Crypto.url_encode", qv_util_Crypto__url_encode, 1431655766u},  // "%00" for each
  };
  for (const auto &c : cases) {
    big->length = c.length;
    d.call(c.fn, {Obj(&big->header)});
    EXPECT_EQ(d.code, (uint32_t)QV_ERROR_RUNTIME_ERROR) << c.what;
    EXPECT_EQ(d.message, std::string(c.what) + ": " + qv_core_string__too_long);
    d.release();
  }
  // The count was copied from model, so equality shows that the calls gave back what they took.
  EXPECT_EQ(big->header.refcount, model->refcount) << "the input keeps its references";
  qv_object__un_mark(model, d.m);
  // This String lies in mapped memory and not in a block from the runtime, so it is unmapped
  // instead of released.
  munmap(area, size);
}

TEST_F(CryptoTest, Pkcs1SignatureMatchesOpenssl) {
  const std::string key = tmp.path + "/key.pem", locked = tmp.path + "/locked.pem", msg = tmp.path + "/msg";
  // The second key is encrypted under a passphrase. The natives have no parameter for one, so that
  // file serves as a key they can't read.
  const std::string mk = "cd '" + tmp.path +
                         "' && openssl genrsa -out key.pem 2048 2>/dev/null && "
                         "openssl genrsa -aes128 -passout pass:secret -out locked.pem 2048 2>/dev/null";
  ASSERT_EQ(system(mk.c_str()), 0);
  for (const std::string &message : {std::string("hello"), std::string(""), std::string(5000, 'z')}) {
    SCOPED_TRACE(message.size());
    // The temporary stream closes at the end of the statement, so the message is on disk before
    // openssl reads it.
    std::ofstream(msg, std::ios::binary) << message;
    const std::string cmd = "openssl dgst -sha256 -sign '" + key + "' -out '" + msg + ".sig' '" + msg + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    const std::string expected = slurp(msg + ".sig");
    // A 2048-bit RSA key gives signatures of 256 bytes. PKCS#1 v1.5 signing uses no randomness, so
    // the bytes can be compared exactly.
    ASSERT_EQ(expected.size(), 256u);
    // openssl hashes the message itself, whereas the native expects the finished digest.
    const std::string digest = run(qv_util_Crypto__sha256, message);
    EXPECT_EQ(run(qv_util_Crypto__sha256_sign_pkcs1, {digest, key}), expected);
    EXPECT_EQ(run(qv_util_Crypto__sha256_sign_pkcs1_hex, {digest, key}), hex(expected));
  }
  const std::string digest = run(qv_util_Crypto__sha256, "hello");
  // The input is the 32-byte digest: anything else is refused.
  for (const std::string &bad : {std::string(""), std::string("hello"), digest + "x", digest.substr(0, 31)})
    EXPECT_EQ(run(qv_util_Crypto__sha256_sign_pkcs1, {bad, key}), "error 20: unable to sign input");
  EXPECT_EQ(run(qv_util_Crypto__sha256_sign_pkcs1, {digest, locked}), "error 20: unable to parse keyfile");
  EXPECT_EQ(run(qv_util_Crypto__sha256_sign_pkcs1_hex, {digest, tmp.path + "/missing.pem"}),
            "error 20: unable to parse keyfile");
  // The message file exists but holds no key, and it gets the same error as a missing file.
  EXPECT_EQ(run(qv_util_Crypto__sha256_sign_pkcs1, {digest, msg}), "error 20: unable to parse keyfile");
}

}  // namespace
