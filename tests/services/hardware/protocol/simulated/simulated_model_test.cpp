/*
 * Checks the model functions of the simulated board on their own. These are the throttle fraction
 * per output protocol, the rotation speed from throttle, and the thrust, torque, current and
 * voltage polynomials in rotation speed. The tests also cover the time-seeded noise factor and the
 * range of each protocol definition. The board tests reuse these same functions when they compare
 * samples exactly, so a change here shows up there too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "services/hardware/protocol/simulated/model.h"

namespace thraxel::simulated {
namespace {

using namespace protocol;  // NOLINT(google-build-using-namespace)
using resources::FromWire;
using resources::ToWire;

TEST(SimulatedModel, ThrottlePercentPerProtocol) {
  struct Case {
    OutputProtocolType protocol;
    float value;
    float want;
  };
  // PWM 50 Hz maps 1000 to 2000 onto 0 to 1 and clamps outside that span, so 1500 gives (1500 −
  // 1000) / 1000 = 0.5. Oneshot125 maps 125 to 250, so 187.5 gives 62.5 / 125 = 0.5. PWM 400 Hz,
  // Dshot150, Multishot, Unknown and NaN are all expected to give 0.
  const Case cases[] = {
      {OutputProtocolType::StandardPwm50Hz, 1000, 0},
      {OutputProtocolType::StandardPwm50Hz, 1500, 0.5f},
      {OutputProtocolType::StandardPwm50Hz, 2000, 1},
      {OutputProtocolType::StandardPwm50Hz, 2300, 1},  // clamped
      {OutputProtocolType::StandardPwm50Hz, 700, 0},
      {OutputProtocolType::StandardPwm50Hz, 0, 0},
      {OutputProtocolType::StandardPwm100Hz, 1250, 0.25f},
      {OutputProtocolType::Dshot300, 2047, 1},
      {OutputProtocolType::Dshot300, 0, 0},
      {OutputProtocolType::Oneshot125, 187.5f, 0.5f},
      {OutputProtocolType::Oneshot125, 250, 1},
      {OutputProtocolType::StandardPwm400Hz, 2000, 0},
      {OutputProtocolType::Dshot150, 2047, 0},
      {OutputProtocolType::Multishot, 30, 0},
      {OutputProtocolType::Unknown, 2000, 0},
      {OutputProtocolType::StandardPwm50Hz, std::nanf(""), 0},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(CalcThrottlePercent(c.protocol, c.value), c.want) << ToWire(c.protocol) << " " << c.value;
  }
}

TEST(SimulatedModel, RotationSpeedFromThrottle) {
  EXPECT_EQ(RotationSpeed(0), 0.0f);
  // At full throttle the polynomial is 35.7 + 4226 − 7996 + 9636 − 4218 = 1683.7.
  EXPECT_NEAR(RotationSpeed(1), 1683.7f, 1e-3f);
  // The same polynomial at half throttle works out to about 1090.575.
  EXPECT_NEAR(RotationSpeed(0.5f), 35.7f + 4226 * 0.5f - 7996 * 0.25f + 9636 * 0.125f - 4218 * 0.0625f, 1e-2f);
  // Because of the constant term 35.7, any nonzero throttle already turns; only exactly 0 gives 0.
  EXPECT_GT(RotationSpeed(0.001f), 35.7f);  // only exactly 0 throttle stands still
}

TEST(SimulatedModel, SensorPolynomialsAtStandstillAndFullSpeed) {
  // At standstill each polynomial reduces to its constant term.
  EXPECT_FLOAT_EQ(Thrust(0), -2.42e-3f);
  EXPECT_FLOAT_EQ(Torque(0), 5.57e-5f);
  EXPECT_FLOAT_EQ(Current(0), 0.0131f);
  EXPECT_FLOAT_EQ(Voltage(0), 8.2f);

  // The expected values are built in double from the same coefficients, so the tolerance only has
  // to absorb the model's float rounding.
  const double w = 1683.7;
  auto poly = [&](double a0, double a1, double a2, double a3, double a4) {
    return a0 + a1 * w + a2 * w * w + a3 * w * w * w + a4 * w * w * w * w;
  };
  EXPECT_NEAR(Thrust(1683.7f), poly(-2.42e-3, 1.24e-4, 1.46e-8, 5.69e-10, -1.48e-13), 1e-4);
  EXPECT_NEAR(Torque(1683.7f), poly(5.57e-5, 1.45e-6, 3.47e-10, 4.41e-12, -1.13e-15), 1e-6);
  EXPECT_NEAR(Current(1683.7f), poly(0.0131, -1.52e-5, 6.18e-7, -1.11e-10, 5.5e-13), 1e-3);
  EXPECT_NEAR(Voltage(1683.7f), poly(8.2, -2.34e-5, 9.86e-8, -1.26e-10, 2.45e-14), 1e-4);
}

TEST(SimulatedModel, NoiseIsSeededByTheSampleTime) {
  const resources::TimePoint t0{std::chrono::nanoseconds(1'765'000'000'000'000'000)};
  float lowest = 2;
  float highest = 0;
  int differing = 0;
  // 2000 samples spaced 20 ms apart cover 40 s of sample times.
  for (int i = 0; i < 2000; ++i) {
    const resources::TimePoint t = t0 + std::chrono::milliseconds(20) * i;
    const float n = NoiseFactor(t, 0);
    // Calling again with the same time gives the same value, so the noise depends on the time
    // rather than on call order.
    EXPECT_EQ(n, NoiseFactor(t, 0));  // the same time gives the same noise
    EXPECT_GE(n, 0.8f);
    EXPECT_LE(n, 1.2f);
    lowest = std::min(lowest, n);
    highest = std::max(highest, n);
    if (i > 0 && n != NoiseFactor(t - std::chrono::milliseconds(20), 0)) ++differing;
  }
  EXPECT_LT(lowest, 0.9f);
  EXPECT_GT(highest, 1.1f);
  // Of the 1999 neighbouring pairs, more than 1990 must differ, so the noise changes at nearly
  // every 20 ms step.
  EXPECT_GT(differing, 1990);

  // The spread grows with the rotation speed: e^(6.46e-4 w).
  const float scale = std::exp(6.46e-4f * 1683.7f);
  // At w = 1683.7 the factor e^(6.46e-4 × 1683.7) is about 2.97, so the deviation from 1 is nearly
  // three times the deviation at standstill.
  for (int i = 0; i < 100; ++i) {
    const resources::TimePoint t = t0 + std::chrono::milliseconds(1) * i;
    EXPECT_NEAR(NoiseFactor(t, 1683.7f) - 1, (NoiseFactor(t, 0) - 1) * scale, 1e-5f);
  }
}

TEST(SimulatedModel, OutputProtocolDefinitions) {
  struct Case {
    OutputProtocolType protocol;
    float min, max, step, def;
  };
  // Wire number 14 lies one past Multishot, the last listed protocol, and is expected to get the
  // same all-zero definition as Unknown.
  const Case cases[] = {
      {OutputProtocolType::StandardPwm50Hz, 700, 2300, 1, 1000},
      {OutputProtocolType::StandardPwm100Hz, 700, 2300, 1, 1000},
      {OutputProtocolType::StandardPwm200Hz, 700, 2300, 1, 1000},
      {OutputProtocolType::StandardPwm300Hz, 700, 2300, 1, 1000},
      {OutputProtocolType::StandardPwm400Hz, 700, 2300, 1, 1000},
      {OutputProtocolType::StandardPwm500Hz, 700, 2300, 1, 1000},
      {OutputProtocolType::Dshot150, 0, 2047, 1, 0},
      {OutputProtocolType::Dshot300, 0, 2047, 1, 0},
      {OutputProtocolType::Dshot600, 0, 2047, 1, 0},
      {OutputProtocolType::Dshot1200, 0, 2047, 1, 0},
      {OutputProtocolType::Oneshot42, 42, 84, 0.042f, 42},
      {OutputProtocolType::Oneshot125, 125, 250, 0.125f, 125},
      {OutputProtocolType::Multishot, 5, 30, 0.08f, 5},
      {OutputProtocolType::Unknown, 0, 0, 0, 0},
      {FromWire<OutputProtocolType>(14), 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto d = NewOutputProtocol(c.protocol);
    EXPECT_EQ(d->Type(), c.protocol);
    EXPECT_EQ(d->Min(), c.min) << ToWire(c.protocol);
    EXPECT_EQ(d->Max(), c.max) << ToWire(c.protocol);
    EXPECT_EQ(d->Step(), c.step) << ToWire(c.protocol);
    EXPECT_EQ(d->Default(), c.def) << ToWire(c.protocol);
  }
}

}  // namespace
}  // namespace thraxel::simulated
