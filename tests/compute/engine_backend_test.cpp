// The CPU backend's passes over hand-built engines: the order of forward and
// backward, proxy binding and layer calls, the operations backward skips,
// null input gradients, derive's seeding and its errors, the kernel chosen
// by element type, and the workspace estimate.
#include "tests/compute/engine_fixture.h"

namespace {

using namespace engine_test;

// Log shared by the kernels below: they append an entry when they run, and the tests compare the
// whole vector, so it proves both which kernels ran and in what order. SetUp empties it, and a
// test clears it again before a pass whose entries it wants alone.
std::vector<std::string> calls;

const uint32_t kStep = 22;  // an opcode whose entry the tests replace
const uint32_t kPair = 24;

// Shape rule of both test operations. It refuses an input without elements, so an operation can't
// be propagated before its input has a shape, and it rewrites only outputs that have no place in
// memory yet (offset -1).
bool copy_shape(qv_compute_engine_t *, qv_compute_var_t *const *in, qv_compute_var_t *const *out, const uint64_t *,
                qv_machine_t *, const qv_compute_op_def_t *) {
  if (in[0]->desc.size <= 0) return false;
  // The rule is given no output count: it looks at two entries at most and stops at the first null
  // one.
  for (int i = 0; i < 2 && out[i] != nullptr; i++)
    if (out[i]->value_offset == -1) out[i]->desc = in[0]->desc;
  return true;
}

// y = x + const, dx += 2 dy (f64); the f32 kernels only record.
void step_f64(qv_compute_engine_t *, void *const *in, qv_compute_var_t *const *in_desc, void *const *out,
              qv_compute_var_t *const *, const uint64_t *consts, void *) {
  // The constant serves as a tag as well as an addend: two operations with the same opcode show up
  // as "step 1" and "step 2".
  calls.push_back("step " + std::to_string(consts[0]));
  for (int32_t k = 0; k < in_desc[0]->desc.size; k++)
    static_cast<double *>(out[0])[k] = static_cast<double *>(in[0])[k] + (double)consts[0];
}
void step_back_f64(qv_compute_engine_t *, void *const *, void *const *in_grad, qv_compute_var_t *const *in_desc,
                   void *const *, void *const *out_grad, qv_compute_var_t *const *, const uint64_t *consts, void *) {
  // Logged before the null check, so a call that has no gradient to work on would still be seen by
  // the tests.
  calls.push_back("back " + std::to_string(consts[0]));
  if (in_grad[0] == nullptr || out_grad[0] == nullptr) return;
  // Adds to the input gradient instead of overwriting it, so the result is right only if the
  // gradients were cleared first. An output gradient of 1 adds 2 to the input's.
  for (int32_t k = 0; k < in_desc[0]->desc.size; k++)
    static_cast<double *>(in_grad[0])[k] += 2 * static_cast<double *>(out_grad[0])[k];
}
void step_f32(qv_compute_engine_t *, void *const *, qv_compute_var_t *const *, void *const *,
              qv_compute_var_t *const *, const uint64_t *, void *) {
  calls.push_back("step f32");
}

// Two inputs: records which input gradients it was given.
void pair_f64(qv_compute_engine_t *, void *const *, qv_compute_var_t *const *, void *const *,
              qv_compute_var_t *const *, const uint64_t *, void *) {
  calls.push_back("pair");
}
void pair_back_f64(qv_compute_engine_t *, void *const *, void *const *in_grad, qv_compute_var_t *const *,
                   void *const *, void *const *, qv_compute_var_t *const *, const uint64_t *, void *) {
  // One character per input, "g" for a gradient pointer and "-" for null: "pair back -g" means
  // that only the second input has a gradient.
  calls.push_back(std::string("pair back ") + (in_grad[0] ? "g" : "-") + (in_grad[1] ? "g" : "-"));
}
int64_t pair_workspace(qv_compute_engine_t *, qv_compute_var_t *const *in, qv_compute_var_t *const *,
                       const uint64_t *) {
  // Eight bytes per element of the first input alone: 3 elements ask for 24 bytes, 5 for 40.
  return (int64_t)in[0]->desc.size * 8;
}

// Element types not set here keep null kernels from the empty initializer. f32 gets a forward
// kernel but no backward one.
qv_compute_op_def_t step_def() {
  qv_compute_op_def_t d{};
  d.forward[QV_TENSOR_F64] = step_f64;
  d.forward[QV_TENSOR_F32] = step_f32;
  d.backward[QV_TENSOR_F64] = step_back_f64;
  d.propagate = copy_shape;
  return d;
}
qv_compute_op_def_t pair_def(bool workspace) {
  qv_compute_op_def_t d{};
  d.forward[QV_TENSOR_F64] = pair_f64;
  d.backward[QV_TENSOR_F64] = pair_back_f64;
  d.propagate = copy_shape;
  d.estimate_workspace = workspace ? pair_workspace : nullptr;
  return d;
}

class Backend : public ::testing::Test {
 protected:
  // The entries are members, so the operation table is patched before a test body starts and
  // restored when the fixture is destroyed, even if the test fails.
  TableEntry step{kStep, step_def()};
  TableEntry pair{kPair, pair_def(false)};
  Machine machine;
  void SetUp() override { calls.clear(); }

  // Shapes first, then memory: layout needs the sizes that propagation fills in. Paths with
  // proxies are skipped because their inputs have no shape of their own; they get their shapes
  // through the path that binds and calls them.
  void compile(Engine &e, uint32_t batch = 2) {
    for (uint32_t p = 0; p < e->path_count; p++) {
      if (e->paths[p].has_proxies) continue;
      ASSERT_TRUE(qv_compute_engine__propagate_path(e.e, e->paths[p].first_op, e->paths[p].end_op, machine.m))
          << machine.message();
    }
    ASSERT_TRUE(qv_compute_engine__layout(e.e, batch, machine.m, true)) << machine.message();
  }
};

// A layer "inner" (proxy input, two steps) called by a sequence "outer"
// that binds its input and ends with the call.
struct Chain {
  Engine e;
  uint32_t src, proxy, mid, out, inner, outer;
  // Operations of all paths share one list and a path is a range of it, so each path must be ended
  // before the next begins. Here inner covers operations 0 and 1, outer 2 and 3, and data holds
  // only the source variable.
  Chain(uint32_t optimizer = QV_COMPUTE_OPTIMIZER_SGD) {
    uint32_t data = e.path(1);
    src = e.var(1, 10, {0, 3}, QV_TENSOR_F64, true);
    e.end(data);
    inner = e.path(2);
    e->paths[inner].has_proxies = 1;
    proxy = (uint32_t)qv_compute_engine__compile_add_var_proxy(e.e, 2, 10);
    mid = e.var(2, 11, {});
    out = e.var(2, 12, {});
    // An empty shape leaves the variable with size 1, the product of no factors. Zero marks it as
    // still without a shape until copy_shape fills it in.
    e->vars[mid].desc.size = 0;
    e->vars[out].desc.size = 0;
    e.op(kStep, {proxy}, {mid}, {1});
    e.op(kStep, {mid}, {out}, {2});
    e.end(inner);
    outer = e.path(3, optimizer, 0);
    // The bind must come before the call, since the called layer reads its input through the
    // proxy. The call names its layer by path index, passed as a constant.
    e.op(QV_COMPUTE_OP_BIND, {src}, {proxy});
    e.op(QV_COMPUTE_OP_CALL, {}, {}, {inner});
    e.end(outer);
  }
};

TEST_F(Backend, ForwardBindsCallsAndRunsInOrder) {
  Chain c;
  compile(c.e);
  double *x = c.e.values<double>(c.src);
  for (int k = 0; k < 6; k++) x[k] = k;
  ASSERT_EQ(qv_compute_backend_cpu__forward(c.e.e, machine.m, &c.e->paths[c.outer]), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"step 1", "step 2"}));
  // The proxy has no memory of its own: after the bind it points at the source's values and
  // gradients.
  EXPECT_EQ(c.e->vars[c.proxy].value_offset, c.e->vars[c.src].value_offset);
  EXPECT_EQ(c.e->vars[c.proxy].grad_offset, c.e->vars[c.src].grad_offset);
  // The two steps add 1 and then 2, so element 5 goes from 5 to 6 to 8.
  for (int k = 0; k < 6; k++) EXPECT_EQ(c.e.values<double>(c.out)[k], k + 3.0);
  EXPECT_EQ(c.e->vars[c.out].desc.shape[0], 2);
  EXPECT_EQ(c.e->vars[c.out].desc.size, 6);
}

TEST_F(Backend, DeriveSeedsTheCalledLayersOutputsAndBackwardRunsInReverse) {
  Chain c;
  compile(c.e);
  ASSERT_EQ(qv_compute_backend_cpu__forward(c.e.e, machine.m, &c.e->paths[c.outer]), 0);
  // Plain gradients hold leftovers that derive clears.
  c.e.grads<double>(c.mid)[0] = 5;
  // derive takes the index of a path, while forward and backward take a pointer to it. The last
  // operation of outer is a call, so the seeding has to look into inner to find the output.
  ASSERT_EQ(qv_compute_backend_cpu__derive(c.e.e, c.outer, machine.m), 0);
  for (int k = 0; k < 6; k++) EXPECT_EQ(c.e.grads<double>(c.out)[k], 1.0);
  EXPECT_EQ(c.e.grads<double>(c.mid)[0], 0.0);
  calls.clear();
  ASSERT_EQ(qv_compute_backend_cpu__backward(c.e.e, machine.m, &c.e->paths[c.outer]), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"back 2", "back 1"}));
  // The seed of 1 at out becomes 2 at mid and 4 at src, reached through the proxy's gradient
  // offset.
  for (int k = 0; k < 6; k++) EXPECT_EQ(c.e.grads<double>(c.src)[k], 4.0);
}

TEST_F(Backend, DeriveErrors) {
  Chain c(QV_COMPUTE_OPTIMIZER_NONE);
  compile(c.e);
  // path_count is the first index past the last path.
  EXPECT_EQ(qv_compute_backend_cpu__derive(c.e.e, c.e->path_count, machine.m), -1);
  EXPECT_EQ(machine.m->error_code, (uint32_t)QV_ERROR_WRONG_STATE);
  EXPECT_EQ(machine.message(), "bad target offset parameter");
  machine.clear();
  EXPECT_EQ(qv_compute_backend_cpu__derive(c.e.e, c.outer, machine.m), -1);
  EXPECT_EQ(machine.message(), "path can't be derived, no optimizer configured!");
}

TEST_F(Backend, BackwardSkipsOneInputOpsWithoutGradientAndPassesNullGradients) {
  Engine e;
  uint32_t layer = e.path(1, QV_COMPUTE_OPTIMIZER_SGD, 0);
  uint32_t a = e.var(1, 10, {4});        // no gradient
  uint32_t b = e.var(1, 11, {4}, QV_TENSOR_F64, true);
  uint32_t s = e.var(1, 12, {});
  uint32_t p = e.var(1, 13, {});
  e->vars[s].desc.size = 0;
  e->vars[p].desc.size = 0;
  e.op(kStep, {a}, {s}, {7});
  e.op(kPair, {a, b}, {p});
  e.end(layer);
  compile(e);
  EXPECT_EQ(e->vars[a].grad_offset, -1);
  EXPECT_GE(e->vars[p].grad_offset, 0);  // gradient flows from b
  EXPECT_EQ(e->vars[s].grad_offset, -1);
  calls.clear();
  // No forward or derive is needed first, because the only kernel that runs just logs. The step on
  // a is skipped since its single input has no gradient; the pair still runs for b and receives
  // null for a.
  ASSERT_EQ(qv_compute_backend_cpu__backward(e.e, machine.m, &e->paths[layer]), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"pair back -g"}));
}

TEST_F(Backend, KernelByFirstInputTypeAndF64WithoutInputs) {
  Engine e;
  uint32_t layer = e.path(1);
  uint32_t a = e.var(1, 10, {2}, QV_TENSOR_F32);
  uint32_t b = e.var(1, 11, {});
  e->vars[b].desc.size = 0;
  e.op(kStep, {a}, {b}, {0});
  // Without inputs the f64 kernel runs, over a stale input array; its
  // output is f64 so that what it writes stays in place.
  uint32_t c = e.var(1, 12, {2}, QV_TENSOR_F64);
  e.op(kStep, {}, {c}, {9});
  e.end(layer);
  // The second op has no input: the propagate sees none, so the test gives
  // the op table a propagate that accepts it.
  qv_compute_op_def_t def = step_def();
  def.propagate = [](qv_compute_engine_t *, qv_compute_var_t *const *, qv_compute_var_t *const *out,
                     const uint64_t *, qv_machine_t *, const qv_compute_op_def_t *) {
    // Fills only an output without elements: b becomes f64 although its input is f32, and c keeps
    // the descriptor given above.
    if (out[0] != nullptr && out[0]->desc.size == 0) out[0]->desc.size = 2, out[0]->desc.type = QV_TENSOR_F64,
                                                     out[0]->desc.nb_dim = 1, out[0]->desc.shape[0] = 2;
    return true;
  };
  // Stacked on the fixture's entry for the same opcode. It is destroyed first, so it puts the
  // fixture's definition back before the fixture restores the table's own.
  TableEntry any{kStep, def};
  compile(e);
  calls.clear();
  ASSERT_EQ(qv_compute_backend_cpu__forward(e.e, machine.m, &e->paths[layer]), 0);
  // The f32 kernel runs for the first operation even though b is f64, which shows that the input's
  // type decides, not the output's.
  EXPECT_EQ(calls, (std::vector<std::string>{"step f32", "step 9"}));
}

TEST_F(Backend, EmptyPathAndWorkspace) {
  Engine e;
  uint32_t empty = e.path(1, QV_COMPUTE_OPTIMIZER_SGD, 0);
  e.end(empty);
  compile(e);
  // An engine that holds no operation at all cannot run.
  EXPECT_EQ(qv_compute_backend_cpu__forward(e.e, machine.m, &e->paths[empty]), -1);
  uint32_t other = e.path(2);
  uint32_t one = e.var(2, 10, {1}), two = e.var(2, 11, {1});
  e.op(kStep, {one}, {two}, {1});
  e.end(other);
  // The whole engine is planned again, now with the added path and its variables.
  compile(e);
  calls.clear();
  EXPECT_EQ(qv_compute_backend_cpu__workspace(e.e), 0);
  // The same empty path now succeeds, running nothing, because the engine holds an operation
  // elsewhere.
  EXPECT_EQ(qv_compute_backend_cpu__forward(e.e, machine.m, &e->paths[empty]), 0);
  EXPECT_EQ(qv_compute_backend_cpu__backward(e.e, machine.m, &e->paths[empty]), 0);
  EXPECT_EQ(qv_compute_backend_cpu__derive(e.e, empty, machine.m), 0);
  EXPECT_TRUE(calls.empty());
  // Two f64 variables of one element take 16 bytes. There are no gradients or optimizer state, so
  // the other 48 bytes of the full size are the counters of the path created with counter 0.
  EXPECT_EQ(e->forward_size, 16u);
  EXPECT_EQ(e->full_size, 64u);

  TableEntry sized{kPair, pair_def(true)};
  Engine w;
  uint32_t layer = w.path(1);
  uint32_t a = w.var(1, 10, {3}), b = w.var(1, 11, {3}), c = w.var(1, 12, {}), d = w.var(1, 13, {5}), f = w.var(1, 14, {});
  w->vars[c].desc.size = 0;
  w->vars[f].desc.size = 0;
  w.op(kPair, {a, b}, {c});
  w.op(kPair, {d, d}, {f});
  w.end(layer);
  compile(w);
  // The largest single need, not the sum: the operations ask for 24 and 40 bytes and can share one
  // workspace.
  EXPECT_EQ(qv_compute_backend_cpu__workspace(w.e), 40);
  // The workspace comes on top of the planned regions, so the block must be at least that much
  // longer.
  EXPECT_GE(w->memory_size, w->full_size + 40);
}

TEST_F(Backend, DeriveRefusesAnOutputThatIsNotFloating) {
  Engine e;
  uint32_t layer = e.path(1, QV_COMPUTE_OPTIMIZER_SGD, 0);
  uint32_t a = e.var(1, 10, {2}, QV_TENSOR_F64, true);
  uint32_t b = e.var(1, 11, {});
  e->vars[b].desc.size = 0;
  e.op(kStep, {a}, {b}, {1});
  e.end(layer);
  compile(e);
  // Changed after compile, so that propagation and layout see a valid f64 output and only derive
  // meets the integer type.
  e->vars[b].desc.type = QV_TENSOR_I64;
  EXPECT_EQ(qv_compute_backend_cpu__derive(e.e, layer, machine.m), -1);
  // This refusal shows in the return value alone; the machine receives no error.
  EXPECT_EQ(machine.m->error_code, 0u);
}

}  // namespace
