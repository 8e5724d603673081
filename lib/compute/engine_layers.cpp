// The layer compilers: each layer kind of the compute module becomes a fixed
// pattern of variables (named by the layer type's name statics), operations
// and constant cells in the engine's tables.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "lib/compute/engine_internal.h"
#include "lib/core/tensor_internal.h"
#include "qv/compute_ops.h"
#include "qv/array.h"

namespace {

const uint64_t kQuietNaN = 0x7ff8000000000000ULL;

// Constants travel in 64-bit cells, so a double is kept as its bit pattern, copied rather than
// converted: 1.0 becomes 0x3ff0000000000000, not the integer 1.
uint64_t bits(double d) {
  uint64_t v;
  memcpy(&v, &d, sizeof v);
  return v;
}

// The operations' codes by name: op_relu, op_sum_if, ...
enum : uint32_t {
#define QV_COMPUTE_OP_CODE(name, code) op_##name = code,
  QV_COMPUTE_OPS_EACH(QV_COMPUTE_OP_CODE)
#undef QV_COMPUTE_OP_CODE
};

// What the layer compilers share while one layer is compiled. symbol is the layer's name, under
// which its variables are found; path is an index into the engine's paths rather than a pointer.
// The pointers are borrowed, and the struct lives no longer than the compile call.
struct Ctx {
  qv_compute_engine_t *e;
  const qv_compute_reader_t *r;
  qv_object_t *layer;
  uint32_t symbol;
  uint32_t path;
};

const char *symbol_text(const Ctx &c, uint32_t id);

// The name of a variable of this layer: the type's static, or the text.
uint32_t name_of(const Ctx &c, const char *static_name, const char *text) {
  return qv_compute_reader__name(c.r, c.layer->type, static_name, text);
}

// Adds an ordinary variable to the layer and returns its index. The result is -1, with no message
// from here, when the program has no such name or the layer already holds a variable of that name;
// callers test for a negative index.
int64_t plain(const Ctx &c, const char *static_name, const char *text) {
  uint32_t n = name_of(c, static_name, text);
  if (n == 0 || qv_compute_engine__find_var(c.e, c.symbol, n) >= 0) return -1;
  return qv_compute_engine__compile_add_var(c.e, c.symbol, n);
}

// Like plain, but for a variable that a sequence binds to another one. compile_seq refuses a
// binding whose target is no proxy, so whatever a sequence is to bind in a layer has to be added
// this way.
int64_t proxy(const Ctx &c, const char *static_name, const char *text) {
  uint32_t n = name_of(c, static_name, text);
  if (n == 0 || qv_compute_engine__find_var(c.e, c.symbol, n) >= 0) return -1;
  return qv_compute_engine__compile_add_var_proxy(c.e, c.symbol, n);
}

// The meaning of a and b depends on code: a is the value of a constant, a and b are avg and std
// for the normal kind and min and max for the uniform kind. i holds the constant as an integer.
// The other kinds leave them 0.
struct Init {
  uint32_t code;
  double a = 0, b = 0;
  int64_t i = 0;
  bool bad_value = false;  // a constant whose value is not a number
};

// The position in this array is the initializer's code, so it has to stay in step with the
// QV_COMPUTE_INIT values: ComputeInitializerConstant stands at index 1, and get_initializer
// compares that index with QV_COMPUTE_INIT_CONSTANT. A reordering here changes the codes handed to
// the engine.
const char *const kInitializers[] = {
    "ComputeInitializerNone",        "ComputeInitializerConstant",    "ComputeInitializerSigmoidUniform",
    "ComputeInitializerNormal",      "ComputeInitializerUniform",     "ComputeInitializerLeCunUniform",
    "ComputeInitializerXavier",      "ComputeInitializerXavierUniform", "ComputeInitializerRelu",
    "ComputeInitializerReluUniform", "ComputeInitializerIdentity",    "ComputeInitializerNormalIn",
    "ComputeInitializerNormalOut",   "ComputeInitializerNormalAvg",   "ComputeInitializerUniformIn",
    "ComputeInitializerUniformOut",  "ComputeInitializerUniformAvg",  "ComputeInitializerPytorch",
    "ComputeInitializerGlorotUniform", "ComputeInitializerLSTM",
};

}  // namespace

// An initializer value: its code and parameters, or the default code.
static Init get_initializer(const qv_compute_reader_t *r, const qv_object_t *owner, const char *field,
                            uint32_t def) {
  // The default covers a null field, a value that is no object, and an object of a type not listed
  // in kInitializers; its parameters are then 0.
  Init init{def};
  uint64_t v;
  qv_type_t tag;
  qv_compute_reader__field(r, owner, field, &v, &tag);
  uint32_t type = qv_compute_reader__type_of(v, tag);
  if (type == 0) return init;
  const qv_object_t *o = reinterpret_cast<const qv_object_t *>(v);
  for (uint32_t code = 0; code < sizeof kInitializers / sizeof *kInitializers; code++) {
    if (qv_compute_reader__type(r, kInitializers[code]) != type) continue;
    init.code = code;
    if (code == QV_COMPUTE_INIT_CONSTANT) {
      uint64_t pv;
      qv_type_t pt;
      qv_compute_reader__field(r, o, "value", &pv, &pt);
      // The value is kept both as a float and as an int, so that a float
      // variable takes an int value and an int variable a float one.
      if (pt == QV_FLOAT) {
        memcpy(&init.a, &pv, sizeof init.a);
        init.i = qv_tensor::to_i64(init.a);
      } else if (pt == QV_INT) {
        init.i = (int64_t)pv;
        // An int 3 is kept as i 3 and a 3.0. A null value leaves both at 0, and a value of another
        // kind sets bad_value, which the compilers that read it turn into a message.
        init.a = (double)init.i;
      } else if (pt != QV_NULL) {
        init.bad_value = true;
      }
    } else if (code == QV_COMPUTE_INIT_NORMAL) {
      init.a = qv_compute_reader__f64(r, o, "avg", 0);
      init.b = qv_compute_reader__f64(r, o, "std", 0);
    } else if (code == QV_COMPUTE_INIT_UNIFORM) {
      init.a = qv_compute_reader__f64(r, o, "min", 0);
      init.b = qv_compute_reader__f64(r, o, "max", 0);
    }
    return init;
  }
  return init;
}

// A regularizer value: l1 and l2 (0 for null or fields without floats).
static void get_regularizer(const qv_compute_reader_t *r, const qv_object_t *owner, const char *field, double *l1,
                            double *l2) {
  *l1 = 0;
  *l2 = 0;
  uint64_t v;
  qv_type_t tag;
  qv_compute_reader__field(r, owner, field, &v, &tag);
  uint32_t type = qv_compute_reader__type_of(v, tag);
  // The test for 0 comes first: a program without ComputeRegularizer resolves that name to 0,
  // which a null field would otherwise match.
  if (type == 0 || type != qv_compute_reader__type(r, "ComputeRegularizer")) return;
  const qv_object_t *o = reinterpret_cast<const qv_object_t *>(v);
  *l1 = qv_compute_reader__f64(r, o, "l1", 0);
  *l2 = qv_compute_reader__f64(r, o, "l2", 0);
}

// Chooses the opcode by the activation's exact type and adds one operation from in to out. The
// constants have an order fixed per opcode, which code reading the operation has to follow:
// max_value and threshold for Relu; alpha, max_value and threshold for LeakyRelu; slope and shift
// for HardSigmoid.
static int32_t add_activation(qv_compute_engine_t *e, const qv_compute_reader_t *r, const qv_object_t *act,
                              uint32_t in, uint32_t out) {
  uint32_t type = act->type;
  auto is = [&](const char *name) { return qv_compute_reader__type(r, name) == type; };
  uint64_t consts[3];
  uint8_t n = 0;
  uint32_t opcode;
  if (is("ComputeActivationRelu")) {
    opcode = op_relu;
    uint64_t v;
    qv_type_t tag;
    qv_compute_reader__field(r, act, "max_value", &v, &tag);
    // An int in max_value counts as absent here and gives NaN; a float goes into the cell with its
    // bits unchanged.
    consts[n++] = tag == QV_FLOAT ? v : kQuietNaN;
    consts[n++] = bits(qv_compute_reader__f64_or_static(r, act, "threshold", "threshold_def", 0.0));
  } else if (is("ComputeActivationLeakyRelu")) {
    opcode = op_leaky_relu;
    consts[n++] = bits(qv_compute_reader__f64_or_static(r, act, "alpha", "alpha_def", 0.3));
    uint64_t v;
    qv_type_t tag;
    qv_compute_reader__field(r, act, "max_value", &v, &tag);
    consts[n++] = tag == QV_FLOAT ? v : kQuietNaN;
    consts[n++] = bits(qv_compute_reader__f64_or_static(r, act, "threshold", "threshold_def", 0.0));
  } else if (is("ComputeActivationSigmoid")) {
    opcode = op_sigmoid;
  } else if (is("ComputeActivationSoftmax")) {
    opcode = op_softmax;
  } else if (is("ComputeActivationSoftplus")) {
    opcode = op_softplus;
  } else if (is("ComputeActivationSoftSign")) {
    opcode = op_softsign;
  } else if (is("ComputeActivationTanh")) {
    opcode = op_tanh;
  } else if (is("ComputeActivationHardSigmoid")) {
    opcode = op_hard_sigmoid;
    consts[n++] = bits(qv_compute_reader__f64_or_static(r, act, "slope", "slope_def", 0.2));
    consts[n++] = bits(qv_compute_reader__f64_or_static(r, act, "shift", "shift_def", 0.5));
  } else if (is("ComputeActivationSelu")) {
    opcode = op_selu;
  } else if (is("ComputeActivationElu")) {
    opcode = op_elu;
    consts[n++] = bits(qv_compute_reader__f64_or_static(r, act, "alpha", "alpha_def", 1.0));
  } else if (is("ComputeActivationCelu")) {
    opcode = op_celu;
    consts[n++] = bits(qv_compute_reader__f64_or_static(r, act, "alpha", "alpha_def", 1.0));
  } else if (is("ComputeActivationExp")) {
    opcode = op_exp;
  } else {
    qv_machine__error(r->machine, QV_ERROR_WRONG_STATE, "Incompatible activation");
    return -1;
  }
  uint32_t i[1] = {in}, o[1] = {out};
  return qv_compute_engine__add_op(e, opcode, i, 1, o, 1, consts, n) < 0 ? -1 : 0;
}

// Gives callers outside this file the same choice of opcode, with a reader built on the spot from
// the machine. act is read at once for its type, so it must not be null.
extern "C" int32_t qv_compute_engine__add_activation_opcode(qv_compute_engine_t *e, qv_object_t *act, uint32_t in,
                                                            uint32_t out, qv_machine_t *m) {
  qv_compute_reader_t r{m, m->program};
  return add_activation(e, &r, act, in, out);
}

namespace {

// A field that holds no enum value, or an ordinal outside the tensor types, gives F64 rather than
// a failure.
uint8_t tensor_type(const Ctx &c, const char *field) {
  int64_t t = qv_compute_reader__enum(c.r, c.layer, field, QV_TENSOR_F64);
  return t >= 0 && t < (int64_t)QV_TENSOR_TYPE_COUNT ? (uint8_t)t : (uint8_t)QV_TENSOR_F64;
}

// Linear and dense layers.
// A constant initializer of a layer whose value is not a number.
int32_t bad_constant(const Ctx &c, const char *kind) {
  qv_compute_engine__msg(c.r->machine, "%s \"%s\": a constant initializer takes an int or a float value", kind,
                         symbol_text(c, c.symbol));
  return -1;
}

// Builds the product of input and weight, then an optional bias, then an optional activation. With
// both, the chain runs from input through mult and pre_activation to output; with neither, the
// product goes straight into output. dense only adds the reading of an activation.
int32_t compile_linear(const Ctx &c, bool dense) {
  // Marks the path as not runnable on its own; qv_compute_engine__compile then leaves it out of
  // propagation.
  c.e->paths[c.path].has_proxies = 1;
  const qv_compute_reader_t *r = c.r;
  uint8_t type = tensor_type(c, "type");
  int64_t inputs = qv_compute_reader__i64(r, c.layer, "inputs", 0);
  int64_t outputs = qv_compute_reader__i64(r, c.layer, "outputs", 0);
  bool use_bias = qv_compute_reader__bool(r, c.layer, "use_bias", true);
  const qv_object_t *activation = nullptr;
  if (dense) {
    uint64_t v;
    qv_type_t tag;
    qv_compute_reader__field(r, c.layer, "activation", &v, &tag);
    if (tag == QV_OBJECT) activation = reinterpret_cast<const qv_object_t *>(v);
  }
  int64_t input = proxy(c, "var_input_name", "input");
  int64_t output = plain(c, "var_output_name", "output");
  if (input < 0 || output < 0) return -1;
  Init wi = get_initializer(r, c.layer, "weight_initializer", QV_COMPUTE_INIT_NORMAL_IN);
  double l1, l2;
  get_regularizer(r, c.layer, "weight_regularizer", &l1, &l2);
  uint32_t weight_name = name_of(c, "var_weight_name", "weight");
  if (weight_name == 0) return -1;
  const char *kind = dense ? "ComputeLayerDense" : "ComputeLayerLinear";
  if (wi.bad_value) return bad_constant(c, kind);
  // An extent of 0 would make the weight's dimension the batch.
  if (inputs < 1 || outputs < 1) {
    qv_compute_engine__msg(r->machine, "%s \"%s\": inputs and outputs must be at least 1, not %lld and %lld", kind,
                           symbol_text(c, c.symbol), (long long)inputs, (long long)outputs);
    return -1;
  }
  // Divides instead of multiplying, so the test itself cannot overflow; outputs is at least 1 by
  // now. For 20000 x 10000 the limit is 134217727 / 10000 = 13421, and 20000 is refused.
  if (inputs > QV_COMPUTE_MAX_VAR_SIZE / outputs) {
    qv_compute_engine__msg(r->machine, "%s \"%s\": a weight of %lld x %lld holds more than 134217727 elements", kind,
                           symbol_text(c, c.symbol), (long long)inputs, (long long)outputs);
    return -1;
  }
  int64_t weight = qv_compute_engine__add_varo_2d(c.e, c.symbol, weight_name, inputs, outputs, l1, l2, wi.a, wi.b,
                                                  wi.i, 0, 0, type, wi.code);
  if (weight < 0) return -1;
  int64_t mult = -1, bias = -1;
  if (use_bias) {
    mult = plain(c, "var_mult_name", "mult");
    Init bi = get_initializer(r, c.layer, "bias_initializer", QV_COMPUTE_INIT_NORMAL_IN);
    if (bi.bad_value) return bad_constant(c, kind);
    get_regularizer(r, c.layer, "bias_regularizer", &l1, &l2);
    uint32_t bias_name = name_of(c, "var_bias_name", "bias");
    if (mult < 0 || bias_name == 0) return -1;
    // The two zeros after the initializer's values are the slots in which compile_lstm passes
    // extents of its weight; a bias has no use for them.
    bias = qv_compute_engine__add_varo_1d(c.e, c.symbol, bias_name, outputs, l1, l2, bi.a, bi.b, bi.i, 0, 0, type,
                                          bi.code);
    if (bias < 0) return -1;
  }
  // last is where the part before the activation ends: output itself, or pre_activation when an
  // activation still has to write output.
  int64_t last = output;
  if (activation != nullptr) {
    last = plain(c, "var_pre_activation_name", "pre_activation");
    if (last < 0) return -1;
  }
  // Neither side transposed, alpha 1.0 and beta 0.0, in the order in which compile_custom_op
  // writes the constants of a MatMul.
  uint64_t mm[4] = {0, 0, bits(1.0), bits(0.0)};
  uint32_t in[2] = {(uint32_t)input, (uint32_t)weight};
  uint32_t out[1] = {(uint32_t)(use_bias ? mult : last)};
  if (qv_compute_engine__add_op(c.e, QV_COMPUTE_OP_MATMUL, in, 2, out, 1, mm, 4) < 0) return -1;
  if (use_bias) {
    uint32_t bin[2] = {(uint32_t)mult, (uint32_t)bias};
    uint32_t bout[1] = {(uint32_t)last};
    if (qv_compute_engine__add_op(c.e, QV_COMPUTE_OP_ADD_BIAS, bin, 2, bout, 1, nullptr, 0) < 0) return -1;
  }
  if (activation != nullptr) return add_activation(c.e, r, activation, (uint32_t)last, (uint32_t)output);
  return 0;
}

// One operation from the bound input to the layer's own output. Unlike a dense layer it is refused
// without an activation, and an object of an unknown activation type fails in add_activation.
int32_t compile_activation_layer(const Ctx &c) {
  c.e->paths[c.path].has_proxies = 1;
  uint64_t v;
  qv_type_t tag;
  qv_compute_reader__field(c.r, c.layer, "activation", &v, &tag);
  int64_t input = proxy(c, "var_input_name", "input");
  int64_t output = plain(c, "var_output_name", "output");
  if (input < 0 || output < 0) return -1;
  if (tag != QV_OBJECT) {
    qv_compute_engine__msg(c.r->machine, "ComputeLayerActivation \"%s\": an activation is needed",
                           symbol_text(c, c.symbol));
    return -1;
  }
  return add_activation(c.e, c.r, reinterpret_cast<const qv_object_t *>(v), (uint32_t)input, (uint32_t)output);
}

// input is bound from outside, while mask and output belong to the layer. The mask is an input of
// the operation but takes no gradient; the output is marked to take one whatever forward_only
// says.
int32_t compile_filter(const Ctx &c) {
  c.e->paths[c.path].has_proxies = 1;
  int64_t input = proxy(c, "var_input_name", "input");
  int64_t mask = plain(c, "var_mask_name", "mask");
  int64_t output = plain(c, "var_output_name", "output");
  if (input < 0 || mask < 0 || output < 0) return -1;
  c.e->vars[mask].with_grad = 0;
  c.e->vars[output].with_grad = 1;
  uint64_t consts[1] = {(uint64_t)qv_compute_reader__i64(c.r, c.layer, "outputs", 1)};
  uint32_t in[2] = {(uint32_t)input, (uint32_t)mask}, out[1] = {(uint32_t)output};
  return qv_compute_engine__add_op(c.e, QV_COMPUTE_OP_FILTER, in, 2, out, 1, consts, 1) < 0 ? -1 : 0;
}

// Both results are proxies, so they land in variables that a sequence binds, and the layer owns
// none. The operation gets one output or two, and its second constant says which.
int32_t compile_classification(const Ctx &c) {
  c.e->paths[c.path].has_proxies = 1;
  bool probabilities = qv_compute_reader__bool(c.r, c.layer, "calculate_probabilities", false);
  bool from_logits = qv_compute_reader__bool(c.r, c.layer, "from_logits", true);
  int64_t input = proxy(c, "var_input_name", "input");
  int64_t predicted = proxy(c, "var_predicted_classes_name", "predicted_classes");
  // 0 only fills the slot so that the test for failures passes; the output count of 1 below keeps
  // it from being taken for variable 0.
  int64_t probs = probabilities ? proxy(c, "var_probabilities_name", "probabilities") : 0;
  if (input < 0 || predicted < 0 || probs < 0) return -1;
  uint32_t in[1] = {(uint32_t)input}, out[2] = {(uint32_t)predicted, (uint32_t)probs};
  uint64_t consts[2] = {from_logits ? 1u : 0u, probabilities ? 1u : 0u};
  return qv_compute_engine__add_op(c.e, QV_COMPUTE_OP_CLASSIFICATION, in, 1, out, probabilities ? 2 : 1, consts, 2) < 0
             ? -1
             : 0;
}

int32_t compile_regression_loss(const Ctx &c) {
  c.e->paths[c.path].has_proxies = 1;
  int64_t computed = proxy(c, "var_computed_name", "computed");
  int64_t expected = proxy(c, "var_expected_name", "expected");
  int64_t loss = plain(c, "var_loss_name", "loss");
  if (computed < 0 || expected < 0 || loss < 0) return -1;
  int64_t loss_type = qv_compute_reader__enum(c.r, c.layer, "loss_type", 0);
  uint64_t consts[1] = {(uint64_t)qv_compute_reader__enum(c.r, c.layer, "reduction", 0)};
  uint32_t in[2] = {(uint32_t)computed, (uint32_t)expected}, out[1] = {(uint32_t)loss};
  // Ordinal 1 selects QV_COMPUTE_OP_LOSS_ABSTRACT; another ordinal, or a field without an enum
  // value, gives the square loss.
  uint32_t opcode = loss_type == 1 ? QV_COMPUTE_OP_LOSS_ABSTRACT : QV_COMPUTE_OP_LOSS_SQUARE;
  return qv_compute_engine__add_op(c.e, opcode, in, 2, out, 1, consts, 1) < 0 ? -1 : 0;
}

// Picks one of four loss operations and passes it two or three inputs and three or four outputs.
// class_weights and probabilities are declared only when the layer's settings ask for them, so a
// sequence cannot bind them otherwise. loss and sum_reduce belong to the layer; the other
// variables are proxies.
int32_t compile_classification_loss(const Ctx &c) {
  c.e->paths[c.path].has_proxies = 1;
  const qv_compute_reader_t *r = c.r;
  bool logits = qv_compute_reader__bool(r, c.layer, "from_logits", true);
  bool weights = qv_compute_reader__bool(r, c.layer, "has_class_weights", false);
  bool probabilities = qv_compute_reader__bool(r, c.layer, "calculate_probabilities", false);
  int64_t loss_type = qv_compute_reader__enum(r, c.layer, "loss_type", -1);
  int64_t computed = proxy(c, "var_computed_name", "computed");
  int64_t expected = proxy(c, "var_expected_name", "expected");
  int64_t loss = plain(c, "var_loss_name", "loss");
  int64_t sum_reduce = plain(c, "var_sum_reduce_name", "sum_reduce");
  int64_t predicted = proxy(c, "var_predicted_classes_name", "predicted_classes");
  int64_t class_weights = weights ? proxy(c, "var_class_weights_name", "class_weights") : 0;
  int64_t probs = probabilities && logits ? proxy(c, "var_probabilities_name", "probabilities") : 0;
  if (computed < 0 || expected < 0 || loss < 0 || sum_reduce < 0 || predicted < 0 || class_weights < 0 || probs < 0)
    return -1;
  uint32_t opcode;
  // A missing loss_type reads as -1 and so leads to the sparse forms. With logits, ordinal 0 gives
  // LOSS_CCE and 1 gives LOSS_CCE_SPARSE; without them the two are LOSS_LOG and LOSS_LOG_SPARSE.
  if (loss_type == 0) opcode = logits ? QV_COMPUTE_OP_LOSS_CCE : QV_COMPUTE_OP_LOSS_LOG;
  else opcode = logits ? QV_COMPUTE_OP_LOSS_CCE_SPARSE : QV_COMPUTE_OP_LOSS_LOG_SPARSE;
  // The optional variables stand last in both arrays, so one is left out by passing a smaller
  // count.
  uint32_t in[3] = {(uint32_t)computed, (uint32_t)expected, (uint32_t)class_weights};
  uint32_t out[4] = {(uint32_t)loss, (uint32_t)predicted, (uint32_t)sum_reduce, (uint32_t)probs};
  uint64_t consts[3] = {(uint64_t)qv_compute_reader__enum(r, c.layer, "reduction", 0), weights ? 1u : 0u,
                        probabilities ? 1u : 0u};
  return qv_compute_engine__add_op(c.e, opcode, in, weights ? 3 : 2, out, probabilities && logits ? 4 : 3, consts,
                                   3) < 0
             ? -1
             : 0;
}

// Scalers: the statistics are proxies named by the consts.
int32_t compile_scaler(const Ctx &c, uint32_t opcode, uint32_t inverse_opcode, const char *const *stats,
                       uint32_t n_stats) {
  c.e->paths[c.path].has_proxies = 1;
  bool inverse = qv_compute_reader__bool(c.r, c.layer, "inverse_transform", false);
  int64_t input = proxy(c, "var_input_name", "input");
  int64_t output = plain(c, "var_output_name", "output");
  if (input < 0 || output < 0) return -1;
  // Room for three statistics, the most that compile_layer passes. Their order in stats is the
  // order of the constants.
  uint64_t consts[3];
  for (uint32_t k = 0; k < n_stats; k++) {
    // The longest name built here is var_space_name, 14 characters, so it fits. A name cut short
    // would miss its static and fall back to the plain text.
    char static_name[32];
    snprintf(static_name, sizeof static_name, "var_%s_name", stats[k]);
    int64_t v = proxy(c, static_name, stats[k]);
    if (v < 0) return -1;
    consts[k] = (uint64_t)v;
  }
  uint32_t in[1] = {(uint32_t)input}, out[1] = {(uint32_t)output};
  return qv_compute_engine__add_op(c.e, inverse ? inverse_opcode : opcode, in, 1, out, 1, consts, (uint8_t)n_stats) < 0
             ? -1
             : 0;
}

// The result matrix is a proxy as well, so it is written into a variable bound by a sequence. The
// layer owns no variable; nbClass goes along as the one constant.
int32_t compile_confusion(const Ctx &c) {
  c.e->paths[c.path].has_proxies = 1;
  int64_t computed = proxy(c, "var_computed_name", "computed");
  int64_t expected = proxy(c, "var_expected_name", "expected");
  int64_t confusion = proxy(c, "var_confusion_name", "confusion");
  if (computed < 0 || expected < 0 || confusion < 0) return -1;
  uint64_t consts[1] = {(uint64_t)qv_compute_reader__i64(c.r, c.layer, "nbClass", 0)};
  uint32_t in[2] = {(uint32_t)computed, (uint32_t)expected}, out[1] = {(uint32_t)confusion};
  return qv_compute_engine__add_op(c.e, QV_COMPUTE_OP_CONFUSION_MATRIX, in, 2, out, 1, consts, 1) < 0 ? -1 : 0;
}

// Declares the states, eleven outputs, one flat weight and an optional bias, then adds a single
// LSTM operation over them. The positions of the inputs, outputs and constants are the contract
// with that operation.
int32_t compile_lstm(const Ctx &c) {
  c.e->paths[c.path].has_proxies = 1;
  const qv_compute_reader_t *r = c.r;
  bool use_bias = qv_compute_reader__bool(r, c.layer, "use_bias", true);
  bool return_sequences = qv_compute_reader__bool(r, c.layer, "return_sequences", true);
  bool bidirectional = qv_compute_reader__bool(r, c.layer, "bidirectional", false);
  bool auto_init = qv_compute_reader__bool(r, c.layer, "auto_init_states", true);
  uint8_t type = tensor_type(c, "type");
  int64_t I = qv_compute_reader__i64(r, c.layer, "inputs", 1);
  int64_t outputs = qv_compute_reader__i64(r, c.layer, "outputs", 1);
  int64_t L = qv_compute_reader__i64(r, c.layer, "layers", 1);
  int64_t sequences = qv_compute_reader__i64(r, c.layer, "sequences", 1);
  int64_t D = bidirectional ? 2 : 1;
  // Each direction gets half of the outputs: 64 outputs give 32 per direction, while an odd number
  // could not be split.
  if (bidirectional && outputs % 2 != 0) {
    qv_machine__error(r->machine, QV_ERROR_WRONG_STATE, "When using bidirectional, LSTM outputs must be even numbers");
    return -1;
  }
  // These limits hold each extent below 2^27, so a product of two, as in I * H, fits in 64 bits;
  // the larger products are tested further down.
  if (I < 0 || outputs < 0 || L < 0 || I > QV_COMPUTE_MAX_VAR_SIZE || outputs > QV_COMPUTE_MAX_VAR_SIZE ||
      L > QV_COMPUTE_MAX_VAR_SIZE)
    return -1;
  int64_t H = bidirectional ? outputs / 2 : outputs;
  int64_t input = proxy(c, "var_input_name", "input");
  // With auto_init_states the layer owns its first states and zeroes them itself; without it a
  // sequence has to bind them.
  int64_t hx = auto_init ? plain(c, "var_hx_name", "hx") : proxy(c, "var_hx_name", "hx");
  int64_t cx = auto_init ? plain(c, "var_cx_name", "cx") : proxy(c, "var_cx_name", "cx");
  if (input < 0 || hx < 0 || cx < 0) return -1;
  // Gradients of the states are asked for here only when the engine is not limited to the forward
  // pass.
  if (!c.e->forward_only) {
    c.e->vars[hx].with_grad = 1;
    c.e->vars[cx].with_grad = 1;
  }
  // The row number is the position of the variable among the operation's outputs. The count 11
  // also stands in the array, the loop and the call that adds the operation, and has to change
  // with the table.
  static const char *const kOutputs[][2] = {
      {"var_output_name", "output"},         {"var_hy_name", "hy"},
      {"var_cy_name", "cy"},                 {"var_internal_i_name", "internal_i"},
      {"var_internal_f_name", "internal_f"}, {"var_internal_cp_name", "internal_cp"},
      {"var_internal_o_name", "internal_o"}, {"var_internal_h_name", "internal_h"},
      {"var_internal_c_name", "internal_c"}, {"var_internal_mult_name", "internal_mult"},
      {"var_internal_output_name", "internal_output"},
  };
  uint32_t out[11];
  for (int k = 0; k < 11; k++) {
    int64_t v = plain(c, kOutputs[k][0], kOutputs[k][1]);
    if (v < 0) return -1;
    out[k] = (uint32_t)v;
  }
  // Weight elements in 64 bits: 4D(IH + H^2) + 4D(DH^2 + H^2)(L - 1).
  double wd = 4.0 * (double)D * ((double)I * (double)H + (double)H * (double)H);
  // Later layers take the output of the one before, D * H wide, in place of I. For I 3, H 2, D 1
  // and L 2 the first layer has 4 * (6 + 4) = 40 elements and the second 4 * (4 + 4) = 32, in all
  // 72.
  if (L > 1) wd += 4.0 * (double)D * ((double)D * (double)H * (double)H + (double)H * (double)H) * (double)(L - 1);
  // The sum is made in double first because H * H * L can pass 2^63 even within the limits above;
  // once it is known to be small, the integer sum below cannot overflow.
  if (wd > (double)QV_COMPUTE_MAX_VAR_SIZE) return -1;
  int64_t W = 4 * D * (I * H + H * H);
  if (L > 1) W += 4 * D * (D * H * H + H * H) * (L - 1);
  double l1, l2;
  get_regularizer(r, c.layer, "weight_regularizer", &l1, &l2);
  uint32_t weight_name = name_of(c, "var_weight_name", "weight");
  if (weight_name == 0) return -1;
  int64_t weight = qv_compute_engine__add_varo_1d(c.e, c.symbol, weight_name, W, l1, l2, bidirectional ? 1.0 : 0.0,
                                                  0.0, L, I, H, type, QV_COMPUTE_INIT_LSTM);
  if (weight < 0) return -1;
  if (auto_init) {
    // The shape is L x D x batch x H, with 0 in the place of the batch. size counts the elements
    // for one batch entry: L 2, D 1 and H 32 give 64.
    for (int64_t v : {hx, cx}) {
      qv_core_tensor_descriptor_t &d = c.e->vars[v].desc;
      d.nb_dim = 4;
      d.batchDim = 2;
      d.shape[0] = (int32_t)L;
      d.shape[1] = (int32_t)D;
      d.shape[2] = 0;
      d.shape[3] = (int32_t)H;
      int64_t size = L * D * H;
      if (size > QV_COMPUTE_MAX_VAR_SIZE) return -1;
      d.size = (int32_t)size;
      d.type = type;
    }
    // One constant and no kind cell, so qv_compute_engine__convert_fills passes over it; zero bits
    // are 0 in integer and float types alike.
    uint64_t zero[1] = {0};
    uint32_t fin[1] = {(uint32_t)hx};
    if (qv_compute_engine__add_op(c.e, QV_COMPUTE_OP_FILL, fin, 1, nullptr, 0, zero, 1) < 0) return -1;
    fin[0] = (uint32_t)cx;
    if (qv_compute_engine__add_op(c.e, QV_COMPUTE_OP_FILL, fin, 1, nullptr, 0, zero, 1) < 0) return -1;
  }
  // The -1 does not reach the operation: without bias it is given four inputs, and the fifth slot
  // is not counted.
  int64_t bias = -1;
  if (use_bias) {
    // Without an initializer of its own the bias starts as a constant 0.
    Init bi = get_initializer(r, c.layer, "bias_initializer", QV_COMPUTE_INIT_CONSTANT);
    if (bi.bad_value) return bad_constant(c, "ComputeLayerLSTM");
    get_regularizer(r, c.layer, "bias_regularizer", &l1, &l2);
    uint32_t bias_name = name_of(c, "var_bias_name", "bias");
    int64_t size = L * D * H * 4;
    if (bias_name == 0 || size > QV_COMPUTE_MAX_VAR_SIZE) return -1;
    // Four groups of H per layer and direction: L 2, D 1 and H 32 give the shape 2 x 1 x 128,
    // which is 256 elements.
    int64_t shape[3] = {L, D, 4 * H};
    bias = qv_compute_engine__compile_add_varo(c.e, c.symbol, bias_name, shape, 3, size, l1, l2, bi.a, bi.b, bi.i, 0,
                                               0, type, bi.code);
    if (bias < 0) return -1;
  }
  uint32_t in[5] = {(uint32_t)input, (uint32_t)hx, (uint32_t)cx, (uint32_t)weight, (uint32_t)bias};
  // outputs is the total over both directions, not H; divided by D, the last constant, it gives H
  // back.
  uint64_t consts[8] = {use_bias ? 1u : 0u, return_sequences ? 1u : 0u, auto_init ? 1u : 0u, (uint64_t)L,
                        (uint64_t)I, (uint64_t)outputs, (uint64_t)sequences, (uint64_t)D};
  return qv_compute_engine__add_op(c.e, QV_COMPUTE_OP_LSTM, in, use_bias ? 5 : 4, out, 11, consts, 8) < 0 ? -1 : 0;
}

// ---- custom layers ----

// The text of a program symbol ("" when unknown).
const char *symbol_text(const Ctx &c, uint32_t id) {
  const qv_program_symbol_t *s = id == 0 ? nullptr : qv_program__get_symbol(c.r->machine->program, id);
  return s == nullptr ? "" : s->bytes;
}

// A refused declared variable: names the variable, its layer and the cause.
bool bad_shape(const Ctx &c, uint32_t name, const char *cause, int64_t value) {
  // cause is a format that may hold one %lld for value; callers without a number pass 0, which is
  // then ignored. The result is false so that declared_shape can return it directly, and text
  // beyond 159 characters is cut.
  char text[160];
  snprintf(text, sizeof text, cause, (long long)value);
  qv_compute_engine__msg(c.r->machine, "Variable \"%s\" of layer \"%s\": %s", symbol_text(c, name),
                         symbol_text(c, c.symbol), text);
  return false;
}

// A declared type and shape: the element type, nb_dim, shape and size.
bool declared_shape(const Ctx &c, const qv_object_t *var, uint32_t name, qv_core_tensor_descriptor_t &d) {
  uint64_t v;
  qv_type_t tag;
  qv_compute_reader__field(c.r, var, "type", &v, &tag);
  // An enum value keeps its ordinal in the upper 32 bits. A field of another kind fails without a
  // message from here.
  if (tag != QV_ENUM || (v >> 32) >= QV_TENSOR_TYPE_COUNT) return false;
  d.type = (uint8_t)(v >> 32);
  qv_core_array *shape = qv_compute_reader__array(c.r, var, "shape");
  if (shape == nullptr) return false;
  if (shape->size > 8) return bad_shape(c, name, "a shape has at most 8 dimensions, not %lld", shape->size);
  d.nb_dim = (int8_t)shape->size;
  // -1 means no batch dimension so far. size below multiplies the other extents alone: [0, 28, 28]
  // gives batchDim 0 and size 784, and an empty shape gives size 1.
  d.batchDim = -1;
  int64_t size = 1;
  for (uint32_t k = 0; k < shape->size; k++) {
    if (shape->cells[k].tag != QV_INT) return false;
    int64_t dim = (int64_t)shape->cells[k].payload;
    // The bound on each extent keeps the product below in range: both factors stay under 2^27, so
    // it fits in 64 bits before the size test can refuse it.
    if (dim < 0 || dim > QV_COMPUTE_MAX_VAR_SIZE)
      return bad_shape(c, name, "a shape extent must lie between 0 (the batch) and 134217727, not %lld", dim);
    if (dim == 0) {
      if (d.batchDim >= 0) return bad_shape(c, name, "a shape has at most one batch extent 0, dimension %lld is another", k);
      d.batchDim = (int8_t)k;
    } else {
      size *= dim;
      if (size > QV_TENSOR_MAX_INIT_SIZE)
        return bad_shape(c, name, "the shape holds more than 134217726 elements", size);
    }
    d.shape[k] = (int32_t)dim;
  }
  // A shape made of the batch alone is stored with size 0, while [0, 1] has size 1.
  if (shape->size == 1 && d.batchDim == 0) size = 0;
  d.size = (int32_t)size;
  return true;
}

// The name of an operation's type, for messages.
const char *op_text(const Ctx &c, const qv_object_t *op) {
  const qv_program_t *p = c.r->program;
  return op->type < p->types.size ? symbol_text(c, p->types.data[op->type].name) : "";
}

// A refused field of an operation: names the operation, its layer and the field.
void bad_field(const Ctx &c, const qv_object_t *op, const char *field, const char *cause) {
  qv_compute_engine__msg(c.r->machine, "%s in layer \"%s\": %s %s", op_text(c, op), symbol_text(c, c.symbol), field,
                         cause);
}

// The variable of this layer named by a String field.
int64_t var_field(const Ctx &c, const qv_object_t *op, const char *field) {
  uint64_t v;
  qv_type_t tag;
  qv_compute_reader__field(c.r, op, field, &v, &tag);
  // Looks in the operation's own layer only, so an operation cannot name a variable of another
  // layer; that takes a proxy and a binding.
  uint32_t name = qv_compute_reader__symbol_of(v, tag);
  int64_t index = name == 0 ? -1 : qv_compute_engine__find_var(c.e, c.symbol, name);
  if (index < 0) bad_field(c, op, field, "names no variable of the layer");
  return index;
}

// A float constant: the field, else (when a default static is named and the
// field is absent or null) the static, else failure.
bool float_const(const Ctx &c, const qv_object_t *op, const char *field, const char *def_static, double def,
                 uint64_t *out) {
  uint64_t v;
  qv_type_t tag;
  qv_compute_reader__field(c.r, op, field, &v, &tag);
  if (tag == QV_FLOAT) {
    *out = v;
    return true;
  }
  // An int is refused, not converted: a missing value may fall back to the default, a wrong one
  // does not. A null def_static makes the field required.
  if (tag != QV_NULL || def_static == nullptr) {
    bad_field(c, op, field, "must be a float");
    return false;
  }
  *out = bits(qv_compute_reader__f64_or_static(c.r, op, "", def_static, def));
  return true;
}

struct OpName {
  const char *type;
  uint32_t opcode;
};

// The types whose parent is ComputeOperation1In1Out. An entry here is enough for an operation
// without constants; one with constants also needs a case in the switch of compile_custom_op, or
// it is added without them.
const OpName kOneInOneOut[] = {
    {"ComputeOperationAbs", op_abs}, {"ComputeOperationAcos", op_acos}, {"ComputeOperationAcosh", op_acosh},
    {"ComputeOperationAsin", op_asin}, {"ComputeOperationAsinh", op_asinh}, {"ComputeOperationAtan", op_atan},
    {"ComputeOperationAtanh", op_atanh}, {"ComputeOperationCos", op_cos}, {"ComputeOperationCosh", op_cosh},
    {"ComputeOperationExp", op_exp}, {"ComputeOperationLog", op_log}, {"ComputeOperationNeg", op_neg},
    {"ComputeOperationSign", op_sign}, {"ComputeOperationSin", op_sin}, {"ComputeOperationSinh", op_sinh},
    {"ComputeOperationSqrt", op_sqrt}, {"ComputeOperationTan", op_tan}, {"ComputeOperationLeCunTanh", op_lecun_tanh},
    {"ComputeOperationRelu", op_relu}, {"ComputeOperationSigmoid", op_sigmoid},
    {"ComputeOperationSoftmax", op_softmax}, {"ComputeOperationSoftplus", op_softplus},
    {"ComputeOperationSoftSign", op_softsign}, {"ComputeOperationTanh", op_tanh}, {"ComputeOperationSelu", op_selu},
    {"ComputeOperationElu", op_elu}, {"ComputeOperationCelu", op_celu}, {"ComputeOperationClip", op_clip},
    {"ComputeOperationHardSigmoid", op_hard_sigmoid}, {"ComputeOperationLeakyRelu", op_leaky_relu},
    {"ComputeOperationScale", op_scale}, {"ComputeOperationRaiseToPower", op_raise_to_power},
    {"ComputeOperationSum", op_sum},
};

const OpName kTwoInOneOut[] = {
    {"ComputeOperationAdd", op_add}, {"ComputeOperationDiv", op_div}, {"ComputeOperationMul", op_mul},
    {"ComputeOperationPow", op_pow}, {"ComputeOperationSub", op_sub}, {"ComputeOperationAddBias", op_add_bias},
    {"ComputeOperationEuclidean", op_euclidean}, {"ComputeOperationAvg", op_avg},
    {"ComputeOperationMatMul", op_matmul},
};

// Returns 0 when the type is not in the table, so an operation listed there must not have the code
// 0.
uint32_t find_op(const Ctx &c, uint32_t type, const OpName *table, size_t n) {
  for (size_t k = 0; k < n; k++)
    if (qv_compute_reader__type(c.r, table[k].type) == type) return table[k].opcode;
  return 0;
}

// Chooses by the parent type first, for the families that share a set of fields, and then by the
// type itself for SumIf and Fill. Constants and variables are checked before the operation is
// added, so a bad field adds nothing to the table.
int32_t compile_custom_op(const Ctx &c, const qv_object_t *op) {
  const qv_compute_reader_t *r = c.r;
  uint32_t type = op->type;
  // Only the direct parent counts; a type two levels below a family is not recognized as one of
  // it. The tests for 0 below keep a type without parent from matching a family that the program
  // lacks.
  uint32_t parent = type < r->program->types.size ? r->program->types.data[type].parent : 0;
  uint64_t consts[4];
  uint8_t n = 0;
  if (parent != 0 && parent == qv_compute_reader__type(r, "ComputeOperation1In1Out")) {
    uint32_t opcode = find_op(c, type, kOneInOneOut, sizeof kOneInOneOut / sizeof *kOneInOneOut);
    if (opcode == 0) {
      qv_machine__error(r->machine, QV_ERROR_WRONG_STATE, "unmanaged opcode in ComputeOperation1In1Out");
      return -1;
    }
    bool ok = true;
    switch (opcode) {
      case op_elu:
      case op_celu: ok = float_const(c, op, "alpha", "alpha_def", 1.0, &consts[n++]); break;
      case op_clip:
        // A clip has no default limits: both must be floats. The left operand runs first, so min
        // takes cell 0 and max cell 1.
        ok = float_const(c, op, "min", nullptr, 0, &consts[n++]) && float_const(c, op, "max", nullptr, 0, &consts[n++]);
        break;
      case op_hard_sigmoid:
        ok = float_const(c, op, "slope", "slope_def", 0.2, &consts[n++]) &&
             float_const(c, op, "shift", "shift_def", 0.5, &consts[n++]);
        break;
      case op_leaky_relu:
        // max_value falls back to its static or to the largest finite double, where add_activation
        // writes NaN for a LeakyRelu without one.
        ok = float_const(c, op, "alpha", "alpha_def", 0.3, &consts[n++]) &&
             float_const(c, op, "max_value", "max_value_def", 1.7976931348623157e+308, &consts[n++]) &&
             float_const(c, op, "threshold", "threshold_def", 0.0, &consts[n++]);
        break;
      case op_scale: ok = float_const(c, op, "alpha", nullptr, 0, &consts[n++]); break;
      case op_raise_to_power: ok = float_const(c, op, "power", nullptr, 0, &consts[n++]); break;
      case op_sum: {
        uint64_t v;
        qv_type_t tag;
        qv_compute_reader__field(r, op, "axis", &v, &tag);
        consts[n++] = tag == QV_NULL ? 0 : v;
        break;
      }
      default: break;
    }
    // The names are looked up even when a constant has failed, so one compile reports the bad
    // names as well.
    int64_t in = var_field(c, op, "input"), out = var_field(c, op, "output");
    if (!ok || in < 0 || out < 0) return -1;
    uint32_t i[1] = {(uint32_t)in}, o[1] = {(uint32_t)out};
    return qv_compute_engine__add_op(c.e, opcode, i, 1, o, 1, consts, n) < 0 ? -1 : 0;
  }
  if (parent != 0 && parent == qv_compute_reader__type(r, "ComputeOperation2In1Out")) {
    uint32_t opcode = find_op(c, type, kTwoInOneOut, sizeof kTwoInOneOut / sizeof *kTwoInOneOut);
    if (opcode == 0) {
      qv_machine__error(r->machine, QV_ERROR_WRONG_STATE, "unmanaged opcode in ComputeOperation2In1Out");
      return -1;
    }
    if (opcode == QV_COMPUTE_OP_MATMUL) {
      for (const char *field : {"transposeA", "transposeB"}) {
        uint64_t v;
        qv_type_t tag;
        qv_compute_reader__field(r, op, field, &v, &tag);
        // A flag may be null, which means not transposed; a value of another kind fails without a
        // message from here.
        if (tag != QV_BOOL && tag != QV_NULL) return -1;
        consts[n++] = tag == QV_BOOL && v != 0 ? 1 : 0;
      }
      if (!float_const(c, op, "alpha", "alpha_def", 1.0, &consts[n++]) ||
          !float_const(c, op, "beta", "beta_def", 0.0, &consts[n++]))
        return -1;
    }
    int64_t a = var_field(c, op, "input"), b = var_field(c, op, "input2"), out = var_field(c, op, "output");
    if (a < 0 || b < 0 || out < 0) return -1;
    uint32_t i[2] = {(uint32_t)a, (uint32_t)b}, o[1] = {(uint32_t)out};
    return qv_compute_engine__add_op(c.e, opcode, i, 2, o, 1, consts, n) < 0 ? -1 : 0;
  }
  if (parent != 0 && parent == qv_compute_reader__type(r, "ComputeOperationArg")) {
    uint32_t opcode = type == qv_compute_reader__type(r, "ComputeOperationArgMin")   ? (uint32_t)op_arg_min
                      : type == qv_compute_reader__type(r, "ComputeOperationArgMax") ? (uint32_t)op_arg_max
                                                                                      : 0u;
    if (opcode == 0) {
      qv_machine__error(r->machine, QV_ERROR_WRONG_STATE, "unmanaged opcode in ComputeOperationArg");
      return -1;
    }
    int64_t in = var_field(c, op, "input"), o1 = var_field(c, op, "output"), o2 = var_field(c, op, "output2");
    if (in < 0 || o1 < 0 || o2 < 0) return -1;
    uint32_t i[1] = {(uint32_t)in}, o[2] = {(uint32_t)o1, (uint32_t)o2};
    return qv_compute_engine__add_op(c.e, opcode, i, 1, o, 2, nullptr, 0) < 0 ? -1 : 0;
  }
  if (type == qv_compute_reader__type(r, "ComputeOperationSumIf")) {
    uint64_t v;
    qv_type_t tag;
    qv_compute_reader__field(r, op, "classes", &v, &tag);
    int64_t in = var_field(c, op, "input"), cond = var_field(c, op, "ifCondition");
    int64_t out = var_field(c, op, "output"), counts = var_field(c, op, "counts");
    if (in < 0 || cond < 0 || out < 0 || counts < 0) return -1;
    if (tag != QV_INT) {
      bad_field(c, op, "classes", "must be an int");
      return -1;
    }
    uint32_t i[2] = {(uint32_t)in, (uint32_t)cond}, o[2] = {(uint32_t)out, (uint32_t)counts};
    return qv_compute_engine__add_op(c.e, op_sum_if, i, 2, o, 2, &v, 1) < 0 ? -1 : 0;
  }
  if (type == qv_compute_reader__type(r, "ComputeOperationFill")) {
    uint64_t v;
    qv_type_t tag;
    qv_compute_reader__field(r, op, "value", &v, &tag);
    // input names the tensor to be filled; the operation lists it as its input and has no outputs.
    // qv_compute_engine__convert_fills relies on that to find the element type.
    int64_t in = var_field(c, op, "input");
    if (in < 0) return -1;
    // Cell 1 tells the kind of the value (0 none, 1 int, 2 float): the
    // compile converts cell 0 to the element type of the tensor once the
    // types are known (qv_compute_engine__convert_fills); the kernels read
    // cell 0 alone.
    uint64_t cells[2] = {tag == QV_NULL ? 0 : v, QV_COMPUTE_FILL_NONE};
    // A null value leaves cell 0 at 0 and the kind at NONE, so it is not converted later.
    if (tag == QV_INT) {
      cells[1] = QV_COMPUTE_FILL_INT;
    } else if (tag == QV_FLOAT) {
      cells[1] = QV_COMPUTE_FILL_FLOAT;
    } else if (tag != QV_NULL) {
      bad_field(c, op, "value", "must be a number");
      return -1;
    }
    uint32_t i[1] = {(uint32_t)in};
    return qv_compute_engine__add_op(c.e, QV_COMPUTE_OP_FILL, i, 1, nullptr, 0, cells, 2) < 0 ? -1 : 0;
  }
  qv_machine__error(r->machine, QV_ERROR_WRONG_STATE, "unmanaged opcode in Operation");
  return -1;
}

// Declares the variables first and the operations second, because operations find their variables
// by name in the layer. A failure stops at once and leaves what was added in the tables, until the
// next compile resets their counts.
int32_t compile_custom(const Ctx &c) {
  const qv_compute_reader_t *r = c.r;
  qv_core_array *vars = qv_compute_reader__array(r, c.layer, "vars");
  if (vars == nullptr) return -1;
  // A type the program lacks gives 0 here and matches no variable, since a variable of type 0 is
  // refused first.
  uint32_t t_var = qv_compute_reader__type(r, "ComputeVar");
  uint32_t t_proxy = qv_compute_reader__type(r, "ComputeVarProxy");
  uint32_t t_inout = qv_compute_reader__type(r, "ComputeVarInOut");
  uint32_t t_const = qv_compute_reader__type(r, "ComputeVarConst");
  uint32_t t_opt = qv_compute_reader__type(r, "ComputeVarOptimize");
  for (uint32_t k = 0; k < vars->size; k++) {
    const qv_core_array_cell_t &cell = vars->cells[k];
    uint32_t type = qv_compute_reader__type_of(cell.payload, (qv_type_t)cell.tag);
    if (type == 0) return -1;
    const qv_object_t *var = reinterpret_cast<const qv_object_t *>(cell.payload);
    uint64_t v;
    qv_type_t tag;
    qv_compute_reader__field(r, var, "name", &v, &tag);
    uint32_t name = qv_compute_reader__symbol_of(v, tag);
    if (name == 0) {
      qv_compute_engine__msg(r->machine, "Variable %u of layer \"%s\" has no name written in the program", k,
                             symbol_text(c, c.symbol));
      return -1;
    }
    if (qv_compute_engine__find_var(c.e, c.symbol, name) >= 0) {
      qv_compute_engine__msg(r->machine, "Layer \"%s\" declares variable \"%s\" twice", symbol_text(c, c.symbol),
                             symbol_text(c, name));
      return -1;
    }
    if (type == t_var) {
      if (qv_compute_engine__compile_add_var(c.e, c.symbol, name) < 0) return -1;
    } else if (type == t_proxy) {
      if (qv_compute_engine__compile_add_var_proxy(c.e, c.symbol, name) < 0) return -1;
      // A custom layer stops being runnable on its own with its first proxy. Without one the flag
      // stays 0, and qv_compute_engine__compile propagates its path directly.
      c.e->paths[c.path].has_proxies = 1;
    } else if (type == t_inout || type == t_const) {
      qv_core_tensor_descriptor_t d{};
      if (!declared_shape(c, var, name, d)) return -1;
      uint8_t with_grad = 0;
      // A constant takes no gradient; for an in-out variable the choice has to be a bool, and
      // another kind of value fails.
      if (type == t_inout) {
        qv_compute_reader__field(r, var, "with_grad", &v, &tag);
        if (tag != QV_BOOL) return -1;
        with_grad = v != 0 ? 1 : 0;
      }
      int64_t index = qv_compute_engine__compile_add_var(c.e, c.symbol, name);
      if (index < 0) return -1;
      c.e->vars[index].desc = d;
      c.e->vars[index].with_grad = with_grad;
      c.e->vars[index].is_const = type == t_const ? 1 : 0;
    } else if (type == t_opt) {
      qv_core_tensor_descriptor_t d{};
      if (!declared_shape(c, var, name, d)) return -1;
      Init init = get_initializer(r, var, "init", QV_COMPUTE_INIT_NONE);
      // bad_shape returns false, which would read as 0 and so as success; the comma drops it and
      // returns -1 instead.
      if (init.bad_value) return bad_shape(c, name, "a constant initializer takes an int or a float value", 0), -1;
      const bool floats = d.type == QV_TENSOR_F32 || d.type == QV_TENSOR_F64;
      // Float tensors take the listed initializers, I64 takes a constant alone, and other types
      // must go without one: a constant on an I32 variable is refused.
      if (init.code != QV_COMPUTE_INIT_NONE && !floats &&
          !(init.code == QV_COMPUTE_INIT_CONSTANT && d.type == QV_TENSOR_I64))
        return bad_shape(c, name, "its initializer has no rule for its element type", 0), -1;
      if (init.code == QV_COMPUTE_INIT_IDENTITY && d.nb_dim < 2)
        return bad_shape(c, name, "the identity initializer needs at least two dimensions", 0), -1;
      int64_t shape[8];
      // The descriptor holds 32-bit extents and the call takes 64-bit ones; declared_shape has
      // limited nb_dim to 8, so the array is large enough.
      for (int32_t i = 0; i < d.nb_dim; i++) shape[i] = d.shape[i];
      // l1 and l2 come from fields of the variable itself here, not from a regularizer object as
      // in the linear and LSTM layers.
      if (qv_compute_engine__compile_add_varo(c.e, c.symbol, name, shape, d.nb_dim, d.size,
                                              qv_compute_reader__f64(r, var, "l1", 0),
                                              qv_compute_reader__f64(r, var, "l2", 0), init.a, init.b, init.i, 0, 0,
                                              d.type, init.code) < 0)
        return -1;
    } else {
      return -1;
    }
  }
  qv_core_array *opers = qv_compute_reader__array(r, c.layer, "ops");
  if (opers == nullptr) return -1;
  for (uint32_t k = 0; k < opers->size; k++) {
    const qv_core_array_cell_t &cell = opers->cells[k];
    if (qv_compute_reader__type_of(cell.payload, (qv_type_t)cell.tag) == 0) return -1;
    if (compile_custom_op(c, reinterpret_cast<const qv_object_t *>(cell.payload)) != 0) return -1;
  }
  return 0;
}

}  // namespace

// Hands the layer to the compiler for its exact type; a type derived from a known layer is not
// recognized. An unknown type gives -1 without a message. Sequences do not come here from
// compile_tables, which handles them in its second loop.
int32_t qv_compute_engine__compile_layer(qv_compute_engine_t *e, const qv_compute_reader_t *r, qv_object_t *layer,
                                         uint32_t symbol, uint32_t path) {
  Ctx c{e, r, layer, symbol, path};
  uint32_t type = layer->type;
  auto is = [&](const char *name) { return qv_compute_reader__type(r, name) == type; };
  if (is("ComputeLayerLinear")) return compile_linear(c, false);
  if (is("ComputeLayerDense")) return compile_linear(c, true);
  if (is("ComputeLayerActivation")) return compile_activation_layer(c);
  if (is("ComputeLayerFilter")) return compile_filter(c);
  if (is("ComputeLayerClassification")) return compile_classification(c);
  if (is("ComputeLayerLossRegression")) return compile_regression_loss(c);
  if (is("ComputeLayerLossClassification")) return compile_classification_loss(c);
  if (is("ComputeLayerMinMaxScaler")) {
    // These names serve for the variables and their statics, and their order is that of the
    // constant cells: min in cell 0, max in cell 1.
    static const char *const stats[] = {"min", "max"};
    return compile_scaler(c, op_min_max_scaler, op_min_max_scaler_inv, stats, 2);
  }
  if (is("ComputeLayerStandardScaler")) {
    static const char *const stats[] = {"avg", "std"};
    return compile_scaler(c, op_standard_scaler, op_standard_scaler_inv, stats, 2);
  }
  if (is("ComputeLayerPCAScaler")) {
    static const char *const stats[] = {"avg", "std", "space"};
    return compile_scaler(c, op_pca_scaler, op_pca_scaler_inv, stats, 3);
  }
  if (is("ComputeLayerConfusion")) return compile_confusion(c);
  if (is("ComputeLayerLSTM")) return compile_lstm(c);
  if (is("ComputeLayerCustom")) return compile_custom(c);
  return -1;
}

extern "C" {

// Makes one entry point per layer kind for callers that know the kind. The path has to exist
// already under symbol: it is looked up, not created, and without it the result is -1. body is
// evaluated with c in scope. Unlike compile_tables, these functions do not set the path's range of
// operations.
#define QV_COMPUTE_LAYER_COMPILER(fn, body)                                                               \
  int32_t fn(qv_compute_engine_t *e, qv_object_t *layer, uint32_t symbol, qv_machine_t *m) {             \
    qv_compute_reader_t r{m, m->program};                                                                 \
    int64_t p = qv_compute_engine__find_path(e, symbol);                                                  \
    if (p < 0) return -1;                                                                                 \
    Ctx c{e, &r, layer, symbol, (uint32_t)p};                                                             \
    return body;                                                                                          \
  }

QV_COMPUTE_LAYER_COMPILER(qv_compute_engine__compile_linear_layer, compile_linear(c, false))
QV_COMPUTE_LAYER_COMPILER(qv_compute_engine__compile_dense_layer, compile_linear(c, true))
QV_COMPUTE_LAYER_COMPILER(qv_compute_engine__compile_lstm_layer, compile_lstm(c))
QV_COMPUTE_LAYER_COMPILER(qv_compute_engine__compile_filter_layer, compile_filter(c))
QV_COMPUTE_LAYER_COMPILER(qv_compute_engine__compile_classification_layer, compile_classification(c))
QV_COMPUTE_LAYER_COMPILER(qv_compute_engine__compile_regression_loss_layer, compile_regression_loss(c))
QV_COMPUTE_LAYER_COMPILER(qv_compute_engine__compile_classification_loss_layer, compile_classification_loss(c))

int32_t qv_compute_engine__compile_custom_layer(qv_compute_engine_t *e, qv_object_t *layer, uint32_t symbol,
                                                qv_machine_t *m, uint8_t *has_proxies) {
  // Written out by hand because it also reports has_proxies, which for a custom layer depends on
  // the variables it declares. The flag is written after a failed compile too, but not when the
  // path is missing.
  qv_compute_reader_t r{m, m->program};
  int64_t p = qv_compute_engine__find_path(e, symbol);
  if (p < 0) return -1;
  Ctx c{e, &r, layer, symbol, (uint32_t)p};
  int32_t result = compile_custom(c);
  *has_proxies = e->paths[p].has_proxies;
  return result;
}

}  // extern "C"
