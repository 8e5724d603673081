// Iban: real numbers of several countries, invalid ones (check digits,
// length, characters), the getters, the invalid Iban, the stored form and
// its loader's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv/std_types.h"
#include "qv/util_iban.h"
#include "tests/support/std_world.h"

extern "C" {
// With C linkage the linker does not compare parameter types, so these declarations must match the
// definitions exactly. The loader and saver differ from the rest: they work on buffers and slots
// directly and are not called through the machine's argument passing.
void qv_util_Iban__new(qv_machine_t *);
void qv_util_Iban__getIban(qv_machine_t *);
void qv_util_Iban__getCountry(qv_machine_t *);
void qv_util_Iban__getBank(qv_machine_t *);
void qv_util_Iban__getAccount(qv_machine_t *);
void qv_util_Iban__isValid(qv_machine_t *);
void qv_util_Iban__save(qv_object_t *, qv_buffer_t *, const qv_program_t *);
qv_type_t qv_util_Iban__load(qv_slot_t *, qv_block_t *, qv_buffer_t *, const qv_machine_t *);
}

namespace {

using namespace qv_test;

// parts() returns the Iban itself as its last element, so the result's JSON shows how the object
// is encoded next to its plain parts. bad() changes only the last digit, 32 to 33; that digit has
// six digits behind it in the standard check, so the remainder modulo 97 moves from 1 to 28.
const char kProject[] =
    "use util;\n"
    "fn parts(): Array<any> {\n"
    "  var i = Iban::new(\"GB82 WEST 1234 5698 7654 32\");\n"
    "  return [i.getIban(), i.getCountry(), i.getBank(), i.getAccount(), i.isValid(), i];\n"
    "}\n"
    "fn bad() { Iban::new(\"GB82 WEST 1234 5698 7654 33\"); }\n"
    "fn main() { }\n";

// The written form goes in; the other fields are what the getters must return. Bank and account
// need not cover the whole number: for GB82WEST12345698765432 the bank is WEST and the account
// 98765432, and 123456 belongs to neither. Costa Rica appears with 22 and with 21 characters, and
// both give bank 152 and the same account.
struct Valid {
  const char *written, *text, *country, *bank, *account;
};

// Published example numbers; bank and account cut by the country's row.
const Valid kValid[] = {
    {"DE89 3704 0044 0532 0130 00", "DE89370400440532013000", "DE", "37040044", "0532013000"},
    {"DE08 3704 0044 0532 0000 05", "DE08370400440532000005", "DE", "37040044", "0532000005"},
    {"GB82 WEST 1234 5698 7654 32", "GB82WEST12345698765432", "GB", "WEST", "98765432"},
    {"FR14 2004 1010 0505 0001 3M02 606", "FR1420041010050500013M02606", "FR", "20041", "0500013M026"},
    {"NL91 ABNA 0417 1643 00", "NL91ABNA0417164300", "NL", "ABNA", "0417164300"},
    {"BE68 5390 0754 7034", "BE68539007547034", "BE", "539", "0075470"},
    {"CH93 0076 2011 6238 5295 7", "CH9300762011623852957", "CH", "00762", "011623852957"},
    {"IT60 X054 2811 1010 0000 0123 456", "IT60X0542811101000000123456", "IT", "05428", "000000123456"},
    {"NO93 8601 1117 947", "NO9386011117947", "NO", "8601", "111794"},
    {"CR05 0152 0200 1026 2840 66", "CR05015202001026284066", "CR", "152", "02001026284066"},
    {"CR0515202001026284066", "CR0515202001026284066", "CR", "152", "02001026284066"},
    {"ES91 2100 0418 4502 0005 1332", "ES9121000418450200051332", "ES", "2100", "0200051332"},
    {"PL61 1090 1014 0000 0712 1981 2874", "PL61109010140000071219812874", "PL", "10901014", "0000071219812874"},
    // The registry's examples for countries added to the table later, and
    // the lengths Burundi and Nicaragua have now.
    {"BY13 NBRB 3600 9000 0000 2Z00 AB00", "BY13NBRB3600900000002Z00AB00", "BY", "NBRB", "900000002Z00AB00"},
    {"FK88 SC12 3456 7890 12", "FK88SC123456789012", "FK", "SC", "123456789012"},
    {"IQ98 NBIQ 8501 2345 6789 012", "IQ98NBIQ850123456789012", "IQ", "NBIQ", "123456789012"},
    {"LY83 0020 4800 0020 1001 2036 1", "LY83002048000020100120361", "LY", "002", "000020100120361"},
    {"MN12 1234 1234 5678 9123", "MN121234123456789123", "MN", "1234", "123456789123"},
    {"OM81 0180 0000 0129 9123 456", "OM810180000001299123456", "OM", "018", "0000001299123456"},
    {"RU02 0445 2560 0407 0281 0412 3456 7890 1", "RU0204452560040702810412345678901", "RU", "044525600",
     "810412345678901"},
    {"SD21 2901 0501 2340 01", "SD2129010501234001", "SD", "29", "010501234001"},
    {"SO21 1000 0010 0100 0100 141", "SO211000001001000100141", "SO", "1000", "001000100141"},
    {"SV62 CENR 0000 0000 0000 0070 0025", "SV62CENR00000000000000700025", "SV", "CENR", "00000000000000700025"},
    {"VA59 0011 2300 0012 3456 78", "VA59001123000012345678", "VA", "001", "123000012345678"},
    {"YE15 CBYE 0001 0188 6123 4567 8912 34", "YE15CBYE0001018861234567891234", "YE", "CBYE", "018861234567891234"},
    {"BI42 1000 0100 0100 0033 2045 181", "BI4210000100010000332045181", "BI", "10000", "00003320451"},
    {"NI45 BAPR 0000 0013 0000 0355 8124", "NI45BAPR00000013000003558124", "NI", "BAPR", "00000013000003558124"},
    // Tabs, line breaks and non-breaking spaces between the groups.
    {"DE89\t3704\n0044\xc2\xa0" "0532 0130 00", "DE89370400440532013000", "DE", "37040044", "0532013000"},
};

// The helpers leave the outcome of a call in d, so code, message and result must be checked before
// the next call through d. Objects from make() and load() carry a reference that the test itself
// gives back with un_mark.
class IbanTest : public ::testing::Test {
 protected:
  // Must stay declared before d, which is constructed from it; members are initialised in
  // declaration order.
  StdWorld &w = StdWorld::get(kProject);
  Direct d{w};
  // A fatal failure here skips the test body, so no test runs against a program that was not
  // built.
  void SetUp() override { ASSERT_EQ(w.error, "") << "the test program did not build"; }
  void TearDown() override { d.release(); }

  // A new Iban of the text (null for a null argument); its reference is the
  // caller's.
  qv_object_t *make(const char *text, size_t n = std::string::npos) {
    // An explicit n passes the length as given; without it the text ends at its first zero byte.
    qv_object_t *s = text != nullptr ? qv_core_string__create_from(text, n == std::string::npos ? strlen(text) : n)
                                     : nullptr;
    d.call(qv_util_Iban__new, {s != nullptr ? Obj(s) : Null()});
    // The string's creation reference is given back here, once the call is over.
    if (s != nullptr) qv_object__un_mark(s, d.m);
    qv_object_t *o = d.result.tag == QV_OBJECT ? d.obj() : nullptr;
    // The added reference lets the object outlive d.release(), which the tests call before they
    // un_mark it.
    if (o != nullptr) qv_object__mark(o);
    return o;
  }
  // A failed call comes back as text such as "error 12: ...", so one string comparison covers both
  // outcomes and a mismatch shows the reason.
  std::string get(qv_native_fn fn, qv_object_t *iban) {
    d.call(fn, {}, Obj(iban));
    return d.code == 0 ? d.str() : "error " + std::to_string(d.code) + ": " + d.message;
  }
  std::vector<uint8_t> saved(qv_object_t *iban) {
    qv_buffer_t out{};
    qv_util_Iban__save(iban, &out, &w.p);
    // The cursor marks the end of what was written, while the capacity is the allocated size that
    // the free needs. The bytes are copied out before the buffer goes.
    std::vector<uint8_t> bytes(out.data, out.cursor);
    qv_free_tls(out.data, out.capacity);
    return bytes;
  }
  // Loads a stored form; the tag, and the object (reference 1) or null.
  qv_type_t load(std::vector<uint8_t> bytes, qv_object_t **out) {
    bytes.push_back(0xee);  // a byte after the value stays unread
    // Built after push_back, which may move the bytes. The size leaves out the added byte: a
    // stored form of 24 bytes gives a vector of 25 and a buffer of 24. A loader that ignored the
    // size would take 0xee as the missing last character of a truncated text.
    qv_buffer_t in = {bytes.data(), (uint32_t)bytes.size() - 1, 0, bytes.data()};
    qv_slot_t s{};
    const qv_type_t tag = qv_util_Iban__load(&s, nullptr, &in, d.m);
    *out = tag == QV_OBJECT ? s.o : nullptr;
    return tag;
  }
};

TEST_F(IbanTest, ValidNumbers) {
  for (const Valid &v : kValid) {
    SCOPED_TRACE(v.written);
    qv_object_t *i = make(v.written);
    // Must be fatal, since the getters below need an object.
    ASSERT_NE(i, nullptr) << d.message;
    EXPECT_EQ(get(qv_util_Iban__getIban, i), v.text);
    EXPECT_EQ(get(qv_util_Iban__getCountry, i), v.country);
    EXPECT_EQ(get(qv_util_Iban__getBank, i), v.bank);
    EXPECT_EQ(get(qv_util_Iban__getAccount, i), v.account);
    // Called directly because get() expects a string result; both the tag and the value are
    // checked.
    d.call(qv_util_Iban__isValid, {}, Obj(i));
    EXPECT_EQ(d.result.tag, QV_BOOL);
    EXPECT_EQ(d.result.v, 1u);
    // The JSON form never carries the number.
    EXPECT_EQ(d.json(Obj(i)), "{\"_type\":\"util.Iban\"}");
    d.release();
    qv_object__un_mark(i, d.m);
  }
}

TEST_F(IbanTest, InvalidNumbers) {
  // Several kinds of error are mixed on purpose. In the first two only the checksum is wrong:
  // under the standard check the changed last digit leaves remainder 28 and the swapped check
  // digits leave 10, where 1 is required.
  const std::string cases[] = {
      "DE89 3704 0044 0532 0130 01",      // a changed digit
      "DE98 3704 0044 0532 0130 00",      // swapped check digits
      "de89 3704 0044 0532 0130 00",      // lower case
      "DE89-3704-0044-0532-0130-00",      // hyphens
      "DE89 3704 0044 0532 0130 0",       // one character short of the row
      "DE89 3704 0044 0532 0130 000",     // one too many
      "XX89 3704 0044 0532 0130 00",      // no such country
      "DE8A 3704 0044 0532 0000 05",      // a letter after a check digit: DE08 ... is valid
      "DE8Z 3704 0044 0532 0000 05",
      "DEA8 3704 0044 0532 0000 05",
      "GB82 WEST 1234 5698 7654 32 ",     // (valid: trailing blank) checked below
      "",
      "DE",
  };
  for (const std::string &c : cases) {
    SCOPED_TRACE(c);
    qv_object_t *i = make(c.c_str(), c.size());
    if (c == "GB82 WEST 1234 5698 7654 32 ") {
      EXPECT_NE(i, nullptr);
    } else {
      EXPECT_EQ(i, nullptr);
      EXPECT_EQ(d.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
      EXPECT_EQ(d.message, "wrong iban format");
    }
    d.release();
    // A refused number gave no object, so there is no reference to return.
    if (i != nullptr) qv_object__un_mark(i, d.m);
  }
}

TEST_F(IbanTest, NullGivesTheInvalidIban) {
  qv_object_t *i = make(nullptr);
  ASSERT_NE(i, nullptr);
  d.call(qv_util_Iban__isValid, {}, Obj(i));
  EXPECT_EQ(d.result.v, 0u);
  // Unlike isValid, which answers false, the getters raise an error on this Iban; get() turns code
  // and message into the text compared here.
  for (qv_native_fn fn : {qv_util_Iban__getIban, qv_util_Iban__getCountry, qv_util_Iban__getBank,
                          qv_util_Iban__getAccount})
    EXPECT_EQ(get(fn, i), "error 12: " + std::string(QV_UTIL_IBAN__ERROR_IBAN_INVALID));
  d.release();
  qv_object__un_mark(i, d.m);
}

TEST_F(IbanTest, StoredFormRoundTrip) {
  for (const Valid &v : kValid) {
    qv_object_t *i = make(v.written);
    ASSERT_NE(i, nullptr);
    qv_object_t *back = nullptr;
    ASSERT_EQ(load(saved(i), &back), QV_OBJECT) << v.written;
    EXPECT_EQ(get(qv_util_Iban__getIban, back), v.text);
    EXPECT_EQ(get(qv_util_Iban__getBank, back), v.bank);
    EXPECT_EQ(get(qv_util_Iban__getAccount, back), v.account);
    d.release();
    // The loaded object is separate from i and has its own reference.
    qv_object__un_mark(back, d.m);
    qv_object__un_mark(i, d.m);
  }
  qv_object_t *invalid = make(nullptr);
  qv_object_t *back = nullptr;
  // Row 0 and length 0, with no text after them.
  EXPECT_EQ(saved(invalid), (std::vector<uint8_t>{0, 0}));
  ASSERT_EQ(load(saved(invalid), &back), QV_OBJECT);
  d.call(qv_util_Iban__isValid, {}, Obj(back));
  EXPECT_EQ(d.result.v, 0u);
  qv_object__un_mark(back, d.m);
  qv_object__un_mark(invalid, d.m);
}

TEST_F(IbanTest, LoaderRefusesWhatDoesNotFitItsRow) {
  qv_object_t *i = make("DE89 3704 0044 0532 0130 00");
  const std::vector<uint8_t> good = saved(i);
  qv_object__un_mark(i, d.m);
  // One byte for the row, one for the length, then the 22 characters without blanks.
  ASSERT_EQ(good.size(), 2u + 22u);
  // The row numbers in this test are positions in the country table. Moving an entry breaks these
  // expectations, and numbers already stored would be read against another country's row.
  EXPECT_EQ(good[0], 35);  // row of DE
  qv_object_t *back = nullptr;
  // Truncated text.
  EXPECT_EQ(load(std::vector<uint8_t>(good.begin(), good.end() - 1), &back), QV_DECODE_FAILED);
  // A row beyond the table (132, as a varint of two bytes).
  std::vector<uint8_t> far = {0x84, 0x01};
  // Only the old row byte is dropped; length and text stay. The two bytes read as 4 + 1 * 128 =
  // 132.
  far.insert(far.end(), good.begin() + 1, good.end());
  EXPECT_EQ(load(far, &back), QV_DECODE_FAILED);
  // Row 118 (BY) with a length of 22.
  far = good;
  // Below 128 a row still fits in one byte, so it can be replaced in place. A BY number has 28
  // characters.
  far[0] = 118;
  EXPECT_EQ(load(far, &back), QV_DECODE_FAILED);
  // A row whose length is not the stored length (row 61 is Norway, 15).
  std::vector<uint8_t> other = good;
  other[0] = 61;
  EXPECT_EQ(load(other, &back), QV_DECODE_FAILED);
  // A length longer than its row, with the bytes present.
  std::vector<uint8_t> longer = {35, 30};
  // All 30 announced characters are there, so a check for truncation cannot be what refuses this;
  // the row of DE allows 22.
  longer.insert(longer.end(), 30, 'A');
  EXPECT_EQ(load(longer, &back), QV_DECODE_FAILED);
  // The input ends after the row, before any length.
  EXPECT_EQ(load({35}, &back), QV_DECODE_FAILED);
}

// Runs the class from compiled code, where the other tests call the native functions directly.
TEST_F(IbanTest, InTheLanguage) {
  TestStore st;
  Call c(w, st, "project::parts");
  ASSERT_TRUE(c.ok()) << c.json;
  EXPECT_EQ(c.json, "[\"GB82WEST12345698765432\",\"GB\",\"WEST\",\"98765432\",true,{\"_type\":\"util.Iban\"}]");
  Call bad(w, st, "project::bad");
  EXPECT_EQ(bad.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  // Searches for the message alone, as the error's JSON may hold more than that.
  EXPECT_NE(bad.json.find("\"msg\":\"wrong iban format\""), std::string::npos) << bad.json;
}

}  // namespace
