// Streams sensor data from an emulated board at the full line rate for a while
// and checks, through the Core's gen2 handler, that nothing is lost and the
// stream keeps pace with the board clock.
//
//   bench_gen2_emulator_soak [seconds=120] [inputs=1] [rate=max]
//
// Prints one figure per line: groups expected and received, timestamp gaps,
// line use, lag of the newest group behind the board clock, the stream's rate
// against the steady clock (drift), and process CPU.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "resources/log.h"
#include "services/hardware/protocol/gen2/link/handler.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "tools/gen2-board-emulator/emulator.h"

namespace {

using namespace std::chrono_literals;
using namespace thraxel;
using Clock = std::chrono::steady_clock;

// Counts CPU of every thread in this process, including the heartbeat thread and the handler's own
// threads.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  // Missing arguments fall back to 120 s and one input. Text that `atof`/`atoi` cannot parse
  // becomes 0.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 120;
  const int inputs = argc > 2 ? std::atoi(argv[2]) : 1;
  // The rate is 0 when absent or given as "max", the header's default. Otherwise it is the number
  // given.
  const double rate = argc > 3 && std::string(argv[3]) != "max" ? std::atof(argv[3]) : 0;

  emulator::BoardConfig config = emulator::DefaultBoardConfig();
  // The input count is clamped to 1 to 7. For example, 9 gives 7 and 0 gives 1.
  config.inputs.resize(static_cast<std::size_t>(std::clamp(inputs, 1, 7)));
  // With the outputs removed, the stream carries sensor inputs only.
  config.outputs.clear();
  config.sampleRateHz = rate;
  auto board = emulator::Emulator::Start(config);
  if (!board) {
    std::fprintf(stderr, "%s\n", board.Message().c_str());
    return 1;
  }
  // The plan is read once. Its `periodUs` is the step expected between consecutive group
  // timestamps.
  const emulator::StreamPlan plan = (*board)->BoardState().Plan();
  gen2::HandlerOptions options;
  options.closeSettleTime = 0ms;
  auto core = gen2::NewHandler((*board)->Path(), options);
  if (!core) {
    std::fprintf(stderr, "%s\n", core.Message().c_str());
    return 1;
  }
  gen2::Handler& h = **core;

  // The stream is started and must be acknowledged. Without an answer the run ends with 1 before
  // any measuring.
  h.SendMsg(gen2::msgAppCmdDsStart);
  if (Status st = h.WaitAppOk(); !st) {
    std::fprintf(stderr, "no answer to the stream start: %s\n", st.Message().c_str());
    return 1;
  }

  // `done` stops the heartbeat thread, and `lastTs` passes the newest timestamp to it. `maxLagMs`
  // and `missedBeats` are written only by that thread and read after `join`.
  std::atomic<bool> done{false};
  std::atomic<int64_t> lastTs{0};
  int64_t groups = 0;
  int64_t gaps = 0;
  int64_t firstTs = 0;
  Clock::time_point firstAt{};
  Clock::time_point lastAt{};
  // Heartbeats as the Core sends them, and the lag of the newest group once a second.
  double maxLagMs = 0;
  int missedBeats = 0;
  // Once a second, sends a heartbeat and waits at most 100 ms for its acknowledgement. A missing
  // acknowledgement counts as a missed beat.
  std::thread beat([&] {
    while (!done) {
      std::this_thread::sleep_for(1s);
      h.SendMsg(gen2::msgAppCmdHeartbeat);
      const bool acked =
          h.Boxes()
              .set
              .Await(Clock::now() + 100ms,
                     [&](const gen2::MailboxSet::Held& held) { return h.Boxes().ackHeartbeat.Take(held); })
              .has_value();
      if (!acked) ++missedBeats;
      const int64_t last = lastTs.load();
      // Lag is the board clock minus the newest received timestamp, in ms. It is skipped while
      // `lastTs` is still 0, before any group has arrived.
      if (last != 0) maxLagMs = std::max(maxLagMs, static_cast<double>((*board)->BoardState().ClockUs() - last) / 1e3);
    }
  });

  const double cpuStart = ProcessCpuSeconds();
  const auto start = Clock::now();
  // Converts the fractional seconds argument to a steady-clock duration for the deadline.
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int64_t previous = 0;
  auto nextReport = start + 10s;
  while (Clock::now() < end) {
    // Waits at most 200 ms so the loop re-checks `end` even when no data arrives.
    auto data = h.Boxes().set.Await(Clock::now() + 200ms, [&](const gen2::MailboxSet::Held& held) {
      return h.Boxes().receivedSensorData.Take(held);
    });
    if (!data) continue;
    const auto now = Clock::now();
    for (const auto& g : *data) {
      const auto ts = static_cast<int64_t>(g.Timestamp);
      if (groups == 0) {
        firstTs = ts;
        firstAt = now;
      } else if (ts - previous != plan.periodUs) {
        ++gaps;
      }
      previous = ts;
      ++groups;
    }
    // `firstAt` and `lastAt` are steady-clock times of the first and newest batches. They are used
    // with the board timestamps for the drift figure.
    lastAt = now;
    lastTs = previous;
    // Progress goes to stderr every 10 s, leaving stdout for the figures.
    if (now >= nextReport) {
      std::fprintf(stderr, "%.0f s: %lld groups, %lld gaps\n", std::chrono::duration<double>(now - start).count(),
                   static_cast<long long>(groups), static_cast<long long>(gaps));
      nextReport += 10s;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Elapsed and CPU are taken before stopping the heartbeat thread, so the up-to-one-second `join`
  // is outside them.
  const double cpu = ProcessCpuSeconds() - cpuStart;
  done = true;
  beat.join();
  // Stops the stream. The answer is awaited but its status is ignored.
  h.SendMsg(gen2::msgAppCmdDsStop);
  (void)h.WaitAppOk();

  const emulator::EmulatorStats stats = (*board)->Stats();
  // Board microseconds from the first to the newest group, in seconds.
  const double span = static_cast<double>(previous - firstTs) / 1e6;                // board time covered
  const double received = std::chrono::duration<double>(lastAt - firstAt).count();  // steady time it took
  std::printf("soak_seconds: %.1f s\n", elapsed);
  std::printf("rate: %.1f Hz (%zu values a group, %zu groups a message)\n", plan.RateHz(), plan.valuesPerGroup,
              plan.groupsPerMessage);
  std::printf("groups_expected: %.0f\n", elapsed * plan.RateHz());
  std::printf("groups_received: %lld\n", static_cast<long long>(groups));
  std::printf("groups_sent: %llu\n", static_cast<unsigned long long>(stats.sensorGroups));
  std::printf("timestamp_gaps: %lld\n", static_cast<long long>(gaps));
  // Bytes sent per second relative to 25000 bytes a second.
  std::printf("line_use: %.1f %%\n", 100.0 * static_cast<double>(stats.bytesSent) / elapsed / 25000.0);
  std::printf("max_lag: %.1f ms\n", maxLagMs);
  // Positive means board time advanced faster than the steady clock. For example, 100.001 s of
  // board time received over 100 s gives 10 ppm.
  std::printf("stream_vs_steady_clock: %.0f ppm\n", (span / received - 1.0) * 1e6);
  std::printf("heartbeats_unanswered: %d\n", missedBeats);
  std::printf("bytes_unread: %llu\n", static_cast<unsigned long long>(stats.bytesDiscarded));
  std::printf("process_cpu: %.1f %%\n", 100.0 * cpu / elapsed);
  // The exit status reports failure whenever any timestamp gap was seen.
  return gaps == 0 ? 0 : 1;
}
