#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.pb.h"
#include "resources/channel.h"
#include "resources/error.h"
#include "resources/monitored_mutex.h"
#include "resources/observer/observable.h"
#include "resources/one_shot_event.h"
#include "resources/sample.h"
#include "services/recording/recorder.h"
#include "services/recording/storage.h"
#include "services/recording/system_snapshot.h"

namespace thraxel::recording {

inline constexpr char kAutomaticSaveTitle[] = "Automatic save due to configuration change";

// What the recorder hands to the test service on commit: the stored test's
// folder, and an event the service sets once it has loaded the test (or failed
// to), so that a commit returns only when the test is listed.
struct CommittedTest {
  std::string path;
  std::shared_ptr<OneShotEvent> loaded;
};
using CommitChannel = Channel<CommittedTest>;

// The one Recorder implementation.
//
// Besides the caller's threads it runs one thread of its own, which follows
// the system snapshot and saves a non-empty recording when the configuration
// changes. The working storage's change signal is relayed to the recorder's
// observable as it comes, without a thread.
class RecorderImpl final : public Recorder {
  struct Private {};

 public:
  // Turns what an earlier run left in `builderFolder` into a stored test (or
  // removes it when it holds no sample), starts a new working test there and
  // starts the recorder's threads. Commits move the working folder into
  // `benchmarkFolder`. `storageOptions` are those of the working tests (the
  // recorder writes their changes to the disk itself, outside its lock).
  static Result<std::shared_ptr<RecorderImpl>> New(std::shared_ptr<System> sys, std::string builderFolder,
                                                   std::string benchmarkFolder, StorageOptions storageOptions = {});

  RecorderImpl(Private, std::shared_ptr<System> sys, std::string builderFolder, std::string benchmarkFolder,
               StorageOptions storageOptions);
  // Stops the threads; a commit waiting for the service gives up.
  ~RecorderImpl() override;
  RecorderImpl(const RecorderImpl&) = delete;
  RecorderImpl& operator=(const RecorderImpl&) = delete;

  // Recorder
  std::string Title() const override;
  Status SetTitle(const std::string& title) override;
  int ManualSamplesCount() const override;
  bool IsContinuouslyRecording() const override;
  std::shared_ptr<const ::thraxel::recording::Segment> Segment() const override;
  std::vector<std::shared_ptr<const ::thraxel::recording::Segment>> ContinuousSegments() const override;
  bool Empty() const override;
  Status TakeSample() override;
  Status TakeSamplesSequence(const std::vector<resources::TimePoint>& times) override;
  void ClearSamplesSequence() override;
  Status SetContinuousRecording(bool on) override;
  Result<std::string> Commit() override;
  Status Clear() override;
  std::shared_ptr<observer::Watcher> Cleared() override;

  // A watch on every visible change (10 passes a second, "builder").
  std::shared_ptr<observer::Watcher> Watch();

  // One batch of the sample stream: takes the manual sample due, remembers
  // each signal's latest sample and, while recording continuously, writes the
  // samples that came after the segment started.
  Status HandleNewSamples(const std::vector<resources::FilteredSample>& samples);

  // The committed tests, for the test service (a hand-over: a commit waits
  // until the service takes it).
  std::shared_ptr<CommitChannel> Commits() const { return commits_; }

 private:
  // The working storage was replaced: what to do once the lock is released.
  struct Replaced {
    std::shared_ptr<Storage> storage;
    std::shared_ptr<Channel<StorageChange>> changes;
  };

  // A commit's work under the lock, and what is left for after it.
  struct CommitOutcome {
    std::string uuid;
    std::string path;
    Replaced replaced;
    Status cleared;  // starting the next working test
  };

  // Require mutex_.
  Status SetContinuousRecordingLocked(bool on);
  Status CommitLocked(CommitOutcome& outcome);
  // Without the lock: hands the stored test to the service.
  Result<std::string> FinishCommit(CommitOutcome& outcome);
  // Saves the recording when the configuration changed after it started:
  // `changes` is the system's change count the notification was handled at.
  void AutomaticSave(uint64_t changes);
  // Requires mutex_. Notes the configuration a recording about to begin on an
  // empty working test starts with.
  void NoteStartLocked();
  // Without the lock: writes what `storage` staged; the first error wins.
  static Status Persisted(Status result, const std::shared_ptr<Storage>& storage);
  // Requires mutex_. Deletes the working test (if any) and starts a new one.
  Status ClearLocked(Replaced& replaced);
  // After a successful ClearLocked, without the lock: relay the new storage's
  // changes and tell the watchers.
  void AfterClear(const Replaced& replaced);
  bool EmptyLocked() const;
  void Start();
  void RunConfigurationChanges();

  const std::shared_ptr<observer::Observable> observer_ = observer::NewObservable();
  const std::shared_ptr<observer::Observable> cleared_ = observer::NewObservable();
  const std::shared_ptr<CommitChannel> commits_ = std::make_shared<CommitChannel>(0);
  const std::shared_ptr<System> sys_;
  const std::string builderFolder_;
  const std::string benchmarkFolder_;
  const StorageOptions storageOptions_;

  mutable MonitoredMutex mutex_;
  ::benchmark::System currentSnapshot_;
  std::map<resources::SignalID, resources::FilteredSample> latest_;
  bool continuousRecording_ = false;
  std::shared_ptr<Storage> bmk_;
  resources::TimePoint segmentStart_{};
  std::deque<resources::TimePoint> sampleTimes_;
  std::vector<resources::Sample> scratch_;
  // The system's change count when the working test's recording began: a
  // change up to it came before the recording, however late it is handled.
  uint64_t startedAtChange_ = 0;

  // The working storage's change signal, relayed while it is the working one.
  MonitoredMutex relayMutex_;
  std::shared_ptr<Channel<StorageChange>> relayChannel_;

  std::atomic<bool> stopping_{false};
  std::shared_ptr<observer::Watcher> systemChanges_;
  std::jthread configurationThread_;
};

}  // namespace thraxel::recording
