#include "resources/monitored_mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.h"

namespace thraxel {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

TEST(MonitoredMutexTest, HoldOfTwoAndAHalfSecondsLogsExactlyTwoLinesWithTheLockLocation) {
  LogCapture logs;
  MonitoredMutex mutex;
  // The recorded location is the line of the Lock call, one below this.
  const int line = __LINE__ + 1;
  mutex.Lock();
  // Holding for 2.5 s crosses the 1 s and 2 s marks, giving two lines whose durations start with
  // 1. and 2.
  std::this_thread::sleep_for(2500ms);
  mutex.Unlock();
  std::this_thread::sleep_for(1200ms);  // a third line would come at 3 s

  std::vector<std::string> locked;
  for (const auto& l : logs.Lines()) {
    if (l.rfind("Locked in: ", 0) == 0) locked.push_back(l);
  }
  ASSERT_EQ(locked.size(), 2u);
  const std::string where = std::string(__FILE__) + " line " + std::to_string(line);
  EXPECT_EQ(locked[0].substr(0, locked[0].find(" for ")), "Locked in: " + where);
  EXPECT_EQ(locked[1].substr(0, locked[1].find(" for ")), "Locked in: " + where);
  EXPECT_NE(locked[0].find(" for 1."), std::string::npos) << locked[0];
  EXPECT_NE(locked[1].find(" for 2."), std::string::npos) << locked[1];
}

TEST(MonitoredMutexTest, ShortHoldsLogNothing) {
  LogCapture logs;
  MonitoredMutex mutex;
  for (int i = 0; i < 1000; ++i) {
    MonitoredLock guard(mutex);
  }
  mutex.Lock();
  // 900 ms stays under the first report at 1 s; the 300 ms wait after Unlock gives any late report
  // time to appear.
  std::this_thread::sleep_for(900ms);
  mutex.Unlock();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logs.Count("Locked in: "), 0u);
}

TEST(MonitoredMutexTest, SecondHolderIsReportedAfterTheFirstReleasesWithItsOwnClock) {
  LogCapture logs;
  MonitoredMutex mutex;
  std::atomic<bool> firstHolds{false};
  std::thread first([&] {
    MonitoredLock guard(mutex);
    firstHolds = true;
    std::this_thread::sleep_for(1300ms);
  });
  while (!firstHolds) std::this_thread::yield();
  const int secondLine = __LINE__ + 1;
  // This lock blocks about 1.3 s until the first holder releases. Its line reads "for 1." after
  // its own 1.2 s hold, where a clock started at the request would show over 2 s. The first
  // holder's 1.3 s hold gives the other line.
  MonitoredLock second(mutex);
  std::this_thread::sleep_for(1200ms);
  second.Unlock();
  first.join();

  const std::string secondWhere = std::string(__FILE__) + " line " + std::to_string(secondLine);
  std::vector<std::string> locked;
  for (const auto& l : logs.Lines()) {
    if (l.rfind("Locked in: ", 0) == 0) locked.push_back(l);
  }
  ASSERT_EQ(locked.size(), 2u);
  EXPECT_EQ(locked[0].find(secondWhere), std::string::npos);  // the first holder
  EXPECT_NE(locked[1].find(secondWhere + " for 1."), std::string::npos) << locked[1];
}

TEST(MonitoredMutexTest, HeldListsTheHolderForDiagnostics) {
  MonitoredMutex mutex;
  {
    MonitoredLock guard(mutex);
    bool found = false;
    for (const auto& held : MonitoredMutex::Held()) found |= held.location.find(__FILE__) != std::string::npos;
    EXPECT_TRUE(found);
  }
  // Once the guard has released, no held entry points at this file.
  for (const auto& held : MonitoredMutex::Held()) EXPECT_EQ(held.location.find(__FILE__), std::string::npos);
}

TEST(MonitoredMutexDeathTest, UnlockWithoutLockStopsTheProcess) {
  MonitoredMutex mutex;
  // Unlocking without a matching Lock is a fatal error carrying this message.
  EXPECT_DEATH(mutex.Unlock(), "Implementation error, lockStr should not be empty");
}

}  // namespace
}  // namespace thraxel
