/*
 * Test doubles for the transformations manager. RecordingSignalService wraps the real signal
 * service and hands out RecordingSignal wrappers for write-only signals only. Each value written
 * through a wrapper is appended, under one shared mutex, to a log that tests read with Writes().
 * NoBoards and SnapshotOnly stand in for the hardware and recording services and mostly return
 * empty values, null or errors. SnapshotOnly's System() is a real system, so tests can read the
 * snapshot the manager publishes.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/hardware/service.h"
#include "services/recording/service.h"
#include "services/signal/service.h"

namespace thraxel::testing {

// One write to a signal.
struct Written {
  resources::SignalID sid;
  resources::TimePoint time;
  bool active;
  float value;
  // Member-wise equality lets a whole log be checked with one EXPECT_EQ, with float values
  // compared exactly.
  bool operator==(const Written&) const = default;
};

// A real signal that also records every Write.
class RecordingSignal final : public signal::Signal {
 public:
  // The log and the mutex are shared with the service and with every other wrapper, so all writes
  // land in one vector in the order they happened.
  RecordingSignal(std::shared_ptr<signal::Signal> inner, std::shared_ptr<std::vector<Written>> log,
                  std::shared_ptr<std::mutex> mutex)
      : inner_(std::move(inner)), log_(std::move(log)), mutex_(std::move(mutex)) {}

  resources::SignalID ID() const override { return inner_->ID(); }
  // The entry is logged before forwarding, and the lock is released first. The inner Write, and
  // anything it sets off, therefore runs without the log mutex held.
  void Write(resources::TimePoint t, bool active, float value) override {
    {
      std::lock_guard lock(*mutex_);
      log_->push_back({inner_->ID(), t, active, value});
    }
    inner_->Write(t, active, value);
  }
  // Everything besides Write forwards unchanged, so the wrapper behaves like the inner signal.
  std::optional<resources::FilteredSample> Latest() const override { return inner_->Latest(); }
  std::shared_ptr<signal::Listener> Listen() override { return inner_->Listen(); }
  float UserMin() const override { return inner_->UserMin(); }
  float UserMax() const override { return inner_->UserMax(); }
  bool HasUserMin() const override { return inner_->HasUserMin(); }
  bool HasUserMax() const override { return inner_->HasUserMax(); }
  float SystemMin() const override { return inner_->SystemMin(); }
  float SystemMax() const override { return inner_->SystemMax(); }
  bool Enabled() const override { return inner_->Enabled(); }
  float UpdateRateHz() const override { return inner_->UpdateRateHz(); }
  bool IsClosed() const override { return inner_->IsClosed(); }
  void SetUserMin(float v) override { inner_->SetUserMin(v); }
  void SetUserMax(float v) override { inner_->SetUserMax(v); }
  void SetHasUserMin(bool v) override { inner_->SetHasUserMin(v); }
  void SetHasUserMax(bool v) override { inner_->SetHasUserMax(v); }
  void SetSystemLimits(float min, float max) override { inner_->SetSystemLimits(min, max); }
  void SetEnabled(bool v) override { inner_->SetEnabled(v); }
  void Close() override { inner_->Close(); }
  const OneShotEvent& Closed() const override { return inner_->Closed(); }
  std::shared_ptr<observer::Watcher> Watch(int maxRate, const std::string& alias) override {
    return inner_->Watch(maxRate, alias);
  }

 private:
  std::shared_ptr<signal::Signal> inner_;
  std::shared_ptr<std::vector<Written>> log_;
  std::shared_ptr<std::mutex> mutex_;
};

// The real signal service; the write-only signals it makes record their writes.
class RecordingSignalService final : public signal::Service {
 public:
  RecordingSignalService() : inner_(signal::NewService()) {}

  // Returns a copy taken under the lock, so a test can read it while the manager's scheduled job
  // keeps writing.
  std::vector<Written> Writes() const {
    std::lock_guard lock(*mutex_);
    return *log_;
  }
  // Lets tests check that re-adding a transformation reuses its signal instead of creating
  // another.
  int WriteOnlyCreated() const {
    std::lock_guard lock(*mutex_);
    return writeOnlyCreated_;
  }

  // Readable signals pass through unwrapped and uncounted. Input signals made with
  // NewSignal(false, ...) therefore never show up in the write log.
  std::shared_ptr<signal::Signal> NewSignal(bool writeOnly, bool withFilter) override {
    auto s = inner_->NewSignal(writeOnly, withFilter);
    if (!writeOnly) return s;
    std::lock_guard lock(*mutex_);
    ++writeOnlyCreated_;
    return std::make_shared<RecordingSignal>(s, log_, mutex_);
  }
  // Lookup by ID returns the inner, unwrapped signal, so writes made through the returned object
  // are not logged.
  Result<std::shared_ptr<signal::Signal>> Signal(resources::SignalID sid) const override { return inner_->Signal(sid); }
  std::vector<std::shared_ptr<signal::Signal>> Signals() const override { return inner_->Signals(); }
  std::vector<resources::FilteredSample> LatestSamples() const override { return inner_->LatestSamples(); }
  std::vector<signal::Fuse> ReadAndClearFuses() override { return inner_->ReadAndClearFuses(); }
  std::vector<signal::Fuse> OutOfRangeNow() const override { return inner_->OutOfRangeNow(); }
  std::shared_ptr<signal::Listener> Listen() override { return inner_->Listen(); }
  std::shared_ptr<signal::SignalChannel> WatchSignals() override { return inner_->WatchSignals(); }
  Status SetLowPassFilterCutoffFrequency(float cutoff) override {
    return inner_->SetLowPassFilterCutoffFrequency(cutoff);
  }
  float LowPassFilterCutoffFrequency() const override { return inner_->LowPassFilterCutoffFrequency(); }

 private:
  std::shared_ptr<signal::Service> inner_;
  // Held by shared_ptr because every RecordingSignal keeps a reference to the same mutex and log.
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Written>> log_ = std::make_shared<std::vector<Written>>();
  int writeOnlyCreated_ = 0;
};

// No boards.
class NoBoards final : public hardware::Service {
 public:
  // A default-constructed receiver and an empty board list. Every command below fails with the
  // same error.
  Receiver<hardware::BoardPtr> BoardCreated() override { return {}; }
  std::vector<hardware::BoardPtr> Boards() override { return {}; }
  void ConnectSimulated() override {}
  Result<hardware::BoardPtr> CreateExternalBoard(std::vector<protocol::InputDefinitionPtr>,
                                                 std::vector<protocol::OutputDefinitionPtr>, const std::string&,
                                                 const std::string&, const std::string&) override {
    return Error("not in this test");
  }
  Status Disconnect(const std::string&) override { return Error("not in this test"); }
  Status Identify(const std::string&) override { return Error("not in this test"); }
  Status Reset(const std::string&) override { return Error("not in this test"); }
  Status SyncTimestamps() override { return Error("not in this test"); }
  Status WriteExternalSample(const resources::InputID&, resources::TimePoint, bool, float) override {
    return Error("not in this test");
  }
};

// Only the system snapshot (a real one).
class SnapshotOnly final : public recording::Service {
 public:
  std::vector<std::shared_ptr<recording::StoredTest>> ListBenchmarks() const override { return {}; }
  Result<std::shared_ptr<recording::StoredTest>> Test(const std::string&) const override {
    return Error("not in this test");
  }
  Status DeleteBenchmark(const std::string&) override { return Error("not in this test"); }
  Result<recording::ManualBenchmarkData> LoadManualBenchmarkData(const std::string&, int, const std::string&) override {
    return Error("not in this test");
  }
  Result<recording::ContinuousBenchmarkData> LoadContinuousBenchmarkData(const std::string&, int,
                                                                         std::chrono::nanoseconds, int,
                                                                         const std::string&, float) override {
    return Error("not in this test");
  }
  // Samples are accepted and dropped.
  Status WriteSamples(const std::vector<resources::FilteredSample>&) override { return OkStatus(); }
  std::shared_ptr<recording::Recorder> Recorder() override { return nullptr; }
  std::shared_ptr<observer::Watcher> Watch() override { return nullptr; }
  std::shared_ptr<recording::System> System() override { return system_; }
  Receiver<Error> AsyncErrors() override { return {}; }

 private:
  // Built once, so each System() call returns the same object and the test sees what the manager
  // published.
  std::shared_ptr<recording::System> system_ = recording::NewSystem();
};

}  // namespace thraxel::testing
