// The SMTP client against a local stand-in server that records the
// dialogue: envelope, headers, dot-stuffing, STARTTLS and TLS from the
// first byte, AUTH PLAIN and LOGIN (only over TLS), replies of the wrong
// class, refused input and the trace log without credentials.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>


#include "foundation/base64.h"
#include "lib/io/tls_client.h"
#include "qv/log.h"
#include "tests/io/io_fixture.h"
#include "tests/io/stand_in.h"

// Declared with C linkage to match the name of the definition, so that the tests can hand the
// native method straight to call.
extern "C" void qv_io_Smtp__send(qv_machine_t *m);

namespace {

using namespace io_test;

// The two literals are joined by the compiler, so QV_SOURCE_DIR has to expand to a string literal.
const std::string kScript = QV_SOURCE_DIR "/tests/io/smtp_stand_in.py";

// The order of the members matters. They are built from top to bottom and destroyed in reverse:
// pki needs dir.path, and the servers, declared after both, are gone before the certificates and
// the directory with their logs.
struct Services {
  stand_in::TempDir dir;
  stand_in::Pki pki{dir.path};
  std::unique_ptr<stand_in::Server> plain, tls, data250, reject, drop_quit;
  bool started = false;
  Services() {
    // The script takes its arguments by position: log file, certificate, key, mode and, only when
    // there is one, a flag that makes the server misbehave.
    auto start = [&](const std::string &name, const char *mode, const char *flags) {
      std::vector<std::string> args = {log(name), pki.path("localhost.pem"), pki.path("localhost.key"), mode};
      if (flags != nullptr) args.push_back(flags);
      return std::make_unique<stand_in::Server>(dir.path, name, kScript, args);
    };
    plain = start("plain", "plain", nullptr);
    tls = start("tls", "tls", nullptr);
    data250 = start("data250", "plain", "data250");
    // This one speaks TLS because the client sends AUTH only over TLS. Over a plain connection it
    // would give up before the server could refuse.
    reject = start("reject", "tls", "reject-auth");
    drop_quit = start("drop_quit", "plain", "drop-quit");
    // The test CA is put into the environment before the CA store is started, so that the client
    // accepts the certificate for localhost.
    setenv("SSL_CERT_FILE", pki.path("ca.pem").c_str(), 1);
    started = qv_ssl_ca__start();
  }
  ~Services() {
    if (started) qv_ssl_ca__stop();
  }
  std::string log(const std::string &name) const { return dir.path + "/" + name + ".log"; }
  bool ready() const {
    // A port of 0 counts as a server that did not come up.
    return pki.ok && started && plain->port && tls->port && data250->port && reject->port && drop_quit->port;
  }
};

// A pointer and not a static object, so that the servers start with the suite and are stopped in
// TearDownTestSuite, not at some point during program exit.
Services *g_services = nullptr;

std::string b64(const std::string &s) {
  // The string is made as large as the encoder may need and then cut to the length it returns.
  std::string out(qv_crypto__base64_encode_len(s.size()), '\0');
  out.resize(qv_crypto__base64_encode(s.data(), s.size(), out.data()));
  return out;
}

// The defaults are a complete small mail, so a test sets only the fields it is about.
struct Mail {
  std::string from = "sender@example.test", subject = "Hello", body = "Body";
  bool html = false;
  std::vector<std::string> to = {"a@example.test"}, cc, bcc;
};

// As the tests use them, mode 0 is a plain connection, 1 is TLS from the first byte and 2 is
// STARTTLS; auth 0 is none, 1 is PLAIN and 2 is LOGIN. An Account written {} is therefore plain
// without a login.
struct Account {
  uint32_t mode = 0, auth = 0;  // SmtpMode, SmtpAuth values
  std::string user, pass;
};

class SmtpTest : public IoTest {
 protected:
  static void SetUpTestSuite() {
    if (g_services == nullptr) g_services = new Services();
  }
  static void TearDownTestSuite() {
    delete g_services;
    g_services = nullptr;
  }
  void SetUp() override {
    IoTest::SetUp();
    ASSERT_TRUE(g_services->ready()) << "the test certificates or a stand-in server could not be made";
    // The servers live on from test to test, so their records are removed here. Without this a
    // test could not compare a whole dialogue, or expect an empty one.
    for (const char *n : {"plain", "tls", "data250", "reject", "drop_quit"}) {
      std::filesystem::remove(g_services->log(n));
      std::filesystem::remove(g_services->log(n) + ".data");
    }
  }

  // The server marks each command with "C: " when it arrived in clear and with "T: " when it
  // arrived over TLS, which is how the tests see where encryption begins.
  static std::string dialogue(const char *server) { return stand_in::slurp(g_services->log(server)); }
  // The messages as received, with doubled dots and the final "." line still in place. Several
  // sends in one test are added one after the other, so a test that wants the later one has to cut
  // off the earlier.
  static std::string data(const char *server) { return stand_in::slurp(g_services->log(server) + ".data"); }

  void set_text(qv_object_t *o, uint32_t field, const std::string &s) {
    qv_object_t *v = qv_core_string__create_from(s.data(), s.size());
    EXPECT_TRUE(qv_object__set_at(o, field, (uint64_t)v, QV_OBJECT, m));
    // The object keeps its own reference to the String, so the one from creating it is given back
    // here.
    qv_object__un_mark(v, m);
  }
  void set_list(qv_object_t *o, uint32_t field, const std::vector<std::string> &list, bool always) {
    // An empty list normally leaves the field unset. Only the "to" list is passed with always, so
    // a mail without such recipients carries an empty Array there.
    if (list.empty() && !always) return;
    // 4 is only the starting capacity: LongLinesAndNonAsciiSubject passes 12 recipients.
    qv_object_t *a = qv_core_array__create_with_capacity(4);
    for (const std::string &s : list) {
      qv_object_t *v = qv_core_string__create_from(s.data(), s.size());
      qv_core_array__add_slot(a, (uint64_t)v, QV_OBJECT, m);
      qv_object__un_mark(v, m);
    }
    EXPECT_TRUE(qv_object__set_at(o, field, (uint64_t)a, QV_OBJECT, m));
    qv_object__un_mark(a, m);
  }
  // An enum value holds the index in the upper 32 bits and the type in the lower 32, so index 2
  // becomes 0x200000000 combined with the type id.
  static Val enum_value(uint32_t type, uint32_t index) { return Val{((uint64_t)index << 32) | type, QV_ENUM}; }

  // Sends the mail; "" or "error <code>: <message>".
  std::string send(const std::string &host, int port, const Account &acc, const Mail &mail) {
    // Fields are set by number, so these numbers must follow the order of the fields in io.Smtp:
    // host, port, mode, auth, user, password. A field added in the middle of the type would shift
    // them without any compile error.
    qv_object_t *smtp = object("io.Smtp");
    set_text(smtp, 0, host);
    EXPECT_TRUE(qv_object__set_at(smtp, 1, (uint64_t)port, QV_INT, m));
    Val mode = enum_value(qv_io_SmtpMode, acc.mode), auth = enum_value(qv_io_SmtpAuth, acc.auth);
    EXPECT_TRUE(qv_object__set_at(smtp, 2, mode.v, mode.tag, m));
    EXPECT_TRUE(qv_object__set_at(smtp, 3, auth.v, auth.tag, m));
    // An empty user or password leaves the field as object made it, so the failure cases test a
    // missing credential and not an empty string.
    if (!acc.user.empty()) set_text(smtp, 4, acc.user);
    if (!acc.pass.empty()) set_text(smtp, 5, acc.pass);
    // Here the order is from, subject, body, html, to, cc, bcc.
    qv_object_t *email = object("io.Email");
    set_text(email, 0, mail.from);
    set_text(email, 1, mail.subject);
    set_text(email, 2, mail.body);
    EXPECT_TRUE(qv_object__set_at(email, 3, mail.html ? 1 : 0, QV_BOOL, m));
    set_list(email, 4, mail.to, true);
    set_list(email, 5, mail.cc, false);
    set_list(email, 6, mail.bcc, false);
    drop(call(qv_io_Smtp__send, Obj(smtp), {Obj(email)}));
    qv_object__un_mark(smtp, m);
    qv_object__un_mark(email, m);
    return code == 0 ? "" : "error " + std::to_string(code) + ": " + message;
  }
};

// The message with the text of its Date header replaced by "<date>" when
// it has the form "Mon, 14 Dec 2026 18:02:03 GMT"; unchanged otherwise.
std::string with_date_masked(const std::string &d) {
  const size_t at = d.find("\r\nDate: ");
  if (at == std::string::npos) return d;
  // The 8 skips the CR LF and "Date: ". The search includes the CR LF so that the name matches
  // only at the start of a line.
  const size_t from = at + 8, end = d.find("\r\n", from);
  if (end == std::string::npos) return d;
  const std::string date = d.substr(from, end - from);
  char day[4] = {0}, month[4] = {0}, zone[4] = {0};
  int dd = 0, year = 0, h = 0, mi = 0, sec = 0, used = 0;
  // %n stores how far the scan came but is not counted in the result, so 8 means that all the
  // other fields were read. Together with the length of 29 this refuses trailing text and a day
  // without its leading zero: "Mon, 4 Dec 2026 18:02:03 GMT" has only 28 characters.
  if (sscanf(date.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", day, &dd, month, &year, &h, &mi,
             &sec, zone, &used) != 8 ||
      (size_t)used != date.size() || date.size() != 29)
    return d;
  const std::string days = "Sun Mon Tue Wed Thu Fri Sat", months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  // A second of 60 is let through for a leap second.
  if (days.find(day) == std::string::npos || months.find(month) == std::string::npos || std::string(zone) != "GMT" ||
      dd < 1 || dd > 31 || h > 23 || mi > 59 || sec > 60)
    return d;
  return d.substr(0, from) + "<date>" + d.substr(end);
}

// The message with its Message-ID header's text replaced by "<id>", the
// text itself in `id`; unchanged when there is no such header.
std::string with_id_masked(const std::string &d, std::string *id) {
  // Finds the first such header only. For a later message in the same data the caller passes the
  // tail, as PlainWithoutAuth does.
  const size_t at = d.find("\r\nMessage-ID: ");
  if (at == std::string::npos) return d;
  const size_t from = at + 14, end = d.find("\r\n", from);
  if (end == std::string::npos) return d;
  *id = d.substr(from, end - from);
  return d.substr(0, from) + "<id>" + d.substr(end);
}

TEST_F(SmtpTest, StartTlsLoginEnvelopeHeadersAndDotStuffing) {
  Mail mail;
  mail.to = {"a@example.test", "b@example.test"};
  mail.cc = {"c@example.test"};
  mail.bcc = {"hidden@example.test"};
  mail.subject = "Quarterly figures";
  // The body mixes LF, CR LF and a lone CR, and its last line has no end at all. The line holding
  // just "." matters most: sent as it is, it would end the message early and the server would take
  // the rest for commands.
  mail.body = ".starts with a dot\n.\r\nmiddle\rbare CR\n..two\nlast";
  const int port = g_services->plain->port;
  ASSERT_EQ(send("localhost", port, {2, 2, "user@example.test", "s3cret pass"}, mail), "");
  char host[256] = {0};
  // One byte less than the buffer, which is all zeros, so the name is terminated even if it is cut
  // short.
  gethostname(host, sizeof host - 1);
  const std::string h(host);
  // EHLO is sent a second time because the session starts afresh after STARTTLS. User and password
  // follow only on "T: " lines, and the cc and bcc recipients get a RCPT TO like the others.
  EXPECT_EQ(dialogue("plain"), "C: EHLO " + h + "\nC: STARTTLS\nT: EHLO " + h +
                                   "\nT: AUTH LOGIN\nT: " + b64("user@example.test") + "\nT: " + b64("s3cret pass") +
                                   "\nT: MAIL FROM: <sender@example.test>\n"
                                   "T: RCPT TO: <a@example.test>\nT: RCPT TO: <b@example.test>\n"
                                   "T: RCPT TO: <c@example.test>\nT: RCPT TO: <hidden@example.test>\n"
                                   "T: DATA\nT: QUIT\n");
  const std::string d = data("plain");
  const std::string head =
      "MIME-Version: 1.0\r\nDate: <date>\r\nMessage-ID: <id>\r\n"
      "From: sender@example.test\r\nTo: a@example.test, b@example.test\r\nCc: c@example.test\r\n"
      "Subject: Quarterly figures\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n";
  std::string id;
  // Date and Message-ID differ from send to send. Once they are masked, the rest of the header can
  // be compared byte for byte, including its order.
  const std::string masked = with_id_masked(with_date_masked(d), &id);
  // Unique to the send, at the sender's domain.
  EXPECT_TRUE(std::regex_match(id, std::regex("<[0-9]+\\.[0-9]+\\.[0-9]+@example\\.test>"))) << id;
  ASSERT_EQ(masked.substr(0, head.size()), head) << d;
  // Lines that begin with "." get one more; every line ends in CR LF.
  EXPECT_EQ(masked.substr(head.size()), "..starts with a dot\r\n..\r\nmiddle\r\nbare CR\r\n...two\r\nlast\r\n.\r\n");
  // The bcc address was in the envelope above, but the message itself must not show it to the
  // other recipients.
  EXPECT_EQ(d.find("hidden"), std::string::npos);
}

std::string unb64(const std::string &s) {
  std::string out(qv_crypto__base64_decode_len(s.size()), '\0');
  out.resize(qv_crypto__base64_decode(s.data(), s.size(), reinterpret_cast<uint8_t *>(out.data())));
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. That text must not be empty, or the loop would not end.
std::string replaced(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// What mail servers pass on unchanged: lines of at most 998 bytes and
// headers in ASCII. A non-ASCII subject goes as encoded words of whole
// characters, a body with a longer line in base64, and a long list of
// recipients folded over several lines.
TEST_F(SmtpTest, LongLinesAndNonAsciiSubject) {
  Mail mail;
  // The characters take two or three bytes each, so cutting the subject at a fixed number of bytes
  // could split one.
  mail.subject = "R\xc3\xa9sum\xc3\xa9 du trimestre \xe5\xa3\xb2\xe4\xb8\x8a\xe9\xab\x98 \xe2\x80\x94 "
                 "with a tail of words long enough to need more than one encoded word";
  // 3000 bytes without a line end, well over the 998 allowed, which is what makes the client
  // choose base64 for the body.
  std::string row;
  for (int i = 0; i < 3000; i++) row += (char)('a' + i % 26);
  mail.body = ".first\n<table>" + row + "</table>\r\nlast \xc3\xa9";
  mail.to.clear();
  // Joined by ", " the twelve addresses come to 300 characters, so the To header cannot fit on one
  // line of 78.
  for (int i = 0; i < 12; i++) mail.to.push_back("recipient" + std::to_string(i) + "@example.test");
  ASSERT_EQ(send("localhost", g_services->plain->port, {}, mail), "");
  const std::string d = data("plain");
  for (size_t start = 0, end; (end = d.find("\r\n", start)) != std::string::npos; start = end + 2)
    EXPECT_LE(end - start, 998u) << d.substr(start, 60);
  const size_t split = d.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << d;
  // The head keeps the CR LF of its last header, so that header can be found and measured like the
  // others. The body starts behind the blank line.
  const std::string head = d.substr(0, split + 2), body = d.substr(split + 4);
  // Compared as unsigned, since where char is signed a byte from 0x80 up would be negative and
  // pass.
  for (char c : head) ASSERT_LT((unsigned char)c, 0x80) << head;
  // A folded header continues on a line that starts with a space. Joining those lines gives one
  // line per header for the searches below, while the limit of 78 is checked on the head as sent.
  const std::string unfolded = replaced(head, "\r\n ", " ");

  std::string joined;
  for (const std::string &a : mail.to) joined += (joined.empty() ? "" : ", ") + a;
  EXPECT_NE(unfolded.find("\r\nTo: " + joined + "\r\n"), std::string::npos) << head;
  for (size_t start = 0, end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2)
    EXPECT_LE(end - start, 78u) << head.substr(start, end - start);

  const size_t at = unfolded.find("\r\nSubject: ");
  ASSERT_NE(at, std::string::npos) << head;
  const size_t from = at + 11, to = unfolded.find("\r\n", from);
  std::string subject;
  // The blanks between encoded words are not part of the subject, so the words are split at them
  // and the decoded pieces joined with nothing in between.
  std::istringstream words(unfolded.substr(from, to - from));
  for (std::string w; words >> w;) {
    ASSERT_EQ(w.rfind("=?UTF-8?B?", 0), 0u) << w;
    ASSERT_EQ(w.substr(w.size() - 2), "?=") << w;
    EXPECT_LE(w.size(), 75u);
    // The prefix "=?UTF-8?B?" has 10 characters and the closing "?=" has 2, so the payload starts
    // at 10 and is 12 shorter than the word.
    const std::string piece = unb64(w.substr(10, w.size() - 12));
    // Whole characters: no piece starts with a continuation byte.
    EXPECT_NE((unsigned char)piece[0] & 0xC0, 0x80) << w;
    subject += piece;
  }
  EXPECT_EQ(subject, mail.subject);

  EXPECT_NE(head.find("\r\nContent-Transfer-Encoding: base64\r\n"), std::string::npos) << head;
  ASSERT_GE(body.size(), 5u);
  ASSERT_EQ(body.substr(body.size() - 5), "\r\n.\r\n");
  // The line ends inside the text have become CR LF before encoding, but ".first" keeps its single
  // dot: the lines on the wire are base64, which has no ".", so there is nothing to double.
  EXPECT_EQ(unb64(replaced(body.substr(0, body.size() - 5), "\r\n", "")),
            ".first\r\n<table>" + row + "</table>\r\nlast \xc3\xa9");
}

TEST_F(SmtpTest, TlsFromTheFirstBytePlainAuthHtml) {
  Mail mail;
  mail.html = true;
  mail.body = "<p>hi</p>";
  ASSERT_EQ(send("localhost", g_services->tls->port, {1, 1, "u", "p"}, mail), "");
  const std::string log = dialogue("tls");
  // The very first command is already marked "T: ", unlike with STARTTLS, where an EHLO in clear
  // comes before.
  EXPECT_EQ(log.rfind("T: EHLO ", 0), 0u) << log;
  // The length 4 is needed because the text contains zero bytes. PLAIN sends an empty identity,
  // the user and the password, separated by zeros.
  EXPECT_NE(log.find("\nT: AUTH PLAIN " + b64(std::string("\0u\0p", 4)) + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("C: "), std::string::npos) << log;
  // The blank line follows Content-Type directly, so a short ASCII body goes out as it is, without
  // a Content-Transfer-Encoding header.
  EXPECT_NE(data("tls").find("\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n<p>hi</p>\r\n.\r\n"),
            std::string::npos);
  // No Cc header without cc addresses.
  EXPECT_EQ(data("tls").find("Cc:"), std::string::npos);
}

TEST_F(SmtpTest, PlainWithoutAuth) {
  ASSERT_EQ(send("127.0.0.1", g_services->plain->port, {0, 0, "", ""}, Mail{}), "");
  Mail odd;
  odd.from = "postmaster";  // no domain for the Message-ID: the host name stands there
  ASSERT_EQ(send("127.0.0.1", g_services->plain->port, {0, 0, "", ""}, odd), "");
  std::string first, second;
  const std::string both = data("plain");
  // Only the id is wanted here; the masked text is dropped.
  with_id_masked(both, &first);
  // The data holds both messages. The tail starts at the end mark of the first, so the id found is
  // that of the second.
  with_id_masked(both.substr(both.find("\r\n.\r\n")), &second);
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(first.substr(first.find('@')), "@example.test>");
  const std::string domain = second.substr(second.find('@'));
  EXPECT_TRUE(domain == "@" + std::string(host) + ">" || domain == "@localhost>") << second;
  // Only the parts before the "@" are compared. The domains differ anyway and would hide a
  // repeated number.
  EXPECT_NE(first.substr(0, first.find('@')), second.substr(0, second.find('@')));
  const std::string log = dialogue("plain");
  EXPECT_NE(log.find("C: MAIL FROM: <sender@example.test>\nC: RCPT TO: <a@example.test>\nC: DATA\nC: QUIT\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("AUTH"), std::string::npos);
}

TEST_F(SmtpTest, Failures) {
  const int plain = g_services->plain->port;
  const int closed = stand_in::closed_port();
  // All the failures below give the caller this same error, with host and port but not the reason.
  const auto expected = [](const std::string &host, int port) {
    return "error 20: can't execute smtp request to " + host + " with port: " + std::to_string(port);
  };
  // A line break inside an address or a subject would let the rest of the text pass as a command
  // or header of its own. In crlf_to the bad address comes second, so the list has to be checked
  // in full before the first command goes out.
  Mail crlf_from, crlf_to, crlf_subject, crlf_bcc;
  crlf_from.from = "a@x\r\nRCPT TO: <evil@x>";
  crlf_to.to = {"ok@x", "b@x>\r\nDATA"};
  crlf_subject.subject = "Hi\r\nBcc: evil@x";
  crlf_bcc.bcc = {"b@x\n"};
  struct Case {
    const char *what;
    int port;
    Account acc;
    Mail mail;
    const char *server;  // whose dialogue must stay empty, or null
  };
  // The cases that name "plain" must be refused before anything is sent, not even EHLO. Port 70000
  // lies above 65535, the highest there is.
  const Case cases[] = {
      {"AUTH over a plain connection", plain, {0, 1, "u", "p"}, Mail{}, "plain"},
      {"AUTH LOGIN without a password", plain, {2, 2, "u", ""}, Mail{}, "plain"},
      {"AUTH PLAIN without a user", plain, {2, 1, "", "p"}, Mail{}, "plain"},
      {"CR LF in the sender", plain, {}, crlf_from, "plain"},
      {"CR LF in a recipient", plain, {}, crlf_to, "plain"},
      {"CR LF in the subject", plain, {}, crlf_subject, "plain"},
      {"LF in a bcc address", plain, {}, crlf_bcc, "plain"},
      {"DATA answered with 250", g_services->data250->port, {}, Mail{}, nullptr},
      {"AUTH refused", g_services->reject->port, {1, 1, "u", "p"}, Mail{}, nullptr},
      {"refused connection", closed, {}, Mail{}, nullptr},
      {"port out of range", 70000, {}, Mail{}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send("localhost", c.port, c.acc, c.mail), expected("localhost", c.port));
    if (c.server != nullptr) {
      EXPECT_EQ(dialogue(c.server), "");
    }
  }
  // The server answering DATA with 250: nothing was delivered, no QUIT.
  EXPECT_EQ(data("data250"), "");
  EXPECT_EQ(dialogue("data250").find("QUIT"), std::string::npos);
  // STARTTLS against a certificate for another name.
  EXPECT_EQ(send("127.0.0.1", plain, {2, 0, "", ""}, Mail{}), expected("127.0.0.1", plain));
  EXPECT_EQ(dialogue("plain").find("MAIL"), std::string::npos);
}

// Addresses written "Name <address>", as headers may hold them: the
// envelope takes the address alone, the headers the text as given.
TEST_F(SmtpTest, AddressesWithNames) {
  Mail mail;
  mail.from = "Shop Team <shop@example.test>";
  mail.to = {"Ann Example <ann@example.test>", "bob@example.test"};
  // The comma is inside the quotes, so this must stay one recipient and not become two.
  mail.cc = {"\"Doe, Carl\" <carl@example.test>"};
  mail.bcc = {"Hidden <hidden@example.test>"};
  ASSERT_EQ(send("localhost", g_services->plain->port, {}, mail), "");
  const std::string log = dialogue("plain");
  EXPECT_NE(log.find("C: MAIL FROM: <shop@example.test>\nC: RCPT TO: <ann@example.test>\n"
                     "C: RCPT TO: <bob@example.test>\nC: RCPT TO: <carl@example.test>\n"
                     "C: RCPT TO: <hidden@example.test>\nC: DATA\n"),
            std::string::npos)
      << log;
  const std::string d = data("plain");
  EXPECT_NE(d.find("\r\nFrom: Shop Team <shop@example.test>\r\n"
                   "To: Ann Example <ann@example.test>, bob@example.test\r\n"
                   "Cc: \"Doe, Carl\" <carl@example.test>\r\n"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("@example.test>\r\nFrom: "), std::string::npos) << d;  // the Message-ID's domain
  EXPECT_EQ(d.find("Hidden"), std::string::npos);

  // A name outside ASCII goes as encoded words, without its quotes; an
  // address outside ASCII is left to the server to take or refuse.
  Mail names;
  names.from = "J\xc3\xb6rg M\xc3\xbcller <jorg@example.test>";
  // The literal is split before the e because a hex escape takes in as many hex digits as follow,
  // and e is one.
  names.to = {"\"Ren\xc3\xa9" "e\" <renee@example.test>", "Plain Name <plain@example.test>"};
  ASSERT_EQ(send("localhost", g_services->plain->port, {}, names), "");
  // The server adds this message behind the first, so the part already checked is cut off.
  const std::string e = data("plain").substr(d.size());
  const std::string from = "=?UTF-8?B?" + b64("J\xc3\xb6rg M\xc3\xbcller") + "?= <jorg@example.test>";
  const std::string to = "=?UTF-8?B?" + b64("Ren\xc3\xa9" "e") + "?= <renee@example.test>";
  EXPECT_NE(e.find("\r\nFrom: " + from + "\r\nTo: " + to + ", Plain Name <plain@example.test>\r\n"), std::string::npos)
      << e;
  EXPECT_NE(dialogue("plain").find("C: MAIL FROM: <jorg@example.test>\nC: RCPT TO: <renee@example.test>\n"),
            std::string::npos);
}

// A message to bcc addresses only has no To header: an empty one is not
// valid mail. Every recipient is still in the envelope.
TEST_F(SmtpTest, BccOnlyMessageHasNoToHeader) {
  // Sizes from before the send, so that only what this mail adds is looked at.
  const size_t before = data("plain").size();
  const size_t logged = dialogue("plain").size();
  Mail mail;
  mail.to = {};
  mail.bcc = {"hidden@example.test", "other@example.test"};
  ASSERT_EQ(send("127.0.0.1", g_services->plain->port, {}, mail), "");
  const std::string d = data("plain").substr(before);
  // Subject comes straight after From, which shows that neither a To nor a Cc header was written.
  EXPECT_NE(d.find("\r\nFrom: sender@example.test\r\nSubject: Hello\r\n"), std::string::npos) << d;
  EXPECT_EQ(d.find("To:"), std::string::npos) << d;
  EXPECT_EQ(d.find("hidden"), std::string::npos) << d;
  const std::string log = dialogue("plain").substr(logged);
  EXPECT_NE(log.find("C: RCPT TO: <hidden@example.test>\nC: RCPT TO: <other@example.test>\nC: DATA\n"),
            std::string::npos)
      << log;
}

// Once the server has taken the message the mail is sent, even when the
// server closes on QUIT without answering it: reporting a failure would
// make the caller send it again.
TEST_F(SmtpTest, SentOnceTheMessageIsTaken) {
  ASSERT_EQ(send("localhost", g_services->drop_quit->port, {}, Mail{}), "");
  // The closing "." line shows that the server had the whole message before it dropped the
  // connection.
  EXPECT_NE(data("drop_quit").find("\r\n\r\nBody\r\n.\r\n"), std::string::npos) << data("drop_quit");
  EXPECT_NE(dialogue("drop_quit").find("C: DATA\nC: QUIT\n"), std::string::npos) << dialogue("drop_quit");
}

TEST_F(SmtpTest, HostMustBeAStringAndPortAnInt) {
  qv_object_t *smtp = object("io.Smtp");
  qv_object_t *email = object("io.Email");
  // No field has been set, so there is no host or port to put into a message. That is why the text
  // stays empty here, unlike in Failures.
  drop(call(qv_io_Smtp__send, Obj(smtp), {Obj(email)}));
  EXPECT_EQ(code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(message, "");
  qv_object__un_mark(smtp, m);
  qv_object__un_mark(email, m);
}

TEST_F(SmtpTest, TraceLogShowsCommandsButNoCredentials) {
  char path[] = "/tmp/qv_smtp_trace_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The trace goes to the machine's out_fd, so the file stands in for it during the two sends. It
  // is set back to 1 before fd is closed, or the machine would keep a dead descriptor.
  m->out_fd = fd;
  m->log_level = QV_LOG_TRACE;
  // The two sends cover both ways a password travels: LOGIN sends user and password on lines of
  // their own, PLAIN sends them in one piece.
  ASSERT_EQ(send("localhost", g_services->plain->port, {2, 2, "someone", "pa55word"}, Mail{}), "");
  ASSERT_EQ(send("localhost", g_services->tls->port, {1, 1, "someone", "pa55word"}, Mail{}), "");
  m->out_fd = 1;
  close(fd);
  const std::string log = stand_in::slurp(path);
  unlink(path);
  EXPECT_NE(log.find("EHLO "), std::string::npos) << log;
  EXPECT_NE(log.find("MAIL FROM: <sender@example.test>"), std::string::npos) << log;
  // The reply to EHLO has several lines, and the trace puts them on one, with two blanks in place
  // of each line end.
  EXPECT_NE(log.find("250-stand-in greets you  250-AUTH PLAIN LOGIN  250-STARTTLS  250 8BITMIME"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("AUTH LOGIN"), std::string::npos) << log;
  // The encoded forms count as secrets too, since base64 can be undone by anyone. The 17 bytes of
  // the PLAIN text are two zeros, 7 for the user and 8 for the password.
  for (const std::string &secret : {b64("someone"), b64("pa55word"), b64(std::string("\0someone\0pa55word", 17)),
                                    std::string("pa55word")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
