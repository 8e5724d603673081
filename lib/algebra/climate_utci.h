// The Universal Thermal Climate Index of the climate module: the published
// regression polynomial's terms and the index itself.
#ifndef QV_LIB_ALGEBRA_CLIMATE_UTCI_H
#define QV_LIB_ALGEBRA_CLIMATE_UTCI_H

#include <cstdint>

// One term: coefficient * Ta^ta * va^va * dTmrt^dtmrt * Pa^pa.
struct qv_climate_utci_term_t {
  double coefficient;
  uint8_t ta;
  uint8_t va;
  uint8_t dtmrt;
  uint8_t pa;
};

constexpr int kUtciTermCount = 210;
extern const qv_climate_utci_term_t qv_climate__utci_terms[kUtciTermCount];

// Saturation vapour pressure over water in Pa at t degrees C (Hardy).
double qv_climate__saturation_pa(double t);
// Mean radiant temperature in degrees C from the black-globe temperature tg,
// the air temperature ta and the wind speed va.
double qv_climate__mean_radiant(double ta, double va, double tg);
// The published approximation at Ta (degrees C), va (m/s), dTmrt (K) and Pa
// (kPa): Ta plus the polynomial; false, with *out 0, outside the range.
bool qv_climate__utci_approx(double ta, double va, double dtmrt, double pa, double *out);

// The index in degrees C of air temperature ta (degrees C), wind speed va
// (m/s), black-globe temperature tg (degrees C) and relative humidity rh (%);
// false, with *out 0, when the inputs are outside the approximation's range
// (-50 <= Ta <= 50, -30 <= Tmrt - Ta <= 70, 0.5 <= va <= 17). NaN inputs
// pass the range tests and give NaN.
bool qv_climate__utci_of(double ta, double va, double tg, double rh, double *out);

#endif
