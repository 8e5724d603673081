// climate::utci: the Universal Thermal Climate Index by the operational
// regression polynomial, with the vapour pressure from Hardy's ITS-90
// saturation formula and the mean radiant temperature from a black globe.
#include "lib/algebra/climate_utci.h"

#include <cmath>

#include "lib/core/native.h"

namespace {

constexpr double kKelvin = 273.15;

// Hardy (1998), ITS-90 saturation vapour pressure over water, T in K: the
// factor of ln T and g0 to g6.
constexpr double kHardyLn = 2.7150305;
constexpr double kHardy[7] = {-2.8365744e3,  -6.028076559e3, 1.954263612e1, -2.737830188e-2,
                              1.6261698e-5, 7.0229056e-10,  -1.8680009e-13};

// The powers 0 to 6 of x.
void powers(double x, double out[7]) {
  out[0] = 1.0;
  for (int i = 1; i < 7; i++) out[i] = out[i - 1] * x;
}

}  // namespace

double qv_climate__saturation_pa(double t) {
  const double k = t + kKelvin;
  double sum = kHardyLn * std::log(k);
  for (int i = 0; i < 7; i++) sum += kHardy[i] * std::pow(k, i - 2);
  return std::exp(sum);
}

double qv_climate__mean_radiant(double ta, double va, double tg) {
  const double g = tg + kKelvin;
  const double g4 = g * g * g * g;
  const double sum = g4 + 1.06e8 * std::pow(va, 0.58) / 0.44175798108662484 * (tg - ta);
  return std::sqrt(std::sqrt(sum)) - kKelvin;
}

bool qv_climate__utci_approx(double ta, double va, double dtmrt, double pa, double *out) {
  if (ta < -50 || ta > 50 || dtmrt < -30 || dtmrt > 70 || va < 0.5 || va > 17) {
    *out = 0.0;
    return false;
  }
  double pt[7], pv[7], pd[7], pp[7];
  powers(ta, pt);
  powers(va, pv);
  powers(dtmrt, pd);
  powers(pa, pp);
  double sum = 0.0;
  for (const qv_climate_utci_term_t &term : qv_climate__utci_terms)
    sum += term.coefficient * pt[term.ta] * pv[term.va] * pd[term.dtmrt] * pp[term.pa];
  *out = ta + sum;
  return true;
}

bool qv_climate__utci_of(double ta, double va, double tg, double rh, double *out) {
  const double pa = rh / 100.0 * (qv_climate__saturation_pa(ta) * 0.01) / 10.0;  // kPa
  return qv_climate__utci_approx(ta, va, qv_climate__mean_radiant(ta, va, tg) - ta, pa, out);
}

extern "C" void qv_climate__utci(qv_machine_t *m) {
  double result = 0.0;
  const bool valid = qv_climate__utci_of(qv_native__arg_f64(m, 0), qv_native__arg_f64(m, 1), qv_native__arg_f64(m, 2),
                                         qv_native__arg_f64(m, 3), &result);
  qv_native__result_float(m, result);
  if (!valid) qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "invalid values");
}
