#pragma once

#include "resources/sample.h"
#include "services/hardware/protocol/definitions.h"
#include "services/hardware/protocol/types.h"

// The propeller-and-motor model behind the simulated board's sensor inputs.
// All model arithmetic is single precision; powers and the exponential are
// computed in double precision and rounded back.
namespace thraxel::simulated {

// Throttle in [0, 1] for an output value under an output protocol: standard
// PWM 50 and 100 Hz map 1000..2000, DShot 300 maps 0..2047, OneShot125 maps
// 125..250. Every other protocol (PWM 400 Hz among them) gives 0.
float CalcThrottlePercent(protocol::OutputProtocolType protocolType, float throttle);

// Rotation speed (rad/s) at throttle c; exactly 0 at c = 0, 1683.7 at c = 1.
float RotationSpeed(float c);

// Sensor values at rotation speed w, before noise.
float Thrust(float w);
float Torque(float w);
float Current(float w);
float Voltage(float w);

inline constexpr float kTemperature = 294.15f;
inline constexpr float kInputVoltage = 5.5f;

// The noise factor of the sample set at time t, with the rotation speed w of
// the previous set: 1 + (2 r1 + 2 r2 - 2) / 10 * e^(6.46e-4 w), where r1 and
// r2 are the first two uniform draws in [0, 1) of a generator seeded with t in
// nanoseconds since the Unix epoch. Deterministic: the same t and w always give
// the same factor.
float NoiseFactor(resources::TimePoint t, float w);

// The definition the simulated board gives each output protocol.
protocol::OutputProtocolDefinitionPtr NewOutputProtocol(protocol::OutputProtocolType pt);

}  // namespace thraxel::simulated
