#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "benchmark/benchmark.pb.h"
#include "resources/channel.h"
#include "resources/error.h"
#include "resources/monitored_mutex.h"
#include "resources/sample.h"
#include "services/recording/continuous_data_reader.h"
#include "services/recording/files_cache.h"
#include "services/recording/posix_file.h"
#include "services/recording/segment.h"
#include "services/recording/storage_change_notifier.h"
#include "services/recording/stored_test.h"

namespace thraxel::recording {

inline constexpr char kDescriptorFileName[] = "benchmark.bin";
inline constexpr int32_t kFormatVersion = 1;
inline constexpr uint64_t kMaxSampleFileBytes = 500000000;
inline constexpr int kMaxManualSamples = 512;
inline constexpr int kMaxClosedSegments = 513;
inline constexpr std::size_t kMaxTitleBytes = 100;
// Far above what 512 manual samples and 513 segments of hundreds of signals
// take; a larger benchmark.bin is not read.
inline constexpr uint64_t kMaxDescriptorBytes = 256ULL << 20;

// Encodes a descriptor with map entries in key order, so equal descriptors give
// equal files.
bool EncodeDescriptor(const ::benchmark::Benchmark& bmk, std::string& out);

struct StorageOptions {
  // A sample file is closed, and the signal goes on in a new one, before a
  // record would carry it beyond this many bytes.
  uint64_t maxSampleFileBytes = kMaxSampleFileBytes;
  // Each save of benchmark.bin waits until the new file, and every sample file
  // it lists, is on the disk before it replaces the old one, so that not even
  // a power cut leaves a damaged descriptor or one that lists missing samples.
  // Tests that save hundreds of times switch this off.
  bool syncSaves = true;
  DiskFlush flush = FlushToDisk;
  // Every call that changes the descriptor writes it before it returns. An
  // owner that calls in under a lock of its own (the recorder) switches this
  // off and calls Persist() once it has released that lock, so that no disk
  // flush happens under it.
  bool persistEachCall = true;
};

// One test folder with its decoded descriptor (benchmark.bin).
//
// Every change of the descriptor is saved (at once, or at the next Persist()):
// the file is written beside the old one and moved over it, so benchmark.bin is
// always whole. Continuous samples go straight into one sample file per signal
// and segment; each call's records are in their files when the call returns. A
// sample file is listed in the descriptor, with its sample count, when it is
// closed: when it is full or when its segment ends; it is flushed to the disk
// before the first benchmark.bin that lists it is written.
//
// Every save raises the change signal (Changes()) for the recorder; it is
// handed over from another thread, never while the storage's lock is held.
class Storage final : public StoredTest {
  struct Private {};

 public:
  Storage(Private, std::string path, ::benchmark::Benchmark bmk, StorageOptions options);
  // Closes an open segment (so its files are listed) if the owner did not.
  ~Storage() override;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Creates a new test in `path`, a folder that must not exist yet: the folder
  // and its benchmark.bin with version 1, a new random UUID and an empty
  // snapshot. Fails with "the folder already exists: <path>" and creates
  // nothing when the path exists.
  static Result<std::shared_ptr<Storage>> New(const std::string& path, StorageOptions options = {});
  // Reads the benchmark.bin of an existing test folder.
  static Result<std::shared_ptr<Storage>> Load(const std::string& path);

  // Benchmark
  std::string Uuid() const override;
  std::string Path() const override;
  std::string Title() const override;
  Status SetTitle(const std::string& title) override;
  int32_t Version() const override;
  ::benchmark::System Snapshot() const override;
  resources::TimePoint StartTime() const override;
  resources::TimePoint EndTime() const override;
  int ManualSamplesCount() const override;
  Result<std::vector<resources::SampleGroup>> LoadManualSamples() const override;
  std::vector<std::shared_ptr<const ::thraxel::recording::Segment>> ContinuousSegments() const override;

  Status SetSnapshot(const ::benchmark::System& snapshot);

  // Appends one manual sample taken for `time` (at most 512 per test).
  Status WriteManualSamples(resources::TimePoint time, const std::vector<resources::Sample>& samples);

  // Appends continuous samples to the open segment, opening one if none is
  // open (at most 513 closed segments per test). Each signal's timestamps must
  // rise strictly, across calls and segments; on the first sample that does
  // not, the call fails and the samples before it stay written. When a write
  // fails part way, each signal goes on from its last record that reached its
  // file, so the samples that failed can be written again.
  Status WriteContinuousSamples(const std::vector<resources::Sample>& samples);

  // Closes the open segment, if any: its files are closed and listed.
  Status NextContinuousSegment();

  // The open segment (counting only its closed files), or nullptr.
  std::shared_ptr<const ::thraxel::recording::Segment> Segment() const;

  // Writes the changes not yet written (see StorageOptions::persistEachCall):
  // first flushes the sample files closed since the last write to the disk,
  // then writes benchmark.bin. Returns the first error. Never holds the lock
  // that the writing calls take while it waits for the disk.
  Status Persist();

  // Closes the files opened for reading, then the open segment, and persists.
  Status Close();
  // Removes the folder with everything in it (nothing is flushed first).
  Status Delete();
  // Close, then renames the folder to `destination`, which becomes the path.
  Status Move(const std::string& destination);

  // The change signal: one StorageChange per save, offered for one second.
  std::shared_ptr<Channel<StorageChange>> Changes() const { return notifier_.Changes(); }

  // A reader over the records of one signal in one closed segment, from the
  // cursor's file and offset.
  Result<std::unique_ptr<ContinuousDataReader>> NewContinuousDataReader(ContinuousSamplesCursor cursor) const;

 private:
  struct SamplesFile {
    std::string uuid;
    PosixFile writer;
    uint64_t writtenBytes = 0;
    uint64_t writtenSamplesCount = 0;
    // Records of the running call not yet written, and how many.
    std::string pending;
    uint32_t pendingSamples = 0;
    // This call's flush result slot of the pending records.
    std::size_t slot = 0;
    // A failed write left part of a record that could not be cut off: no
    // record may follow it, so the file is closed at the end of the call.
    bool damaged = false;
  };
  struct SignalState {
    resources::SignalID id = 0;
    bool hasLast = false;
    resources::TimePoint last{};
    std::unique_ptr<SamplesFile> file;  // open file of the open segment
    bool touched = false;               // has records in the running call
    // The last accepted time before the running call.
    bool hadLast = false;
    resources::TimePoint lastBefore{};
  };
  // A sample accepted by the running call: its file's flush slot, its place
  // among that slot's records and its time.
  struct Accepted {
    SignalState* signal;
    std::size_t slot;
    uint32_t index;
    resources::TimePoint time;
  };
  struct Saves {
    std::size_t count = 0;
  };

  // Stages the descriptor for the next write and counts a change.
  Status SaveLocked(Saves& saves);
  // After a call's work, without the lock: announce its changes and, unless
  // the owner persists, write them.
  Status Finish(Status result, const Saves& saves, const std::string& path);
  // Requires persistMutex_.
  Status PersistHeld();
  // Closes the open segment, announces it and writes everything (Close, Move).
  // Requires persistMutex_; the first failure wins.
  Status CloseSegmentAndPersistHeld();
  Status WriteContinuousLocked(const std::vector<resources::Sample>& samples, Saves& saves);
  Status NextContinuousSegmentLocked(Saves& saves);
  Result<std::unique_ptr<SamplesFile>> OpenSamplesFileLocked();
  // Writes the file's pending records; on a failed write the file is cut back
  // to its last whole record.
  Status FlushLocked(SamplesFile& file);
  // Closes the signal's file and lists it in `segment` (no save).
  Status CloseSamplesFileLocked(resources::SignalID signal, SignalState& state,
                                ::benchmark::ContinuousSegment& segment);
  void RaiseChanges(const Saves& saves, const std::string& path);

  // Serialises writing to the disk; taken before mutex_, never while holding it.
  MonitoredMutex persistMutex_;
  mutable MonitoredMutex mutex_;
  // What the next Persist writes: the latest encoding of the descriptor, and
  // the sample files closed since the last write, still to be flushed.
  std::optional<std::string> stagedDescriptor_;
  std::vector<PosixFile> closedFiles_;
  std::string path_;
  ::benchmark::Benchmark bmk_;
  const StorageOptions options_;
  std::optional<::benchmark::ContinuousSegment> continuousSegment_;
  std::optional<resources::TimePoint> segmentFrom_;
  std::optional<resources::TimePoint> segmentTo_;
  // Per signal: last accepted time (kept for the storage's life) and open file.
  std::unordered_map<resources::SignalID, SignalState> signals_;
  // Scratch of the running WriteContinuousSamples call.
  std::vector<SignalState*> touched_;
  std::vector<Accepted> accepted_;
  std::vector<uint32_t> slotsWritten_;

  const std::shared_ptr<FilesCache> filesCache_ = std::make_shared<FilesCache>();
  mutable StorageChangeNotifier notifier_;
};

inline Result<std::shared_ptr<Storage>> NewStorage(const std::string& path, StorageOptions options = {}) {
  return Storage::New(path, options);
}
inline Result<std::shared_ptr<Storage>> LoadStorage(const std::string& path) { return Storage::Load(path); }

}  // namespace thraxel::recording
