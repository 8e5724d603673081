// The LSTM operation's shape rule (the shapes it defines, the ones it
// checks, its refusals with their messages) and the exported one-step
// routines, which give what the operation gives for a one-step sequence.
#include <cmath>
#include <random>

#include "lib/compute/ops/vector.h"
#include "tests/compute_ops/ops_fixture.h"

namespace {

using namespace ops_test;

// Checks the shape rule of operation 48 by calling its propagate entry on hand-built variables,
// and its kernels by comparing whole runs exactly. Rule turns a configuration into cells in a
// fixed order: bias, sequences, a constant 1, L, I, outputs, S, D. Vars holds the five inputs and
// eleven outputs that the rule reads and fills in, and a Machine collects the error code and
// message of a refusal. The hidden size is not a cell: it is outputs / D. The last test switches a
// global flag between two runs and must put it back.
struct Rule {
  int64_t L = 2, I = 3, outputs = 4, S = 5, D = 1;
  bool bias = true, sequences = true;
  std::vector<uint64_t> cells() const {
    return {bias, sequences, 1, (uint64_t)L, (uint64_t)I, (uint64_t)outputs, (uint64_t)S, (uint64_t)D};
  }
};

// Variables of one op: input [S, 0, I] (batch free), the rest undefined.
struct Vars {
  qv_compute_var_t in[5]{}, out[11]{};
  // These point into this object's own arrays, so a copied Vars would still point at the
  // original's variables.
  qv_compute_var_t *ip[5], *op[11];
  explicit Vars(const Rule &r, uint8_t type = QV_TENSOR_F64) {
    // As the engine creates them: no storage, no batch dimension.
    for (auto &v : in) v.value_offset = -1, v.desc.batchDim = -1;
    for (auto &v : out) v.value_offset = -1, v.desc.batchDim = -1;
    in[0].desc = descriptor({(int32_t)r.S, 0, (int32_t)r.I}, type, 1);
    // In these tests a variable at -1 gets its shape from the rule, while one at -2 is checked
    // against it; the input is therefore checked from the start.
    in[0].value_offset = -2;
    for (int k = 0; k < 5; k++) ip[k] = &in[k];
    for (int k = 0; k < 11; k++) op[k] = &out[k];
  }
  bool propagate(const Rule &r, Machine &m) {
    // The rule receives a bare pointer to these cells, so the vector has to stay alive until the
    // call returns.
    const std::vector<uint64_t> c = r.cells();
    return ops[48].propagate(nullptr, ip, op, c.data(), m.m, &ops[48]);
  }
};

// The expected size leaves out the batch dimension, which is stored as 0: {5, 0, 4} has size 20.
void expect_shape(const qv_compute_var_t &v, std::vector<int32_t> shape, int8_t batch, int32_t size,
                  const char *what) {
  EXPECT_EQ(v.desc.nb_dim, (int8_t)shape.size()) << what;
  for (size_t k = 0; k < shape.size(); k++) EXPECT_EQ(v.desc.shape[k], shape[k]) << what << " dimension " << k;
  EXPECT_EQ(v.desc.batchDim, batch) << what;
  EXPECT_EQ(v.desc.size, size) << what;
}

TEST(LstmPropagate, DefinesEveryOutputAndTheWeights) {
  Machine m;
  // The first layer takes 4 * 4 * (3 + 4) = 112 weights and the second, fed by the first, 4 * 4 *
  // (4 + 4) = 128.
  Rule r;  // 2 layers, 1 direction, I 3, H 4: 240 weights
  Vars v(r, QV_TENSOR_F32);
  ASSERT_TRUE(v.propagate(r, m)) << m.message();
  expect_shape(v.in[3], {240}, -1, 240, "weight");
  // The last dimension is 4 * H = 16 and there is no batch dimension, so the size is the full
  // product 32.
  expect_shape(v.in[4], {2, 1, 16}, -1, 32, "bias");
  expect_shape(v.in[1], {2, 1, 0, 4}, 2, 8, "hx");
  expect_shape(v.out[0], {5, 0, 4}, 1, 20, "output");
  expect_shape(v.out[1], {2, 1, 0, 4}, 2, 8, "hy");
  for (int k = 3; k <= 8; k++) expect_shape(v.out[k], {2, 5, 1, 0, 4}, 3, 40, "internal state");
  // One row holds the four gate products side by side, 4 * H = 16 wide, giving 2 * 5 * 1 * 16 =
  // 160.
  expect_shape(v.out[9], {2, 5, 1, 0, 16}, 3, 160, "internal_mult");
  // There is no direction dimension here, because the width 4 already counts the outputs of every
  // direction.
  expect_shape(v.out[10], {2, 5, 0, 4}, 2, 40, "internal_output");
  for (const auto &x : v.out) EXPECT_EQ(x.desc.type, QV_TENSOR_F32);
  EXPECT_EQ(v.in[3].desc.type, QV_TENSOR_F32);

  // The last step only, two directions of 3 units.
  Rule last;
  last.L = 1;
  // Six outputs over two directions make H 3, hence 4 * 2 * 3 * (3 + 3) = 144 weights below.
  last.outputs = 6;
  last.D = 2;
  last.sequences = false;
  Vars w(last);
  ASSERT_TRUE(w.propagate(last, m)) << m.message();
  // Without sequences the leading step dimension goes, which moves the batch dimension from 1 to
  // 0.
  expect_shape(w.out[0], {0, 6}, 0, 6, "output");
  expect_shape(w.in[3], {4 * 2 * 3 * (3 + 3)}, -1, 144, "weight");
  expect_shape(w.out[7], {1, 5, 2, 0, 3}, 3, 30, "internal_h");
  // A second propagation checks what the first defined.
  for (auto &x : w.out) x.value_offset = -2;
  for (auto &x : w.in) x.value_offset = -2;
  EXPECT_TRUE(w.propagate(last, m)) << m.message();
}

TEST(LstmPropagate, Refusals) {
  struct Case {
    const char *what;
    Rule rule;
    std::vector<int32_t> input;
    const char *message;
  };
  Rule odd;
  odd.D = 2;
  odd.outputs = 5;
  Rule large;
  // With two layers this asks for 1600 * 100400 + 1600 * 800 = 161,920,000 weights. The rule
  // refuses that count although it still fits in an int32.
  large.I = 100000;
  large.outputs = 400;
  const Case cases[] = {
      {"odd outputs with two directions", odd, {5, 0, 3}, "When using bidirectional, LSTM outputs must be even numbers"},
      {"sequence length", Rule{}, {4, 0, 3},
       "Input tensor size is incorrect, should be a 3D tensor [sequences, batches, inputs]"},
      {"input width", Rule{}, {5, 0, 2},
       "Input tensor size is incorrect, should be a 3D tensor [sequences, batches, inputs]"},
      {"two dimensions", Rule{}, {5, 3},
       "Input tensor size is incorrect, should be a 3D tensor [sequences, batches, inputs]"},
      {"too many weights", large, {5, 0, 100000}, "weights will overflow, please reduce LSTM size"},
  };
  for (const Case &c : cases) {
    // A fresh machine for each case keeps an earlier refusal's code or message from satisfying
    // this one.
    Machine m;
    Vars v(c.rule);
    // Replaces the descriptor that Vars derived from the rule, so input and cells can disagree.
    // The offset stays -2, and a 2-D input gets no batch dimension.
    v.in[0].desc = descriptor(c.input, QV_TENSOR_F64, c.input.size() == 3 ? 1 : -1);
    EXPECT_FALSE(v.propagate(c.rule, m)) << c.what;
    EXPECT_EQ(m.code(), (uint32_t)QV_ERROR_WRONG_STATE) << c.what;
    EXPECT_NE(m.message().find(c.message), std::string::npos) << c.what << ": " << m.message();
  }
}

TEST(LstmPropagate, DefinedStatesOfAnotherShapeAreRefused) {
  Rule r;
  // A weight vector of another size.
  {
    Machine m;
    Vars v(r);
    // The default rule needs 240 weights, so this is one short.
    v.in[3].desc = descriptor({239}, QV_TENSOR_F64);
    v.in[3].value_offset = -2;
    EXPECT_FALSE(v.propagate(r, m));
    EXPECT_NE(m.message().find("One of internal state has incorrect dimensions"), std::string::npos);
  }
  // An initial state of another hidden size: refused even though the
  // states checked after it would pass.
  {
    Machine m;
    Vars v(r);
    v.in[1].desc = descriptor({2, 1, 0, 5}, QV_TENSOR_F64, 2);
    v.in[1].value_offset = -2;
    EXPECT_FALSE(v.propagate(r, m));
    EXPECT_NE(m.message().find("One of internal state has incorrect dimensions"), std::string::npos);
  }
}

// One step through the exported routines equals the operation over a
// one-step sequence of one layer and one direction, forward and backward.
TEST(LstmStep, ExportedStepEqualsTheOperation) {
  const int32_t I = 3, H = 4, B = 2;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-0.8, 0.8);
  auto values = [&](int64_t n) {
    std::vector<double> v((size_t)n);
    for (double &x : v) x = u(rng);
    return v;
  };
  // G is 4 * 4 * (3 + 4) = 112. The first 4 * H * I = 48 weights act on the input and the other 64
  // on the hidden state, which is why the routines get a second pointer at that offset.
  const int32_t G = 4 * H * (I + H);
  std::vector<double> x = values(B * I), hx = values(B * H), cx = values(B * H), w = values(G), bias = values(4 * H);
  std::vector<double> dy = values(B * H), dhy = values(B * H), dcy = values(B * H);
  std::vector<int32_t> unit{1, 1, 1, B, H};
  // Tensors are numbered with the inputs first: 0 to 4 are inputs, 5 to 7 are output, hy and cy, 8
  // is the first internal state and 14 the gate products.
  Call call(48, QV_TENSOR_F64,
            {{{1, B, I}, x}, {{1, 1, B, H}, hx}, {{1, 1, B, H}, cx}, {{G}, w}, {{1, 1, 4 * H}, bias}},
            {{{B, H}, {}}, {{1, 1, B, H}, {}}, {{1, 1, B, H}, {}}, {unit, {}}, {unit, {}}, {unit, {}}, {unit, {}},
             {unit, {}}, {unit, {}}, {{1, 1, 1, B, 4 * H}, {}}, {{1, 1, B, H}, {}}},
            {1, 0, 1, 1, (uint64_t)I, (uint64_t)H, 1, 1});
  call.forward();
  call.set_grad(5, dy);
  call.set_grad(6, dhy);
  call.set_grad(7, dcy);
  call.backward();

  std::vector<double> gates(B * 4 * H), gi(B * H), gf(B * H), gcp(B * H), go(B * H), c(B * H), h(B * H), out(B * H);
  qv_compute_ops__lstm_f64(I, H, B, 0, 1, x.data(), w.data(), w.data() + 4 * H * I, bias.data(), gates.data(),
                           gi.data(), gf.data(), gcp.data(), go.data(), cx.data(), c.data(), hx.data(), h.data(),
                           out.data());
  // Vectors compare element by element without tolerance, so both paths must do the same
  // arithmetic in the same order.
  EXPECT_EQ(out, call.get(5));
  EXPECT_EQ(h, call.get(6));
  EXPECT_EQ(c, call.get(7));
  EXPECT_EQ(gi, call.get(8));
  EXPECT_EQ(gates, call.get(14));

  // The gradients arriving at the step: dh from hy, dc from cy, dout.
  std::vector<double> dx(B * I), dw(G), dbias(4 * H), dgates(B * 4 * H), di(B * H), df(B * H), dcp(B * H),
      d_o(B * H), dcx(B * H), dc = dcy, dhx(B * H), dh = dhy;
  // The input-side gradients start at zero, as in the call, while dc and dh start as copies of the
  // gradients arriving from cy and hy.
  qv_compute_ops_back__lstm_f64(I, H, B, 0, 1, x.data(), w.data(), w.data() + 4 * H * I, bias.data(), gates.data(),
                                gi.data(), gf.data(), gcp.data(), go.data(), cx.data(), c.data(), hx.data(), h.data(),
                                out.data(), dx.data(), dw.data(), dw.data() + 4 * H * I, dbias.data(), dgates.data(),
                                di.data(), df.data(), dcp.data(), d_o.data(), dcx.data(), dc.data(), dhx.data(),
                                dh.data(), dy.data());
  EXPECT_EQ(dx, call.get_grad(0));
  EXPECT_EQ(dhx, call.get_grad(1));
  EXPECT_EQ(dcx, call.get_grad(2));
  EXPECT_EQ(dw, call.get_grad(3));
  EXPECT_EQ(dbias, call.get_grad(4));
  EXPECT_EQ(dgates, call.get_grad(14));
  // The comparisons above would also pass if both sides were all zero; this shows that a gradient
  // reached the weights.
  double total = 0;
  for (double g : dw) total += std::fabs(g);
  EXPECT_GT(total, 0.0);
}

}  // namespace

namespace {

using namespace ops_test;

// The element loops give the same bits in the wide build (AVX2 with fused
// multiply-add) as in the plain one, forward and backward, with the
// products over the whole sequence (one direction) and step by step (two).
TEST(LstmWide, GivesExactlyWhatThePlainLoopsGive) {
  if (!qv_ops::wide()) GTEST_SKIP() << "this processor runs the plain loops only";
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  auto values = [&](int64_t n) {
    std::vector<double> v((size_t)n);
    for (double &x : v) x = u(rng);
    return v;
  };
  for (int32_t D : {1, 2}) {
    for (uint8_t type : {QV_TENSOR_F32, QV_TENSOR_F64}) {
      const int32_t L = 2, I = 3, H = 5, S = 4, B = 3, E = D * H;
      // One direction gives 160 + 200 = 360 weights. Two give 320 + 600 = 920, since the second
      // layer then reads E = 10 inputs.
      const int32_t G = 4 * D * H * (I + H) + (L - 1) * 4 * D * H * (E + H);
      std::vector<int32_t> unit{L, S, D, B, H};
      std::vector<Tensor> in = {{{S, B, I}, values(S * B * I)},
                                {{L, D, B, H}, values(L * D * B * H)},
                                {{L, D, B, H}, values(L * D * B * H)},
                                {{G}, values(G)},
                                {{L, D, 4 * H}, values(L * D * 4 * H)}};
      std::vector<Tensor> out = {{{S, B, E}, {}}, {{L, D, B, H}, {}}, {{L, D, B, H}, {}}, {unit, {}}, {unit, {}},
                                 {unit, {}},      {unit, {}},         {unit, {}},         {unit, {}},
                                 {{L, S, D, B, 4 * H}, {}},           {{L, S, B, E}, {}}};
      std::vector<uint64_t> cells = {1, 1, 1, (uint64_t)L, (uint64_t)I, (uint64_t)E, (uint64_t)S, (uint64_t)D};
      Call wide(48, type, in, out, cells), plain(48, type, in, out, cells);
      std::vector<double> dy = values(S * B * E), dhy = values(L * D * B * H);
      for (Call *c : {&wide, &plain}) {
        // The flag is global to the kernels, so the two calls must run one after the other, each
        // with its own setting.
        qv_ops::plain_only = c == &plain;
        c->forward();
        c->set_grad(5, dy);
        c->set_grad(6, dhy);
        c->backward();
      }
      // Reset before the comparison, or later tests would run on the plain loops.
      qv_ops::plain_only = false;
      // Memory is compared as 64-bit words, so even the sign of a zero must match, in internal
      // states as well as results.
      EXPECT_EQ(wide.memory, plain.memory) << "D " << D << " " << type_name(type);
    }
  }
}

}  // namespace
