// Cutoff latency on the wire: the built Core against an emulated gen2 board.
// An ESC output is active at a value away from its cutoff target; the emulator
// then reports a thrust beyond the input's user maximum. Each trip measures the
// time from the emulator handing that sensor data to its port to the emulator
// receiving the output-target frame with the cutoff value. Between trips the
// reading goes back in range, the cutoff is cleared and the output driven again.
//
//   bench_cutoff_latency [trips]     (default 500)
// THRAXEL_BENCH_SHOW_LOG=1 prints the Core's log at the end.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core_process.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "tools/gen2-board-emulator/emulator.h"
#include "tools/gen2-board-emulator/payloads.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"

namespace {

namespace pb = thraxel::bench::pb;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr uint8_t kThrustSensor = 1;  // FORCE_FZ in the default emulated board
constexpr uint8_t kEscOutput = 1;     // PWM 50 Hz, cutoff target 1000
constexpr float kUserMax = 40;
// Far beyond the limit: signals judge their low-pass filtered value (1 Hz), so
// a reading just above the limit would measure the filter's delay (about 0.2 s)
// rather than the pipeline's. At 10000 the filtered value crosses the limit
// with the first offending sample.
constexpr float kOutOfRange = 10000;
constexpr float kDriveValue = 1500;
constexpr float kCutoffValue = 1000;

template <typename Call>
bool Retry(std::chrono::milliseconds limit, Call call) {
  const auto until = Steady::now() + limit;
  while (Steady::now() < until) {
    if (call()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// What one trip saw, filled in by the emulator's probe.
struct Trip {
  std::mutex mu;
  std::condition_variable done;
  bool armed = false;
  std::optional<Steady::time_point> sent;
  std::optional<Steady::time_point> cut;
};

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  auto started = thraxel::emulator::Emulator::Start(thraxel::emulator::DefaultBoardConfig());
  if (!started.ok()) {
    std::fprintf(stderr, "emulator: %s\n", started.Message().c_str());
    return 1;
  }
  auto emulator = std::move(started.value());
  const std::string path = emulator->Path();

  Trip trip;
  thraxel::emulator::Emulator::Probe probe;
  probe.sensorDataSent = [&](std::span<const thraxel::emulator::SensorGroup> groups) {
    std::lock_guard lock(trip.mu);
    if (!trip.armed || trip.sent) return;
    for (const auto& g : groups) {
      for (const auto& v : g.values) {
        if (v.sensorId == kThrustSensor && v.value == kOutOfRange) trip.sent = Steady::now();
      }
    }
  };
  probe.frameReceived = [&](uint16_t code, std::span<const uint8_t> body) {
    if (code != thraxel::gen2::msgAppCmdSetOutputTarget) return;
    auto t = thraxel::emulator::DecodeTargetCommand(body);
    if (!t || t->outputId != kEscOutput || t->value != kCutoffValue) return;
    std::lock_guard lock(trip.mu);
    if (!trip.armed || !trip.sent || trip.cut) return;
    trip.cut = Steady::now();
    trip.done.notify_all();
  };
  emulator->SetProbe(probe);

  auto process = thraxel::bench::CoreProcess::Start(path);
  if (!process) return 1;
  pb::Thraxel::Stub* stub = &process->Stub();

  const std::string board = "/boards/" + path;
  const std::string outputName = board + "/outputs/" + std::to_string(kEscOutput);
  const std::string inputName = board + "/inputs/" + std::to_string(kThrustSensor);
  auto driveOutput = [&] {
    pb::UpdateOutputRequest r;
    r.mutable_output()->set_name(outputName);
    r.mutable_output()->mutable_output_target()->set_active(true);
    r.mutable_output()->mutable_output_target()->set_target_value(kDriveValue);
    r.mutable_mask()->add_paths("output_target");
    pb::Output o;
    return thraxel::bench::CallStatus([&](grpc::ClientContext* c) { return stub->UpdateOutput(c, r, &o); }).ok();
  };
  // The board connects, synchronises and streams; its output gets its cutoff target.
  const bool ready = Retry(60s, [&] {
    pb::ListOutputsResponse outputs;
    if (!thraxel::bench::CallStatus([&](grpc::ClientContext* c) { return stub->ListOutputs(c, {}, &outputs); }).ok())
      return false;
    for (const auto& o : outputs.outputs()) {
      if (o.name() == outputName && !o.closed() && o.has_cutoff_target()) return true;
    }
    return false;
  });
  pb::UpdateInputRequest limit;
  limit.mutable_input()->set_name(inputName);
  limit.mutable_input()->set_max_user_cutoff(kUserMax);
  limit.mutable_input()->set_has_max_user_cutoff(true);
  limit.mutable_mask()->add_paths("max_user_cutoff");
  limit.mutable_mask()->add_paths("has_max_user_cutoff");
  pb::Input in;
  if (!ready ||
      !thraxel::bench::CallStatus([&](grpc::ClientContext* c) { return stub->UpdateInput(c, limit, &in); }).ok()) {
    std::fprintf(stderr, "the board's output or input did not come up:\n%s\n", process->Log().c_str());
    return 1;
  }

  std::vector<double> latenciesMs;
  int timeouts = 0;
  for (int i = 0; i < trips; ++i) {
    if (!Retry(10s, driveOutput)) {
      std::fprintf(stderr, "trip %d: the output could not be driven\n", i);
      break;
    }
    std::this_thread::sleep_for(30ms);  // a few in-range samples first
    {
      std::lock_guard lock(trip.mu);
      trip.armed = true;
      trip.sent.reset();
      trip.cut.reset();
    }
    emulator->BoardState().SetSensorOverride(kThrustSensor, kOutOfRange);
    {
      std::unique_lock lock(trip.mu);
      if (trip.done.wait_for(lock, 5s, [&] { return trip.cut.has_value(); })) {
        latenciesMs.push_back(std::chrono::duration<double, std::milli>(*trip.cut - *trip.sent).count());
      } else {
        ++timeouts;
        std::fprintf(stderr, "trip %d: no cutoff frame within 5 s (offending sample %s)\n", i,
                     trip.sent ? "sent" : "never sent");
      }
      trip.armed = false;
    }
    emulator->BoardState().SetSensorOverride(kThrustSensor, std::nullopt);
    Retry(10s, [&] {
      pb::ClearCutoffResponse r;
      auto s = thraxel::bench::CallStatus([&](grpc::ClientContext* c) { return stub->ClearCutoff(c, {}, &r); });
      return s.ok() || s.error_message() == "no cutoff to clear";
    });
  }
  if (std::getenv("THRAXEL_BENCH_SHOW_LOG")) std::fprintf(stderr, "%s\n", process->Log().c_str());

  std::sort(latenciesMs.begin(), latenciesMs.end());
  auto at = [&](double q) {
    if (latenciesMs.empty()) return std::nan("");
    return latenciesMs[std::min(latenciesMs.size() - 1,
                                static_cast<size_t>(q * static_cast<double>(latenciesMs.size())))];
  };
  std::printf("cutoff_trips: %zu\n", latenciesMs.size());
  std::printf("cutoff_timeouts: %d\n", timeouts);
  std::printf("cutoff_latency_p50: %.2f ms\n", at(0.5));
  std::printf("cutoff_latency_p99: %.2f ms\n", at(0.99));
  std::printf("cutoff_latency_max: %.2f ms\n", latenciesMs.empty() ? std::nan("") : latenciesMs.back());
  return timeouts == 0 && !latenciesMs.empty() ? 0 : 1;
}
