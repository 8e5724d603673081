// Native types of the algebra library whose natives are not built yet can
// still be created, stored where they may be, shown and released without
// leaking: their type hooks are sound on their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv/algebra_types.h"
#include "qv/buffer.h"
#include "qv/codec.h"
#include "qv/memory.h"
#include "qv/object.h"

// Calls the type hooks of six native types directly, passing null for the machine, the program and
// the owning block, so each hook has to work from its object and buffer alone. Objects that a test
// creates or loads are finalized by that same test. Most tests read the thread's allocation
// counter before and after to show that nothing stays allocated. For ComputeState, bytes go
// through load and save in turn, which checks the two directions of the format against each other.
#define QV_DECLARE_HOOKS(m, type)                                                                        \
  extern "C" qv_object_t *qv_##m##_##type##__create(void);                                               \
  extern "C" void qv_##m##_##type##__finalize(qv_object_t *, qv_machine_t *);                           \
  extern "C" void qv_##m##_##type##__to_json(const qv_object_t *, qv_buffer_t *, const qv_program_t *); \
  extern "C" bool qv_##m##_##type##__foreach_slots(qv_object_t *, qv_object_type_foreach_slots_action_t *, \
                                                   qv_object_type_foreach_slots_action_t *, const qv_machine_t *); \
  extern "C" qv_type_t qv_##m##_##type##__load(qv_slot_t *, qv_block_t *, qv_buffer_t *, const qv_machine_t *); \
  extern "C" void qv_##m##_##type##__save(qv_object_t *, qv_buffer_t *, const qv_program_t *);
// The two arguments are pasted into the symbol names, so this line declares
// qv_compute_ComputeEngine__create and its companions.
QV_DECLARE_HOOKS(compute, ComputeEngine)
QV_DECLARE_HOOKS(compute, ComputeState)
QV_DECLARE_HOOKS(ml, GaussianND)
QV_DECLARE_HOOKS(ml, PCA)
QV_DECLARE_HOOKS(ml, Polynomial)
#undef QV_DECLARE_HOOKS
extern "C" qv_object_t *qv_powerflow_PowerNetwork__create(void);
extern "C" void qv_powerflow_PowerNetwork__finalize(qv_object_t *, qv_machine_t *);
extern "C" void qv_powerflow_PowerNetwork__to_json(const qv_object_t *, qv_buffer_t *, const qv_program_t *);

namespace {

typedef qv_object_t *create_fn(void);
typedef void finalize_fn(qv_object_t *, qv_machine_t *);

// The ComputeState record as its hooks lay it out.
struct State {
  // Must stay first: the tests cast the slot's object pointer straight to State.
  qv_object_t header;
  uint8_t *bytes;
  uint32_t capacity;
  uint32_t length;
};

// Returns the bytes between the buffer's data and its cursor. A hook that writes nothing leaves
// both null, which gives an empty vector and nothing to free.
std::vector<uint8_t> written(qv_object_t *o, void (*save)(qv_object_t *, qv_buffer_t *, const qv_program_t *)) {
  qv_buffer_t b{};
  save(o, &b, nullptr);
  std::vector<uint8_t> out(b.data, b.cursor);
  if (b.data != nullptr) qv_free_tls(b.data, b.capacity);
  return out;
}

// A read stream over bytes (the codec reads up to data + capacity).
qv_buffer_t reader(std::vector<uint8_t> &bytes) {
  // The buffer borrows the vector's storage, so the vector must outlive it and keep its size, and
  // the buffer must not go to qv_free_tls.
  qv_buffer_t b{};
  b.data = bytes.data();
  b.cursor = bytes.data();
  b.capacity = (uint32_t)bytes.size();
  b.size = (uint32_t)bytes.size();
  return b;
}

TEST(AlgebraPendingHooks, CreateAndFinalizeGiveBackEveryByte) {
  const struct {
    const char *name;
    create_fn *create;
    finalize_fn *finalize;
    uint32_t *type;
  } types[] = {
      {"ComputeEngine", qv_compute_ComputeEngine__create, qv_compute_ComputeEngine__finalize, &qv_compute_ComputeEngine},
      {"ComputeState", qv_compute_ComputeState__create, qv_compute_ComputeState__finalize, &qv_compute_ComputeState},
      {"GaussianND", qv_ml_GaussianND__create, qv_ml_GaussianND__finalize, &qv_ml_GaussianND},
      {"PCA", qv_ml_PCA__create, qv_ml_PCA__finalize, &qv_ml_PCA},
      {"Polynomial", qv_ml_Polynomial__create, qv_ml_Polynomial__finalize, &qv_ml_Polynomial},
      {"PowerNetwork", qv_powerflow_PowerNetwork__create, qv_powerflow_PowerNetwork__finalize, &qv_powerflow_PowerNetwork},
  };
  for (const auto &t : types) {
    // The type id is a global shared with other tests. A made-up id, 77, shows that create reads
    // it at call time.
    const uint32_t saved = *t.type;
    *t.type = 77;
    const int64_t before = qv_tls_malloc_counter;
    qv_object_t *o = t.create();
    ASSERT_NE(o, nullptr) << t.name;
    EXPECT_EQ(o->refcount, 1u) << t.name;
    EXPECT_EQ(o->type, 77u) << t.name;
    EXPECT_EQ(o->owner, nullptr) << t.name;
    EXPECT_GT(qv_tls_malloc_counter, before) << t.name;
    t.finalize(o, nullptr);
    EXPECT_EQ(qv_tls_malloc_counter, before) << t.name;
    *t.type = saved;
  }
}

TEST(AlgebraPendingHooks, ComputeStateStoresItsBytesAndReadsThemBack) {
  const int64_t before = qv_tls_malloc_counter;
  // A little-endian 32-bit count of 4, then the four bytes. 0xfe cannot occur in UTF-8, so the
  // content is handled as raw bytes, not text.
  std::vector<uint8_t> bytes = {4, 0, 0, 0, 'a', 'b', 0xfe, 'd'};
  qv_buffer_t in = reader(bytes);
  qv_slot_t s{};
  ASSERT_EQ(qv_compute_ComputeState__load(&s, nullptr, &in, nullptr), QV_OBJECT);
  EXPECT_EQ(in.cursor, bytes.data() + bytes.size());
  State *state = reinterpret_cast<State *>(s.o);
  EXPECT_EQ(state->header.refcount, 1u);
  EXPECT_EQ(state->length, 4u);
  EXPECT_EQ(state->capacity, 8u);  // the power of two above 4 + 3
  // The byte after the content is zero and lies within the capacity, though the length leaves it
  // out.
  EXPECT_EQ(state->bytes[4], 0);
  EXPECT_EQ(written(s.o, qv_compute_ComputeState__save), bytes);

  qv_buffer_t json{};
  qv_compute_ComputeState__to_json(s.o, &json, nullptr);
  // The bytes are shown as unpadded URL-safe base64: 61 62 fe splits into the six-bit values 24,
  // 22, 11, 62, giving YWL-, and the last byte 64 gives 25, 0, or ZA.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(json.data), json.size), "\"YWL-ZA\"");
  qv_free_tls(json.data, json.capacity);
  EXPECT_TRUE(qv_compute_ComputeState__foreach_slots(s.o, nullptr, nullptr, nullptr));
  qv_compute_ComputeState__finalize(s.o, nullptr);

  // An empty state is stored as a zero count and read back empty.
  qv_object_t *empty = qv_compute_ComputeState__create();
  std::vector<uint8_t> zero = written(empty, qv_compute_ComputeState__save);
  EXPECT_EQ(zero, (std::vector<uint8_t>{0, 0, 0, 0}));
  qv_compute_ComputeState__finalize(empty, nullptr);
  // The slot can be reused because its earlier object is already finalized.
  qv_buffer_t in0 = reader(zero);
  ASSERT_EQ(qv_compute_ComputeState__load(&s, nullptr, &in0, nullptr), QV_OBJECT);
  EXPECT_EQ(reinterpret_cast<State *>(s.o)->length, 0u);
  qv_compute_ComputeState__finalize(s.o, nullptr);
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

TEST(AlgebraPendingHooks, ComputeStateRefusesTruncatedInput) {
  const int64_t before = qv_tls_malloc_counter;
  // In order: no count at all, half a count, a count of 4 with three bytes behind it, and the
  // largest count with none. Adding 3 to that last count in 32 bits would wrap to 2.
  const std::vector<std::vector<uint8_t>> cases = {{}, {4, 0}, {4, 0, 0, 0, 'a', 'b', 'c'}, {0xff, 0xff, 0xff, 0xff}};
  for (std::vector<uint8_t> bytes : cases) {
    qv_buffer_t in = reader(bytes);
    qv_slot_t s{};
    EXPECT_EQ(qv_compute_ComputeState__load(&s, nullptr, &in, nullptr), QV_DECODE_FAILED) << bytes.size();
    // A refused load leaves the cursor at the start, even when the count itself was readable.
    EXPECT_EQ(in.cursor, bytes.data()) << bytes.size();
  }
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

// Nothing of an engine is written and nothing read back, and its walk fails
// so that the store refuses it instead of keeping what it could not read.
TEST(AlgebraPendingHooks, AnEngineIsNeverStored) {
  qv_object_t *e = qv_compute_ComputeEngine__create();
  EXPECT_TRUE(written(e, qv_compute_ComputeEngine__save).empty());
  EXPECT_FALSE(qv_compute_ComputeEngine__foreach_slots(e, nullptr, nullptr, nullptr));
  qv_compute_ComputeEngine__finalize(e, nullptr);
  // These bytes are a valid empty ComputeState, yet the engine's load refuses them.
  std::vector<uint8_t> bytes = {0, 0, 0, 0};
  qv_buffer_t in = reader(bytes);
  qv_slot_t s{};
  EXPECT_EQ(qv_compute_ComputeEngine__load(&s, nullptr, &in, nullptr), QV_DECODE_FAILED);
}

}  // namespace
