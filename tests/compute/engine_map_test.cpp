// The engine's name map and record tables: Robin Hood placement, growth at
// 90 %, lookups of absent keys, keys of layers and variables, and the growth
// steps of the record and cell tables.
#include <set>

#include "tests/compute/engine_fixture.h"

namespace {

using namespace engine_test;

TEST(ComputeEngineMap, HashIsTheMurmurFinaliser) {
  // Reference values of the 64-bit finaliser computed by hand-written steps.
  auto reference = [](uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  };
  for (uint64_t k : {1ULL, 2ULL, 0x1234ULL, (5ULL << 32) | 7, ~0ULL}) EXPECT_EQ(qv_compute_engine_map__hash_off(k), reference(k));
  EXPECT_EQ(qv_compute_engine_map__hash_off(0), 0u);
}

TEST(ComputeEngineMap, GrowsAt57AndKeepsEveryKey) {
  qv_compute_engine_map_t map{};
  uint32_t out = 0;
  EXPECT_FALSE(qv_compute_engine_map__get_key(&map, 5, qv_compute_engine_map__hash_off(5), &out));
  EXPECT_EQ(map.slots, nullptr);
  for (uint64_t k = 1; k <= 57; k++) {
    ASSERT_TRUE(qv_compute_engine_map__put(&map, qv_compute_engine_map__hash_off(k), k * 10, k));
    EXPECT_EQ(map.capacity, 64u) << k;
  }
  EXPECT_EQ(map.grow_at, 57u);
  EXPECT_EQ(map.mask, 63u);
  ASSERT_TRUE(qv_compute_engine_map__put(&map, qv_compute_engine_map__hash_off(58), 580, 58));
  EXPECT_EQ(map.capacity, 128u);
  EXPECT_EQ(map.grow_at, 115u);
  EXPECT_EQ(map.mask, 127u);
  EXPECT_EQ(map.count, 58u);
  for (uint64_t k = 1; k <= 58; k++) {
    ASSERT_TRUE(qv_compute_engine_map__get_key(&map, k, qv_compute_engine_map__hash_off(k), &out)) << k;
    EXPECT_EQ(out, k * 10);
  }
  for (uint64_t k = 59; k < 200; k++)
    EXPECT_FALSE(qv_compute_engine_map__get_key(&map, k, qv_compute_engine_map__hash_off(k), &out)) << k;
  // Every resident lies at most as far from home as the Robin Hood order allows:
  // along the probe sequence distances never rise by more than one.
  for (uint32_t s = 0; s < map.capacity; s++) {
    uint64_t d = 0, next = 0;
    if (qv_compute_engine_map_fill_distance_to_init_index(&map, s, &d) != 0) continue;
    if (qv_compute_engine_map_fill_distance_to_init_index(&map, (s + 1) & 127, &next) == 0) {
      EXPECT_LE(next, d + 1);
    }
  }
  uint64_t far = 0;
  EXPECT_EQ(qv_compute_engine_map_fill_distance_to_init_index(&map, 1000, &far), -1);
  qv_compute_engine_map__free(&map);
}

TEST(ComputeEngineMap, CollidingHashesAreAllFound) {
  // Every key given the same hash: the entries line up behind one home slot.
  qv_compute_engine_map_t map{};
  for (uint64_t k = 1; k <= 20; k++) ASSERT_TRUE(qv_compute_engine_map__put(&map, 7, k, k));
  uint32_t out = 0;
  for (uint64_t k = 1; k <= 20; k++) {
    ASSERT_TRUE(qv_compute_engine_map__get_key(&map, k, 7, &out));
    EXPECT_EQ(out, k);
    uint64_t d = 0;
    ASSERT_EQ(qv_compute_engine_map_fill_distance_to_init_index(&map, (uint32_t)(7 + k - 1), &d), 0);
    EXPECT_EQ(d, k - 1);
  }
  EXPECT_FALSE(qv_compute_engine_map__get_key(&map, 21, 7, &out));
  uint64_t d = 0;
  EXPECT_EQ(qv_compute_engine_map_fill_distance_to_init_index(&map, 40, &d), -1);
  qv_compute_engine_map__clear(&map);
  EXPECT_EQ(map.count, 0u);
  EXPECT_FALSE(qv_compute_engine_map__get_key(&map, 3, 7, &out));
  qv_compute_engine_map__free(&map);
}

TEST(ComputeEngineMap, LayersAndVariablesHaveDistinctKeys) {
  Engine e;
  uint32_t layer_a = 11, layer_b = 12, name = 11;
  e.path(layer_a);
  uint32_t va = e.var(layer_a, name, {2});
  uint32_t vb = e.var(layer_b, name, {3});
  EXPECT_NE(va, vb);
  EXPECT_EQ(qv_compute_engine__find_var(e.e, layer_a, name), va);
  EXPECT_EQ(qv_compute_engine__find_var(e.e, layer_b, name), vb);
  EXPECT_EQ(qv_compute_engine__find_path(e.e, layer_a), 0);
  EXPECT_EQ(qv_compute_engine__find_path(e.e, layer_b), -1);
  EXPECT_EQ(qv_compute_engine__find_var(e.e, layer_a, 99), -1);
}

TEST(ComputeEngineTables, RecordTablesGrowByTheirSteps) {
  Engine e;
  struct Step {
    uint32_t index;
    uint32_t capacity;
  };
  // The 16th record (index 15) of a table of 16 grows it to 32; index 14 does not.
  for (Step s : {Step{0, 16}, Step{14, 16}, Step{15, 32}, Step{30, 32}, Step{31, 64}}) {
    while (e->op_count < s.index) ASSERT_GE(qv_compute_ComputeEngine__create_op(e.e), 0);
    ASSERT_EQ(qv_compute_ComputeEngine__create_op(e.e), (int64_t)s.index);
    EXPECT_EQ(e->op_capacity, s.capacity) << s.index;
  }
  // Cells grow when the new count reaches the capacity.
  for (uint32_t i = 0; i < 15; i++) ASSERT_EQ(qv_compute_engine__compile_add_const(e.e, i), (int64_t)i);
  EXPECT_EQ(e->cell_capacity, 16u);
  ASSERT_EQ(qv_compute_engine__new_arg(e.e), 15);
  EXPECT_EQ(e->cell_capacity, 32u);
  for (uint32_t i = 0; i < 15; i++) EXPECT_EQ(e->cells[i], i);
  EXPECT_EQ(e->cells[15], 0u);
  // New variable and optimized-variable records start zeroed (the variable's
  // offsets -1, no optimized record).
  int64_t v = qv_compute_engine__compile_add_var_proxy(e.e, 3, 4);
  ASSERT_GE(v, 0);
  EXPECT_EQ(e->vars[v].proxy, 1);
  EXPECT_EQ(e->vars[v].varo, -1);
  EXPECT_EQ(e->vars[v].value_offset, -1);
  int64_t w = qv_compute_engine__add_varo_2d(e.e, 3, 5, 0, 10, 0.1, 0.2, 0, 0, 0, 0, 0, QV_TENSOR_F32, 11);
  ASSERT_GE(w, 0);
  EXPECT_EQ(e->vars[w].desc.batchDim, 0);
  EXPECT_EQ(e->vars[w].desc.size, 10);
  EXPECT_EQ(e->vars[w].with_grad, 1);
  const qv_compute_varo_t &r = e->varos[e->vars[w].varo];
  EXPECT_EQ(r.var, (uint32_t)w);
  EXPECT_EQ(r.init, 11u);
  EXPECT_EQ(r.l2, 0.2);
  for (int64_t s : r.state) EXPECT_EQ(s, -1);
  // Sizes that a variable cannot hold are refused before any record is made.
  uint32_t vars = e->var_count;
  EXPECT_EQ(qv_compute_engine__add_varo_2d(e.e, 3, 6, 1 << 20, 1 << 20, 0, 0, 0, 0, 0, 0, 0, QV_TENSOR_F64, 0), -1);
  EXPECT_EQ(e->var_count, vars);
}

}  // namespace
