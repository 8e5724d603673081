// The Tensor type: creation, the binary form and its loader, the JSON
// form, the text form and the printout.
#include <unistd.h>

#include <cmath>

#include "tests/core/tensor_fixture.h"

namespace {

using namespace tensor_test;
using Bytes = std::vector<uint8_t>;

// The save call gets a zeroed buffer and allocates its storage itself. The form ends at the
// cursor, while the free needs the full capacity, which may be larger. Without the free, the tests
// that compare qv_tls_malloc_counter would see a leftover block.
Bytes saved(qv_core_tensor_t *t, const qv_program_t *p) {
  qv_buffer_t s{};
  qv_core_Tensor__save(&t->header, &s, p);
  Bytes out(s.data, s.cursor);
  qv_free_tls(s.data, s.capacity);
  return out;
}

// Loads a binary form; the tag, and the tensor (null on failure).
qv_type_t load(const Bytes &bytes, qv_core_tensor_t **out, qv_machine_t *m, uint64_t *consumed = nullptr) {
  Bytes copy = bytes;
  copy.push_back(0xee);  // a byte after the form, which must stay unread
  // Both lengths leave out the extra byte, so the buffer ends where the form ends although the
  // memory goes on. The extra byte also keeps the pointer valid for an empty form.
  qv_buffer_t b{copy.data(), (uint32_t)bytes.size(), (uint32_t)bytes.size(), copy.data()};
  qv_slot_t s{};
  qv_type_t tag = qv_core_Tensor__load(&s, nullptr, &b, m);
  *out = tag == QV_OBJECT ? (qv_core_tensor_t *)s.o : nullptr;
  // The count is how far the loader moved the cursor, and it is written after a failed load too.
  if (consumed != nullptr) *consumed = (uint64_t)(b.cursor - copy.data());
  return tag;
}

// Lowest byte first, the order of the integers in the binary form: 65536 gives 00 00 01 00 and -2
// gives fe ff ff ff.
Bytes le32(int32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
// Joins the pieces of a handwritten form. Mind the brackets: {9, 0} is the two bytes 9 and 0,
// while Bytes(9, 0) is nine zero bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TensorType, CreatedTensorIsEmptyAndSavesSixZeroBytes) {
  Machine M;
  // The inner block ends the life of t before the counter is compared, so a difference at the end
  // means that something was not given back.
  int64_t before = qv_tls_malloc_counter;
  {
    Tensor t(M.m);
    EXPECT_EQ(t->header.refcount, 1u);
    EXPECT_EQ(t->header.type, qv_core_Tensor);
    EXPECT_EQ(t->descriptor.nb_dim, 0);
    EXPECT_EQ(t->descriptor.size, 0);
    EXPECT_EQ(t->descriptor.type, QV_TENSOR_I32);
    EXPECT_EQ(t->descriptor.batchDim, -1);
    EXPECT_EQ(t->data, nullptr);
    // The form is one byte for the number of dimensions, one for the element type, four for each
    // dimension, four for the size, then the elements. With no dimensions and no elements that is
    // 1 + 1 + 4 = 6 bytes.
    EXPECT_EQ(saved(t, &M.w.p), Bytes(6, 0));
    EXPECT_EQ(text(t, &M.w.p), R"({"dim":0,"shape":[],"type":{"_type":"core.TensorType","field":"i32"},"data":null})");
    qv_core_tensor_t *back = nullptr;
    ASSERT_EQ(load(Bytes(6, 0), &back, M.m), QV_OBJECT);
    EXPECT_EQ(back->descriptor.size, 0);
    EXPECT_EQ(back->descriptor.nb_dim, 0);
    // Six zero bytes do not spell -1, so the loader has to set this default itself.
    EXPECT_EQ(back->descriptor.batchDim, -1);
    // A loaded tensor comes with a reference that the caller must drop, or the counter check below
    // fails.
    qv_object__un_mark(&back->header, M.m);
  }
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

TEST(TensorType, ScalarF64HasOneZeroElement) {
  Machine M;
  Tensor t(M.m);
  // With no dimensions the product of the shape is 1, so a scalar has one element. A tensor that
  // was only created has nb_dim 0 as well but size 0, and only the size tells the two apart.
  ASSERT_TRUE(qv_core_tensor__init_xd(t, 0, nullptr, QV_TENSOR_F64, M.m));
  EXPECT_EQ(t->descriptor.size, 1);
  EXPECT_EQ(t.at<double>(0), 0.0);
  EXPECT_EQ(saved(t, &M.w.p), cat({{0, 3}, le32(1), Bytes(8, 0)}));
}

// Every element type, several shapes: the binary form loads back into an
// equal tensor and the loader reads exactly the form.
TEST(TensorType, BinaryFormRoundTripsEveryType) {
  Machine M;
  for (uint8_t type = 0; type < QV_TENSOR_TYPE_COUNT; type++) {
    // The shapes include the scalar, the highest number of dimensions the loader takes (eight, as
    // nine are refused below) and a shape with a zero dimension.
    for (std::vector<int64_t> dims : std::vector<std::vector<int64_t>>{{}, {5}, {2, 3}, {2, 1, 2, 1, 2, 1, 1, 3}, {0, 4}}) {
      Tensor t(M.m);
      ASSERT_TRUE(qv_core_tensor__init_xd(t, (int64_t)dims.size(), dims.data(), type, M.m));
      uint8_t *p = (uint8_t *)t->data;
      // 37 is odd, so the pattern repeats only after 256 bytes and a shifted or swapped copy
      // shows. The bytes may form NaNs in the float types, which is why the check below compares
      // memory and not values.
      for (int64_t i = 0; i < (int64_t)t->descriptor.size * qv_core_tensor_descriptor__type_size(type); i++)
        p[i] = (uint8_t)(i * 37 + type);
      Bytes form = saved(t, &M.w.p);
      qv_core_tensor_t *back = nullptr;
      uint64_t consumed = 0;
      ASSERT_EQ(load(form, &back, M.m, &consumed), QV_OBJECT) << (int)type << " " << dims.size();
      EXPECT_EQ(consumed, form.size());
      EXPECT_EQ(back->descriptor.type, type);
      EXPECT_EQ(back->descriptor.nb_dim, (int8_t)dims.size());
      EXPECT_EQ(back->descriptor.size, t->descriptor.size);
      size_t n = (size_t)t->descriptor.size * qv_core_tensor_descriptor__type_size(type);
      // A tensor without elements may have no storage, and memcmp must not get a null pointer even
      // for a length of zero.
      if (n != 0) {
        EXPECT_EQ(memcmp(back->data, t->data, n), 0);
      }
      // The single dimensions are not compared above; saving the loaded tensor again covers them.
      EXPECT_EQ(saved(back, &M.w.p), form);
      qv_object__un_mark(&back->header, M.m);
    }
  }
}

// Most forms are complete apart from the named defect, so that the right check has to catch it. In
// "negative dimension" the product -2 * -3 = 6 agrees with the size and 24 bytes follow, so only a
// test of each sign can refuse it. "one byte short" has 15 of the 16 bytes that two f64 elements
// need.
TEST(TensorType, LoaderRefusesBadForms) {
  Machine M;
  struct Case {
    const char *what;
    Bytes bytes;
  } cases[] = {
      {"five bytes", Bytes(5, 0)},
      {"nine dimensions", cat({{9, 0}, Bytes(36, 0), le32(0)})},
      {"type 6", cat({{1, 6}, le32(1), le32(1), Bytes(16, 0)})},
      {"negative size", cat({{1, 0}, le32(1), le32(-1)})},
      {"one byte short", cat({{1, 3}, le32(2), le32(2), Bytes(15, 0)})},
      {"negative dimension", cat({{2, 0}, le32(-2), le32(-3), le32(6), Bytes(24, 0)})},
      {"size above the shape", cat({{1, 0}, le32(2), le32(3), Bytes(12, 0)})},
      {"size below the shape", cat({{2, 0}, le32(2), le32(2), le32(3), Bytes(12, 0)})},
      // One element under a larger shape would let readers walk the shape
      // past the single element.
      {"one element under a shape of two", cat({{1, 3}, le32(2), le32(1), Bytes(8, 0)})},
      {"one element under a 2 x 65535 shape", cat({{2, 3}, le32(2), le32(65535), le32(1), Bytes(8, 0)})},
      // 65536 x 65536 wraps to 0 in 32 bits: the product is taken in 64.
      {"shape product past 32 bits", cat({{2, 0}, le32(65536), le32(65536), le32(0)})},
      {"shape product past the limit", cat({{2, 0}, le32(65536), le32(2048), le32(0)})},
      {"scalar with two elements", cat({{0, 0}, le32(2), Bytes(8, 0)})},
  };
  int64_t before = qv_tls_malloc_counter;
  for (const Case &c : cases) {
    qv_core_tensor_t *t = nullptr;
    EXPECT_EQ(load(c.bytes, &t, M.m), QV_DECODE_FAILED) << c.what;
  }
  // A refused load hands out no tensor, so the loader itself must release what it had allocated by
  // then.
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

TEST(TensorType, BatchDimensionsOfAViewLoad) {
  // An engine view carries 0 for its batch dimension and counts the others.
  Machine M;
  qv_core_tensor_t *t = nullptr;
  // The zero dimension is left out of the product: the size is 3, not 0 * 3 = 0, and 12 bytes
  // follow for three elements of four bytes.
  ASSERT_EQ(load(cat({{2, 2}, le32(0), le32(3), le32(3), Bytes(12, 0)}), &t, M.m), QV_OBJECT);
  EXPECT_EQ(t->descriptor.size, 3);
  qv_object__un_mark(&t->header, M.m);
}

TEST(TensorType, JsonFormIsHexOfHeaderAndBinaryForm) {
  Machine M;
  Tensor t(M.m);
  ASSERT_TRUE(qv_core_tensor__init_2d(t, 2, 2, QV_TENSOR_F32, M.m));
  for (int i = 0; i < 4; i++) ((float *)t->data)[i] = 0.5f * (float)i;
  qv_buffer_t b{};
  // Text already in the buffer shows that the JSON writer appends and does not start over at the
  // front. The "x" is skipped again below.
  qv_buffer__add_cstr(&b, "x");
  qv_core_Tensor__to_json(&t->header, &b, &M.w.p);
  std::string json((const char *)b.data + 1, b.size - 1);
  qv_free_tls(b.data, b.capacity);
  const std::string prefix = R"({"_type":"core.Tensor","data":")";
  ASSERT_EQ(json.substr(0, prefix.size()), prefix);
  ASSERT_EQ(json.substr(json.size() - 2), "\"}");
  std::string hex = json.substr(prefix.size(), json.size() - prefix.size() - 2);
  ASSERT_EQ(hex.size() % 2, 0u);
  Bytes bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    // Hex digits must be lower case, two for each byte with the high one first.
    ASSERT_TRUE(isxdigit(hex[i]) && !isupper(hex[i]));
    bytes.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  qv_buffer_t header{};
  qv_abi__save_header(&M.w.abi, &header);
  // Comparing whole vectors also proves that the header is exactly eight bytes long, the offset at
  // which the tensor's own form starts.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), Bytes(header.data, header.cursor));
  qv_free_tls(header.data, header.capacity);
  qv_core_tensor_t *back = nullptr;
  // The tensor loader does not read the header, so the caller has to step over it.
  ASSERT_EQ(load(Bytes(bytes.begin() + 8, bytes.end()), &back, M.m), QV_OBJECT);
  EXPECT_EQ(qv_core_tensor__diff(back, t, M.m), 0.0);
  qv_object__un_mark(&back->header, M.m);
}

TEST(TensorType, TextForms) {
  Machine M;
  Tensor t(M.m);
  ASSERT_TRUE(qv_core_tensor__init_2d(t, 2, 3, QV_TENSOR_I64, M.m));
  for (int i = 0; i < 6; i++) ((int64_t *)t->data)[i] = i + 1;
  EXPECT_EQ(text(t, &M.w.p),
            R"({"dim":2,"shape":[2,3],"type":{"_type":"core.TensorType","field":"i64"},"data":[[1,2,3],[4,5,6]]})");
  ASSERT_TRUE(qv_core_tensor__init_3d(t, 2, 2, 2, QV_TENSOR_I32, M.m));
  for (int i = 0; i < 8; i++) ((int32_t *)t->data)[i] = i;
  EXPECT_EQ(text(t, &M.w.p),
            R"({"dim":3,"shape":[2,2,2],"type":{"_type":"core.TensorType","field":"i32"},"data":[[[0,1],[2,3]],[[4,5],[6,7]]]})");
  ASSERT_TRUE(qv_core_tensor__init_1d(t, 2, QV_TENSOR_C128, M.m));
  // Each complex element is two doubles, real part first, so these four make two elements. A
  // negative imaginary part brings its own sign; otherwise a plus is written.
  double c[4] = {1.5, 0.0, -2.0, -0.25};
  memcpy(t->data, c, sizeof c);
  EXPECT_EQ(text(t, &M.w.p),
            R"({"dim":1,"shape":[2],"type":{"_type":"core.TensorType","field":"c128"},"data":["1.5+0.0i","-2.0-0.25i"]})");
  // Parts that are not finite numbers, and -0.0, stay inside the quoted
  // text of their element.
  const double inf = HUGE_VAL, nan = std::nan("");
  // A NaN is written without a sign even when negated, whereas -0.0 keeps its minus.
  struct Case {
    double re, im;
    const char *text;
  } parts[] = {
      {1.5, -0.0, "1.5-0.0i"},           {inf, 1.0, "Infinity+1.0i"}, {0.0, inf, "0.0+Infinityi"},
      {-inf, -inf, "-Infinity-Infinityi"}, {nan, nan, "NaN+NaNi"},      {0.0, -nan, "0.0+NaNi"},
  };
  for (const Case &p : parts) {
    ASSERT_TRUE(qv_core_tensor__init_1d(t, 1, QV_TENSOR_C128, M.m));
    double d[2] = {p.re, p.im};
    memcpy(t->data, d, sizeof d);
    EXPECT_EQ(text(t, &M.w.p), std::string(R"({"dim":1,"shape":[1],"type":{"_type":"core.TensorType","field":")") +
                                   "c128\"},\"data\":[\"" + p.text + "\"]}");
    ASSERT_TRUE(qv_core_tensor__init_1d(t, 1, QV_TENSOR_C64, M.m));
    // The parts are exact in float as well, or are infinities or NaNs, so c64 and c128 must give
    // the same text.
    float f[2] = {(float)p.re, (float)p.im};
    memcpy(t->data, f, sizeof f);
    EXPECT_EQ(text(t, &M.w.p), std::string(R"({"dim":1,"shape":[1],"type":{"_type":"core.TensorType","field":")") +
                                   "c64\"},\"data\":[\"" + p.text + "\"]}");
  }
  ASSERT_TRUE(qv_core_tensor__init_1d(t, 2, QV_TENSOR_F32, M.m));
  ((float *)t->data)[0] = 0.5f;
  ((float *)t->data)[1] = -3.0f;
  EXPECT_EQ(text(t, &M.w.p), R"({"dim":1,"shape":[2],"type":{"_type":"core.TensorType","field":"f32"},"data":[0.5,-3.0]})");
}

// The limit counts elements, not characters: 999999 are still written in full, and from 1000000 on
// a fixed string takes the place of the list.
TEST(TensorType, TextFormLimit) {
  Machine M;
  Tensor t(M.m);
  ASSERT_TRUE(qv_core_tensor__init_1d(t, 999999, QV_TENSOR_I32, M.m));
  std::string s = text(t, &M.w.p);
  EXPECT_EQ(s.substr(s.size() - 6), ",0,0]}");
  ASSERT_TRUE(qv_core_tensor__init_1d(t, 1000000, QV_TENSOR_I32, M.m));
  s = text(t, &M.w.p);
  EXPECT_EQ(s.substr(s.size() - 17), R"("data":"too big"})");
}

// Flushing before the capture keeps earlier buffered output out of it; flushing before it ends
// makes sure the printout is in it.
std::string printed(const qv_core_tensor_t *t, const char *name) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  qv_core_tensor__print(t, name);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(TensorType, Printout) {
  Machine M;
  Tensor t(M.m);
  ASSERT_TRUE(qv_core_tensor__init_2d(t, 2, 3, QV_TENSOR_I32, M.m));
  for (int i = 0; i < 6; i++) ((int32_t *)t->data)[i] = i + 1;
  // In the printout, unlike in the JSON text, the last row is followed by a comma too.
  EXPECT_EQ(printed(t, "t"), "Tensor t, dim 2: [2, 3]\n[\n\t[1, 2, 3],\n\t[4, 5, 6],\n]\n\n");
  ASSERT_TRUE(qv_core_tensor__init_1d(t, 3, QV_TENSOR_I32, M.m));
  EXPECT_EQ(printed(t, "v"), "Tensor v, dim 1: [3]\n[1, 2, 3]\n\n");
  ASSERT_TRUE(qv_core_tensor__init_1d(t, 1, QV_TENSOR_C64, M.m));
  ((float *)t->data)[0] = 1;
  ((float *)t->data)[1] = -2;
  EXPECT_EQ(printed(t, "c"), "Tensor c, dim 1: [1]\n[1.000000 -2.000000i]\n\n");
  Tensor e(M.m);
  // A tensor that was never given a shape prints its heading only, without the blank line that
  // ends the others.
  EXPECT_EQ(printed(e, "e"), "Tensor e, dim 0: []\n");
}

TEST(TensorType, ReshapingKeepsStorageUnlessItMustGrow) {
  Machine M;
  Tensor t(M.m);
  ASSERT_TRUE(qv_core_tensor__init_1d(t, 4, QV_TENSOR_I32, M.m));
  for (int i = 0; i < 4; i++) ((int32_t *)t->data)[i] = 10 + i;
  void *data = t->data;
  // Two i32 need 8 of the 16 bytes already held, so the storage stays and so do its old values:
  // element 1 is still 11. A smaller shape therefore does not mean zeroed elements.
  ASSERT_TRUE(qv_core_tensor__init_2d(t, 1, 2, QV_TENSOR_I32, M.m));
  EXPECT_EQ(t->data, data);
  EXPECT_EQ(t.at<int32_t>(1), 11);
  // Eight f64 need 64 bytes, more than the 16 held. The grown storage must read as zeros, with
  // nothing left of 10 to 13.
  ASSERT_TRUE(qv_core_tensor__init_1d(t, 8, QV_TENSOR_F64, M.m));
  EXPECT_EQ(t->descriptor.bytes, 64);
  for (int i = 0; i < 8; i++) EXPECT_EQ(t.at<double>(i), 0.0);
}

}  // namespace
