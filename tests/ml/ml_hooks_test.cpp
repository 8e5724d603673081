// The stored forms of GaussianND, PCA and Polynomial: round trips through
// the save and load hooks, the empty record of objects stored before their
// state was kept, refusal of short and damaged records without reading past
// their end, the hex JSON form read back, and the bounds and degenerate
// inputs the natives refuse.
#include <algorithm>

#include "tests/ml/ml_fixture.h"

namespace {

using namespace ml_test;
using Bytes = std::vector<uint8_t>;
using save_fn = void(qv_object_t *, qv_buffer_t *, const qv_program_t *);
using load_fn = qv_type_t(qv_slot_t *, qv_block_t *, qv_buffer_t *, const qv_machine_t *);

Bytes saved(qv_object_t *o, save_fn *save, const qv_program_t *p) {
  qv_buffer_t s{};
  save(o, &s, p);
  Bytes out(s.data, s.cursor);
  qv_free_tls(s.data, s.capacity);
  return out;
}

// Loads bytes followed by a guard byte that must stay unread; the tag, the
// object (null on failure) and the bytes consumed.
qv_type_t load(load_fn *hook, const Bytes &bytes, qv_object_t **out, qv_machine_t *m, uint64_t *consumed) {
  Bytes copy = bytes;
  copy.push_back(0xee);
  qv_buffer_t b{copy.data(), (uint32_t)bytes.size(), (uint32_t)bytes.size(), copy.data()};
  qv_slot_t s{};
  qv_type_t tag = hook(&s, nullptr, &b, m);
  *out = tag == QV_OBJECT ? s.o : nullptr;
  *consumed = (uint64_t)(b.cursor - copy.data());
  return tag;
}

// A GaussianND that learnt three observations of three dimensions.
qv_object_t *learnt_gaussian(Machine &M) {
  qv_object_t *g = qv_ml_GaussianND__create();
  Held t(&tensor(M.m, {3, 3}, {1, 2, 3, 4, 5, 7, 0, -1, 2})->header, M.m);
  M.call(qv_ml_GaussianND__learn, Obj(g), {t.val()});
  EXPECT_EQ(M.code, 0u) << M.message;
  return g;
}

qv_object_t *learnt_pca(Machine &M) {
  Held g(learnt_gaussian(M), M.m);
  V corr = M.call(qv_ml_GaussianND__correlation, g.val());
  V avg = M.call(qv_ml_GaussianND__avg, g.val());
  V sd = M.call(qv_ml_GaussianND__std, g.val());
  qv_object_t *p = qv_ml_PCA__create();
  M.call(qv_ml_PCA__learn, Obj(p), {corr, avg, sd, Null()});
  EXPECT_EQ(M.code, 0u) << M.message;
  M.call(qv_ml_PCA__set_dim, Obj(p), {Int(2)});
  EXPECT_EQ(M.code, 0u) << M.message;
  for (V v : {corr, avg, sd}) M.drop(v);
  return p;
}

qv_object_t *learnt_polynomial(Machine &M) {
  qv_object_t *p = qv_ml_Polynomial__create();
  Held x(&tensor(M.m, {4}, {1, 2, 3, 4})->header, M.m), y(&tensor(M.m, {4}, {2, 5, 10, 17})->header, M.m);
  M.call(qv_ml_Polynomial__learn, Obj(p), {Int(2), x.val(), y.val()});
  EXPECT_EQ(M.code, 0u) << M.message;
  return p;
}

struct Kind {
  const char *name;
  qv_object_t *(*learnt)(Machine &);
  save_fn *save;
  load_fn *load;
};

const Kind kKinds[] = {
    {"GaussianND", learnt_gaussian, qv_ml_GaussianND__save, qv_ml_GaussianND__load},
    {"PCA", learnt_pca, qv_ml_PCA__save, qv_ml_PCA__load},
    {"Polynomial", learnt_polynomial, qv_ml_Polynomial__save, qv_ml_Polynomial__load},
};

// Every object is read back whole and saves to the same bytes; every
// shorter record is refused, nothing read, nothing kept.
TEST(MlHooks, RoundTripAndEveryTruncationRefused) {
  Machine M;
  for (const Kind &k : kKinds) {
    Held o(k.learnt(M), M.m);
    Bytes bytes = saved(o.o, k.save, &M.w.p);
    ASSERT_GT(bytes.size(), 16u) << k.name;
    qv_object_t *back = nullptr;
    uint64_t used = 0;
    ASSERT_EQ(load(k.load, bytes, &back, M.m, &used), QV_OBJECT) << k.name;
    EXPECT_EQ(used, bytes.size()) << k.name;
    EXPECT_EQ(back->refcount, 1u);
    EXPECT_EQ(back->type, o.o->type);
    EXPECT_EQ(saved(back, k.save, &M.w.p), bytes) << k.name;
    qv_object__un_mark(back, M.m);
    const int64_t before = qv_tls_malloc_counter;
    for (size_t n = 1; n < bytes.size(); n++) {
      Bytes part(bytes.begin(), bytes.begin() + (long)n);
      EXPECT_EQ(load(k.load, part, &back, M.m, &used), QV_DECODE_FAILED) << k.name << " cut at " << n;
      EXPECT_EQ(used, 0u) << k.name << " cut at " << n;
    }
    EXPECT_EQ(qv_tls_malloc_counter, before) << k.name;
  }
}

// Objects stored before their state was kept left no bytes: an empty
// record reads back as a new object.
TEST(MlHooks, EmptyRecordReadsAsNewObject) {
  Machine M;
  for (const Kind &k : kKinds) {
    qv_object_t *back = nullptr;
    uint64_t used = 0;
    ASSERT_EQ(load(k.load, {}, &back, M.m, &used), QV_OBJECT) << k.name;
    EXPECT_EQ(back->type, k.load == qv_ml_GaussianND__load ? qv_ml_GaussianND
                          : k.load == qv_ml_PCA__load  ? qv_ml_PCA
                                                       : qv_ml_Polynomial);
    qv_object__un_mark(back, M.m);
  }
  // A new GaussianND and a new PCA read back that way are usable.
  qv_object_t *g = nullptr;
  uint64_t used = 0;
  ASSERT_EQ(load(qv_ml_GaussianND__load, {}, &g, M.m, &used), QV_OBJECT);
  Held gh(g, M.m);
  Held t(&tensor(M.m, {2}, {1, 2})->header, M.m);
  M.call(qv_ml_GaussianND__learn, gh.val(), {t.val()});
  EXPECT_EQ(M.code, 0u) << M.message;
  EXPECT_EQ(gh.as<qv_gaussian_nd_t>()->count, 1);
}

// Records whose arrays disagree with their shapes, or with one another,
// are refused before anything reads them.
TEST(MlHooks, DamagedRecordsRefused) {
  Machine M;
  {
    // Polynomial: the coefficient byte count must be degree + 1 elements.
    Held p(learnt_polynomial(M), M.m);
    Bytes good = saved(p.o, qv_ml_Polynomial__save, &M.w.p);
    ASSERT_EQ(good.size(), 26u + 24u);
    const struct {
      int64_t bytes;
      int8_t degree;
      uint8_t type;
    } cases[] = {{16, 2, 3}, {-8, 2, 3}, {24, 5, 3}, {24, 2, 1}, {24, 40, 3}, {1ll << 40, 2, 3}};
    for (const auto &c : cases) {
      Bytes b = good;
      memcpy(b.data() + 1, &c.bytes, 8);
      b[0] = (uint8_t)c.degree;
      b[25] = c.type;
      qv_object_t *back = nullptr;
      uint64_t used = 0;
      EXPECT_EQ(load(qv_ml_Polynomial__load, b, &back, M.m, &used), QV_DECODE_FAILED)
          << c.bytes << " bytes, degree " << (int)c.degree << ", type " << (int)c.type;
    }
  }
  {
    // GaussianND: a products matrix of another order than the bounds.
    Held g(learnt_gaussian(M), M.m);
    auto *gnd = g.as<qv_gaussian_nd_t>();
    ASSERT_TRUE(qv_core_tensor__init_2d(gnd->products, 2, 2, QV_TENSOR_F64, M.m));
    Bytes b = saved(g.o, qv_ml_GaussianND__save, &M.w.p);
    qv_object_t *back = nullptr;
    uint64_t used = 0;
    EXPECT_EQ(load(qv_ml_GaussianND__load, b, &back, M.m, &used), QV_DECODE_FAILED);
    EXPECT_EQ(used, 0u);
  }
  {
    // PCA: a selected dimension larger than its projection.
    Held p(learnt_pca(M), M.m);
    p.as<qv_pca_t>()->selected_dim = 3;
    Bytes b = saved(p.o, qv_ml_PCA__save, &M.w.p);
    qv_object_t *back = nullptr;
    uint64_t used = 0;
    EXPECT_EQ(load(qv_ml_PCA__load, b, &back, M.m, &used), QV_DECODE_FAILED);
    p.as<qv_pca_t>()->selected_dim = 2;
  }
}

int hex_digit(char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; }

// The hex JSON form holds the type name and the ABI header followed by the
// saved form, which reads back into an equal object.
TEST(MlHooks, HexJsonFormReadsBack) {
  Machine M;
  const struct {
    const Kind &kind;
    void (*to_json)(const qv_object_t *, qv_buffer_t *, const qv_program_t *);
    const char *type;
  } cases[] = {{kKinds[0], qv_ml_GaussianND__to_json, "ml.GaussianND"}, {kKinds[1], qv_ml_PCA__to_json, "ml.PCA"}};
  for (const auto &c : cases) {
    Held o(c.kind.learnt(M), M.m);
    qv_buffer_t buf{};
    qv_buffer__add_cstr(&buf, "[");
    c.to_json(o.o, &buf, &M.w.p);
    std::string json((const char *)buf.data, buf.size);
    qv_free_tls(buf.data, buf.capacity);
    const std::string head = std::string("[{\"_type\":\"") + c.type + "\",\"data\":\"";
    ASSERT_EQ(json.substr(0, head.size()), head) << json;
    ASSERT_EQ(json.substr(json.size() - 2), "\"}");
    std::string hex = json.substr(head.size(), json.size() - head.size() - 2);
    ASSERT_EQ(hex.size() % 2, 0u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    Bytes bytes;
    for (size_t i = 0; i < hex.size(); i += 2) bytes.push_back((uint8_t)(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1])));
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(bytes[0] | bytes[1] << 8, QV_ABI_MAJOR);
    EXPECT_EQ(bytes[2] | bytes[3] << 8, M.w.abi.stamp);
    uint32_t version;
    memcpy(&version, bytes.data() + 4, 4);
    EXPECT_EQ(version, M.w.abi.version);
    Bytes form(bytes.begin() + 8, bytes.end());
    EXPECT_EQ(form, saved(o.o, c.kind.save, &M.w.p));
    qv_object_t *back = nullptr;
    uint64_t used = 0;
    ASSERT_EQ(load(c.kind.load, form, &back, M.m, &used), QV_OBJECT);
    EXPECT_EQ(used, form.size());
    qv_object__un_mark(back, M.m);
  }
}

// A GaussianND would hold a d x d matrix: dimensions beyond the bound are
// refused before anything is allocated.
TEST(MlNatives, GaussianDimensionsAreBounded) {
  Machine M;
  Held g(qv_ml_GaussianND__create(), M.m);
  Held wide(&tensor(M.m, {1, QV_GAUSSIAN_ND_MAX_DIM + 1}, {})->header, M.m);
  M.call(qv_ml_GaussianND__learn, g.val(), {wide.val()});
  const int64_t before = qv_tls_malloc_counter;  // after the message buffer grew
  M.call(qv_ml_GaussianND__learn, g.val(), {wide.val()});
  EXPECT_EQ(M.code, 4u);
  EXPECT_EQ(M.message, "Gaussian ND supports at most 4096 dimensions");
  EXPECT_EQ(qv_tls_malloc_counter, before);
  EXPECT_EQ(g.as<qv_gaussian_nd_t>()->count, 0);
  Held fits(&tensor(M.m, {2, 64}, {})->header, M.m);
  M.call(qv_ml_GaussianND__learn, g.val(), {fits.val()});
  EXPECT_EQ(M.code, 0u) << M.message;
  EXPECT_EQ(g.as<qv_gaussian_nd_t>()->count, 2);
}

// Degenerate fits give a message and leave the polynomial as it was.
TEST(MlNatives, PolynomialRefusesDegenerateData) {
  Machine M;
  Held p(learnt_polynomial(M), M.m);
  const Bytes before = saved(p.o, qv_ml_Polynomial__save, &M.w.p);
  const struct {
    int64_t degree;
    std::vector<double> x;
    const char *message;
  } cases[] = {
      {2, {0, 1, 1, 1}, "Polynomial fit needs at least degrees + 1 distinct X values"},
      {1, {5, 5, 5}, "Polynomial fit needs at least degrees + 1 distinct X values"},
      {1, {3, 3, 4}, "Polynomial fit needs X[1] different from X[0]"},
      {2, {1, 2}, "Error in lapack less points than dimensions"},
  };
  for (const auto &c : cases) {
    const int64_t n = (int64_t)c.x.size();
    Held x(&tensor(M.m, {n}, c.x)->header, M.m), y(&tensor(M.m, {n}, std::vector<double>(c.x.size(), 1.0))->header, M.m);
    M.call(qv_ml_Polynomial__learn, p.val(), {Int(c.degree), x.val(), y.val()});
    EXPECT_NE(M.code, 0u) << c.message;
    EXPECT_EQ(M.message, c.message);
    EXPECT_EQ(saved(p.o, qv_ml_Polynomial__save, &M.w.p), before) << c.message;
  }
}

}  // namespace

namespace {

using namespace ml_test;

// A matrix that is not symmetric goes to the general solver: its
// eigenpairs are right eigenpairs, kept in reverse order, not sorted.
TEST(MlNatives, NonSymmetricMatrixUsesTheGeneralSolver) {
  Machine M;
  Held p(qv_ml_PCA__create(), M.m);
  Held a(&tensor(M.m, {3, 3}, {2, 1, 0, 0, 3, 1, 0, 0, 1})->header, M.m);
  Held avg(&tensor(M.m, {3}, {0, 0, 0})->header, M.m), sd(&tensor(M.m, {3}, {1, 1, 1})->header, M.m);
  M.call(qv_ml_PCA__learn, p.val(), {a.val(), avg.val(), sd.val(), Float(1.0)});
  ASSERT_EQ(M.code, 0u) << M.message;
  auto *pca = p.as<qv_pca_t>();
  std::vector<double> values = values_of(pca->evd.values), sorted = values_of(pca->sorted_values);
  std::vector<double> vectors = values_of(pca->evd.vectors), space = values_of(pca->space);
  ASSERT_EQ(values.size(), 3u);
  std::vector<double> set = values;
  std::sort(set.begin(), set.end());
  EXPECT_NEAR(set[0], 1, 1e-12);
  EXPECT_NEAR(set[1], 2, 1e-12);
  EXPECT_NEAR(set[2], 3, 1e-12);
  const double *A = (const double *)a.as<qv_core_tensor_t>()->data;
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(sorted[2 - k], values[k]);
    for (int j = 0; j < 3; j++) EXPECT_EQ(space[(2 - k) * 3 + j], vectors[k * 3 + j]);
    for (int i = 0; i < 3; i++) {
      double av = 0;
      for (int j = 0; j < 3; j++) av += A[i * 3 + j] * vectors[k * 3 + j];
      EXPECT_NEAR(av, values[k] * vectors[k * 3 + i], 1e-12) << "eigenpair " << k;
    }
  }
  // Transform inputs are checked before any arithmetic.
  M.call(qv_ml_PCA__set_dim, p.val(), {Int(2)});
  ASSERT_EQ(M.code, 0u) << M.message;
  Held cube(&tensor(M.m, {1, 1, 3}, {1, 2, 3})->header, M.m), wide(&tensor(M.m, {1, 4}, {})->header, M.m);
  Held f32(&tensor(M.m, {3}, {}, QV_TENSOR_F32)->header, M.m);
  const struct {
    V in;
    uint32_t code;
    const char *message;
  } cases[] = {{f32.val(), 13, "Incorrect type"},
               {wide.val(), 17, "Tensors dimension mismatch"},
               {cube.val(), 14, "Incorrect dimension"}};
  for (const auto &c : cases) {
    V r = M.call(qv_ml_PCA__transform, p.val(), {c.in});
    EXPECT_EQ(M.code, c.code) << c.message;
    EXPECT_EQ(M.message, c.message);
    M.drop(r);
  }
}

}  // namespace
