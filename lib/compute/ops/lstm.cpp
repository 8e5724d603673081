// The LSTM operation: a stack of L layers of D directions over a whole
// sequence in one op. The forward kernel keeps every gate activation and
// state of every layer, step and direction in the op's output variables;
// the backward kernel runs back-propagation through time over them.
//
// One step of one direction is two products into the gate buffer (the input
// x W_x^T, then the recurrent h_prev W_h^T) and one element loop. The
// kernels take the products that the recurrence does not order over the
// whole sequence at once where the rows lie evenly spaced (one direction):
// the input products of every step in one product before the steps, and,
// after the backward steps, the weight gradients and the input gradient in
// one product each. Only the recurrent products go step by step.
//
// Gate order in every row of 4H values: input i, forget f, candidate cp,
// output o.
#include <cstring>
#include <initializer_list>

#include "lib/compute/ops/lstm_step.h"
#include "lib/compute/ops/ops_internal.h"
#include "qv/compute_random.h"
#include "qv/machine.h"

using qv_lstm::Shape;
using qv_ops::in;

namespace {

constexpr int64_t kMaxWeights = QV_TENSOR_MAX_SIZE;

template <typename T>
T *at(void *const *p, int i) {
  return p == nullptr ? nullptr : static_cast<T *>(p[i]);
}

// Offsets (in elements) into the op's variables.
struct Layout {
  Shape s;
  int64_t S, L;
  bool bias, sequences;

  int64_t unit(int64_t l, int64_t step, int64_t d) const { return ((l * S + step) * s.D + d) * s.B * s.H; }
  int64_t gate(int64_t l, int64_t step, int64_t d) const { return unit(l, step, d) * 4; }
  int64_t row(int64_t l, int64_t t) const { return (l * S + t) * s.B * s.E; }
  int64_t state(int64_t l, int64_t d) const { return (l * s.D + d) * s.B * s.H; }
  int64_t in_width(int64_t l) const { return l == 0 ? s.I : s.E; }
  int64_t weight(int64_t l, int64_t d) const {
    const int64_t H4 = 4 * s.H;
    int64_t off = 0;
    if (l > 0) off = s.D * H4 * (s.I + s.H) + (l - 1) * s.D * H4 * (s.E + s.H);
    return off + d * H4 * (in_width(l) + s.H);
  }
  int64_t time(int64_t step, int64_t d) const { return d == 0 ? step : S - 1 - step; }
};

Layout layout_of(const uint64_t *consts, const qv_compute_var_t *input) {
  Layout y{};
  // Not the input the shape rule accepts: no rows, nothing to run.
  if (input->desc.nb_dim != 3) return y;
  y.bias = consts[0] != 0;
  y.sequences = consts[1] != 0;
  y.L = (int64_t)consts[3];
  y.s.I = (int64_t)consts[4];
  const int64_t outputs = (int64_t)consts[5];
  y.S = (int64_t)consts[6];
  y.s.D = (int64_t)consts[7];
  y.s.H = y.s.D == 2 ? outputs / 2 : outputs;
  y.s.E = y.s.D * y.s.H;
  y.s.B = input->desc.shape[1];
  return y;
}

// The input of layer l at time t (rows of its input width).
template <typename T>
const T *layer_input(const Layout &y, const T *input, const T *outputs, int64_t l, int64_t t) {
  return l == 0 ? input + t * y.s.B * y.s.I : outputs + y.row(l - 1, t);
}

template <typename T>
void forward(void *const *inputs, qv_compute_var_t *const *input_descs, void *const *outputs, const uint64_t *consts) {
  const Layout y = layout_of(consts, input_descs[0]);
  const Shape &s = y.s;
  if (s.B <= 0 || s.H <= 0 || y.S <= 0 || y.L <= 0) return;
  const T *x0 = in<T>(inputs, 0), *hx = in<T>(inputs, 1), *cx = in<T>(inputs, 2), *w = in<T>(inputs, 3);
  const T *bias = y.bias ? in<T>(inputs, 4) : nullptr;
  T *out = at<T>(outputs, 0), *hy = at<T>(outputs, 1), *cy = at<T>(outputs, 2);
  T *gi = at<T>(outputs, 3), *gf = at<T>(outputs, 4), *gcp = at<T>(outputs, 5), *go = at<T>(outputs, 6);
  T *ih = at<T>(outputs, 7), *ic = at<T>(outputs, 8), *mult = at<T>(outputs, 9), *iout = at<T>(outputs, 10);
  const int64_t H4 = 4 * s.H, BH = s.B * s.H;
  for (int64_t l = 0; l < y.L; l++) {
    const int64_t In = y.in_width(l);
    if (s.D == 1) {
      // Every step's input product at once: rows of all steps are one
      // [S B, 4H] matrix, as are the rows of the layer's input.
      const T *Wx = w + y.weight(l, 0);
      T *g = mult + y.gate(l, 0, 0);
      const T *b = bias != nullptr ? bias + l * H4 : nullptr;
      qv_lstm::input_product<T>(H4, y.S * s.B, In, layer_input<T>(y, x0, iout, l, 0), Wx, b, g);
    }
    for (int64_t step = 0; step < y.S; step++) {
      for (int64_t d = 0; d < s.D; d++) {
        const int64_t t = y.time(step, d), u = y.unit(l, step, d);
        const T *Wx = w + y.weight(l, d), *Wh = Wx + H4 * In;
        const T *b = bias != nullptr ? bias + (l * s.D + d) * H4 : nullptr;
        const T *h_prev = step == 0 ? hx + y.state(l, d) : ih + y.unit(l, step - 1, d);
        const T *c_prev = step == 0 ? cx + y.state(l, d) : ic + y.unit(l, step - 1, d);
        T *g = mult + y.gate(l, step, d);
        Shape one = s;
        one.I = In;
        if (s.D != 1) qv_lstm::input_product<T>(H4, s.B, In, layer_input<T>(y, x0, iout, l, t), Wx, b, g);
        qv_lstm::recurrent_product<T>(one, Wh, h_prev, g);
        qv_lstm::cells<T>(one, d, g, gi + u, gf + u, gcp + u, go + u, c_prev, ic + u, ih + u, iout + y.row(l, t));
      }
    }
  }
  const int64_t last = y.row(y.L - 1, 0);
  if (y.sequences)
    std::memcpy(out, iout + last, sizeof(T) * (size_t)(y.S * s.B * s.E));
  else
    std::memcpy(out, iout + y.row(y.L - 1, y.S - 1), sizeof(T) * (size_t)(s.B * s.E));
  for (int64_t l = 0; l < y.L; l++) {
    std::memcpy(hy + y.state(l, 0), ih + y.unit(l, y.S - 1, 0), sizeof(T) * (size_t)(s.D * BH));
    std::memcpy(cy + y.state(l, 0), ic + y.unit(l, y.S - 1, 0), sizeof(T) * (size_t)(s.D * BH));
  }
}

template <typename T>
void add_into(T *dst, const T *src, int64_t n) {
  if (dst == nullptr || src == nullptr) return;
  for (int64_t k = 0; k < n; k++) dst[k] += src[k];
}

template <typename T>
void backward(void *const *inputs, void *const *input_grads, qv_compute_var_t *const *input_descs,
              void *const *outputs, void *const *output_grads, const uint64_t *consts) {
  const Layout y = layout_of(consts, input_descs[0]);
  const Shape &s = y.s;
  if (s.B <= 0 || s.H <= 0 || y.S <= 0 || y.L <= 0) return;
  // The internal gradients are the accumulators of the pass: without them
  // there is nothing to propagate.
  for (int k = 3; k <= 10; k++)
    if (output_grads[k] == nullptr) return;
  const T *x0 = in<T>(inputs, 0), *hx = in<T>(inputs, 1), *cx = in<T>(inputs, 2), *w = in<T>(inputs, 3);
  const T *bias = y.bias ? in<T>(inputs, 4) : nullptr;
  T *dx0 = at<T>(input_grads, 0), *dhx = at<T>(input_grads, 1), *dcx = at<T>(input_grads, 2);
  T *dw = at<T>(input_grads, 3), *dbias = y.bias ? at<T>(input_grads, 4) : nullptr;
  const T *gi = at<T>(outputs, 3), *gf = at<T>(outputs, 4), *gcp = at<T>(outputs, 5), *go = at<T>(outputs, 6);
  const T *ih = at<T>(outputs, 7), *ic = at<T>(outputs, 8), *iout = at<T>(outputs, 10);
  const T *dout = at<T>(output_grads, 0), *dhy = at<T>(output_grads, 1), *dcy = at<T>(output_grads, 2);
  T *dgi = at<T>(output_grads, 3), *dgf = at<T>(output_grads, 4), *dgcp = at<T>(output_grads, 5);
  T *dgo = at<T>(output_grads, 6), *dih = at<T>(output_grads, 7), *dic = at<T>(output_grads, 8);
  T *dmult = at<T>(output_grads, 9), *diout = at<T>(output_grads, 10);
  const int64_t H4 = 4 * s.H, BH = s.B * s.H;

  for (int64_t l = 0; l < y.L; l++) {
    add_into(dih + y.unit(l, y.S - 1, 0), dhy != nullptr ? dhy + y.state(l, 0) : nullptr, s.D * BH);
    add_into(dic + y.unit(l, y.S - 1, 0), dcy != nullptr ? dcy + y.state(l, 0) : nullptr, s.D * BH);
  }
  if (y.sequences)
    add_into(diout + y.row(y.L - 1, 0), dout, y.S * s.B * s.E);
  else
    add_into(diout + y.row(y.L - 1, y.S - 1), dout, s.B * s.E);

  for (int64_t l = y.L - 1; l >= 0; l--) {
    const int64_t In = y.in_width(l);
    Shape one = s;
    one.I = In;
    // The gradient of this layer's input: the input's own for the first
    // layer (absent when it takes none), else the previous layer's output.
    T *dlayer_in = l == 0 ? dx0 : diout + y.row(l - 1, 0);
    for (int64_t step = y.S - 1; step >= 0; step--) {
      for (int64_t d = s.D - 1; d >= 0; d--) {
        const int64_t t = y.time(step, d), u = y.unit(l, step, d), gu = y.gate(l, step, d);
        const T *Wx = w + y.weight(l, d), *Wh = Wx + H4 * In;
        const T *h_prev = step == 0 ? hx + y.state(l, d) : ih + y.unit(l, step - 1, d);
        const T *c_prev = step == 0 ? cx + y.state(l, d) : ic + y.unit(l, step - 1, d);
        T *dh_prev = step == 0 ? (dhx != nullptr ? dhx + y.state(l, d) : nullptr) : dih + y.unit(l, step - 1, d);
        T *dc_prev = step == 0 ? (dcx != nullptr ? dcx + y.state(l, d) : nullptr) : dic + y.unit(l, step - 1, d);
        qv_lstm::cells_back<T>(one, d, gi + u, gf + u, gcp + u, go + u, c_prev, ic + u, dmult + gu, dgi + u, dgf + u,
                               dgcp + u, dgo + u, dc_prev, dic + u, dih + u, diout + y.row(l, t));
        qv_lstm::recurrent_back<T>(one, Wh, h_prev, dmult + gu, dh_prev, s.D != 1 && dw != nullptr
                                                                             ? dw + y.weight(l, d) + H4 * In
                                                                             : nullptr);
        if (s.D != 1) {
          const T *x = layer_input<T>(y, x0, iout, l, t);
          T *dx = dlayer_in != nullptr ? dlayer_in + t * s.B * In : nullptr;
          T *db = dbias != nullptr ? dbias + (l * s.D + d) * H4 : nullptr;
          qv_lstm::input_back<T>(H4, s.B, In, x, Wx, bias != nullptr, dmult + gu, dx,
                                 dw != nullptr ? dw + y.weight(l, d) : nullptr, db);
        }
      }
    }
    if (s.D == 1) {
      // The products that no step needs before the next: over all steps.
      const T *Wx = w + y.weight(l, 0);
      const T *dg = dmult + y.gate(l, 0, 0);
      if (dw != nullptr) {
        T *dWh = dw + y.weight(l, 0) + H4 * In;
        // Step 0 reads the initial state, the later steps the hidden states
        // of the steps before them.
        qv_lstm::weight_gradient<T>(H4, s.B, s.H, dg, hx + y.state(l, 0), dWh);
        if (y.S > 1) qv_lstm::weight_gradient<T>(H4, (y.S - 1) * s.B, s.H, dg + s.B * H4, ih + y.unit(l, 0, 0), dWh);
      }
      qv_lstm::input_back<T>(H4, y.S * s.B, In, layer_input<T>(y, x0, iout, l, 0), Wx, bias != nullptr, dg,
                             dlayer_in, dw != nullptr ? dw + y.weight(l, 0) : nullptr,
                             dbias != nullptr ? dbias + l * H4 : nullptr);
    }
  }
}

}  // namespace

extern "C" {

#define QV_OPS_LSTM(t, T)                                                                                          \
  void qv_compute_lstm__forward_##t(QV_OPS_FORWARD_ARGS) { forward<T>(inputs, input_descs, outputs, consts); }   \
  void qv_compute_lstm__backward_##t(QV_OPS_BACKWARD_ARGS) {                                                     \
    backward<T>(inputs, input_grads, input_descs, outputs, output_grads, consts);                                 \
  }
QV_OPS_LSTM(f64, double)
QV_OPS_LSTM(f32, float)
#undef QV_OPS_LSTM

bool qv_compute_propagate_lstm(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                               qv_compute_var_t *const *output_descs, const uint64_t *consts, qv_machine_t *machine,
                               const qv_compute_op_def_t *def) {
  const bool use_bias = consts[0] != 0, sequences = consts[1] != 0;
  const int64_t L = (int64_t)consts[3], I = (int64_t)consts[4], outputs = (int64_t)consts[5];
  const int64_t S = (int64_t)consts[6], D = (int64_t)consts[7];
  if (D == 2 && outputs % 2 != 0) {
    qv_machine__error(machine, QV_ERROR_WRONG_STATE, "When using bidirectional, LSTM outputs must be even numbers");
    return false;
  }
  if (L < 1 || I < 0 || outputs < 0 || S < 1 || (D != 1 && D != 2)) {
    qv_machine__error(machine, QV_ERROR_WRONG_STATE, "LSTM sizes are incorrect: layers, sequences and directions must be positive");
    return false;
  }
  const int64_t H = outputs / D, E = D * H;
  const qv_core_tensor_descriptor_t &x = input_descs[0]->desc;
  if (x.nb_dim != 3 || x.shape[0] != S || x.shape[2] != I) {
    qv_machine__error(machine, QV_ERROR_WRONG_STATE,
                      "Input tensor size is incorrect, should be a 3D tensor [sequences, batches, inputs]");
    return false;
  }
  // The batch is free (0) until the engine fixes it.
  const int64_t B = x.batchDim == 1 ? 0 : x.shape[1];
  const uint8_t type = x.type;
  qv_compute_var_t *const *o = output_descs;
  bool ok = sequences ? qv_compute_ops__init_var_3d(o[0], S, B, E, type, machine)
                      : qv_compute_ops__init_var_2d(o[0], B, E, type, machine);
  if (!ok) return false;
  // G = 4 D H (I + H) + (L - 1) 4 D H (E + H), checked before it is formed.
  const double g = 4.0 * (double)D * (double)H * ((double)I + (double)H) +
                   (double)(L - 1) * 4.0 * (double)D * (double)H * ((double)E + (double)H);
  if (g > (double)kMaxWeights) {
    qv_machine__error(machine, QV_ERROR_WRONG_STATE, "weights will overflow, please reduce LSTM size");
    return false;
  }
  const int64_t G = 4 * D * H * (I + H) + (L - 1) * 4 * D * H * (E + H);
  qv_compute_var_t *weight = input_descs[3];
  if (weight->value_offset == -1) {
    qv_core_tensor_descriptor_t &d = weight->desc;
    d.type = type;
    d.nb_dim = 1;
    d.shape[0] = (int32_t)G;
    d.size = (int32_t)G;
    d.batchDim = -1;
  } else {
    const qv_core_tensor_descriptor_t &d = weight->desc;
    if (d.type != type || d.nb_dim != 1 || d.shape[0] != G || d.size != G) {
      qv_machine__error(machine, QV_ERROR_WRONG_STATE, "One of internal state has incorrect dimensions");
      return false;
    }
  }
  if (use_bias && !qv_compute_ops__init_var_3d(input_descs[4], L, D, 4 * H, type, machine)) return false;
  for (int k = 3; k <= 6; k++)
    if (!qv_compute_ops__init_var_5d(o[k], L, S, D, B, H, type, machine)) return false;
  if (!qv_compute_ops__init_var_4d(o[10], L, S, B, E, type, machine) ||
      !qv_compute_ops__init_var_5d(o[9], L, S, D, B, 4 * H, type, machine) ||
      !qv_compute_ops__init_var_5d(o[8], L, S, D, B, H, type, machine) ||
      !qv_compute_ops__init_var_5d(o[7], L, S, D, B, H, type, machine))
    return false;
  for (qv_compute_var_t *v : {input_descs[1], input_descs[2], o[1], o[2]})
    if (!qv_compute_ops__init_var_4d(v, L, D, B, H, type, machine)) return false;
  return true;
}

}  // extern "C"
