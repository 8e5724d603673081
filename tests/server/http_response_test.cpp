// The answers built in a slot's buffer and the URL codec.
#include <gtest/gtest.h>

#include <string>

#include "qv/memory.h"
#include "qv/string.h"
#include "server/server.h"
#include "tests/support/exhaust_memory.h"

namespace {

// Owns the answer buffer of one request. It starts zeroed, the builders fill it, and the
// destructor releases it by the capacity it has reached by then.
struct Slot {
  qv_request_t r{};
  ~Slot() { qv_free_tls(r.buffer.data, r.buffer.capacity); }
  std::string text() const { return std::string((const char *)r.buffer.data, r.buffer.size); }
  bool cursor_at_start() const { return r.buffer.cursor == r.buffer.data; }
};

TEST(HttpResponse, OkHeadAndItsLengthField) {
  Slot s;
  s.r.flags = QV_REQ_KEEP_ALIVE;
  // The returned value marks where the length goes. The body is appended between the two calls, so
  // its size is known only when gen_ok_end fills the field in.
  const uint32_t field = qv_http__gen_ok_header(&s.r, QV_KIND_JSON);
  qv_buffer__add_cstr(&s.r.buffer, "42");
  qv_http__gen_ok_end(&s.r, field);
  // The length sits right-aligned in a field 16 wide: 15 spaces and "2" for the two bytes of "42".
  // A fixed width lets the number be written afterwards without moving the body.
  EXPECT_EQ(s.text(),
            std::string("HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nAccess-Control-Allow-Origin: *\r\n"
            "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\nContent-Length: ") + std::string(15, ' ') + "2\r\n\r\n42");
  EXPECT_TRUE(s.cursor_at_start());
  // An empty body; no keep-alive; no-store.
  s.r.flags = QV_REQ_NO_STORE;
  // The slot is used again without clearing, so the exact match below also proves that a new head
  // replaces the old answer instead of following it.
  const uint32_t f2 = qv_http__gen_ok_header(&s.r, QV_KIND_HTML);
  qv_http__gen_ok_end(&s.r, f2);
  EXPECT_EQ(s.text(),
            std::string("HTTP/1.0 200 OK\r\nCache-Control: No-Store\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Access-Control-Allow-Origin: *\r\nConnection: close\r\nContent-Length: ") + std::string(15, ' ') + "0\r\n\r\n");
  // A known length at once.
  s.r.flags = 0;
  // With the length given up front no padding is needed, so the digits follow the single space
  // directly.
  qv_http__gen_ok(&s.r, QV_KIND_BINARY, 1234);
  EXPECT_NE(s.text().find("Content-Length: 1234\r\n\r\n"), std::string::npos) << s.text();
  EXPECT_TRUE(s.cursor_at_start());
}

// A value whose JSON text cannot be had whole is a 500, never a 200 with a
// part of it.
TEST(HttpResponse, AValueWhoseTextCannotBeHadIsAnInternalError) {
  if (!test_support::kCanExhaustMemory) GTEST_SKIP() << "the sanitizer's shadow needs the whole address space";
  Slot slot;
  qv_server_t server{};
  qv_object_t *text = nullptr;
  const int status = test_support::with_memory_exhausted(
      {1u << 20, 64u << 10},
      [&]() {
        // The JSON text needs at least these 64 MiB again plus two quotes, 67108866 bytes, which
        // must not be obtainable once memory is exhausted.
        const std::string big(64u << 20, 'a');
        text = qv_core_string__create_from(big.data(), big.size());
        // The codes tell the failures apart: 2 means the string was never made, 1 below means the
        // answer was wrong.
        return text == nullptr ? 2 : 0;
      },
      [&]() {
        qv_server__send_value(&slot.r, &server, reinterpret_cast<uint64_t>(text), QV_OBJECT);
        const std::string answer = slot.text();
        // rfind with position 0 tests for a prefix only, without searching the rest of a possibly
        // huge answer.
        if (answer.rfind("HTTP/1.0 500 Internal Error\r\n", 0) != 0) {
          // Cut to 200 bytes, since a wrong answer may carry the 64 MiB text.
          fprintf(stderr, "%s\n", answer.substr(0, 200).c_str());
          return 1;
        }
        return 0;
      });
  EXPECT_EQ(status, 0);
}

TEST(HttpResponse, ShortAnswers) {
  Slot s;
  struct Case {
    void (*build)(qv_request_t *);
    const char *status;
  } cases[] = {
      {qv_http__gen_error_bad_request, "HTTP/1.0 400 Bad Request\r\n"},
      {qv_http__gen_error_unauthorized, "HTTP/1.0 401 Unauthorized\r\n"},
      {qv_http__gen_error_forbidden, "HTTP/1.0 403 Forbidden\r\n"},
      {qv_http__gen_error_not_implemented, "HTTP/1.0 501 Not Implemented\r\n"},
      {qv_http__gen_error_not_found, "HTTP/1.0 404 Not Found\r\n"},
      {qv_http__gen_error_too_large, "HTTP/1.0 413 Payload Too Large\r\n"},
      {qv_http__gen_error_uri_too_long, "HTTP/1.0 414 URI Too Long\r\n"},
      {qv_http__gen_error_head_too_large, "HTTP/1.0 431 Request Header Fields Too Large\r\n"},
      {qv_http__gen_error_service_unavailable, "HTTP/1.0 503 Service Unavailable\r\n"},
      {qv_http__gen_error_version_not_supported, "HTTP/1.0 505 HTTP Version Not Supported\r\n"},
  };
  // The flags are still zero here, and these answers then have no Connection line at all, unlike
  // the 200 head, which says close.
  for (const Case &c : cases) {
    c.build(&s.r);
    EXPECT_EQ(s.text(), std::string(c.status) + "Access-Control-Allow-Origin: *\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(s.cursor_at_start());
  }
  // A kept connection says so.
  s.r.flags = QV_REQ_KEEP_ALIVE;
  qv_http__gen_error_not_found(&s.r);
  EXPECT_NE(s.text().find("Connection: keep-alive\r\n"), std::string::npos);
  // The interim answer has no length: the final one follows.
  qv_http__gen_continue(&s.r);
  // QV_REQ_KEEP_ALIVE is still set, yet the exact text shows that the interim answer leaves the
  // Connection line out.
  EXPECT_EQ(s.text(), "HTTP/1.0 100 Continue\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
  // 204 and 304 carry no length either.
  qv_http__gen_options_response(&s.r);
  EXPECT_EQ(s.text().find("Content-Length"), std::string::npos);
  EXPECT_EQ(s.text().rfind("HTTP/1.0 204 No Content\r\n", 0), 0u);
  qv_http__gen_files_unchanged(&s.r, QV_KIND_BINARY, 77);
  EXPECT_EQ(s.text().find("Content-Length"), std::string::npos);
  EXPECT_NE(s.text().find("ETag: \"77\"\r\n"), std::string::npos);
  // The length comes before the tag here: 10 is the Content-Length, and 77 is the number quoted in
  // the ETag.
  qv_http__gen_files(&s.r, QV_KIND_BINARY, 10, 77);
  EXPECT_NE(s.text().find("Content-Length: 10\r\n\r\n"), std::string::npos);
}

TEST(UrlCodec, DecodeAndEncode) {
  struct Case {
    // Malformed or cut-off escapes stay as they are, and a plus is not turned into a space.
    const char *in, *out;
  } decode[] = {{"a%2Fb", "a/b"}, {"%zz", "%zz"}, {"%4", "%4"}, {"ab%4", "ab%4"}, {"%41%42", "AB"}, {"a+b", "a+b"}};
  for (const Case &c : decode) {
    std::string t = c.in;
    // The decoder works in place. The length passed below leaves this terminator out, so in "%4"
    // it must not be read as the missing second digit.
    t.push_back('\0');
    const uint32_t n = qv_http__url_decode(t.data(), (uint32_t)strlen(c.in));
    EXPECT_EQ(std::string(t.data(), n), c.out) << c.in;
    // For "%41%42" n is 2, where the input held '1', so the decoder itself must have written the
    // terminator.
    EXPECT_EQ(t[n], '\0');
  }
  char out[64];
  const char c3[] = "\xc3";
  // The byte 0xC3 is negative where char is signed, and must still give exactly two hex digits.
  EXPECT_EQ(std::string(out, qv_http__url_encode(c3, 1, out)), "%C3");
  EXPECT_EQ(std::string(out, qv_http__url_encode("a b~", 4, out)), "a%20b~");
  // The worst case is three bytes for each input byte plus one: 5 * 3 + 1 = 16.
  EXPECT_EQ(qv_http__url_encode_len(5), 16u);
}

}  // namespace
