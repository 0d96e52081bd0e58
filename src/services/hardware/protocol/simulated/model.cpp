/*
 * Evaluates the simulated board's propeller-and-motor model. An output value is turned into a
 * throttle fraction, the throttle into a rotation speed, and the rotation speed into thrust,
 * torque, current and voltage, each as a fourth-degree polynomial in single precision. A noise
 * factor seeded by the sample time scales those values. The file also builds the output protocol
 * definitions the board advertises for each protocol type.
 */
#include "services/hardware/protocol/simulated/model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace thraxel::simulated {
namespace {

// Raises in double precision and rounds back to float, so every power term of Polynomial is a
// float.
float Pow32(float base, int exponent) {
  return static_cast<float>(std::pow(static_cast<double>(base), static_cast<double>(exponent)));
}

// a0 + a1 w + a2 w^2 + a3 w^3 + a4 w^4, evaluated term by term in single
// precision.
float Polynomial(float w, float a0, float a1, float a2, float a3, float a4) {
  return a0 + a1 * w + a2 * Pow32(w, 2) + a3 * Pow32(w, 3) + a4 * Pow32(w, 4);
}

// SplitMix64: a small, well-mixed generator whose successive outputs from
// neighbouring seeds are independent, which suits one seed per sample time.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}

  // Each call advances the state by a fixed increment and scrambles the result, so a given seed
  // always yields the same sequence.
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // Uniform in [0, 1) with 53 random bits.
  double Float64() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t state_;
};

}  // namespace

float CalcThrottlePercent(protocol::OutputProtocolType protocolType, float throttle) {
  float c = 0;
  switch (protocolType) {
    case protocol::OutputProtocolType::StandardPwm50Hz:
    case protocol::OutputProtocolType::StandardPwm100Hz:
      // Example: PWM 1500 gives 0.5, 900 gives -0.1 (then 0) and 2500 gives 1.5 (then clamped to
      // 1); DShot 1023.5 and OneShot 187.5 also give 0.5.
      c = (throttle - 1000.0f) / 1000.0f;
      break;
    case protocol::OutputProtocolType::Dshot300:
      c = throttle / 2047.0f;
      break;
    case protocol::OutputProtocolType::Oneshot125:
      c = (throttle - 125.0f) / 125.0f;
      break;
    default:
      c = 0;
      break;
  }
  // Zero, negative and NaN fractions all collapse to 0 here.
  if (!(c > 0)) return 0;  // also NaN
  return std::min(c, 1.0f);
}

float RotationSpeed(float c) {
  // Without this branch the constant term would report 35.7 rad/s with the motor stopped. Example:
  // c = 0.5 gives 35.7 + 2113 - 1999 + 1204.5 - 263.625 = 1090.575.
  if (c == 0) return 0;
  return Polynomial(c, 35.7f, 4226.0f, -7996.0f, 9636.0f, -4218.0f);
}

float Thrust(float w) { return Polynomial(w, -2.42e-3f, 1.24e-4f, 1.46e-8f, 5.69e-10f, -1.48e-13f); }

float Torque(float w) { return Polynomial(w, 5.57e-5f, 1.45e-6f, 3.47e-10f, 4.41e-12f, -1.13e-15f); }

float Current(float w) { return Polynomial(w, 0.0131f, -1.52e-5f, 6.18e-7f, -1.11e-10f, 5.5e-13f); }

float Voltage(float w) { return Polynomial(w, 8.2f, -2.34e-5f, 9.86e-8f, -1.26e-10f, 2.45e-14f); }

float NoiseFactor(resources::TimePoint t, float w) {
  // Sample times are exact multiples of the period, so each set gets its own seed and
  // re-evaluating a set reproduces its noise.
  SplitMix64 rng(static_cast<uint64_t>(t.time_since_epoch().count()));
  const double r1 = rng.Float64();
  const double r2 = rng.Float64();
  const float noiseScale = static_cast<float>(std::exp(static_cast<double>(6.46e-4f * w)));
  // The sum of two uniform draws makes spread triangular in [-2, 2), centred on 0.
  const float spread = static_cast<float>(2 * r1 + 2 * r2 - 2);
  // Example: at w = 0 the factor lies in [0.8, 1.2). At w = 1683.7 the scale is about e^1.088 ≈
  // 2.97, so the factor lies within about 1 ± 0.59.
  return 1.0f + spread / 10.0f * noiseScale;
}

protocol::OutputProtocolDefinitionPtr NewOutputProtocol(protocol::OutputProtocolType pt) {
  using namespace protocol;  // NOLINT(google-build-using-namespace)
  switch (pt) {
    case OutputProtocolType::StandardPwm50Hz:
    case OutputProtocolType::StandardPwm100Hz:
    case OutputProtocolType::StandardPwm200Hz:
    case OutputProtocolType::StandardPwm300Hz:
    case OutputProtocolType::StandardPwm400Hz:
    case OutputProtocolType::StandardPwm500Hz:
      return NewOutputProtocolDefinition(pt, 700, 2300, 1, 1000);
    case OutputProtocolType::Dshot150:
    case OutputProtocolType::Dshot300:
    case OutputProtocolType::Dshot600:
    case OutputProtocolType::Dshot1200:
      return NewOutputProtocolDefinition(pt, 0, 2047, 1, 0);
    case OutputProtocolType::Oneshot42:
      return NewOutputProtocolDefinition(pt, 42, 84, 0.042f, 42);
    case OutputProtocolType::Oneshot125:
      return NewOutputProtocolDefinition(pt, 125, 250, 0.125f, 125);
    case OutputProtocolType::Multishot:
      return NewOutputProtocolDefinition(pt, 5, 30, 0.08f, 5);
    default:
      // Any type not listed gets a definition whose four numbers are all zero.
      return NewOutputProtocolDefinition(pt, 0, 0, 0, 0);
  }
}

}  // namespace thraxel::simulated
