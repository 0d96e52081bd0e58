/*
 * Sizes sensor-data messages and picks a sample period so the stream stays within its share of the
 * line. Plan works out one candidate's sizes and byte rate for a given period. PlanStream checks
 * its arguments and steps the period up one microsecond at a time to find the fastest plan that
 * fits; it then returns that plan or tests the requested rate against it.
 */
#include "tools/gen2-board-emulator/stream_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "services/hardware/protocol/gen2/link/frame.h"

namespace thraxel::emulator {
namespace {

constexpr std::size_t kMaxGroupsPerMessage = 255;  // the count is one byte

// Groups that fit in one body.
std::size_t MaxGroups(std::size_t groupBytes) {
  return std::min(kMaxGroupsPerMessage, (gen2::kMaxBodyLength - kSensorBodyPrefix) / groupBytes);
}

StreamPlan Plan(std::size_t values, int64_t periodUs, int groupsPerMessage) {
  StreamPlan plan;
  plan.valuesPerGroup = values;
  // With 4 values a group is 9 + 20 = 29 bytes.
  plan.groupBytes = 9 + 5 * values;
  plan.periodUs = periodUs;
  const std::size_t maxGroups = MaxGroups(plan.groupBytes);
  if (groupsPerMessage > 0) {
    plan.groupsPerMessage = static_cast<std::size_t>(groupsPerMessage);
  } else {
    // About 10 ms of data a message: at most 100 messages a second.
    const auto tenMs = static_cast<std::size_t>((10000 + periodUs - 1) / periodUs);
    plan.groupsPerMessage = std::clamp<std::size_t>(tenMs, 1, maxGroups);
  }
  plan.messageBytes = kFrameOverhead + kSensorBodyPrefix + plan.groupsPerMessage * plan.groupBytes;
  // Four values, 10 groups at 1000 µs: 12 + 5 + 290 = 307 bytes per 10 ms, or 30700 bytes/s.
  plan.bytesPerSecond = static_cast<double>(plan.messageBytes) / static_cast<double>(plan.groupsPerMessage) * 1e6 /
                        static_cast<double>(periodUs);
  return plan;
}

// 25000 × 0.95 = 23750 bytes a second for sensor data.
constexpr double kBudget = kLineBytesPerSecond * kSensorShareOfLine;

}  // namespace

Result<StreamPlan> PlanStream(std::size_t values, double rateHz, int groupsPerMessage) {
  if (values > 255) return Error(fmt::format("{} inputs: a sensor-data group holds at most 255 values", values));
  const std::size_t groupBytes = 9 + 5 * values;
  // 0 passes here and selects the automatic group count in Plan.
  if (groupsPerMessage < 0 || static_cast<std::size_t>(groupsPerMessage) > MaxGroups(groupBytes)) {
    return Error(fmt::format("{} groups per message: a message holds 1 to {} groups of {} values", groupsPerMessage,
                             MaxGroups(groupBytes), values));
  }
  // The fastest plan the line carries.
  StreamPlan fastest;
  for (int64_t period = 1;; ++period) {
    fastest = Plan(values, period, groupsPerMessage);
    if (fastest.bytesPerSecond <= kBudget) break;
  }
  if (rateHz == 0) return fastest;
  // Written as !(rateHz > 0) so that NaN fails as well as negative rates.
  if (!(rateHz > 0) || !std::isfinite(rateHz) || rateHz > 1e6) {
    return Error(fmt::format("sample rate {} Hz: must be above 0 and at most 1000000", rateHz));
  }
  // Rounding to whole microseconds shifts the rate: 3000 Hz gives 333 µs, about 3003 Hz.
  const auto period = std::max<int64_t>(1, std::llround(1e6 / rateHz));
  StreamPlan plan = Plan(values, period, groupsPerMessage);
  if (plan.bytesPerSecond > kBudget) {
    return Error(fmt::format(
        "sample rate {} Hz with {} values a group needs {:.0f} bytes/s; the line carries {:.0f} for sensor data, "
        "enough for {:.1f} Hz",
        rateHz, values, plan.bytesPerSecond, kBudget, fastest.RateHz()));
  }
  return plan;
}

}  // namespace thraxel::emulator
