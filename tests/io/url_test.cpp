// URLs: Url.parse into the Url type, the split of a request URL for the
// HTTP client, and percent-encoding.
#include <gtest/gtest.h>

#include "lib/io/http_client.h"
#include "tests/io/io_fixture.h"

extern "C" void qv_io_Url__parse(qv_machine_t *m);

namespace {

using namespace io_test;

class UrlTest : public IoTest {
 protected:
  std::string parsed(const std::string &text) {
    Val r = call_static(qv_io_Url__parse, {S(text)});
    std::string s = code != 0 ? "error: " + message : json(r);
    drop(r);
    return s;
  }
};

TEST_F(UrlTest, Parse) {
  struct Case {
    const char *text, *json;
  };
  const Case cases[] = {
      {"https://h:8443/p%20q?x=1&y=%41#top",
       R"({"_type":"io.Url","protocol":"https","host":"h","port":8443,"path":"/p q","params":{"x":"1","y":"A"},"hash":"#top"})"},
      {"word", R"({"_type":"io.Url"})"},
      {"", R"({"_type":"io.Url"})"},
      {"   ", R"({"_type":"io.Url"})"},
      {"h?x=1", R"({"_type":"io.Url","host":"h","params":{"x":"1"}})"},
      {"h#frag", R"({"_type":"io.Url","host":"h","hash":"#frag"})"},
      {"  http://example.org  ", R"({"_type":"io.Url","protocol":"http","host":"example.org"})"},
      {"http:// spaced/a", R"({"_type":"io.Url","protocol":"http","host":"spaced","path":"/a"})"},
      {"example.org:8080/a/b", R"({"_type":"io.Url","host":"example.org","port":8080,"path":"/a/b"})"},
      // Without digits the port stays absent; what follows the ":" is the path.
      {"h:/a", R"({"_type":"io.Url","host":"h","path":"/a"})"},
      {"h: 81 /a", R"({"_type":"io.Url","host":"h","port":81,"path":"/a"})"},
      // A ":" not followed by "//" is no protocol.
      {"mailto:someone", R"({"_type":"io.Url","host":"mailto","path":"someone"})"},
      // Decoding: %XX of either case, other "%" and "+" kept; no lower-casing.
      {"HTTP://H%41st/%2fa+b%zz%4", R"({"_type":"io.Url","protocol":"HTTP","host":"HAst","path":"//a+b%zz%4"})"},
      // Pairs: a later name wins, the value's leading spaces are skipped, an
      // "&" before "=" belongs to the name, text without "=" ends the query.
      {"h/p?a=1&a=2&b= 3", R"({"_type":"io.Url","host":"h","path":"/p","params":{"b":"3","a":"2"}})"},
      {"h/p?n&m=v", R"({"_type":"io.Url","host":"h","path":"/p","params":{"n&m":"v"}})"},
      {"h/p?a=1&flag#f", R"({"_type":"io.Url","host":"h","path":"/p","params":{"a":"1"},"hash":"#f"})"},
      {"h/p?flag", R"({"_type":"io.Url","host":"h","path":"/p"})"},
      {"h/p?e=", R"({"_type":"io.Url","host":"h","path":"/p","params":{"e":""}})"},
      {"h/p?k%3D=v%26w", R"({"_type":"io.Url","host":"h","path":"/p","params":{"k=":"v&w"}})"},
      // An IPv6 address in brackets is the host.
      {"http://[::1]:8080/a?b=1#f",
       R"({"_type":"io.Url","protocol":"http","host":"[::1]","port":8080,"path":"/a","params":{"b":"1"},"hash":"#f"})"},
      {"[fe80::1]/x", R"({"_type":"io.Url","host":"[fe80::1]","path":"/x"})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.json);
  }
  EXPECT_EQ(parsed("x").rfind("{", 0), 0u);
}

TEST_F(UrlTest, NotAString) {
  drop(call_static(qv_io_Url__parse, {Int(3)}));
  EXPECT_EQ(code, (uint32_t)QV_ERROR_WRONG_PARAM_TYPE);
}

TEST(RequestUrl, Split) {
  struct Case {
    const char *url;
    uint8_t tls;
    int32_t port;
    const char *host, *path, *query;
  };
  const Case cases[] = {
      {"https://example.org", 1, 443, "example.org", "", ""},
      {"example.org:8080/a?b=1", 0, 8080, "example.org", "/a", "?b=1"},
      {"  http:// h/x?y?z  ", 0, 80, "h", "/x?y", "?z"},
      {"http://h:/p#f", 0, 80, "h", "/p#f", ""},
      {"https://h:99999999999/", 1, 9999999, "h", "/", ""},
      // A query or a fragment ends the host.
      {"http://h?x=1", 0, 80, "h", "", "?x=1"},
      {"h#f", 0, 80, "h", "#f", ""},
      // An IPv6 address in brackets.
      {"http://[::1]:8080/a?b=1", 0, 8080, "::1", "/a", "?b=1"},
      {"https://[2001:db8::5]", 1, 443, "2001:db8::5", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    qv_http_request_t r{};
    qv_http_url__parse(&r, c.url, (uint32_t)strlen(c.url));
    EXPECT_EQ(r.tls, c.tls);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(std::string(r.host, r.host_len), c.host);
    EXPECT_EQ(std::string(r.path, r.path_len), c.path);
    EXPECT_EQ(std::string(r.query, r.query_len), c.query);
  }
}

TEST(PercentCoding, BothWays) {
  struct Case {
    std::string in, out;
  };
  for (const Case &c : {Case{"a%2Fb", "a/b"}, Case{"%zz", "%zz"}, Case{"x%4", "x%4"}, Case{"%41%42", "AB"},
                        Case{"a+b", "a+b"}, Case{"%", "%"}, Case{"%c3%A9", "\xc3\xa9"}}) {
    std::string t = c.in;
    t.resize(qv_io_url__percent_decode(t.data(), (uint32_t)t.size()));
    EXPECT_EQ(t, c.out) << c.in;
  }
  char out[64];
  const std::string in = "a b~\xc3-_.Z9/";
  EXPECT_EQ(std::string(out, qv_io_url__percent_encode(in.data(), (uint32_t)in.size(), out)), "a%20b~%C3-_.Z9%2F");
}

}  // namespace
