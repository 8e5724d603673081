// The AC load flow of a PowerNetwork by Newton-Raphson in polar
// coordinates: slack buses (an external grid holds their voltage) and PQ
// buses (their load is given), pi-section lines, a dense Jacobian solved by
// LAPACK's dgesv, then the flows, losses and currents of every line.
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>

#include "lib/algebra/powerflow_network.h"
#include "lib/compute/lapack.h"
#include "lib/core/native.h"
#include "qv/memory.h"

namespace {

using qv_powerflow::reshape;

using cplx = std::complex<double>;
// Solves bus voltages in place on the network's tensors and derives the line table from them. A
// run checks the elements, prepares start voltages and admittances, then alternates between
// measuring the mismatch and taking a Newton step until the largest mismatch falls below the
// tolerance, the iterations run out or a value is not a number. The work record carries state
// between these steps: prepare fills the bus lists and branch rows, the mismatch call leaves the
// right-hand side that the next step solves with, and the line flows reuse the branch rows.
// Preparation must therefore come first, and a mismatch call before every step.
static_assert(sizeof(cplx) == sizeof(qv_c128_t), "c128 elements are complex doubles");

// Three-phase power is sqrt(3) times line voltage times current, so the line flows divide by this
// to get a current.
constexpr double kSqrt3 = 1.7320508075688772;
constexpr double kPi = 3.14159265358979323846;

// The three accessors cast the raw storage without checking the element type, so a tensor must
// have been shaped with the matching type first.
cplx *c128(qv_core_tensor_t *t) { return static_cast<cplx *>(t->data); }
double *f64(qv_core_tensor_t *t) { return static_cast<double *>(t->data); }
int32_t *i32(qv_core_tensor_t *t) { return static_cast<int32_t *>(t->data); }

// Treats the record's fields as an array starting at slackIds, so that create and finalize can
// loop over them. This holds only while every field is a tensor pointer; the assertion below stops
// the build when a field is added without raising kWorkTensors.
qv_core_tensor_t **work_tensors(qv_power_network_work_t *w) { return &w->slackIds; }
constexpr int kWorkTensors = 11;
static_assert(sizeof(qv_power_network_work_t) == kWorkTensors * sizeof(qv_core_tensor_t *), "eleven tensors");

// The chain stops at the first tensor that cannot be shaped, leaving the later ones as they were.
// With 5 buses of which 1 is an external grid, pq is 4 and the Jacobian becomes 8 by 8: an angle
// and a magnitude unknown for each PQ bus.
bool shape_work(qv_power_network_t *net, qv_machine_t *m) {
  qv_power_network_work_t *w = net->work;
  const int64_t n = net->nbBus, L = net->nbLines, pq = (int64_t)net->nbBus - net->nbExtGrids;
  return reshape(w->slackIds, {net->nbExtGrids}, QV_TENSOR_I32, m) && reshape(w->pqIds, {pq}, QV_TENSOR_I32, m) &&
         reshape(w->vInit, {n}, QV_TENSOR_C128, m) && reshape(w->yf, {L, n}, QV_TENSOR_C128, m) &&
         reshape(w->yt, {L, n}, QV_TENSOR_C128, m) && reshape(w->jacobian, {2 * pq, 2 * pq}, QV_TENSOR_F64, m) &&
         reshape(w->mismatch, {2 * pq}, QV_TENSOR_F64, m) && reshape(w->solution, {2 * pq}, QV_TENSOR_F64, m) &&
         reshape(w->pivots, {2 * pq}, QV_TENSOR_I64, m) && reshape(w->dSdVm, {n, n}, QV_TENSOR_C128, m) &&
         reshape(w->dSdVa, {n, n}, QV_TENSOR_C128, m);
}

void fail(qv_machine_t *m, const char *text) { qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, text); }

// Three significant digits keep the text well inside the buffer: 0.00012345 is written as
// 0.000123.
void msg_float(qv_machine_t *m, double v) {
  char text[32];
  snprintf(text, sizeof text, "%.3g", v);
  qv_native__msg(m, text);
}

// Refuses a network the load flow cannot solve soundly: ends outside the
// buses, slack buses other than configured, and the degenerate elements that
// would divide by zero (no external grid, a set-point not above 0, a line of no
// length or no impedance, an end bus of 0 kV, a line of no maximum current).
bool check_elements(qv_power_network_t *net, qv_machine_t *m) {
  const int32_t n = net->nbBus;
  const double *ext = f64(net->extGrids);
  int32_t slack = 0;
  // A bus counts as slack when its flag is above 0, the same test that prepare uses to sort the
  // buses.
  for (int32_t b = 0; b < n; b++) slack += ext[2 * b + 1] > 0 ? 1 : 0;
  for (int32_t l = 0; l < net->nbLines; l++) {
    const int32_t fb = i32(net->fromBus)[l], tb = i32(net->toBus)[l];
    // The ends are checked before anything else uses them, because the nominal-voltage test below
    // and prepare index by them directly.
    if (fb < 0 || fb >= n || tb < 0 || tb >= n) {
      fail(m, ERROR_TENSOR_OUT_OF_BOUND);
      return false;
    }
  }
  // slackIds and pqIds were sized from nbExtGrids, so prepare would write past one of them if the
  // flagged buses were more or fewer than that.
  if (slack != net->nbExtGrids) {
    fail(m, ERROR_TENSOR_OUT_OF_BOUND);
    return false;
  }
  if (n > 0 && slack == 0) {
    fail(m, "PowerNetwork.compute: the network has no external grid");
    return false;
  }
  for (int32_t b = 0; b < n; b++) {
    // A set-point is a magnitude: one of 0 divides by zero, and a negative
    // one starts the other buses on the far side of the origin, from where
    // the iterations reach the low-voltage root of the equations.
    if (ext[2 * b + 1] > 0 && !(ext[2 * b] > 0)) {
      fail(m, "PowerNetwork.compute: the external grid of bus ");
      qv_native__msg_int(m, b);
      qv_native__msg(m, " has a voltage set-point of ");
      msg_float(m, ext[2 * b]);
      return false;
    }
  }
  for (int32_t l = 0; l < net->nbLines; l++) {
    const double *p = f64(net->lineParams) + 5 * (int64_t)l;
    const char *why = nullptr;
    if (p[0] == 0) {
      why = " has a length of 0 km";
    } else if (p[1] == 0 && p[2] == 0) {
      why = " has no impedance (resistance and reactance 0)";
    } else if (p[4] == 0) {
      why = " has a maximum current of 0 kA";
    } else if (f64(net->vnKv)[i32(net->fromBus)[l]] == 0 || f64(net->vnKv)[i32(net->toBus)[l]] == 0) {
      why = " ends at a bus of nominal voltage 0 kV";
    }
    if (why != nullptr) {
      fail(m, "PowerNetwork.compute: line ");
      qv_native__msg_int(m, l);
      qv_native__msg(m, why);
      return false;
    }
  }
  return true;
}

// Steps 1 to 4: slack and PQ lists with the flat start, branch rows, the
// admittance matrix and the start voltages.
void prepare(qv_power_network_t *net) {
  qv_power_network_work_t *w = net->work;
  const int64_t n = net->nbBus, L = net->nbLines;
  // The PQ buses start at the average set-point: grids at 1.0 and 1.02 give 1.01. The count is
  // tested first to avoid dividing by zero.
  const double mean = net->extGridCount >= 1 ? net->vmSum / net->extGridCount : 0.0;
  const double *ext = f64(net->extGrids);
  int32_t s = 0, q = 0;
  for (int32_t b = 0; b < n; b++) {
    if (ext[2 * b + 1] > 0) {
      i32(w->slackIds)[s++] = b;
      const double vm = ext[2 * b];
      // The imaginary part is 0, so every slack bus is held at angle 0 and serves as the reference
      // for the other angles.
      c128(w->vInit)[b] = cplx(vm * (vm / std::fabs(vm)), 0.0);
    } else {
      i32(w->pqIds)[q++] = b;
      c128(w->vInit)[b] = cplx(mean, 0.0);
    }
  }
  cplx *yf = c128(w->yf), *yt = c128(w->yt), *ybus = c128(net->ybus);
  // The rows are cleared on each run because only the two end columns of a line are written below,
  // and values from an earlier run would otherwise remain.
  if (L * n > 0) {
    memset(static_cast<void *>(yf), 0, sizeof(cplx) * L * n);
    memset(static_cast<void *>(yt), 0, sizeof(cplx) * L * n);
  }
  if (n > 0) memset(static_cast<void *>(ybus), 0, sizeof(cplx) * n * n);
  for (int64_t l = 0; l < L; l++) {
    const int64_t fb = i32(net->fromBus)[l], tb = i32(net->toBus)[l];
    const double *p = f64(net->lineParams) + 5 * l;
    const double vn = f64(net->vnKv)[fb];
    // Converts ohms to per unit with the nominal voltage of the from bus. With 20 kV and a base of
    // 100 MVA, zb is 4 ohm, so 2 km at 0.4 ohm/km gives r = 0.8 / 4 = 0.2.
    const double zb = vn * vn / net->impedanceBase;
    const double len = p[0];
    const double r = p[1] * len / zb, x = p[2] * len / zb;
    // Cannot divide by zero for the cases check_elements refuses: a length of 0, or resistance and
    // reactance both 0.
    const cplx y = 1.0 / cplx(r, x);
    // The total charging susceptance of the line; 1e-9 turns nF into F, and multiplying by zb
    // makes it per unit. Half of it is placed at each end.
    const double bc = p[3] * 2 * kPi * net->frequency * 1e-9 * zb * len;
    // Row l of yf times the bus voltages gives the current entering the line at its from end, and
    // the same row of yt gives the one at its to end.
    yf[l * n + fb] = y + cplx(0, bc / 2);
    yt[l * n + fb] = -y;
    yf[l * n + tb] = -y;
    yt[l * n + tb] = y + cplx(0, bc / 2);
  }
  for (int64_t l = 0; l < L; l++) {
    const int64_t fb = i32(net->fromBus)[l], tb = i32(net->toBus)[l];
    // Adds rather than assigns, so that lines sharing a bus, or running in parallel between the
    // same two buses, sum up in the matrix.
    ybus[fb * n + fb] += yf[l * n + fb];
    ybus[fb * n + tb] += yf[l * n + tb];
    ybus[tb * n + fb] += yt[l * n + fb];
    ybus[tb * n + tb] += yt[l * n + tb];
  }
  for (int64_t b = 0; b < n; b++) {
    const cplx v = c128(w->vInit)[b];
    c128(net->v)[b] = v;
    f64(net->va)[b] = std::atan2(v.imag(), v.real());
    f64(net->vm)[b] = std::abs(v);
  }
}

// One Newton step: currents, derivatives, Jacobian, solve, update. False
// with the machine's error set when the Jacobian is singular.
bool newton_step(qv_power_network_t *net, qv_machine_t *m) {
  qv_power_network_work_t *w = net->work;
  const int64_t n = net->nbBus, pq = n - net->nbExtGrids, N = 2 * pq;
  const cplx *ybus = c128(net->ybus);
  cplx *v = c128(net->v), *ibus = c128(net->ibus);
  cplx *dvm = c128(w->dSdVm), *dva = c128(w->dSdVa);
  for (int64_t r = 0; r < n; r++) {
    cplx sum = 0;
    // The current injected at each bus is the matrix row times all voltages; the diagonal terms of
    // both derivatives below need it.
    for (int64_t c = 0; c < n; c++) sum += ybus[r * n + c] * v[c];
    ibus[r] = sum;
  }
  const cplx j(0, 1);
  for (int64_t r = 0; r < n; r++) {
    for (int64_t c = 0; c < n; c++) {
      const double mag = std::abs(v[c]);
      // The unit phasor of the bus voltage, along which a change of magnitude moves it. A voltage
      // of 0 has no direction, so 0 is used instead of dividing by it.
      const cplx wc = mag == 0 ? cplx(0) : v[c] / mag;
      cplx sm = v[r] * std::conj(ybus[r * n + c] * wc);
      cplx inner = -ybus[r * n + c] * v[c];
      // The bus's own voltage also appears as the first factor of S = V * conj(I), which adds a
      // second term on the diagonal only.
      if (r == c) {
        sm += std::conj(ibus[r]) * wc;
        inner += ibus[r];
      }
      dvm[r * n + c] = sm;
      dva[r * n + c] = j * v[r] * std::conj(inner);
    }
  }
  double *a = f64(w->jacobian);
  const int32_t *ids = i32(w->pqIds);
  // Splits the complex derivatives into four real blocks: the upper rows hold active power, the
  // lower rows reactive power, the left columns angles and the right columns magnitudes. With pq =
  // 2 and N = 4, i = 0 and k = 1 fill offsets 4, 12, 6 and 14. Slack buses have no row or column,
  // since their voltage is not solved for.
  for (int64_t i = 0; i < pq; i++) {
    for (int64_t k = 0; k < pq; k++) {
      const int64_t at = ids[i] * n + ids[k];
      // A(row, col) at offset col * N + row (column-major).
      a[k * N + i] = dva[at].real();
      a[(pq + k) * N + i] = dvm[at].real();
      a[k * N + pq + i] = dva[at].imag();
      a[(pq + k) * N + pq + i] = dvm[at].imag();
    }
  }
  double *x = f64(w->solution);
  // dgesv overwrites the right-hand side with the solution, so it works on a copy. It also
  // replaces the matrix with its factors, which is why the Jacobian is rebuilt in full on every
  // step.
  if (N > 0) memcpy(x, f64(w->mismatch), sizeof(double) * N);
  lapack_int order = N, nrhs = 1, lda = N, ldb = N, info = 0;
  qv_lapack::clear();
  dgesv_(&order, &nrhs, a, &lda, static_cast<lapack_int *>(w->pivots->data), x, &ldb, &info);
  if (!qv_lapack::check(m)) return false;
  // A positive info from dgesv is the 1-based position of a zero pivot, which means that the
  // matrix is singular. The voltages have not been touched at this point.
  if (info != 0) {
    fail(m, "Solver failed at element ");
    qv_native__msg_int(m, info);
    return false;
  }
  double *va = f64(net->va), *vm = f64(net->vm);
  for (int64_t k = 0; k < pq; k++) {
    const int32_t b = ids[k];
    // The system solved is J * x = F, so the correction is subtracted. x holds the pq angles first
    // and then the pq magnitudes, in the order of pqIds.
    va[b] -= x[k];
    vm[b] -= x[pq + k];
    v[b] = vm[b] * cplx(std::cos(va[b]), std::sin(va[b]));
  }
  // Brings the polar values back to a normal form. If a step drove a magnitude to -0.1, it becomes
  // 0.1 here and the angle turns by half a circle, while the complex voltage stays the same.
  for (int64_t b = 0; b < n; b++) {
    va[b] = std::atan2(v[b].imag(), v[b].real());
    vm[b] = std::abs(v[b]);
  }
  return true;
}

}  // namespace

extern "C" {

bool qv_powerflow__power_network_create_extra(qv_power_network_t *net, qv_machine_t *m) {
  qv_power_network_work_t *w = static_cast<qv_power_network_work_t *>(qv_calloc_tls(sizeof(qv_power_network_work_t)));
  if (w == nullptr) return false;
  // The record is attached before its tensors exist, so that finalize can release a partly built
  // one; tensors that were never created stay null and are skipped there.
  net->work = w;
  qv_core_tensor_t **tensors = work_tensors(w);
  for (int i = 0; i < kWorkTensors; i++) {
    tensors[i] = reinterpret_cast<qv_core_tensor_t *>(qv_core_Tensor__create());
    if (tensors[i] == nullptr) return false;
  }
  return shape_work(net, m);
}

bool qv_powerflow__power_network_configure_extra(qv_power_network_t *net, qv_machine_t *m) {
  return shape_work(net, m);
}

void qv_powerflow__power_network_finalize_extra(qv_power_network_t *net, qv_machine_t *m) {
  qv_power_network_work_t *w = net->work;
  if (w == nullptr) return;
  qv_core_tensor_t **tensors = work_tensors(w);
  for (int i = 0; i < kWorkTensors; i++)
    if (tensors[i] != nullptr) qv_object__un_mark(&tensors[i]->header, m);
  qv_free_tls(w, sizeof(qv_power_network_work_t));
  // Clearing the pointer makes a second finalize return at once, and makes a run return without
  // doing anything.
  net->work = nullptr;
}

// Reads the bus lists and admittances that prepare wrote, and leaves the signed values in the work
// record for newton_step; only the largest size is returned. Without PQ buses it returns 0.
double qv_powerflow__power_network_mismatch(qv_power_network_t *net, qv_machine_t *) {
  qv_power_network_work_t *w = net->work;
  const int64_t n = net->nbBus, pq = n - net->nbExtGrids;
  const cplx *ybus = c128(net->ybus), *v = c128(net->v);
  double *F = f64(w->mismatch);
  const double *loads = f64(net->loads);
  double maxF = 0;
  for (int64_t k = 0; k < pq; k++) {
    const int64_t b = i32(w->pqIds)[k];
    cplx sum = 0;
    for (int64_t i = 0; i < n; i++) sum += ybus[b * n + i] * v[i];
    const cplx s = v[b] * std::conj(sum);
    // Loads count as consumption, so a balanced bus has an injection equal to minus its load. With
    // a base of 100 MVA, a load of 50 MW adds 0.5, and the entry reaches 0 when the bus injects
    // -0.5.
    F[k] = s.real() + loads[2 * b] / net->powerBase;
    F[pq + k] = s.imag() + loads[2 * b + 1] / net->powerBase;
  }
  // A mismatch that is not a number (a load, a line or a set-point that is
  // not a number) is the largest one: such a state never passes the tolerance.
  for (int64_t i = 0; i < 2 * pq; i++) {
    const double size = std::fabs(F[i]);
    if (std::isnan(size)) return size;
    if (size > maxF) maxF = size;
  }
  return maxF;
}

void qv_powerflow__power_network_line_flows(qv_power_network_t *net, qv_machine_t *) {
  qv_power_network_work_t *w = net->work;
  const int64_t n = net->nbBus;
  const cplx *v = c128(net->v);
  const double *vm = f64(net->vm), *va = f64(net->va), *vn = f64(net->vnKv);
  for (int64_t l = 0; l < net->nbLines; l++) {
    const int64_t fb = i32(net->fromBus)[l], tb = i32(net->toBus)[l];
    cplx in_from = 0, in_to = 0;
    for (int64_t i = 0; i < n; i++) {
      in_from += c128(w->yf)[l * n + i] * v[i];
      in_to += c128(w->yt)[l * n + i] * v[i];
    }
    // Per-unit power at each end, scaled to MVA. Both ends count power flowing into the line, so
    // their sum in the result row is what the line itself takes up.
    const cplx sf = v[fb] * std::conj(in_from) * net->powerBase;
    const cplx st = v[tb] * std::conj(in_to) * net->powerBase;
    // MVA divided by kV and sqrt(3) gives kA: 34.64 MVA at 1.0 per unit of 20 kV is about 1 kA.
    const double i_from = std::abs(sf) / (vm[fb] * vn[fb]) / kSqrt3;
    const double i_to = std::abs(st) / (vm[tb] * vn[tb]) / kSqrt3;
    const double i_ka = i_from > i_to ? i_from : i_to;
    // The larger end current as a percentage of the line's limit: 0.3 kA on a line rated 0.4 kA
    // gives 75.
    const double loading = i_ka / f64(net->lineParams)[5 * l + 4] * 100;
    double *row = f64(net->lineResults) + kPowerLineResultColumns * l;
    // The order is the column layout of lineResults, so a changed position here changes what
    // readers of the table find.
    const double values[kPowerLineResultColumns] = {sf.real(), sf.imag(), st.real(), st.imag(),
                                                    sf.real() + st.real(), sf.imag() + st.imag(),
                                                    i_from, i_to, i_ka, vm[fb], vm[tb], va[fb], va[tb], loading};
    memcpy(row, values, sizeof values);
  }
}

void qv_powerflow__power_network_run_powerflow_o(qv_power_network_t *net, qv_machine_t *m) {
  if (net->work == nullptr || !check_elements(net, m)) return;
  prepare(net);
  double maxF = qv_powerflow__power_network_mismatch(net, m);
  bool converged = net->tolerance > maxF;
  int32_t iterations = 0;
  // The start state is measured before the loop, so a network that already balances takes no step.
  // The comparison is strict: a mismatch equal to the tolerance does not count as converged. A
  // value that is not a number ends the loop early, because further steps could not repair it.
  while (!converged && iterations < net->maxIterations && !std::isnan(maxF)) {
    // A failed step has already set its error, and the line results are then not rewritten.
    if (!newton_step(net, m)) return;
    iterations++;
    maxF = qv_powerflow__power_network_mismatch(net, m);
    converged = maxF < net->tolerance;
  }
  qv_powerflow__power_network_line_flows(net, m);
  if (!converged) {
    // The last state stands and can be read, but is no solution.
    fail(m, "PowerNetwork.compute: the load flow did not converge in ");
    qv_native__msg_int(m, iterations);
    qv_native__msg(m, " iterations (largest power mismatch ");
    msg_float(m, maxF);
    qv_native__msg(m, " per unit, tolerance ");
    msg_float(m, net->tolerance);
    qv_native__msg(m, ")");
  }
}

}  // extern "C"
