// ABI file and ABI header: file sizes, round trips of the record and its
// symbols, header checks, atomic saving, and refusal of damaged files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "compiler/abi.h"
#include "foundation/os.h"
#include "qv/abi.h"
#include "qv/memory.h"
#include "qv/program.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Program {
  qv_program_t p{};
  ~Program() { qv_program__finalize(&p); }
  uint32_t sym(const std::string &s) { return qv_program__encode_symbol(&p, s.data(), (uint32_t)s.size()); }
  // Symbol offsets take 4 bytes each. Ids start at 1, so once a symbol is added the count is one
  // more than the highest id, and a program with no symbols counts at most 1.
  uint32_t count() const { return p.symbols.offsets.size / 4; }
  std::string name(uint32_t id) const {
    const qv_program_symbol_t *s = qv_program__get_symbol(&p, id);
    return std::string(s->bytes, s->length);
  }
};

struct Abi {
  qv_abi_t a{};
  ~Abi() { qv_abi__finalize(&a); }
};

std::string temp_path(const std::string &name) {
  return std::string(::testing::TempDir()) + "/abi_" + std::to_string(getpid()) + "_" + name;
}

Bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const Bytes &b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

// Gives the bytes qv_abi__save_to is expected to write, copied so that the encoder's buffer can be
// freed at once with its capacity. EXPECT is used because ASSERT would not compile in a function
// that returns a value.
Bytes encode(const qv_abi_t *abi, const qv_program_t *prog) {
  qv_buffer_t out = {};
  EXPECT_TRUE(qv_abi__encode(abi, prog, &out));
  Bytes b(out.data, out.data + out.size);
  qv_free_tls(out.data, out.capacity);
  return b;
}

uint64_t u64_at(const Bytes &b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= (uint64_t)b[at + i] << (8 * i);
  return v;
}

// A record with two types (a plain one with a nullable field and an enum),
// removed and outdated marks, and one exposed function.
void fill_sample(qv_abi_t *abi, Program &prog) {
  // Ids follow the order of these calls: in an empty program app is 1 and x is 8. A program that
  // already holds the symbols gives the same ids back, which the round trip relies on.
  uint32_t mod = prog.sym("app"), item = prog.sym("Item"), a = prog.sym("a"), b = prog.sym("b");
  uint32_t color = prog.sym("Color"), red = prog.sym("red"), fn = prog.sym("get"), x = prog.sym("x");
  // The tables have to be sized before entries are written. The two types split the four fields, 0
  // and 1 for the first, 2 and 3 for the second; the reader refuses ranges that overlap or leave a
  // field without a type.
  ASSERT_TRUE(qv_abi__append(abi, 2, 4));
  abi->version = 3;
  abi->stamp = 0xbeef;
  abi->image_crc = 0x0123456789abcdefull;
  abi->types[0] = {mod, item, 0, 2, 0, 7, QV_ABI_NONE, QV_ABI_NONE, 1, 0, 0, 0, 1};
  abi->fields[0] = {a, 0, 0, 0, 1, QV_INT, 0, 1};
  abi->fields[1] = {b, 1, 9, 2, 0, QV_OBJECT, 1, 0};
  abi->types[1] = {mod, color, 0, 2, 2, 8, 1, 0, 0, 0, 1, 1, 0};
  abi->fields[2] = {red, 0, 0, 0, 0, QV_ANY, 0, 1};
  abi->fields[3] = {x, 0, 0, 0, 1, QV_ANY, 0, 1};
  ASSERT_TRUE(qv_abi__reset_functions(abi, 1));
  qv_abi_function_t &f = abi->functions[0];
  f.module = mod;
  f.name = fn;
  f.param_count = 2;
  f.param_nullable[1] = 1;
  f.param_types[0] = 0;
  f.param_types[1] = 1;
  f.param_names[0] = a;
  f.param_names[1] = b;
  f.ret_type = 1;
  f.ret_nullable = 1;
  f.is_task = 1;
}

// Compared member by member so that a failure tells which one differs. A member added to the type
// needs a line here too, or losing it in the file would go unnoticed.
void expect_same_type(const qv_abi_type_t &x, const qv_abi_type_t &y) {
  EXPECT_EQ(x.module, y.module);
  EXPECT_EQ(x.name, y.name);
  EXPECT_EQ(x.reserved, y.reserved);
  EXPECT_EQ(x.field_count, y.field_count);
  EXPECT_EQ(x.first_field, y.first_field);
  EXPECT_EQ(x.program_type, y.program_type);
  EXPECT_EQ(x.current, y.current);
  EXPECT_EQ(x.previous, y.previous);
  EXPECT_EQ(x.bitmap_size, y.bitmap_size);
  EXPECT_EQ(x.is_native, y.is_native);
  EXPECT_EQ(x.is_abstract, y.is_abstract);
  EXPECT_EQ(x.is_enum, y.is_enum);
  EXPECT_EQ(x.is_removed, y.is_removed);
}

void expect_same_field(const qv_abi_field_t &x, const qv_abi_field_t &y) {
  EXPECT_EQ(x.name, y.name);
  EXPECT_EQ(x.type, y.type);
  EXPECT_EQ(x.program_type, y.program_type);
  EXPECT_EQ(x.any_index, y.any_index);
  EXPECT_EQ(x.index, y.index);
  EXPECT_EQ(x.tag, y.tag);
  EXPECT_EQ(x.nullable, y.nullable);
  EXPECT_EQ(x.present, y.present);
}

TEST(AbiFile, EmptyAbiIs56Bytes) {
  Program prog;
  Abi abi;
  // The header takes 16 bytes, and each of the three sections is an 8-byte size followed by its
  // body: 16 + (8 + 4) + (8 + 8) + (8 + 4) = 56. The sizes therefore stand at 16, 28 and 44.
  Bytes b = encode(&abi.a, &prog.p);
  ASSERT_EQ(b.size(), 56u);
  EXPECT_EQ(b[0], 1);  // major
  EXPECT_EQ(u64_at(b, 16), 4u);  // symbols: the count alone
  EXPECT_EQ(u64_at(b, 28), 8u);  // types: two counts
  EXPECT_EQ(u64_at(b, 44), 4u);  // functions: the count alone

  std::string path = temp_path("empty");
  ASSERT_TRUE(qv_abi__save_to(&abi.a, &prog.p, path.c_str()));
  EXPECT_EQ(read_file(path), b);
  Abi back;
  EXPECT_EQ(qv_abi__read_types(&back.a, path.c_str()), (uint32_t)QV_ABI_READ_OK);
  EXPECT_EQ(back.a.type_count, 0u);
  EXPECT_EQ(back.a.field_count, 0u);
  unlink(path.c_str());
}

TEST(AbiFile, SectionSizesAndLongSymbol) {
  Program prog;
  Abi abi;
  std::string long_name(128, 'q');
  prog.sym(long_name);
  prog.sym("ab");
  Bytes b = encode(&abi.a, &prog.p);
  // symbols: N, then 2-byte length + 128 bytes, then 1-byte length + 2 bytes
  EXPECT_EQ(u64_at(b, 16), 4u + 2 + 128 + 1 + 2);
  // The first length byte stands at 16 + 8 + 4 = 28. A length of 128 needs more than 7 bits: the
  // low seven are zero with the continuation bit set, 0x80, and the next byte holds 1.
  EXPECT_EQ(b[28], 0x80);
  EXPECT_EQ(b[29], 0x01);
  EXPECT_EQ(b.size(), 56u + 2 + 128 + 1 + 2);

  fill_sample(&abi.a, prog);
  b = encode(&abi.a, &prog.p);
  // The next section starts 8 bytes plus the body size after the start of the current one, so the
  // sizes chain through the file and the last section must end exactly where the file does.
  size_t types_at = 16 + 8 + u64_at(b, 16);
  size_t functions_at = types_at + 8 + u64_at(b, types_at);
  EXPECT_EQ(functions_at + 8 + u64_at(b, functions_at), b.size());
  // Outdated marks are written as 5-byte varints of 0xffffffff.
  Bytes none = {0xff, 0xff, 0xff, 0xff, 0x0f};
  // The search starts at the types section so that symbol text cannot match. The 32 one bits split
  // into four groups of seven and a last one of four, 0x0f.
  EXPECT_NE(std::search(b.begin() + (long)types_at, b.end(), none.begin(), none.end()), b.end());
}

TEST(AbiFile, RoundTrip) {
  std::string path = temp_path("roundtrip");
  Bytes saved;
  uint32_t nsym;
  {
    Program prog;
    Abi abi;
    fill_sample(&abi.a, prog);
    nsym = prog.count();
    ASSERT_TRUE(qv_abi__save_to(&abi.a, &prog.p, path.c_str()));
    saved = read_file(path);

    Abi back;
    ASSERT_EQ(qv_abi__read_types(&back.a, path.c_str()), (uint32_t)QV_ABI_READ_OK);
    EXPECT_EQ(back.a.version, 3u);
    EXPECT_EQ(back.a.stamp, 0xbeef);
    EXPECT_EQ(back.a.image_crc, 0x0123456789abcdefull);
    ASSERT_EQ(back.a.type_count, 2u);
    ASSERT_EQ(back.a.field_count, 4u);
    for (uint32_t i = 0; i < 2; i++) expect_same_type(back.a.types[i], abi.a.types[i]);
    for (uint32_t i = 0; i < 4; i++) expect_same_field(back.a.fields[i], abi.a.fields[i]);
    EXPECT_EQ(back.a.types[0].current, QV_ABI_NONE);
    EXPECT_EQ(back.a.types[0].previous, QV_ABI_NONE);
    EXPECT_EQ(back.a.function_count, 0u);  // functions are not read back
  }
  // The symbols come back with their ids into an empty program.
  Program fresh;
  ASSERT_TRUE(qv_abi__load_symbols_from(&fresh.p, path.c_str()));
  ASSERT_EQ(fresh.count(), nsym);
  EXPECT_EQ(fresh.name(1), "app");
  EXPECT_EQ(fresh.name(nsym - 1), "x");
  // Saved again from the restored symbols, the file is the same.
  Abi back;
  ASSERT_EQ(qv_abi__read_types(&back.a, path.c_str()), (uint32_t)QV_ABI_READ_OK);
  // Reading the types brings back no functions, so the record is filled anew from the sample. The
  // bytes match only if fresh holds the symbols in the same order under the same ids.
  Abi with_functions;
  fill_sample(&with_functions.a, fresh);
  EXPECT_EQ(encode(&with_functions.a, &fresh.p), saved);
  unlink(path.c_str());
}

TEST(AbiHeader, CheckResults) {
  Abi abi;
  abi.a.stamp = 0x1234;
  abi.a.version = 7;
  qv_buffer_t out = {};
  qv_abi__save_header(&abi.a, &out);
  Bytes header(out.data, out.cursor);
  qv_free_tls(out.data, out.capacity);
  ASSERT_EQ(header, (Bytes{1, 0, 0x34, 0x12, 7, 0, 0, 0}));

  // The check goes through the header in order, and the cursor shows how far it got: 2 bytes for a
  // bad major, 4 for a bad stamp, 8 once the version is read, and none if the header is short. The
  // file's version may equal the record's or be lower, so 7 passes against 8 and fails against 6.
  const struct {
    const char *what;
    std::function<void(qv_abi_t &, Bytes &)> change;
    uint32_t result;
    size_t consumed;
  } cases[] = {
      {"same record", [](qv_abi_t &, Bytes &) {}, QV_ABI_HEADER_OK, 8},
      {"record version raised", [](qv_abi_t &r, Bytes &) { r.version = 8; }, QV_ABI_HEADER_OK, 8},
      {"record version lowered", [](qv_abi_t &r, Bytes &) { r.version = 6; }, QV_ABI_HEADER_TOO_NEW, 8},
      {"other stamp", [](qv_abi_t &r, Bytes &) { r.stamp = 0x1235; }, QV_ABI_HEADER_BAD_STAMP, 4},
      {"major 2", [](qv_abi_t &, Bytes &b) { b[0] = 2; }, QV_ABI_HEADER_BAD_MAJOR, 2},
      {"cut short", [](qv_abi_t &, Bytes &b) { b.resize(7); }, QV_ABI_HEADER_SHORT, 0},
  };
  for (const auto &c : cases) {
    qv_abi_t record = abi.a;
    Bytes b = header;
    c.change(record, b);
    qv_buffer_t in = {b.data(), (uint32_t)b.size(), 0, b.data()};
    EXPECT_EQ(qv_abi__check_header(&record, &in), c.result) << c.what;
    EXPECT_EQ((size_t)(in.cursor - b.data()), c.consumed) << c.what;
  }
}

// ---------------------------------------------------------------- damaged files

class AbiDamage : public ::testing::Test {
 protected:
  Program prog;
  Abi abi;
  std::string path = temp_path("damaged");
  void SetUp() override { fill_sample(&abi.a, prog); }
  void TearDown() override { unlink(path.c_str()); }

  uint32_t read(const Bytes &b, Abi &into) {
    write_file(path, b);
    return qv_abi__read_types(&into.a, path.c_str());
  }
  // The record is refused and left untouched.
  void expect_refused(const Bytes &b, uint32_t status, const char *what) {
    Abi into;
    EXPECT_EQ(read(b, into), status) << what;
    EXPECT_EQ(into.a.types, nullptr) << what;
    EXPECT_EQ(into.a.type_count, 0u) << what;
    // The sample is saved with version 3, so a 0 here shows that not even the header was copied
    // into the record.
    EXPECT_EQ(into.a.version, 0u) << what;
  }
};

TEST_F(AbiDamage, EveryTruncationRefused) {
  Bytes b = encode(&abi.a, &prog.p);
  int64_t before = qv_tls_malloc_counter;
  for (size_t cut = 1; cut < b.size(); cut++) {
    Abi into;
    uint32_t r = read(Bytes(b.begin(), b.begin() + (long)cut), into);
    EXPECT_NE(r, (uint32_t)QV_ABI_READ_OK) << "cut at " << cut;
    EXPECT_EQ(into.a.types, nullptr);
    // Symbols of a cut file are not interned either, unless the cut spares
    // the symbol section.
    Program p2;
    bool ok = qv_abi__load_symbols_from(&p2.p, path.c_str());
    if (!ok) {
      EXPECT_LE(p2.count(), 1u) << "cut at " << cut;
    }
  }
  EXPECT_EQ(qv_tls_malloc_counter, before);
  // Length 0 is kept out of the loop and has a status of its own: an empty file is reported as
  // missing.
  expect_refused({}, QV_ABI_READ_MISSING, "empty file");
}

TEST_F(AbiDamage, MissingAndForeignFiles) {
  Abi into;
  EXPECT_EQ(qv_abi__read_types(&into.a, (path + ".none").c_str()), (uint32_t)QV_ABI_READ_MISSING);
  Program p2;
  EXPECT_FALSE(qv_abi__load_symbols_from(&p2.p, (path + ".none").c_str()));
  Bytes b = encode(&abi.a, &prog.p);
  b[0] = 2;
  expect_refused(b, QV_ABI_READ_FOREIGN, "major 2");
}

TEST_F(AbiDamage, BadEntriesRefused) {
  // The highest valid id, 8 with the sample, so nsym + 1 is the first id past the table.
  uint32_t nsym = prog.count() - 1;
  // With two types, index 2 is the first out of range. In the shared case the first type has
  // fields 0 and 1 and the second has 1 and 2; in the last case the second type takes field 2
  // alone, which leaves field 3 without an owner.
  const struct {
    const char *what;
    std::function<void(qv_abi_t &)> change;
  } cases[] = {
      {"type name beyond the symbols", [&](qv_abi_t &a) { a.types[0].name = nsym + 1; }},
      {"module beyond the symbols", [&](qv_abi_t &a) { a.types[1].module = 1000; }},
      {"field name beyond the symbols", [&](qv_abi_t &a) { a.fields[1].name = nsym + 1; }},
      {"field type index out of range", [](qv_abi_t &a) { a.fields[0].type = 2; }},
      {"current out of range", [](qv_abi_t &a) { a.types[1].current = 2; }},
      {"previous out of range", [](qv_abi_t &a) { a.types[1].previous = 77; }},
      {"bitmap too small", [](qv_abi_t &a) { a.types[0].bitmap_size = 0; }},
      {"bitmap too large", [](qv_abi_t &a) { a.types[0].bitmap_size = 9; }},
      {"tag 0", [](qv_abi_t &a) { a.fields[0].tag = 0; }},
      {"tag 28", [](qv_abi_t &a) { a.fields[0].tag = 28; }},
      {"fields shared by two types", [](qv_abi_t &a) { a.types[1].first_field = 1; a.types[1].field_count = 2; a.types[0].field_count = 2; }},
      {"fields of no type", [](qv_abi_t &a) { a.types[1].field_count = 1; }},
  };
  for (const auto &c : cases) {
    Abi bad;
    // A new record each time, so that one case's damage does not reach the next. The encoder
    // accepts these because the field ranges stay inside the table; it is the reader that must
    // refuse them.
    fill_sample(&bad.a, prog);
    c.change(bad.a);
    qv_buffer_t out = {};
    ASSERT_TRUE(qv_abi__encode(&bad.a, &prog.p, &out)) << c.what;
    Bytes b(out.data, out.data + out.size);
    qv_free_tls(out.data, out.capacity);
    expect_refused(b, QV_ABI_READ_CORRUPT, c.what);
  }
}

TEST_F(AbiDamage, CountsBoundedByTheirSection) {
  Bytes b = encode(&abi.a, &prog.p);
  size_t types_at = 16 + 8 + u64_at(b, 16);
  // Claim a huge type count: refused before anything is allocated for it.
  Bytes huge = b;
  huge[types_at + 8] = 0xff;
  huge[types_at + 9] = 0xff;
  huge[types_at + 10] = 0xff;
  huge[types_at + 11] = 0x7f;
  int64_t before = qv_tls_malloc_counter;
  expect_refused(huge, QV_ABI_READ_CORRUPT, "huge type count");
  EXPECT_EQ(qv_tls_malloc_counter, before);
  // A field count lower than the types' fields: their fields lie outside.
  Bytes fewer = b;
  // The field count follows the 4-byte type count. The second type's fields end at 2 + 2 = 4, past
  // a table of 3.
  fewer[types_at + 12] = 3;
  expect_refused(fewer, QV_ABI_READ_CORRUPT, "field count too low");
  // A section size beyond the file.
  Bytes past = b;
  // The last of the size's 8 bytes is the highest, so a 1 there adds 2 to the 56th power.
  past[16 + 7] = 0x01;
  expect_refused(past, QV_ABI_READ_CORRUPT, "symbol section past the end");
  // A symbol count larger than its section: nothing interned.
  Bytes many = b;
  many[24] = 0xff;
  many[25] = 0xff;
  write_file(path, many);
  Program p2;
  EXPECT_FALSE(qv_abi__load_symbols_from(&p2.p, path.c_str()));
  EXPECT_LE(p2.count(), 1u);
}

TEST_F(AbiDamage, DuplicateSymbolRefused) {
  Program dup;
  dup.sym("same");
  dup.sym("other");
  Abi empty;
  Bytes b = encode(&empty.a, &dup.p);
  // The same file with its symbol section rewritten to list "same" twice.
  Bytes crafted(b.begin(), b.begin() + 16);
  // Count 2, then twice the length 4 and the text: 4 + 5 + 5 = 14 bytes, the size written in
  // front. Ids follow the position in this list, so a repeated text could not get the id its
  // position calls for.
  Bytes symbols = {2, 0, 0, 0, 4, 's', 'a', 'm', 'e', 4, 's', 'a', 'm', 'e'};
  for (int i = 0; i < 8; i++) crafted.push_back((uint8_t)(symbols.size() >> (8 * i)));
  crafted.insert(crafted.end(), symbols.begin(), symbols.end());
  size_t rest = 16 + 8 + u64_at(b, 16);
  crafted.insert(crafted.end(), b.begin() + (long)rest, b.end());
  write_file(path, crafted);
  Program fresh;
  EXPECT_FALSE(qv_abi__load_symbols_from(&fresh.p, path.c_str()));
}

// ---------------------------------------------------------------- saving

TEST(AbiSave, ReplacesTheFileWhole) {
  std::string path = temp_path("replace");
  Program prog;
  Abi abi;
  fill_sample(&abi.a, prog);
  // The old content is longer than the new file, so writing over it in place without cutting it
  // would leave a tail of 0xaa.
  write_file(path, Bytes(5000, 0xaa));
  ASSERT_TRUE(qv_abi__save_to(&abi.a, &prog.p, path.c_str()));
  EXPECT_EQ(read_file(path), encode(&abi.a, &prog.p));
  struct stat st;
  EXPECT_NE(stat((path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(gettid())).c_str(), &st), 0);  // no temporary file left
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the expected mode stays 0644, with 077 it is 0600.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  unlink(path.c_str());
}

TEST(AbiSave, FailureIsReportedAndKeepsTheOldFile) {
  Program prog;
  Abi abi;
  fill_sample(&abi.a, prog);
  std::string missing_dir = temp_path("no_such_dir") + "/abi";
  EXPECT_FALSE(qv_abi__save_to(&abi.a, &prog.p, missing_dir.c_str()));

  // A record whose type's fields lie outside its field table is not saved,
  // and the file already there stays as it was.
  std::string path = temp_path("keep");
  ASSERT_TRUE(qv_abi__save_to(&abi.a, &prog.p, path.c_str()));
  Bytes good = read_file(path);
  abi.a.types[1].first_field = 3;
  EXPECT_FALSE(qv_abi__save_to(&abi.a, &prog.p, path.c_str()));
  EXPECT_EQ(read_file(path), good);
  unlink(path.c_str());
}

TEST(AbiSave, DefaultPathUnderTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  std::string dir = temp_path("project");
  ASSERT_EQ(qv_common__mkpath((dir + "/qvdata/store").c_str()), 0);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  Program prog;
  Abi abi;
  fill_sample(&abi.a, prog);
  // The working directory belongs to the whole process. The results are kept in variables and
  // tested after the way back, so that a failed save or load cannot leave later tests in this
  // directory.
  bool saved = qv_abi__save(&abi.a, &prog.p);
  Abi back;
  bool loaded = qv_abi__load_types(&back.a);
  Program fresh;
  bool symbols = qv_abi__load_symbols(&fresh.p);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_TRUE(saved);
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(symbols);
  EXPECT_EQ(back.a.type_count, 2u);
  EXPECT_EQ(fresh.count(), prog.count());
  EXPECT_EQ(qv_common__deep_delete(dir.c_str()), 0);
}

TEST(AbiRecord, AppendKeepsEntriesAndCountsMemory) {
  int64_t before = qv_tls_malloc_counter;
  {
    Abi abi;
    ASSERT_TRUE(qv_abi__append(&abi.a, 1, 2));
    abi.a.types[0].name = 42;
    abi.a.fields[1].name = 43;
    // Appends add to the counts, 1 + 2 + 0 types and 2 + 0 + 3 fields. Entries already written
    // must survive the growth, and new ones must start as zero.
    ASSERT_TRUE(qv_abi__append(&abi.a, 2, 0));
    ASSERT_TRUE(qv_abi__append(&abi.a, 0, 3));
    EXPECT_EQ(abi.a.type_count, 3u);
    EXPECT_EQ(abi.a.field_count, 5u);
    EXPECT_EQ(abi.a.types[0].name, 42u);
    EXPECT_EQ(abi.a.fields[1].name, 43u);
    EXPECT_EQ(abi.a.types[2].name, 0u);
    EXPECT_EQ(abi.a.fields[4].name, 0u);
    ASSERT_TRUE(qv_abi__reset_functions(&abi.a, 4));
    // A reset replaces the table instead of adding to it, and the counter compared at the end
    // shows that the table of four was freed too.
    ASSERT_TRUE(qv_abi__reset_functions(&abi.a, 1));
    EXPECT_EQ(abi.a.function_count, 1u);
  }
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

}  // namespace
