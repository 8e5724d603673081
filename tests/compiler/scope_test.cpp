// The compiler scope table: slots in declaration order, shadowing, popping
// back to outer declarations, and reuse of slots and index space.
#include <gtest/gtest.h>

#include "compiler/compiler.h"

namespace {

// Fixture around one variable table. It starts at count 1 and frees the table on the way out.
// slot_of turns a failed lookup into -1, because slot 0 is a valid answer.
struct Table {
  qv_compiler_var_table_t t{};
  // Count 1 is the empty state: the first push then hands out slot 0, and a pop of everything or a
  // reset comes back to 1.
  Table() { t.count = 1; }
  ~Table() { qv_compiler_var__free(&t); }
  int slot_of(uint32_t symbol) const {
    const qv_compiler_var_t *v = qv_compiler_var__lookup(&t, symbol);
    return v == nullptr ? -1 : (int)v->slot;
  }
};

TEST(Scope, ShadowingAndPopping) {
  Table s;
  EXPECT_EQ(qv_compiler_var__push(&s.t, 7, 0), 0u);
  EXPECT_EQ(qv_compiler_var__push(&s.t, 8, 0), 1u);
  EXPECT_EQ(qv_compiler_var__push(&s.t, 7, 1), 2u);  // hides the outer 7
  EXPECT_EQ(s.slot_of(7), 2);
  EXPECT_EQ(qv_compiler_var__lookup(&s.t, 7)->depth, 1u);
  EXPECT_EQ(qv_compiler_var__lookup(&s.t, 7)->shadowed, 1u);
  // Pops go by number of entries, newest first, so this drops the inner 7 in slot 2 and the name
  // means slot 0 again.
  qv_compiler_var__pop(&s.t, 1);
  EXPECT_EQ(s.slot_of(7), 0);
  EXPECT_EQ(s.slot_of(8), 1);
  qv_compiler_var__pop(&s.t, 2);
  EXPECT_EQ(s.slot_of(7), -1);
  EXPECT_EQ(s.slot_of(8), -1);
  EXPECT_EQ(s.t.count, 1u);
}

TEST(Scope, UnnamedSlotsAreNeverFound) {
  Table s;
  EXPECT_EQ(qv_compiler_var__push(&s.t, 0, 0), 0u);
  EXPECT_EQ(qv_compiler_var__push(&s.t, 5, 0), 1u);
  uint32_t slot = 0;
  // Symbol 0 marks a slot without a name. It takes slot 0 here, yet a search for 0 must fail.
  EXPECT_FALSE(qv_compiler_var__find(&s.t, 0, &slot));
  EXPECT_EQ(s.slot_of(5), 1);
  qv_compiler_var__pop(&s.t, 2);
  EXPECT_EQ(s.t.count, 1u);
}

TEST(Scope, PoppedNamesAreGoneAndSlotsReused) {
  Table s;
  for (uint32_t k = 1; k <= 300; k++) EXPECT_EQ(qv_compiler_var__push(&s.t, k, 0), k - 1);
  for (uint32_t k = 1; k <= 300; k++) EXPECT_EQ(s.slot_of(k), (int)k - 1);
  qv_compiler_var__pop(&s.t, 300);
  for (uint32_t k = 1; k <= 300; k++) EXPECT_EQ(s.slot_of(k), -1) << k;
  EXPECT_EQ(qv_compiler_var__push(&s.t, 1000, 0), 0u);
  EXPECT_EQ(qv_compiler_var__push(&s.t, 1001, 0), 1u);
}

TEST(Scope, IndexSurvivesLongChurnOfNames) {
  // Many distinct names come and go: deleted index slots must not fill the
  // index up.
  Table s;
  qv_compiler_var__push(&s.t, 1, 0);
  for (uint32_t round = 0; round < 200; round++) {
    for (uint32_t k = 0; k < 50; k++) qv_compiler_var__push(&s.t, 100 + round * 50 + k, 1);
    // Name 1 holds slot 0, so the 50 names of a round fill slots 1 to 50.
    EXPECT_EQ(s.slot_of(100 + round * 50 + 49), 50);
    qv_compiler_var__pop(&s.t, 50);
  }
  EXPECT_EQ(s.slot_of(1), 0);
  EXPECT_EQ(s.slot_of(150), -1);
  // 10,000 names pass through, but at most 51 are alive at once. The bound fails if the index
  // grows with the names ever seen.
  EXPECT_LE(s.t.index_capacity, 1024u);
}

TEST(Scope, ResetEmptiesTheTable) {
  Table s;
  qv_compiler_var__push(&s.t, 3, 0);
  qv_compiler_var__reset(&s.t);
  EXPECT_EQ(s.t.count, 1u);
  EXPECT_EQ(s.slot_of(3), -1);
  EXPECT_EQ(qv_compiler_var__push(&s.t, 3, 0), 0u);
}

}  // namespace
