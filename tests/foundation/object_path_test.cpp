// The path of objects a walk of a value is inside: its first entries in the
// record, the whole path in a heap block past them, given back once the walk
// is out of its outermost object.
#include "foundation/object_path.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t kLimit = 100;
using path_t = qv_object_path_t<kLimit>;

// Objects the path points at (only their addresses are compared).
std::vector<qv_object_t> objects(size_t n) { return std::vector<qv_object_t>(n); }

TEST(ObjectPath, HoldsWhatItWentIntoAtEveryDepthAndGivesTheBlockBack) {
  const uint32_t depths[] = {1, path_t::kNear - 1, path_t::kNear, path_t::kNear + 1, kLimit};
  std::vector<qv_object_t> objs = objects(kLimit + 1);
  for (uint32_t depth : depths) {
    path_t path{};
    const int64_t counted = qv_tls_malloc_counter;
    // Twice: the second walk moves to a new block as the first did.
    for (int walk = 0; walk < 2; walk++) {
      for (uint32_t i = 0; i < depth; i++) {
        EXPECT_FALSE(path.holds(&objs[i])) << depth << " " << i;
        path.push(&objs[i]);
      }
      EXPECT_EQ(path.depth, depth);
      EXPECT_EQ(path.far != nullptr, depth > path_t::kNear) << depth;
      for (uint32_t i = 0; i < depth; i++) EXPECT_TRUE(path.holds(&objs[i])) << depth << " " << i;
      EXPECT_FALSE(path.holds(&objs[kLimit])) << depth;
      // Out of the innermost objects again: they are no longer on the path,
      // the outer ones still are.
      const uint32_t back = depth / 2;
      for (uint32_t i = depth; i > back; i--) path.pop();
      for (uint32_t i = 0; i < depth; i++) EXPECT_EQ(path.holds(&objs[i]), i < back) << depth << " " << i;
      for (uint32_t i = back; i > 0; i--) path.pop();
      EXPECT_EQ(path.depth, 0u);
      EXPECT_EQ(path.far, nullptr) << depth;
      EXPECT_EQ(qv_tls_malloc_counter, counted) << depth;
    }
  }
}

}  // namespace
