// The memory plan: batch dimensions, region order and alignment, optimizer
// state per optimizing path, counters, and the refusals that protect the
// engine record and the memory block (more than eight optimizing paths,
// sizes a variable cannot hold, operations without a kernel).
#include "tests/compute/engine_fixture.h"

namespace {

using namespace engine_test;

const uint32_t kCopy = kTouch;

// Only f32 and f64 get kernels, unlike touch_def, which fills every type. The test of missing
// kernels relies on i32 staying null here.
qv_compute_op_def_t copy_def() {
  qv_compute_op_def_t d{};
  d.forward[QV_TENSOR_F32] = nothing;
  d.forward[QV_TENSOR_F64] = nothing;
  d.propagate = same_shape;
  return d;
}

class Layout : public ::testing::Test {
 protected:
  TableEntry entry{kCopy, copy_def()};
  Machine machine;
  // Stops at the first path that fails and leaves its message in the machine. Paths marked as
  // having proxies are left to the paths that call them, so a test can set that mark to have a
  // layer visited through its callers only.
  bool propagate(Engine &e) {
    for (uint32_t p = 0; p < e->path_count; p++)
      if (!e->paths[p].has_proxies &&
          !qv_compute_engine__propagate_path(e.e, e->paths[p].first_op, e->paths[p].end_op, machine.m))
        return false;
    return true;
  }
};

TEST_F(Layout, RegionsInOrderAndAligned) {
  Engine e;
  uint32_t seq = e.path(1, QV_COMPUTE_OPTIMIZER_ADAM, 0);
  uint32_t x = e.var(1, 10, {0, 3}, QV_TENSOR_F32, false);               // plain f32 [b, 3]
  // A 3 by 2 variable of f64, so 48 bytes in each region that holds it: values, gradients and
  // every optimizer array.
  int64_t w = qv_compute_engine__add_varo_2d(e.e, 1, 11, 3, 2, 0, 0, 0, 0, 0, 0, 0, QV_TENSOR_F64, 0);
  uint32_t k = e.var(1, 12, {5}, QV_TENSOR_F32);
  e->vars[k].is_const = 1;
  uint32_t y = e.var(1, 13, {});
  e->vars[y].desc.size = 0;
  // No operation touches this variable, so the plan gives it no place and its offset stays -1.
  uint32_t unused = e.var(1, 14, {4});
  e.op(kCopy, {x}, {y});
  // Copying a variable onto itself brings it into the plan without adding another variable to the
  // sums below.
  e.op(kCopy, {(uint32_t)w}, {(uint32_t)w});
  e.op(kCopy, {k}, {k});
  e.end(seq);
  ASSERT_TRUE(propagate(e)) << machine.message();
  ASSERT_TRUE(qv_compute_engine__layout(e.e, 5, machine.m, true)) << machine.message();
  EXPECT_EQ(e->vars[x].desc.shape[0], 5);
  EXPECT_EQ(e->vars[x].desc.size, 15);
  EXPECT_EQ(e->vars[y].desc.size, 15);
  EXPECT_EQ(e->batch_size, 5u);
  EXPECT_EQ(e->max_batch_size, 5u);
  // plain values: x at 0 (60 bytes), y at 60 (60 bytes) -> 120
  EXPECT_EQ(e->vars[x].value_offset, 0);
  // Follows x directly: 60 is a multiple of the 4 bytes of an f32, so no padding is needed.
  EXPECT_EQ(e->vars[y].value_offset, 60);
  EXPECT_EQ(e->optimized_values_start, 120u);
  EXPECT_EQ(e->vars[w].value_offset, 120);
  // 120 plus the 48 bytes of w.
  EXPECT_EQ(e->constants_start, 168u);
  EXPECT_EQ(e->vars[k].value_offset, 168);
  EXPECT_EQ(e->grads_start, 192u);  // 168 + 20 rounded to 8
  EXPECT_EQ(e->forward_size, 192u);
  EXPECT_EQ(e->vars[unused].value_offset, -1);
  EXPECT_EQ(e->vars[x].grad_offset, -1);
  EXPECT_EQ(e->vars[k].grad_offset, -1);
  EXPECT_EQ(e->optimized_grads_start, 192u);  // no plain variable has a gradient
  EXPECT_EQ(e->vars[w].grad_offset, 192);
  // The gradient of w takes 48 bytes from 192 on.
  EXPECT_EQ(e->optimizer_state_start, 240u);
  EXPECT_EQ(e->paths[seq].optimizer_index, 0);
  EXPECT_EQ(e->varos[e->vars[w].varo].state[0], 240);  // two arrays of 48 bytes
  // Adam keeps two arrays for w, so 240 + 96 = 336. One path with a counter then adds 48 bytes,
  // which gives the full size of 384.
  EXPECT_EQ(e->counters_start, 336u);
  EXPECT_EQ(e->full_size, 384u);
  // Equal to the full size because copy_def estimates no workspace.
  EXPECT_EQ(e->memory_size, 384u);
  // The state (optimized values and constants) is a multiple of 8 bytes.
  EXPECT_EQ((e->grads_start - e->optimized_values_start) % 8, 0u);
}

TEST_F(Layout, ForwardOnlyHoldsValuesAndConstantsOnly) {
  Engine e;
  // Must be set before layout, which then allocates only the forward part, though it still plans
  // the full size.
  e->forward_only = 1;
  uint32_t seq = e.path(1, QV_COMPUTE_OPTIMIZER_SGD, 0);
  int64_t w = qv_compute_engine__add_varo_1d(e.e, 1, 11, 4, 0, 0, 0, 0, 0, 0, 0, QV_TENSOR_F64, 0);
  e.op(kCopy, {(uint32_t)w}, {(uint32_t)w});
  e.end(seq);
  ASSERT_TRUE(propagate(e));
  ASSERT_TRUE(qv_compute_engine__layout(e.e, 1, machine.m, true));
  // Four f64 values of w; there are no plain variables or constants.
  EXPECT_EQ(e->forward_size, 32u);
  EXPECT_GT(e->full_size, e->forward_size);
  EXPECT_EQ(e->memory_size, 32u);
  // Nothing of the training regions is reachable in such an engine.
  EXPECT_EQ(qv_compute_backend_cpu__derive(e.e, seq, machine.m), -1);
  EXPECT_EQ(qv_compute_engine__counters(e.e, &e->paths[seq]), nullptr);
}

TEST_F(Layout, StateOnlyForVariablesThePathReachesOncePerVariable) {
  Engine e;
  uint32_t layer = e.path(1);
  // Set although the layer has no proxy: propagate then skips it, and it is reached only through
  // the calls below.
  e->paths[layer].has_proxies = 1;
  int64_t w = qv_compute_engine__add_varo_1d(e.e, 1, 11, 4, 0, 0, 0, 0, 0, 0, 0, QV_TENSOR_F64, 0);
  e.op(kCopy, {(uint32_t)w}, {(uint32_t)w});
  e.end(layer);
  uint32_t other = e.path(2);
  e->paths[other].has_proxies = 1;
  int64_t v = qv_compute_engine__add_varo_1d(e.e, 2, 11, 2, 0, 0, 0, 0, 0, 0, 0, QV_TENSOR_F32, 0);
  e.op(kCopy, {(uint32_t)v}, {(uint32_t)v});
  e.end(other);
  uint32_t s1 = e.path(3, QV_COMPUTE_OPTIMIZER_ADADELTA, 0);
  // Called twice on purpose: the second call must not reserve state for w again.
  e.op(QV_COMPUTE_OP_CALL, {}, {}, {layer});
  e.op(QV_COMPUTE_OP_CALL, {}, {}, {layer});
  e.end(s1);
  uint32_t s2 = e.path(4, QV_COMPUTE_OPTIMIZER_RMSPROP, 1);
  // The order of the calls decides the order of the state: v of the other layer comes before w in
  // this path's part.
  e.op(QV_COMPUTE_OP_CALL, {}, {}, {other});
  e.op(QV_COMPUTE_OP_CALL, {}, {}, {layer});
  e.end(s2);
  ASSERT_TRUE(propagate(e));
  ASSERT_TRUE(qv_compute_engine__layout(e.e, 1, machine.m, true));
  const qv_compute_varo_t &rw = e->varos[e->vars[w].varo];
  const qv_compute_varo_t &rv = e->varos[e->vars[v].varo];
  uint64_t start = e->optimizer_state_start;
  // The index into state is the optimizer index of the path: 0 for s1, 1 for s2. A variable used
  // by both has separate state in each.
  EXPECT_EQ(rw.state[0], (int64_t)start);            // 3 arrays of 32 bytes, once
  EXPECT_EQ(rv.state[0], -1);                         // s1 does not reach it
  EXPECT_EQ(rv.state[1], (int64_t)start + 96);        // 1 array of 8 bytes
  EXPECT_EQ(rw.state[1], (int64_t)start + 104);       // 1 array of 32 bytes
  // 96 bytes for s1, then 8 and 32 for s2, make 136. Two paths with counters add 2 * 48 = 96 bytes
  // after that.
  EXPECT_EQ(e->counters_start, start + 136);
  EXPECT_EQ(e->full_size, start + 136 + 96);
}

TEST_F(Layout, MoreThanEightOptimizingLayersAreRefused) {
  // Eight is the last count accepted and nine the first refused. The layer that owns w has no
  // optimizer, so it isn't counted.
  for (uint32_t count : {8u, 9u}) {
    Engine e;
    uint32_t layer = e.path(1);
    int64_t w = qv_compute_engine__add_varo_1d(e.e, 1, 11, 4, 0, 0, 0, 0, 0, 0, 0, QV_TENSOR_F64, 0);
    e.op(kCopy, {(uint32_t)w}, {(uint32_t)w});
    e.end(layer);
    for (uint32_t k = 0; k < count; k++) {
      uint32_t s = e.path(10 + k, QV_COMPUTE_OPTIMIZER_ADAM, (int32_t)k);
      e.op(QV_COMPUTE_OP_CALL, {}, {}, {layer});
      e.end(s);
    }
    machine.clear();
    ASSERT_TRUE(propagate(e));
    bool ok = qv_compute_engine__layout(e.e, 1, machine.m, true);
    if (count == 8) {
      ASSERT_TRUE(ok) << machine.message();
      // All the optimizing paths call the same layer, so its variable needs a place in every slot
      // of the state array.
      for (int64_t s : e->varos[0].state) EXPECT_GE(s, 0);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(machine.message(), "A model can have at most 8 sequence layers with an optimizer, this one has 9");
      EXPECT_EQ(e->memory, nullptr);
    }
  }
}

TEST_F(Layout, SizesAboveWhatAVariableHoldsAreRefusedBeforeAllocation) {
  Engine e;
  uint32_t layer = e.path(1);
  uint32_t x = e.var(1, 10, {0, 1 << 16});
  uint32_t y = e.var(1, 11, {});
  e->vars[y].desc.size = 0;
  e.op(kCopy, {x}, {y});
  e.end(layer);
  ASSERT_TRUE(propagate(e));
  // 65536 * 4096 is 268435456 elements, twice the limit plus two. Allocation is requested, so the
  // null memory below shows that the check comes before it.
  EXPECT_FALSE(qv_compute_engine__layout(e.e, 1 << 12, machine.m, true));
  EXPECT_EQ(machine.message(), "Compute var 0 would hold more than 134217727 elements at batch size 4096");
  EXPECT_EQ(e->memory, nullptr);
  EXPECT_EQ(e->memory_size, 0u);
  // Just below the limit the plan is made (without allocation).
  machine.clear();
  // 65536 * 2047 is 134152192 elements; a batch of 2048 would give 134217728, one more than the
  // limit.
  EXPECT_TRUE(qv_compute_engine__layout(e.e, 2047, machine.m, false)) << machine.message();
  // x and y both hold that many f64 values.
  EXPECT_EQ(e->forward_size, 2ull * 2047 * 65536 * 8);
}

// A batch above the largest 32-bit signed extent would be stored in the
// shapes as a negative extent, the variables laid out without elements.
TEST_F(Layout, BatchSizesAboveTheLargestExtentAreRefused) {
  // The first value above the limit and the largest a 32-bit unsigned batch can take, which would
  // read as -1 when signed.
  for (uint32_t batch : {0x80000000u, 0xffffffffu}) {
    Engine e;
    uint32_t layer = e.path(1);
    uint32_t x = e.var(1, 10, {0, 3});
    uint32_t y = e.var(1, 11, {});
    e->vars[y].desc.size = 0;
    e.op(kCopy, {x}, {y});
    e.end(layer);
    ASSERT_TRUE(propagate(e));
    machine.clear();
    EXPECT_FALSE(qv_compute_engine__layout(e.e, batch, machine.m, false)) << batch;
    EXPECT_EQ(machine.message(), "Compute batch size " + std::to_string(batch) + " is above 2147483647");
    EXPECT_EQ(e->memory, nullptr);
  }
}

TEST_F(Layout, OperationsWithoutKernelOrDefinitionAreRefused) {
  struct Case {
    uint32_t opcode;
    uint8_t type;
    const char *message;
  };
  qv_compute_op_def_t f64_only = copy_def();
  f64_only.forward[QV_TENSOR_F32] = nullptr;
  // Replaces the fixture's entry for this test, so f64 is the only type left with a kernel. The
  // last case uses it and must pass, which shows that the refusals depend on the type and opcode.
  TableEntry only{kCopy, f64_only};
  for (Case c : {Case{kCopy, QV_TENSOR_F32, "Operation det has no kernel for element type f32"},
                 Case{kCopy, QV_TENSOR_I32, "Operation det has no kernel for element type i32"},
                 Case{25, QV_TENSOR_F64, "Operation (none) is not supported"},
                 Case{kCopy, QV_TENSOR_F64, ""}}) {
    Engine e;
    uint32_t layer = e.path(1);
    uint32_t a = e.var(1, 10, {2}, c.type);
    uint32_t b = e.var(1, 11, {});
    e->vars[b].desc.size = 0;
    e.op(c.opcode, {a}, {b});
    e.end(layer);
    machine.clear();
    // Layout is never called here: a missing kernel is refused while shapes are propagated, before
    // any memory is planned.
    bool ok = qv_compute_engine__propagate_path(e.e, 0, e->op_count, machine.m);
    std::string expected = c.message;
    EXPECT_EQ(ok, expected.empty()) << c.message;
    EXPECT_EQ(machine.message(), expected);
  }
}

TEST_F(Layout, BindingChecksTheTargetAndItsDescriptor) {
  struct Case {
    bool proxy;
    uint8_t type;
    int32_t size;
    const char *message;
  };
  // The first three cases have one mismatch each, so the message identifies the check that fired.
  // The last two are the accepted forms: a target with an equal descriptor, and one whose
  // descriptor is still blank.
  for (Case c : {Case{false, QV_TENSOR_F64, 0, "Compute var linking error: target.var is not proxy"},
                 Case{true, QV_TENSOR_F32, 4, "Compute var linking error: src.var.type != target.var.type"},
                 Case{true, QV_TENSOR_F64, 3, "Compute var linking error: src.var.size != target.var.size"},
                 Case{true, QV_TENSOR_F64, 4, ""}, Case{true, QV_TENSOR_F64, 0, ""}}) {
    Engine e;
    uint32_t layer = e.path(1);
    uint32_t s = e.var(1, 10, {4});
    uint32_t t = e.var(1, 11, {c.size});
    e->vars[t].proxy = c.proxy ? 1 : 0;
    e->vars[t].desc.type = c.type;
    // A shape of {0} means a batch dimension to var() and gives size 1, so the descriptor is
    // emptied by hand to get a target without a shape.
    if (c.size == 0) e->vars[t].desc = {};
    e.op(QV_COMPUTE_OP_BIND, {s}, {t});
    e.end(layer);
    machine.clear();
    EXPECT_EQ(qv_compute_engine__propagate_path(e.e, 0, e->op_count, machine.m), *c.message == 0) << c.message;
    EXPECT_EQ(machine.message(), c.message);
    if (*c.message == 0) {
      // A blank target takes over the source's 4 elements; a matching one already had them.
      EXPECT_EQ(e->vars[t].desc.size, 4);
    }
  }
}

// Same size, type and rank, another shape: refused, and the message says so.
TEST_F(Layout, BindingOfAnotherShapeIsRefusedWithItsCause) {
  Engine e;
  uint32_t layer = e.path(1);
  uint32_t s = e.var(1, 10, {2, 3});
  uint32_t t = e.var(1, 11, {3, 2});
  e->vars[t].proxy = 1;
  e.op(QV_COMPUTE_OP_BIND, {s}, {t});
  e.end(layer);
  machine.clear();
  // Both variables hold 6 elements in two dimensions, so the type and size checks pass and only
  // comparing the extents can tell them apart.
  EXPECT_FALSE(qv_compute_engine__propagate_path(e.e, 0, e->op_count, machine.m));
  EXPECT_EQ(machine.message(), "Compute var linking error: src.var.shape != target.var.shape");
}

TEST_F(Layout, LayersCallingEachOtherInACycleAreRefused) {
  Engine e;
  uint32_t a = e.path(1);
  // The constant 0 is the index of this very path, the first one created: the shortest possible
  // cycle. Following the calls without a check would never end.
  e.op(QV_COMPUTE_OP_CALL, {}, {}, {0});
  e.end(a);
  EXPECT_FALSE(qv_compute_engine__propagate_path(e.e, 0, e->op_count, machine.m));
  // Position 0 means the message starts with this text; whatever follows it is left open.
  EXPECT_EQ(machine.message().find("Layers call each other in a cycle"), 0u);
}

}  // namespace
