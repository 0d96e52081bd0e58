#include "services/recording/recorder_impl.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include "resources/duration_format.h"
#include "resources/log.h"
#include "services/recording/leftover_recording.h"
#include "services/recording/timestamp_conversion.h"

namespace thraxel::recording {
namespace {

using namespace std::chrono_literals;

constexpr auto kMaxSampleAge = 10s;
constexpr auto kMinSampleSpacing = 100ms;
constexpr char kNoWorkingTest[] = "the test recorder has no test in progress, clear it to start a new one";

// a - b, clamped to the range of a duration: sample times and requested
// moments come from clients and boards and may be anything.
std::chrono::nanoseconds SaturatingDifference(resources::TimePoint a, resources::TimePoint b) {
  int64_t difference = 0;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &difference)) {
    return a > b ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
  }
  return std::chrono::nanoseconds(difference);
}

resources::TimePoint Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// "2006-01-02T15:04:05.999999999Z" (UTC, trailing zeros of the fraction dropped).
std::string Rfc3339(resources::TimePoint time) {
  const UnixTime unix = ToUnixTime(time);
  const std::time_t seconds = static_cast<std::time_t>(unix.seconds);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                 utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (unix.nanos != 0) {
    std::string fraction = fmt::format("{:09}", unix.nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + "Z";
}

}  // namespace

Result<std::shared_ptr<RecorderImpl>> RecorderImpl::New(std::shared_ptr<System> sys, std::string builderFolder,
                                                        std::string benchmarkFolder, StorageOptions storageOptions) {
  if (Status recovered = RecoverLeftOverRecording(builderFolder, benchmarkFolder); !recovered.ok()) {
    return recovered.error();
  }
  storageOptions.persistEachCall = false;
  auto builder = std::make_shared<RecorderImpl>(Private{}, std::move(sys), std::move(builderFolder),
                                                std::move(benchmarkFolder), std::move(storageOptions));
  Replaced replaced;
  Status cleared;
  {
    MonitoredLock guard(builder->mutex_);
    cleared = builder->ClearLocked(replaced);
  }
  if (!cleared.ok()) return cleared.error();
  builder->Start();
  builder->AfterClear(replaced);
  return builder;
}

RecorderImpl::RecorderImpl(Private, std::shared_ptr<System> sys, std::string builderFolder, std::string benchmarkFolder,
                           StorageOptions storageOptions)
    : sys_(std::move(sys)),
      builderFolder_(std::move(builderFolder)),
      benchmarkFolder_(std::move(benchmarkFolder)),
      storageOptions_(std::move(storageOptions)) {
  // Changes from here on count; the watch starts with one pending update,
  // which stands for what the snapshot below already holds.
  systemChanges_ = sys_->WatchChanges(0, "builderConfigurationChange");
  systemChanges_->Next();
  currentSnapshot_ = sys_->Snapshot();
}

RecorderImpl::~RecorderImpl() {
  stopping_ = true;
  commits_->Close();  // a commit waiting for the service gives up
  systemChanges_->Close();
  if (configurationThread_.joinable()) configurationThread_.join();
  MonitoredLock guard(relayMutex_);
  if (relayChannel_) {
    relayChannel_->StopListening();
    relayChannel_->Close();
  }
}

void RecorderImpl::Start() {
  configurationThread_ = std::jthread([this] { RunConfigurationChanges(); });
}

std::string RecorderImpl::Title() const {
  MonitoredLock guard(mutex_);
  if (!bmk_) {
    LOG("Nil bmk");
    return {};
  }
  return bmk_->Title();
}

Status RecorderImpl::SetTitle(const std::string& title) {
  std::shared_ptr<Storage> storage;
  Status result;
  {
    MonitoredLock guard(mutex_);
    if (!bmk_) return Error("cannot set test title as this test was just cleared");
    result = bmk_->SetTitle(title);
    storage = bmk_;
  }
  return Persisted(std::move(result), storage);
}

int RecorderImpl::ManualSamplesCount() const {
  MonitoredLock guard(mutex_);
  if (!bmk_) {
    LOG("Nil bmk");
    return 0;
  }
  return bmk_->ManualSamplesCount();
}

bool RecorderImpl::IsContinuouslyRecording() const {
  MonitoredLock guard(mutex_);
  return continuousRecording_;
}

std::shared_ptr<const ::thraxel::recording::Segment> RecorderImpl::Segment() const {
  MonitoredLock guard(mutex_);
  if (!bmk_) {
    LOG("Nil bmk");
    return nullptr;
  }
  return bmk_->Segment();
}

std::vector<std::shared_ptr<const ::thraxel::recording::Segment>> RecorderImpl::ContinuousSegments() const {
  MonitoredLock guard(mutex_);
  if (!bmk_) {
    LOG("Nil bmk");
    return {};
  }
  return bmk_->ContinuousSegments();
}

bool RecorderImpl::Empty() const {
  MonitoredLock guard(mutex_);
  return EmptyLocked();
}

bool RecorderImpl::EmptyLocked() const {
  if (continuousRecording_) return false;
  return !bmk_ || (bmk_->ManualSamplesCount() == 0 && bmk_->ContinuousSegments().empty());
}

Status RecorderImpl::TakeSample() { return TakeSamplesSequence({Now()}); }

Status RecorderImpl::TakeSamplesSequence(const std::vector<resources::TimePoint>& times) {
  MonitoredLock guard(mutex_);
  if (latest_.empty()) return Error("no data to sample");
  resources::TimePoint newest = latest_.begin()->second.Timestamp();
  for (const auto& [signal, sample] : latest_) newest = std::max(newest, sample.Timestamp());
  const auto age = SaturatingDifference(Now(), newest);
  if (age > kMaxSampleAge) {
    LOG("Latest sample available was taken at {}, {} ago", Rfc3339(newest), FormatDuration(age));
    return Error("the latest sample available to record is older than 10 seconds");
  }
  NoteStartLocked();
  for (const resources::TimePoint time : times) {
    if (!sampleTimes_.empty() && SaturatingDifference(time, sampleTimes_.back()) < kMinSampleSpacing) {
      return Error("manual samples too close to each other, consider using continuous recording instead");
    }
    sampleTimes_.push_back(time);
  }
  return OkStatus();
}

void RecorderImpl::ClearSamplesSequence() {
  MonitoredLock guard(mutex_);
  sampleTimes_.clear();
}

Status RecorderImpl::HandleNewSamples(const std::vector<resources::FilteredSample>& samples) {
  Status result;
  bool tookManual = false;
  std::shared_ptr<Storage> storage;
  {
    MonitoredLock guard(mutex_);
    storage = bmk_;
    // Without a working test (a clear failed) the moments wait for one.
    std::optional<resources::TimePoint> due;
    const resources::TimePoint now = Now();
    while (bmk_ && !sampleTimes_.empty() && sampleTimes_.front() < now) {
      due = sampleTimes_.front();
      sampleTimes_.pop_front();
    }
    if (due) {
      tookManual = true;
      scratch_.clear();
      for (const auto& [signal, latest] : latest_) {
        scratch_.emplace_back(signal, latest.Timestamp(), latest.Active(), latest.FilteredValue());
      }
      if (scratch_.empty()) {
        result = Error("no data to sample while capturing manual sample");
      } else {
        result = bmk_->WriteManualSamples(*due, scratch_);
      }
    }
    // A failed manual sample does not cost the batch: it is still merged and
    // recorded.
    for (const resources::FilteredSample& sample : samples) latest_[sample.SignalID()] = sample;
    if (continuousRecording_ && bmk_) {
      scratch_.clear();
      for (const resources::FilteredSample& sample : samples) {
        if (sample.Timestamp() > segmentStart_) scratch_.push_back(sample.Sample());
      }
      Status written = bmk_->WriteContinuousSamples(scratch_);
      if (!written.ok() && result.ok()) result = std::move(written);
    }
  }
  // A manual sample or a full sample file reaches the disk here, so that the
  // sample feed never waits for the disk.
  result = Persisted(std::move(result), storage);
  if (tookManual) observer_->Updated();
  return result;
}

Status RecorderImpl::Persisted(Status result, const std::shared_ptr<Storage>& storage) {
  if (!storage) return result;
  Status persisted = storage->Persist();
  return result.ok() ? persisted : result;
}

Status RecorderImpl::SetContinuousRecording(bool on) {
  Status result;
  std::shared_ptr<Storage> storage;
  {
    MonitoredLock guard(mutex_);
    result = SetContinuousRecordingLocked(on);
    storage = bmk_;
  }
  result = Persisted(std::move(result), storage);
  observer_->Updated();
  return result;
}

Status RecorderImpl::SetContinuousRecordingLocked(bool on) {
  if (!bmk_) return Error(kNoWorkingTest);
  Status result;
  if (on != continuousRecording_) {
    if (on) NoteStartLocked();
    const resources::TimePoint now = Now();
    scratch_.clear();
    for (const auto& [signal, latest] : latest_) {
      if (on || latest.Timestamp() < now) scratch_.emplace_back(signal, now, latest.Active(), latest.FilteredValue());
    }
    result = bmk_->WriteContinuousSamples(scratch_);
    if (on) {
      if (!result.ok()) return result;
      segmentStart_ = now;
    }
    // Switching off ends the recording even when its closing samples could not
    // be written, so that a failing disk cannot keep it running.
  }
  continuousRecording_ = on;
  if (!on) {
    Status closed = bmk_->NextContinuousSegment();
    if (result.ok()) result = std::move(closed);
  }
  return result;
}

Result<std::string> RecorderImpl::Commit() {
  CommitOutcome outcome;
  {
    MonitoredLock guard(mutex_);
    if (Status committed = CommitLocked(outcome); !committed.ok()) return committed.error();
  }
  return FinishCommit(outcome);
}

Status RecorderImpl::CommitLocked(CommitOutcome& outcome) {
  LOG("Committing test data");
  if (!bmk_) return Error(kNoWorkingTest);
  if (bmk_->Title().empty()) return Error("a title must be set to commit a benchmark");
  if (continuousRecording_) {
    if (Status closed = bmk_->NextContinuousSegment(); !closed.ok()) return closed;
  }
  if (bmk_->ManualSamplesCount() == 0 && bmk_->ContinuousSegments().empty()) {
    return Error("cannot commit a benchmark with no data");
  }
  if (Status stored = bmk_->SetSnapshot(currentSnapshot_); !stored.ok()) return stored;
  outcome.uuid = bmk_->Uuid();
  outcome.path = benchmarkFolder_ + "/" + outcome.uuid;
  if (Status moved = bmk_->Move(outcome.path); !moved.ok()) return moved;
  bmk_.reset();
  // The next test starts under the same lock, so nobody sees the recorder
  // without one.
  outcome.cleared = ClearLocked(outcome.replaced);
  return OkStatus();
}

Result<std::string> RecorderImpl::FinishCommit(CommitOutcome& outcome) {
  if (outcome.cleared.ok()) AfterClear(outcome.replaced);
  // Handed over even when the next working test could not be started: the
  // stored test is complete and must be listed.
  auto loaded = std::make_shared<OneShotEvent>();
  if (commits_->Send(CommittedTest{outcome.path, loaded})) {
    loaded->Wait();
  } else {
    LOG("Test {} was stored in {} but the test service is not taking tests any more", outcome.uuid, outcome.path);
  }
  if (!outcome.cleared.ok()) return outcome.cleared.error();
  return outcome.uuid;
}

Status RecorderImpl::Clear() {
  Replaced replaced;
  Status cleared;
  {
    MonitoredLock guard(mutex_);
    cleared = ClearLocked(replaced);
  }
  if (cleared.ok()) AfterClear(replaced);
  return cleared;
}

Status RecorderImpl::ClearLocked(Replaced& replaced) {
  if (bmk_) {
    if (Status deleted = bmk_->Delete(); !deleted.ok()) return deleted;
    bmk_.reset();
  }
  Result<std::shared_ptr<Storage>> created = NewStorage(builderFolder_, storageOptions_);
  if (!created.ok()) return created.error();
  bmk_ = std::move(*created);
  continuousRecording_ = false;
  // The working test carries the configuration it is recorded with, so that a
  // recording recovered after a crash has it too (a commit stores the one in
  // force then). Written by AfterClear.
  Status stored = bmk_->SetSnapshot(currentSnapshot_);
  if (!stored.ok()) LOG("{}: {}", builderFolder_, stored.Message());
  replaced.storage = bmk_;
  replaced.changes = bmk_->Changes();
  return OkStatus();
}

void RecorderImpl::AfterClear(const Replaced& replaced) {
  if (Status persisted = replaced.storage->Persist(); !persisted.ok()) {
    LOG("{}: {}", builderFolder_, persisted.Message());
  }
  {
    MonitoredLock guard(relayMutex_);
    // The previous storage is gone, which closed its channel already; closing
    // it here as well makes sure nothing more is relayed from it.
    if (relayChannel_) {
      relayChannel_->StopListening();
      relayChannel_->Close();
    }
    relayChannel_ = replaced.changes;
    // Each change is relayed as it is handed over, on the storage's
    // notifier: marking the recorder's watchers never waits.
    if (relayChannel_)
      relayChannel_->Listen([weak = std::weak_ptr(relayChannel_), observer = observer_] {
        auto channel = weak.lock();
        if (!channel) return;
        while (channel->TryReceive()) observer->Updated();
      });
  }
  observer_->Updated();
  cleared_->Updated();
}

std::shared_ptr<observer::Watcher> RecorderImpl::Cleared() { return cleared_->Watch(0, "clearedBuilder"); }

std::shared_ptr<observer::Watcher> RecorderImpl::Watch() { return observer_->Watch(10, "builder"); }

void RecorderImpl::RunConfigurationChanges() {
  for (;;) {
    systemChanges_->Next();
    if (stopping_) return;
    AutomaticSave(sys_->ChangeCount());
    ::benchmark::System snapshot = sys_->Snapshot();
    std::shared_ptr<Storage> storage;
    {
      MonitoredLock guard(mutex_);
      currentSnapshot_ = std::move(snapshot);
      if (bmk_) {
        Status stored = bmk_->SetSnapshot(currentSnapshot_);
        if (!stored.ok()) LOG("{}: {}", builderFolder_, stored.Message());
        storage = bmk_;
      }
    }
    if (storage) {
      if (Status persisted = storage->Persist(); !persisted.ok()) LOG("{}: {}", builderFolder_, persisted.Message());
    }
  }
}

void RecorderImpl::NoteStartLocked() {
  if (EmptyLocked() && sampleTimes_.empty()) startedAtChange_ = sys_->ChangeCount();
}

void RecorderImpl::AutomaticSave(uint64_t changes) {
  // Checked, titled and committed under one hold of the lock, so that a
  // commit from elsewhere in between cannot leave the title on the next test.
  CommitOutcome outcome;
  Status committed;
  {
    MonitoredLock guard(mutex_);
    if (EmptyLocked()) return;
    if (!bmk_) return;
    // Handled only after the recording began, but made before it: the new
    // configuration is the one this recording starts with.
    if (changes <= startedAtChange_) return;
    if (Status titled = bmk_->SetTitle(kAutomaticSaveTitle); !titled.ok()) {
      LOG("Error while attempting an automatic save {}", titled.Message());
    }
    committed = CommitLocked(outcome);
  }
  if (!committed.ok()) {
    LOG("Error while committing an automatic save: {}", committed.Message());
    return;
  }
  if (Result<std::string> finished = FinishCommit(outcome); !finished.ok()) {
    LOG("Error while committing an automatic save: {}", finished.Message());
  }
}

}  // namespace thraxel::recording
