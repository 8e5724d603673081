// Program image: store and restore with the CRC-64 trailer, byte-exact round
// trips, maps, atomic file replacement, and refusal of damaged, truncated
// and malformed images.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "compiler/image.h"
#include "foundation/crc64.h"
#include "qv/memory.h"
#include "qv/program.h"
#include "tests/compiler/sample_program.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qv_test::SampleProgram;

// Gives the image body without its trailer. Tests compare two such bodies for equality, or edit
// one and pass it through with_trailer to get an image whose CRC holds but whose contents do not.
Bytes saved(const qv_program_t *p) {
  qv_buffer_t s{};
  qv_program__save(p, &s);
  // The cursor marks the end of what was written, so the bytes from data up to it are the image.
  // The copy has to come before the buffer is freed.
  Bytes b(s.data, s.cursor);
  qv_free_tls(s.data, s.capacity);
  return b;
}

// The whole image, trailer included, as qv_program__store writes it.
Bytes stored(const qv_program_t *p, uint64_t *crc = nullptr) {
  char *text = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&text, &size);
  qv_buffer_t stream{};
  uint64_t c = 0;
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns Bytes.
  EXPECT_TRUE(qv_program__store(p, f, &c, &stream));
  // The memory stream sets text and size only on a flush or close, so the close must come before
  // the copy. The text itself then belongs to the caller and goes back through free, unlike the
  // stream buffer.
  fclose(f);
  Bytes b(text, text + size);
  free(text);
  qv_free_tls(stream.data, stream.capacity);
  if (crc != nullptr) *crc = c;
  return b;
}

// Holds one program and the outcome of restoring bytes into it. The crc starts at 1 because a good
// restore leaves 0, so a zero shows that it was really written. Copying is deleted since the
// destructor finalizes p, and two owners would finalize the same tables twice.
struct Restored {
  qv_program_t p{};
  int status = -1;
  uint64_t crc = 1;
  Restored() = default;
  explicit Restored(Bytes bytes) { restore(std::move(bytes)); }
  ~Restored() { qv_program__finalize(&p); }
  Restored(const Restored &) = delete;
  Restored &operator=(const Restored &) = delete;

  // A void method of its own because gtest's ASSERT macros cannot be used in a constructor. It
  // also lets a test put something into p before restoring over it.
  void restore(Bytes bytes) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    // An empty vector may hand out a null data pointer, so nothing is written and the file stays
    // empty.
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    // Pushes the buffered bytes into the file. There is no rewind, so the file position is still
    // at the end of the bytes when restore is called.
    fflush(f);
    // Restore reports its reasons on stderr. They are captured into message so that tests can look
    // for the wording.
    testing::internal::CaptureStderr();
    status = qv_program__restore(&p, f, &crc);
    message = testing::internal::GetCapturedStderr();
    fclose(f);
  }
  std::string message;
};

// Rewrites the trailer so that the CRC holds again.
Bytes with_trailer(Bytes body) {
  uint64_t c = qv_common__crc64(0, body.data(), body.size());
  // The CRC is appended low byte first. In this order a CRC taken over body and trailer together
  // comes out as 0, which is how an intact image is recognised.
  for (int i = 0; i < 8; i++) body.push_back((uint8_t)(c >> (8 * i)));
  return body;
}

// Reads in host byte order through memcpy, since the offset need not be aligned. The caller must
// leave at least 4 bytes from at onward.
uint32_t u32_at(const Bytes &b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}
void put_u32(Bytes &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

// Offset of the module table: after the symbols and the flags.
size_t modules_offset(const Bytes &b) {
  // The image starts with the symbol count, then holds a u32 length and the bytes for each symbol.
  // With the single symbol "main", at goes from 4 to 12, where the flags lie, and the result is
  // 16.
  size_t at = 4;
  for (uint32_t n = u32_at(b, 0); n > 0; n--) at += 4 + u32_at(b, at);
  return at + 4;
}

std::string temp_path(const std::string &name) {
  // The process id keeps test processes that run side by side from using the same file.
  return std::string(::testing::TempDir()) + "/image_" + std::to_string(getpid()) + "_" + name;
}

Bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. A file that cannot be opened gives empty Bytes.
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Serves only as a non-null function pointer; no test here calls it.
void native_stub(qv_machine_t *) {}

TEST(ProgramImage, RoundTripKeepsTheProgram) {
  SampleProgram s;
  uint64_t crc = 0;
  Bytes image = stored(&s.p, &crc);
  Restored r(image);
  ASSERT_EQ(r.status, QV_IMAGE_OK) << r.message;
  // Restore runs the CRC over the trailer as well, so an intact image leaves 0 and not the value
  // that store returned.
  EXPECT_EQ(r.crc, 0u);

  // The same bytes again, and the same listing, ids and lookups.
  EXPECT_EQ(saved(&r.p), saved(&s.p));
  EXPECT_EQ(qv_test::listing(&r.p), qv_test::listing(&s.p));
  ASSERT_EQ(qv_test::symbol_count(&r.p), qv_test::symbol_count(&s.p));
  for (uint32_t id = 1; id < qv_test::symbol_count(&s.p); id++)
    EXPECT_EQ(qv_test::symbol_text(&r.p, id), qv_test::symbol_text(&s.p, id));
  EXPECT_EQ(r.p.flags, 0xa5a55a5au);
  EXPECT_EQ(r.p.project_module, s.app);
  // The qualified and the bare name must both lead to the same function, so the lookup maps have
  // to survive along with the tables.
  EXPECT_EQ(qv_program__resolve_uri(&r.p, "app::main", 9), s.f_main);
  EXPECT_EQ(qv_program__resolve_uri(&r.p, "main", 4), s.f_main);
  EXPECT_EQ(qv_program__resolve_uri(&r.p, "app::Shape::area", 16), s.f_area);
  uint32_t id = 0;
  ASSERT_TRUE(qv_program__resolve_permission(&r.p, qv_program__resolve_symbol(&r.p, "app.admin", 9), &id));
  EXPECT_EQ(id, s.p_admin);
  EXPECT_EQ(qv_program__resolve_type_qname(&r.p, "app.Box"), s.t_box);
  EXPECT_EQ(qv_program__resolve_anonymous_type(&r.p, qv_program__resolve_symbol(&r.p, "$$$root", 7)), s.t_root);
  const qv_program_type_t &shape = r.p.types.data[s.t_shape];
  EXPECT_EQ(shape.any_count, 1u);
  EXPECT_EQ(shape.nullable_count, 2u);
  uint32_t field = 0;
  ASSERT_TRUE(qv_program__resolve_field(&shape, qv_program__resolve_symbol(&r.p, "h", 1), &field));
  EXPECT_EQ(field, 1u);
  EXPECT_EQ(r.p.ops.count, s.p.ops.count);
  EXPECT_EQ(memcmp(r.p.ops.positions, s.p.ops.positions, sizeof(qv_program_pos_t) * s.p.ops.count), 0);
  // The size is passed explicitly because the fragment bytes are counted and need no terminating
  // zero.
  EXPECT_EQ(std::string((const char *)r.p.fragments.data, r.p.fragments.size), "hello ");
  // Run-time state is not kept.
  EXPECT_EQ(shape.object_size, 0u);
  EXPECT_EQ(shape.header.save, nullptr);
}

// Restored tables keep their stored capacity. The op and fragment tables
// are zero past their records; the function table's room is left as
// allocated, and a function created in it starts zeroed whatever lay there.
TEST(ProgramImage, CapacityPastTheRecordsIsZeroed) {
  SampleProgram s;
  Restored r(stored(&s.p));
  ASSERT_EQ(r.status, QV_IMAGE_OK) << r.message;
  auto all_zero = [](const void *from, size_t bytes) {
    const auto *b = static_cast<const uint8_t *>(from);
    return std::all_of(b, b + bytes, [](uint8_t c) { return c == 0; });
  };
  // A reference to the table and not to its data, so that fns.data and fns.capacity stay current
  // if creating a function moves the storage.
  auto &fns = r.p.functions;
  ASSERT_EQ(fns.capacity, s.p.functions.capacity);
  // Without spare room the fill below would cover no bytes and the test would prove nothing.
  ASSERT_LT(fns.size, fns.capacity);
  // Dirties the unused room on purpose. Any zero found in the new record afterwards was put there
  // by qv_program__create_function.
  memset(static_cast<void *>(fns.data + fns.size), 0xa5, sizeof(fns.data[0]) * (fns.capacity - fns.size));
  const uint32_t name = qv_program__encode_symbol(&r.p, "fresh", 5);
  uint32_t id = 0;
  ASSERT_TRUE(qv_program__create_function(&r.p, s.app, 0, name, &id));
  ASSERT_LT(id, fns.capacity);
  qv_program_function_t f;
  // Copied as raw bytes so that padding is checked along with the fields.
  memcpy(static_cast<void *>(&f), &fns.data[id], sizeof f);
  EXPECT_EQ(f.name, name);
  EXPECT_EQ(f.module, s.app);
  // Name and module are the two fields expected to be set. Once they are cleared, each remaining
  // byte of the record must be zero.
  f.name = 0;
  f.module = 0;
  EXPECT_TRUE(all_zero(&f, sizeof f));
  const auto &ops = r.p.ops;
  ASSERT_EQ(ops.capacity, s.p.ops.capacity);
  ASSERT_LT(ops.count, ops.capacity);
  EXPECT_TRUE(all_zero(ops.words + ops.count, sizeof(ops.words[0]) * (ops.capacity - ops.count)));
  EXPECT_TRUE(all_zero(ops.positions + ops.count, sizeof(ops.positions[0]) * (ops.capacity - ops.count)));
  ASSERT_LT(r.p.fragments.size, r.p.fragments.capacity);
  EXPECT_TRUE(all_zero(r.p.fragments.data + r.p.fragments.size, r.p.fragments.capacity - r.p.fragments.size));
}

TEST(ProgramImage, TrailerIsTheReturnedCrc) {
  SampleProgram s;
  uint64_t crc = 0;
  Bytes image = stored(&s.p, &crc);
  Bytes body = saved(&s.p);
  ASSERT_EQ(image.size(), body.size() + 8);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), image.begin()));
  EXPECT_EQ(crc, qv_common__crc64(0, body.data(), body.size()));
  uint64_t trailer = 0;
  // Reassembles the trailer from its lowest byte upwards, independent of the host's byte order.
  for (int i = 0; i < 8; i++) trailer |= (uint64_t)image[body.size() + i] << (8 * i);
  EXPECT_EQ(trailer, crc);
  // This property lets restore check an image in one pass: the CRC of a body followed by its own
  // CRC is 0.
  EXPECT_EQ(qv_common__crc64(0, image.data(), image.size()), 0u);
}

TEST(ProgramImage, EmptyProgramAndZeroCapacityTables) {
  qv_program_t empty{};
  // The 72 bytes are eighteen u32 zeros. The items before the fragments take sixteen of them,
  // since an empty map is just its count, and the fragments take the last two.
  Bytes body = saved(&empty);
  // N, flags, modules {0, 0}, module map, project module, types {0, 0}, two
  // maps, functions {0, 0}, type references {0, 0}, ops {0, 0}, fragments.
  EXPECT_EQ(body, Bytes(72, 0));
  Restored r(stored(&empty));
  ASSERT_EQ(r.status, QV_IMAGE_OK) << r.message;
  EXPECT_EQ(r.p.modules.table.data, nullptr);
  EXPECT_EQ(r.p.types.data, nullptr);
  EXPECT_EQ(r.p.functions.data, nullptr);
  EXPECT_EQ(r.p.ops.words, nullptr);
  EXPECT_EQ(r.p.fragments.data, nullptr);

  // Module core has no variables: its table is written as two zero u32 and
  // comes back without storage.
  SampleProgram s;
  // Confirms that the sample really has a table of capacity 0, as the checks after the restore
  // depend on it.
  ASSERT_EQ(s.p.modules.table.data[s.core].vars.capacity, 0u);
  Restored full(stored(&s.p));
  ASSERT_EQ(full.status, QV_IMAGE_OK) << full.message;
  EXPECT_EQ(full.p.modules.table.data[s.core].vars.data, nullptr);
  EXPECT_EQ(full.p.modules.table.data[s.core].vars.capacity, 0u);
  // A table with room keeps its stored capacity, so the null storage of core comes from its zero
  // capacity and not from a loader that drops variable tables.
  EXPECT_EQ(full.p.modules.table.data[s.app].vars.capacity, 8u);
}

TEST(ProgramImage, NativePointersAreNotKept) {
  SampleProgram s;
  Bytes before = saved(&s.p);
  // Set after the first save, so that the two saves differ in nothing but this pointer.
  s.p.functions.data[s.f_area].body = native_stub;
  EXPECT_EQ(saved(&s.p), before);
  Restored r(stored(&s.p));
  ASSERT_EQ(r.status, QV_IMAGE_OK) << r.message;
  EXPECT_EQ(r.p.functions.data[s.f_area].body, nullptr);
}

TEST(ProgramImage, EveryChangedByteIsRefused) {
  SampleProgram s;
  const Bytes image = stored(&s.p);
  for (size_t at = 0; at < image.size(); at++) {
    Bytes bad = image;
    // Flips a single bit, which a CRC is certain to detect. The loop runs into the trailer too, so
    // a damaged checksum over an intact body is refused as well.
    bad[at] ^= 0x10;
    Restored r(bad);
    ASSERT_EQ(r.status, QV_IMAGE_DAMAGED) << "byte " << at;
    EXPECT_NE(r.crc, 0u);
    // Nothing of it was parsed.
    EXPECT_EQ(r.p.symbols.offsets.size, 0u);
    EXPECT_EQ(r.p.modules.table.size, 0u);
    // The wording is checked for the first byte only; the other positions are held to the status
    // and to empty tables.
    if (at == 0) {
      EXPECT_NE(r.message.find("checksum mismatch"), std::string::npos) << r.message;
    }
  }
}

TEST(ProgramImage, EveryTruncationIsRefused) {
  SampleProgram s;
  const Bytes image = stored(&s.p);
  // Starts at the empty file. Lengths 0 to 7 cannot even hold the trailer, and they must be
  // reported as damaged like the longer cuts, not as a read error.
  for (size_t n = 0; n < image.size(); n++) {
    Restored r(Bytes(image.begin(), image.begin() + (long)n));
    ASSERT_EQ(r.status, QV_IMAGE_DAMAGED) << "length " << n;
    EXPECT_EQ(r.p.symbols.offsets.size, 0u);
  }
}

// Images whose CRC holds but whose contents do not.
TEST(ProgramImage, MalformedContentsAreRefused) {
  SampleProgram s;
  const Bytes body = saved(&s.p);
  const size_t modules = modules_offset(body);
  // The change edits a body that still lacks its trailer, and why is a piece of the message
  // expected for it. Matching the message shows that the intended check refused the image and not
  // some other one.
  struct Case {
    const char *name;
    std::function<void(Bytes &)> change;
    const char *why;
  };
  const Case cases[] = {
      {"symbol count beyond the image", [](Bytes &b) { put_u32(b, 0, 0xffffffffu); }, "symbol count"},
      {"symbol length beyond the image", [](Bytes &b) { put_u32(b, 4, 0x7fffffffu); }, "symbol runs past"},
      {"module table larger than its capacity",
       [modules](Bytes &b) { put_u32(b, modules, u32_at(b, modules + 4) + 1); }, "capacity"},
      {"module count beyond the image",
       [modules](Bytes &b) {
         // Count and capacity are raised together. If only the count grew, the comparison with the
         // capacity would refuse the image first and the check against the image's length would
         // not be reached.
         put_u32(b, modules, 0x10000000u);
         put_u32(b, modules + 4, 0x10000000u);
       },
       "module count"},
      {"trailing bytes", [](Bytes &b) { b.push_back(0); }, "longer than its contents"},
      {"cut inside the ops", [](Bytes &b) { b.erase(b.end() - 40, b.end()); }, "past the end"},
      {"symbol listed twice",
       [](Bytes &b) {
         // "read" and "core" have the same length; make the second a copy.
         for (size_t at = 4; at + 8 < b.size(); at++)
           if (memcmp(&b[at], "core", 4) == 0) {
             memcpy(&b[at], "read", 4);
             // Stops at the first match, so a later occurrence of the same four bytes is left as
             // it is.
             return;
           }
       },
       "listed twice"},
  };
  for (const Case &c : cases) {
    Bytes bad = body;
    c.change(bad);
    // The trailer is computed after the edit. Otherwise the CRC check would answer with
    // QV_IMAGE_DAMAGED before any content was parsed.
    Restored r(with_trailer(bad));
    EXPECT_EQ(r.status, QV_IMAGE_MALFORMED) << c.name;
    EXPECT_NE(r.message.find(c.why), std::string::npos) << c.name << ": " << r.message;
  }
}

TEST(ProgramImage, DanglingReferencesAreRefused) {
  // Here the change is made in the program before it is stored. The image is then laid out
  // properly and its CRC is right, and only the references inside it lead nowhere.
  struct Case {
    std::function<void(SampleProgram &)> change;
    const char *why;
  };
  const Case cases[] = {
      {[](SampleProgram &s) { qv_program_map__put_new(&s.p.modules.map, 99, s.sym("ghost")); }, "module map"},
      {[](SampleProgram &s) { s.type(s.t_shape)->fields.table.data[0].name = 5000; }, "field names an unknown symbol"},
      {[](SampleProgram &s) { s.p.ops.words[s.op_read_w].arg = 5000; }, "op names an unknown symbol"},
      {[](SampleProgram &s) { s.p.ops.words[s.op_call_area + 1].opcode = 5000; }, "op names an unknown symbol"},
      {[](SampleProgram &s) { s.p.functions.data[s.f_main].module = 77; }, "function of a module or type"},
      {[](SampleProgram &s) { s.p.modules.table.data[s.app].functions.table.data[0] = 400; },
       "module refers to a type or function"},
      {[](SampleProgram &s) { s.type(s.t_box)->id = 1; }, "type record out of place"},
      {[](SampleProgram &s) { s.p.functions.data[s.f_main].param_count = 17; }, "more than 16 parameters"},
      {[](SampleProgram &s) {
         // The op at op_call_area needs a second word at op_call_area + 1. With this count the op
         // is the last record and its second word falls outside.
         s.p.ops.count = s.op_call_area + 1;
         // With entry 0 the function cannot point at ops that the smaller count has dropped, which
         // leaves the short op as the thing to report.
         s.p.functions.data[s.f_area].entry = 0;
       },
       "op word cut short"},
  };
  for (const Case &c : cases) {
    // Built anew for each case, because a change leaves the program broken for the next one.
    SampleProgram s;
    c.change(s);
    Restored r(stored(&s.p));
    EXPECT_EQ(r.status, QV_IMAGE_MALFORMED) << c.why;
    EXPECT_NE(r.message.find(c.why), std::string::npos) << r.message;
  }
}

TEST(ProgramImage, OversizedCapacityIsBounded) {
  SampleProgram s;
  Bytes body = saved(&s.p);
  // The capacity is the second u32 of the table, 4 bytes after the size. The size stays true, so
  // the image is still valid and only asks for far too much room.
  put_u32(body, modules_offset(body) + 4, 0xfffffff0u);
  Restored r(with_trailer(body));
  ASSERT_EQ(r.status, QV_IMAGE_OK) << r.message;
  EXPECT_GE(r.p.modules.table.capacity, r.p.modules.table.size);
  // The stored capacity is a request and not a promise: restore accepts the image but allocates a
  // bounded table, so that a few bytes cannot demand gigabytes.
  EXPECT_LE(r.p.modules.table.capacity, 64u);
  // The table still grows as usual.
  uint32_t m = 0;
  // A hundred modules on top of the three restored ones make 103. That is more than the 64 allowed
  // above, so the table must grow at least once.
  for (int i = 0; i < 100; i++) {
    std::string name = std::string("m").append(std::to_string(i));
    ASSERT_TRUE(qv_program__create_module(&r.p, qv_program__encode_symbol(&r.p, name.data(), (uint32_t)name.size()), &m));
  }
  EXPECT_EQ(r.p.modules.table.size, 103u);
}

TEST(ProgramImage, RefusedOverOtherSymbols) {
  SampleProgram s;
  Bytes image = stored(&s.p);
  Restored r;
  // The program already holds a symbol when the image arrives. The image itself is intact, and the
  // refusal depends only on the state of the target.
  qv_program__encode_symbol(&r.p, "other", 5);
  r.restore(image);
  EXPECT_EQ(r.status, QV_IMAGE_MALFORMED);
  EXPECT_NE(r.message.find("other symbols"), std::string::npos) << r.message;
}

TEST(ProgramImage, UnreadableFile) {
  std::string path = temp_path("unreadable");
  // Opened for writing only, so that reading from it fails. This is the case of a failing read,
  // kept apart from an image that is readable but damaged.
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("abc", f);
  qv_program_t p{};
  uint64_t crc = 0;
  testing::internal::CaptureStderr();
  int status = qv_program__restore(&p, f, &crc);
  std::string err = testing::internal::GetCapturedStderr();
  fclose(f);
  unlink(path.c_str());
  EXPECT_EQ(status, QV_IMAGE_READ_ERROR);
  EXPECT_EQ(err, "error while reading program\n");
  qv_program__finalize(&p);
}

TEST(ProgramImage, StoreToReplacesTheFileWhole) {
  SampleProgram s;
  std::string path = temp_path("project.qvp");
  {
    // The inner block closes the old file, so its bytes are on disk before it is replaced.
    std::ofstream old(path, std::ios::binary);
    old << "an older image that is longer than nothing";
  }
  qv_buffer_t stream{};
  uint64_t crc = 0;
  ASSERT_TRUE(qv_program__store_to(&s.p, path.c_str(), &crc, &stream));
  EXPECT_EQ(read_file(path), stored(&s.p));
  struct stat st;
  // The temporary name is built from the path, the process id and the thread id. A successful
  // store must leave no such file behind.
  EXPECT_NE(stat((path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(gettid())).c_str(), &st), 0);
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // The new file's mode follows the umask: a mask of 022 gives 0644, and 077 gives 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  // A stream that holds other bytes is emptied first.
  uint64_t again = 0;
  // The stream still holds the first image. If those bytes were kept, the second file would be
  // longer and its CRC different.
  ASSERT_TRUE(qv_program__store_to(&s.p, path.c_str(), &again, &stream));
  EXPECT_EQ(again, crc);
  EXPECT_EQ(read_file(path), stored(&s.p));

  FILE *f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  qv_program_t p{};
  uint64_t restored_crc = 1;
  EXPECT_EQ(qv_program__restore(&p, f, &restored_crc), QV_IMAGE_OK);
  EXPECT_EQ(restored_crc, 0u);
  fclose(f);
  qv_program__finalize(&p);
  unlink(path.c_str());

  // A directory that does not exist: nothing is written, false.
  std::string missing = temp_path("no_such_dir") + "/project.qvp";
  // The capture only keeps the expected complaint out of the test output; its text is not checked.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qv_program__store_to(&s.p, missing.c_str(), &crc, &stream));
  testing::internal::GetCapturedStderr();
  EXPECT_NE(stat(missing.c_str(), &st), 0);
  qv_free_tls(stream.data, stream.capacity);
}

TEST(ProgramImage, MapsRoundTrip) {
  // n keys, and the slots a map prepared for them has: 16 below 14, else
  // the doubling rule.
  const uint32_t cases[][2] = {{0, 0}, {1, 16}, {13, 16}, {14, 32}, {56, 64}, {57, 128}, {100, 128}, {300, 512}};
  for (const auto &c : cases) {
    const uint32_t n = c[0];
    qv_program_map_t m{};
    // Keys are multiples of 7 starting at 7, because 0 is not allowed as a key. The values are
    // offset by 1000 so that a swap of key and value would show.
    for (uint32_t k = 1; k <= n; k++) qv_program_map__put(&m, qv_program_map__hash_off(k * 7), k + 1000, k * 7);
    qv_buffer_t s{};
    qv_program__save_map(&m, &s);
    // A map is written as a u32 count followed by 8 bytes for each pair, without its empty slots:
    // 13 entries take 108 bytes.
    ASSERT_EQ((size_t)(s.cursor - s.data), 4 + 8 * (size_t)n);
    s.cursor = s.data;
    s.capacity = s.size;  // the reader stops at the end of what was written
    qv_program_map_t back{};
    ASSERT_TRUE(qv_program__load_map(&back, &s));
    EXPECT_EQ(s.cursor, s.data + s.size);
    EXPECT_EQ(qv_test::map_pairs(&back), qv_test::map_pairs(&m)) << n;
    // The map without entries is left out of the capacity check; its pairs and the cursor are
    // still checked.
    if (n > 0) {
      EXPECT_EQ(back.capacity, c[1]) << n;
    }
    qv_program_map__free(&m);
    qv_program_map__free(&back);
    qv_free_tls(s.data, s.capacity);
  }
  // A key of 0 and a count beyond the bytes are refused.
  uint8_t zero_key[] = {1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0};
  uint8_t too_many[] = {2, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0};
  // The first array holds one pair with key 0 and value 5. The second claims two pairs, which need
  // 16 bytes, while only 8 follow the count.
  for (uint8_t *bytes : {zero_key, too_many}) {
    // A buffer laid over the array, 12 bytes long, with its cursor at the start. It owns nothing,
    // so it is not freed.
    qv_buffer_t in = {bytes, 12, 12, bytes};
    qv_program_map_t m{};
    EXPECT_FALSE(qv_program__load_map(&m, &in));
    // A refused map leaves the cursor where it was, so no part of the input counts as read.
    EXPECT_EQ(in.cursor, bytes);
    qv_program_map__free(&m);
  }
}

}  // namespace
