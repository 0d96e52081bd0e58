#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resources/sample.h"
#include "services/recording/service.h"
#include "support/eventually.h"
#include "test_folder.h"

namespace thraxel::recording::testing {

inline resources::TimePoint Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// A filtered sample whose filtered value is the raw value plus 0.5.
inline resources::FilteredSample Filtered(resources::SignalID sid, resources::TimePoint time, float value) {
  return resources::FilteredSample(resources::Sample(sid, time, true, value), value + 0.5F);
}

// A test service on a fresh user-data folder.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  void Start() {
    auto created = NewService(user_.Path());
    ASSERT_TRUE(created.ok()) << created.Message();
    service_ = *created;
    builder_ = service_->Recorder();
  }

  // Waits until the service lists `count` tests.
  bool WaitForTests(std::size_t count) {
    return thraxel::testing::Eventually([&] { return service_->ListBenchmarks().size() == count; });
  }

  // Takes one manual sample of signals 1 and 2 carrying `value`.
  void TakeOneSample(float value) {
    ASSERT_TRUE(service_->WriteSamples({Filtered(1, Now(), value), Filtered(2, Now(), value)}).ok());
    ASSERT_TRUE(builder_->TakeSamplesSequence({Now() - std::chrono::milliseconds(1)}).ok());
    ASSERT_TRUE(service_->WriteSamples({}).ok());
  }

  // Commits the working test under `title` and returns its UUID.
  std::string CommitAs(const std::string& title) {
    EXPECT_TRUE(builder_->SetTitle(title).ok());
    auto uuid = builder_->Commit();
    EXPECT_TRUE(uuid.ok()) << uuid.Message();
    return uuid.value_or("");
  }

  std::string BenchmarksPath(const std::string& name = "") const {
    return user_.Path("benchmarks") + (name.empty() ? "" : "/" + name);
  }

  TestFolder user_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<Recorder> builder_;
};

}  // namespace thraxel::recording::testing
