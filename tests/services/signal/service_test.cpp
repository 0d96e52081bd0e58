/*
 * Exercises the signal service end to end through its public calls: creating and looking up
 * signals, gathering latest samples and tripped fuses, setting the shared low-pass cutoff,
 * forwarding samples to service listeners, and reporting signal changes to watchers. Each test
 * builds its own service with NewService and drives it from the test thread or short-lived
 * std::jthread workers, so only the global log that LogCapture taps is shared between tests.
 * Sample times are offsets from the fixture's kStart. Waits for asynchronous results are bounded
 * by the hang limit or by explicit timeouts.
 */
#include "services/signal/service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "signal_fixtures.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace thraxel::signal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using resources::FilteredSample;
using resources::TimePoint;

using fixtures::kStart;

// Counts the threads of the current process by listing /proc/self/task, where Linux keeps one
// entry per thread; used to check that signals do not each start a thread.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Expects IDs to start at 1 and grow by one per new signal, with a closed signal's ID dropped from
// lookup and not handed out again: after closing 1, the next two signals get 2 and 3.
TEST(SignalServiceTest, IdentifiersCountUpAndAreNeverReused) {
  testing::LogCapture log;
  auto service = NewService();
  EXPECT_TRUE(log.Contains("Initializing signal service"));
  auto first = service->NewSignal(false, true);
  EXPECT_EQ(first->ID(), 1);
  ASSERT_TRUE(service->Signal(1).ok());
  EXPECT_EQ(service->Signal(1).value(), first);

  // Closing through the signal itself is enough to remove it from the service's lookup.
  first->Close();
  auto lookup = service->Signal(1);
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.error().Message(), "requested signal does not exist");

  auto second = service->NewSignal(true, false);
  EXPECT_EQ(second->ID(), 2);
  auto third = service->NewSignal(false, false);
  EXPECT_EQ(third->ID(), 3);
  // Neither an ID not yet assigned (4) nor 0 resolves to a signal.
  EXPECT_EQ(service->Signal(4).Message(), "requested signal does not exist");
  EXPECT_EQ(service->Signal(0).Message(), "requested signal does not exist");

  // Signals() lists only the open signals, in no order the test relies on, hence the set.
  std::set<resources::SignalID> open;
  for (const auto& s : service->Signals()) open.insert(s->ID());
  EXPECT_EQ(open, (std::set<resources::SignalID>{2, 3}));
}

// Expects one entry per readable signal that has a sample: the write-only signal is left out
// although written, and the filtered signal contributes nothing before its first write.
TEST(SignalServiceTest, LatestSamplesOfReadableSignals) {
  auto service = NewService();
  auto readable = service->NewSignal(false, false);
  auto writeOnly = service->NewSignal(true, false);
  auto silent = service->NewSignal(false, true);
  EXPECT_TRUE(service->LatestSamples().empty());
  readable->Write(kStart, true, 1);
  readable->Write(kStart + 1ms, true, 2);
  writeOnly->Write(kStart, true, 3);
  // Only the newer of readable's two samples (value 2) is reported, not one entry per write.
  std::vector<FilteredSample> latest = service->LatestSamples();
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].SignalID(), readable->ID());
  EXPECT_EQ(latest[0].Value(), 2);
}

// Expects ReadAndClearFuses to gather tripped fuses from every signal, write-only included, and to
// empty them so a second call returns nothing until a new trip.
TEST(SignalServiceTest, ReadAndClearFusesCollectsEverySetFuse) {
  auto service = NewService();
  auto a = service->NewSignal(false, false);
  auto b = service->NewSignal(true, false);
  auto c = service->NewSignal(false, true);
  // With limits (-1, 1), a and b trip on 5 and -5 while c stays inside at 0; c is filtered, but a
  // new service starts at cutoff 0, where values pass through.
  for (const auto& s : {a, b, c}) s->SetSystemLimits(-1, 1);
  EXPECT_TRUE(service->ReadAndClearFuses().empty());
  a->Write(kStart, true, 5);
  b->Write(kStart, true, -5);
  c->Write(kStart, true, 0);
  std::vector<Fuse> fuses = service->ReadAndClearFuses();
  ASSERT_EQ(fuses.size(), 2u);
  std::map<resources::SignalID, float> values;
  // Fuses come back in no promised order, so they are keyed by signal ID.
  for (const auto& f : fuses) values[f.Sample().SignalID()] = f.Sample().Value();
  EXPECT_EQ(values, (std::map<resources::SignalID, float>{{a->ID(), 5}, {b->ID(), -5}}));
  EXPECT_TRUE(service->ReadAndClearFuses().empty());
  a->Write(kStart + 1ms, true, 7);
  ASSERT_EQ(service->ReadAndClearFuses().size(), 1u);
}

// Reading the fuses does not hide a signal that is still out of range.
TEST(SignalServiceTest, OutOfRangeNowFollowsTheLatestSampleAndTheLimits) {
  // Expects OutOfRangeNow to judge each signal's latest sample against the limits in force at the
  // call, apart from the stored fuses.
  auto service = NewService();
  auto s = service->NewSignal(false, false);
  auto quiet = service->NewSignal(false, false);
  s->SetSystemLimits(-1, 1);
  quiet->SetSystemLimits(-1, 1);
  EXPECT_TRUE(service->OutOfRangeNow().empty());
  s->Write(kStart, true, 5);
  quiet->Write(kStart, true, 0);
  // The fuse of s is read and cleared first, so the non-empty result below can only come from the
  // latest sample.
  ASSERT_EQ(service->ReadAndClearFuses().size(), 1u);
  std::vector<Fuse> now = service->OutOfRangeNow();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].Sample().SignalID(), s->ID());
  EXPECT_EQ(now[0].Sample().Value(), 5);
  EXPECT_TRUE(service->ReadAndClearFuses().empty());  // the query leaves the fuses alone
  s->SetSystemLimits(-10, 10);                        // judged against the limits in force now
  EXPECT_TRUE(service->OutOfRangeNow().empty());
  // Back at (-1, 1) but with a newer in-range sample of 0.5, nothing is out of range: only the
  // latest sample counts, not the earlier 5.
  s->SetSystemLimits(-1, 1);
  s->Write(kStart + 1ms, true, 0.5F);
  EXPECT_TRUE(service->OutOfRangeNow().empty());
}

// The cutoff check is woken by a trip instead of waiting for its next poll.
TEST(SignalServiceTest, TrippedFusesAreReported) {
  auto service = NewService();
  // The watcher's Next blocks until the service reports; the test expects a trip, on a readable or
  // a write-only signal, to release it.
  auto watcher = service->WatchFuses(0, "fuses");
  ASSERT_NE(watcher, nullptr);
  watcher->Next();  // a new watcher starts with an update pending
  for (bool writeOnly : {false, true}) {
    SCOPED_TRACE(writeOnly ? "write-only" : "readable");
    auto s = service->NewSignal(writeOnly, false);
    s->SetSystemLimits(-1, 1);
    // Writing 0 first gives the signal an in-range latest sample, so the trip comes from the
    // second write at 5.
    s->Write(kStart, true, 0);
    s->Write(kStart + 1ms, true, 5);
    watcher->Next();  // returns only after a report
    // The report matches exactly one stored fuse, which this also clears before the next round.
    ASSERT_EQ(service->ReadAndClearFuses().size(), 1u);
  }
}

// Expects accepted cutoffs to be 0 or 0.1 to 10 Hz inclusive, with each accepted set logged once,
// and every rejected value, NaN and infinity among them, to leave the last accepted value 5.5 in
// place.
TEST(SignalServiceTest, CutoffFrequencyRange) {
  testing::LogCapture log;
  auto service = NewService();
  for (float ok : {0.0f, 0.1f, 1.0f, 10.0f, 5.5f}) {
    EXPECT_TRUE(service->SetLowPassFilterCutoffFrequency(ok).ok()) << ok;
    EXPECT_EQ(service->LowPassFilterCutoffFrequency(), ok);
  }
  // The bounds 0.1 and 10 are themselves accepted, each logged once.
  EXPECT_EQ(log.Count("Lpf changed to: 0.100000"), 1u);
  EXPECT_EQ(log.Count("Lpf changed to: 10.000000"), 1u);
  // Values just outside the bounds (0.09, 10.5, -0.0001) are rejected along with -1, NaN and
  // infinity.
  for (float bad : {0.09f, 10.5f, -1.0f, -0.0001f, std::numeric_limits<float>::quiet_NaN(),
                    std::numeric_limits<float>::infinity()}) {
    Status status = service->SetLowPassFilterCutoffFrequency(bad);
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_EQ(status.Message(), "the low pass filter cutoff frequency must be between 0.1 or 10 Hz");
    EXPECT_EQ(service->LowPassFilterCutoffFrequency(), 5.5f);
  }
  // Five log lines for the five accepted sets, none for the six rejections.
  EXPECT_EQ(log.Count("Lpf changed to:"), 5u);
}

// Expects a cutoff change to reach filtered signals made both before and after it, and to leave
// unfiltered ones alone.
TEST(SignalServiceTest, CutoffReachesExistingAndNewFilteredSignals) {
  auto service = NewService();
  auto before = service->NewSignal(false, true);
  auto unfiltered = service->NewSignal(false, false);
  // Cutoff 0 at start: filtered signals pass values through.
  before->Write(kStart, true, 0);
  before->Write(kStart + 10ms, true, 1);
  EXPECT_EQ(before->Latest()->FilteredValue(), 1);

  // before got its filter under cutoff 0; after is created under the new 1 Hz cutoff.
  ASSERT_TRUE(service->SetLowPassFilterCutoffFrequency(1).ok());
  auto after = service->NewSignal(false, true);
  for (const auto& s : {before, after, unfiltered}) {
    s->Write(kStart + 20ms, true, 0);
    s->Write(kStart + 30ms, true, 1);
  }
  // The existing filter keeps its state (1) and now smooths toward 0 then 1.
  const float fromOne = 1.0f - 0.0609f;
  EXPECT_NEAR(before->Latest()->FilteredValue(), fromOne + 0.0609f * (1 - fromOne), 1e-3);
  // after starts fresh at 0, so the 1 sample takes it to 0.0609.
  EXPECT_NEAR(after->Latest()->FilteredValue(), 0.0609, 1e-4);
  // unfiltered reports the raw value 1.
  EXPECT_EQ(unfiltered->Latest()->FilteredValue(), 1);
}

using fixtures::ReadAtLeast;

// Expects a service listener to receive every sample of every readable signal exactly once and,
// per signal, in write order, while two threads write at once; the write-only signal is never
// forwarded.
TEST(SignalServiceTest, ServiceListenerGetsEverySampleOfReadableSignalsInOrder) {
  auto service = NewService();
  auto listener = service->Listen();
  constexpr int kSignals = 20;
  constexpr int kSamples = 500;
  std::vector<std::shared_ptr<Signal>> signals;
  // Every other signal is filtered, so both kinds go through the listener.
  for (int i = 0; i < kSignals; ++i) signals.push_back(service->NewSignal(false, i % 2 == 0));
  auto writeOnly = service->NewSignal(true, false);
  // late exists before any write, so it too must see all 10000 samples.
  auto late = service->Listen();  // made later: gets what is forwarded from now on
  {
    // The jthreads join when this block ends, so every write is done before reading starts.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        for (int n = 0; n < kSamples; ++n) {
          // Writer w takes signals w, w + 2, and so on, so each signal has one writer and its
          // times rise by 1 ms per n; the occasional sleep lets forwarding interleave with
          // writing.
          for (int i = w; i < kSignals; i += 2) signals[i]->Write(kStart + 1ms * n, true, static_cast<float>(n));
          // Both writers hit the write-only signal, which only serves to show that none of its
          // samples reach the listener.
          writeOnly->Write(kStart + 1ms * n, true, 0);
          if (n % 50 == 0) std::this_thread::sleep_for(1ms);
        }
      });
    }
  }
  // 20 signals * 500 samples = 10000.
  std::vector<FilteredSample> all = ReadAtLeast(*listener, kSignals * kSamples);
  // The pause gives any surplus sample time to arrive, so the empty read shows nothing was
  // repeated.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(listener->Read().empty());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kSignals * kSamples));
  std::map<resources::SignalID, std::vector<FilteredSample>> bySignal;
  for (const auto& s : all) bySignal[s.SignalID()].push_back(s);
  ASSERT_EQ(bySignal.size(), static_cast<std::size_t>(kSignals));
  EXPECT_FALSE(bySignal.contains(writeOnly->ID()));
  for (const auto& [id, samples] : bySignal) {
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(kSamples)) << id;
    for (int n = 0; n < kSamples; ++n) {
      // Index n must carry time kStart + n ms and value n, which fails on any loss, repeat or
      // reorder within a signal.
      ASSERT_EQ(samples[n].Timestamp(), kStart + 1ms * n) << id;
      ASSERT_EQ(samples[n].Value(), static_cast<float>(n));
    }
  }
  EXPECT_EQ(ReadAtLeast(*late, kSignals * kSamples).size(), static_cast<std::size_t>(kSignals * kSamples));
}

// Expects samples written just before Close still to reach the service listener.
TEST(SignalServiceTest, ClosedSignalHandsOverItsLastSamples) {
  auto service = NewService();
  auto listener = service->Listen();
  auto signal = service->NewSignal(false, false);
  for (int n = 0; n < 10; ++n) signal->Write(kStart + 1ms * n, true, 0);
  signal->Close();
  EXPECT_EQ(ReadAtLeast(*listener, 10).size(), 10u);
}

// Expects a closed listener to get nothing while another listener of the same service keeps
// receiving.
TEST(SignalServiceTest, ClosedServiceListenerStopsReceiving) {
  auto service = NewService();
  auto listener = service->Listen();
  auto other = service->Listen();
  auto signal = service->NewSignal(false, false);
  listener->Close();
  signal->Write(kStart, true, 0);
  EXPECT_EQ(ReadAtLeast(*other, 1).size(), 1u);
  EXPECT_TRUE(listener->Read().empty());
}

// Expects a new signal to be reported about one interval after creation, a burst of changes to
// give at most one report per 200 ms, and a closed signal to get one final report.
TEST(SignalServiceTest, WatchSignalsReportsCreationChangesAndClose) {
  auto service = NewService();
  auto watch = service->WatchSignals();
  auto start = Clock::now();
  auto signal = service->NewSignal(false, true);
  auto writeOnly = service->NewSignal(true, false);
  // A change on the write-only signal; the first report received must still be for signal.
  writeOnly->SetUserMax(1);

  auto created = watch->ReceiveFor(thraxel::testing::kHangLimit);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ((*created)->ID(), signal->ID());
  // The first report must not arrive before about 150 ms have passed.
  EXPECT_GE(Clock::now() - start, 150ms);  // one report interval after creation

  // A burst of changes gives at most one report per 200 ms: every report of the
  // burst is picked after a change of the burst and at least 200 ms after the
  // one before, so the n-th arrives no earlier than (n - 1) intervals after the
  // burst began. A late receive only makes that later.
  constexpr std::size_t kReports = 5;
  std::vector<Clock::time_point> reports;
  std::atomic<bool> stop{false};
  const auto burstStart = Clock::now();
  // Changes the user maximum every millisecond until stopped, so changes keep coming through the
  // whole burst.
  std::jthread changer([&] {
    for (int i = 0; !stop; ++i) {
      signal->SetUserMax(static_cast<float>(i));
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto giveUp = Clock::now() + thraxel::testing::kHangLimit;
  // Each receive waits 50 ms at most, so the loop notices the hang limit.
  while (reports.size() < kReports && Clock::now() < giveUp) {
    if (auto s = watch->ReceiveFor(50ms)) {
      EXPECT_EQ((*s)->ID(), signal->ID());
      reports.push_back(Clock::now());
    }
  }
  stop = true;
  changer.join();
  ASSERT_EQ(reports.size(), kReports);
  // With 5 reports the last must come at least 4 * 200 ms - 20 ms = 780 ms after the burst began;
  // the 20 ms is slack.
  EXPECT_GE(reports.back() - burstStart, static_cast<int>(kReports - 1) * 200ms - 20ms);

  // Drain what the burst left pending, then close: one last report shows it closed.
  while (watch->ReceiveFor(400ms)) {
  }
  // Nothing arrived for 400 ms, so nothing is pending and the next report can only be the close.
  signal->Close();
  auto last = watch->ReceiveFor(thraxel::testing::kHangLimit);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE((*last)->IsClosed());
  // After the close report nothing more comes within 500 ms.
  EXPECT_FALSE(watch->ReceiveFor(500ms).has_value());
}

// Expects a report that no watcher receives not to block writes, setters, Signals() or destroying
// the service, and its warning to be logged once.
TEST(SignalServiceTest, UnreceivedReportsDoNotHoldUpTheService) {
  testing::LogCapture log;
  auto service = NewService();
  auto a = service->NewSignal(false, false);
  auto b = service->NewSignal(false, false);
  // 250 ms is past one 200 ms report interval, so a report for the new signals is waiting.
  std::this_thread::sleep_for(250ms);  // a report is waiting for a receiver
  a->SetUserMin(1);
  a->Write(kStart, true, 0);
  EXPECT_EQ(a->Latest()->Value(), 0);
  EXPECT_EQ(service->Signals().size(), 2u);

  // The stuck change is logged once, however many changes follow.
  const std::string warning = "Update cannot propagate on watcher alias: signal " + std::to_string(a->ID()) +
                              ". Close the watch or continue calling Next()";
  // The warning is logged asynchronously, so it is waited for rather than counted at once.
  EXPECT_TRUE(log.WaitFor(warning));
  a->SetUserMax(5);
  std::this_thread::sleep_for(200ms);
  // After a further change and 200 ms, the same warning still appears once.
  EXPECT_EQ(log.Count(warning), 1u);
  service.reset();   // ends the reporter although nobody received
  a->SetUserMax(2);  // the signal outlives the service harmlessly
  a->Close();
}

// A report nobody took stays pending and reaches the first receiver that
// comes, merged with the changes made meanwhile.
TEST(SignalServiceTest, PendingReportReachesALaterReceiver) {
  // Expects a report that waited without a receiver to reach a watcher made afterwards.
  testing::LogCapture log;
  auto service = NewService();
  auto a = service->NewSignal(false, false);
  const std::string warning = "Update cannot propagate on watcher alias: signal " + std::to_string(a->ID()) +
                              ". Close the watch or continue calling Next()";
  // Waiting for the warning ensures a report is already stuck before the change and the watch
  // below.
  ASSERT_TRUE(log.WaitFor(warning, std::chrono::seconds(10)));
  a->SetUserMax(5);
  auto watch = service->WatchSignals();
  // A single report for a covers both its creation and the later SetUserMax.
  auto report = watch->ReceiveFor(std::chrono::seconds(10));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)->ID(), a->ID());
  a->Close();
  auto last = watch->ReceiveFor(std::chrono::seconds(10));
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE((*last)->IsClosed());
  // Delivering the stuck report does not log the warning again.
  EXPECT_EQ(log.Count(warning), 1u);
}

// Expects 200 signals with a listener to add at most 4 threads, while all 200 * 5 = 1000 samples
// are still forwarded and closing every signal empties the service.
TEST(SignalServiceTest, TwoHundredSignalsNeedNoThreadEach) {
  auto service = NewService();
  auto listener = service->Listen();
  const std::size_t before = ThreadCount();
  std::vector<std::shared_ptr<Signal>> signals;
  for (int i = 0; i < 200; ++i) signals.push_back(service->NewSignal(false, true));
  for (int n = 0; n < 5; ++n) {
    for (auto& s : signals) s->Write(kStart + 1ms * n, true, 0);
  }
  // Gives any thread the work may start time to appear before counting.
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(ThreadCount(), before + 4);
  EXPECT_EQ(ReadAtLeast(*listener, 1000).size(), 1000u);
  for (auto& s : signals) s->Close();
  EXPECT_TRUE(service->Signals().empty());
}

}  // namespace
}  // namespace thraxel::signal
