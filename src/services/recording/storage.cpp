/*
 * Keeps one test folder: the decoded descriptor in memory, the sample files that continuous data
 * goes to, and the work still to be written. Each change edits the descriptor under mutex_ and
 * stages a fresh encoding with SaveLocked. Finish then announces the change and, when the options
 * ask for it, writes it through PersistHeld. PersistHeld runs under persistMutex_; it takes the
 * staged work out under mutex_ and does the disk work without that lock, so writing calls are not
 * held up by flushes.
 */
#include "services/recording/storage.h"

#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include "resources/log.h"
#include "services/recording/continuous_record.h"
#include "services/recording/random_uuid.h"
#include "services/recording/time_format.h"
#include "services/recording/timestamp_conversion.h"

namespace thraxel::recording {
namespace {

std::string DescriptorPath(const std::string& folder) { return folder + "/" + kDescriptorFileName; }

// The number of whole records at the start of `bytes[0, size)` and the length
// they take.
std::pair<uint32_t, std::size_t> WholeRecords(const std::string& bytes, std::size_t size) {
  uint32_t count = 0;
  std::size_t at = 0;
  // Each record is one length byte followed by that many bytes. Example: bytes 03 x x x 05 … with
  // size 7: the first record ends at 4, and the second would end at 10 > 7, so the result is {1,
  // 4}.
  while (at < size) {
    const std::size_t next = at + 1 + static_cast<uint8_t>(bytes[at]);
    if (next > size) break;
    at = next;
    ++count;
  }
  return {count, at};
}

// A descriptor names its sample files by UUID; anything else (such as a path
// leading out of the test folder) comes from a damaged file.
bool IsFileUuid(const std::string& uuid) {
  // Only hex digits and '-' pass, so a name cannot hold '/' or '.', and the path built from it
  // stays in the test folder; an empty name fails.
  if (uuid.empty()) return false;
  for (const char c : uuid) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

}  // namespace

bool EncodeDescriptor(const ::benchmark::Benchmark& bmk, std::string& out) {
  out.clear();
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!bmk.SerializeToCodedStream(&coded)) return false;
  }
  return true;
}

Storage::Storage(Private, std::string path, ::benchmark::Benchmark bmk, StorageOptions options)
    : path_(std::move(path)), bmk_(std::move(bmk)), options_(options) {}

Storage::~Storage() {
  MonitoredLock persisting(persistMutex_);
  {
    Saves saves;
    MonitoredLock guard(mutex_);
    // An open segment is closed so that its files are listed in the descriptor written below.
    if (continuousSegment_) {
      Status closed = NextContinuousSegmentLocked(saves);
      if (!closed.ok()) LOG("{}: {}", path_, closed.Message());
    }
  }
  Status persisted = PersistHeld();
  if (!persisted.ok()) LOG("{}: {}", path_, persisted.Message());
}

Result<std::shared_ptr<Storage>> Storage::New(const std::string& path, StorageOptions options) {
  ::benchmark::Benchmark bmk;
  bmk.set_version(kFormatVersion);
  bmk.set_uuid(NewRandomUuid());
  bmk.mutable_snapshot();

  bool created = false;
  // created tells a folder made just now apart from one that was already there.
  Status made = MakeFolder(path, created);
  if (!created) {
    // Anything already at the path, folder or not, is never touched.
    std::error_code ec;
    // symlink_status also counts a dangling link or a plain file, so a test is created only where
    // nothing exists at the path.
    if (made.ok() || std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      return Error("the folder already exists: " + path);
    }
    return made.error();
  }

  auto storage = std::make_shared<Storage>(Private{}, path, std::move(bmk), options);
  Saves saves;
  Status saved;
  {
    // The first save is staged and written like any later one, taking persistMutex_ before mutex_.
    MonitoredLock persisting(storage->persistMutex_);
    {
      MonitoredLock guard(storage->mutex_);
      saved = storage->SaveLocked(saves);
    }
    if (saved.ok()) saved = storage->PersistHeld();
  }
  // Clearing the staged bytes also keeps the destructor's PersistHeld from recreating the removed
  // folder through MakeFolder.
  if (!saved.ok()) {
    {
      MonitoredLock guard(storage->mutex_);
      storage->stagedDescriptor_.reset();  // nothing left to write back
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return saved.error();
  }
  // The first save is announced only once the folder is on the disk.
  storage->RaiseChanges(saves, path);
  return storage;
}

Result<std::shared_ptr<Storage>> Storage::Load(const std::string& path) {
  const std::string file = DescriptorPath(path);
  Result<std::string> bytes = ReadWholeFile(file, kMaxDescriptorBytes);
  if (!bytes.ok()) return bytes.error();
  ::benchmark::Benchmark bmk;
  bool decoded = false;
  {
    // A damaged file is reported by the error below; keep the library from
    // writing its own complaints to standard error.
    google::protobuf::LogSilencer quiet;
    decoded = bmk.ParseFromString(*bytes);
  }
  if (!decoded) return Error("unable to decode " + file + ": the file is damaged");
  // A loaded test gets default options and no open segment. Its signals' last times start empty,
  // so ordering is checked only against samples written through this object.
  return std::make_shared<Storage>(Private{}, path, std::move(bmk), StorageOptions{});
}

std::string Storage::Uuid() const {
  MonitoredLock guard(mutex_);
  return bmk_.uuid();
}

std::string Storage::Path() const {
  MonitoredLock guard(mutex_);
  return path_;
}

std::string Storage::Title() const {
  MonitoredLock guard(mutex_);
  return bmk_.title();
}

Status Storage::SetTitle(const std::string& title) {
  // Measured in bytes: a title of exactly 100 bytes is accepted.
  if (title.size() > kMaxTitleBytes) return Error("title must be less than 100 characters");
  Saves saves;
  Status result;
  std::string path;
  {
    MonitoredLock guard(mutex_);
    bmk_.set_title(title);
    result = SaveLocked(saves);
    // The path is copied under the lock because Move can change path_, and Finish runs without the
    // lock.
    path = path_;
  }
  return Finish(std::move(result), saves, path);
}

int32_t Storage::Version() const {
  MonitoredLock guard(mutex_);
  return bmk_.version();
}

::benchmark::System Storage::Snapshot() const {
  MonitoredLock guard(mutex_);
  return bmk_.snapshot();
}

Status Storage::SetSnapshot(const ::benchmark::System& snapshot) {
  Saves saves;
  Status result;
  std::string path;
  {
    MonitoredLock guard(mutex_);
    *bmk_.mutable_snapshot() = snapshot;
    result = SaveLocked(saves);
    path = path_;
  }
  return Finish(std::move(result), saves, path);
}

resources::TimePoint Storage::StartTime() const {
  MonitoredLock guard(mutex_);
  // Only the first entry of each list is compared, and only closed segments count, not the open
  // one. With no samples at all, the result is kZeroTimePoint.
  std::optional<resources::TimePoint> start;
  if (bmk_.manual_samples_size() > 0) start = FromProto(bmk_.manual_samples(0).sample_time());
  if (bmk_.continuous_segments_size() > 0) {
    const resources::TimePoint from = FromProto(bmk_.continuous_segments(0).from_time());
    if (!start || from < *start) start = from;
  }
  return start.value_or(kZeroTimePoint);
}

resources::TimePoint Storage::EndTime() const {
  MonitoredLock guard(mutex_);
  std::optional<resources::TimePoint> end;
  if (const int n = bmk_.manual_samples_size(); n > 0) end = FromProto(bmk_.manual_samples(n - 1).sample_time());
  if (const int n = bmk_.continuous_segments_size(); n > 0) {
    const resources::TimePoint to = FromProto(bmk_.continuous_segments(n - 1).to_time());
    if (!end || to > *end) end = to;
  }
  return end.value_or(kZeroTimePoint);
}

int Storage::ManualSamplesCount() const {
  MonitoredLock guard(mutex_);
  return bmk_.manual_samples_size();
}

Result<std::vector<resources::SampleGroup>> Storage::LoadManualSamples() const {
  MonitoredLock guard(mutex_);
  std::vector<resources::SampleGroup> groups;
  groups.reserve(static_cast<std::size_t>(bmk_.manual_samples_size()));
  for (const auto& manual : bmk_.manual_samples()) {
    std::vector<resources::Sample> samples;
    samples.reserve(static_cast<std::size_t>(manual.samples_size()));
    for (const auto& sample : manual.samples()) samples.push_back(FromProto(sample));
    groups.emplace_back(FromProto(manual.sample_time()), std::move(samples));
  }
  return groups;
}

std::vector<std::shared_ptr<const ::thraxel::recording::Segment>> Storage::ContinuousSegments() const {
  MonitoredLock guard(mutex_);
  std::vector<std::shared_ptr<const ::thraxel::recording::Segment>> segments;
  segments.reserve(static_cast<std::size_t>(bmk_.continuous_segments_size()));
  // Only closed segments are listed; the open one is reached through Segment().
  for (const auto& segment : bmk_.continuous_segments()) segments.push_back(NewSegmentView(segment));
  return segments;
}

std::shared_ptr<const ::thraxel::recording::Segment> Storage::Segment() const {
  MonitoredLock guard(mutex_);
  if (!continuousSegment_) return nullptr;
  return NewSegmentView(*continuousSegment_);
}

Status Storage::WriteManualSamples(resources::TimePoint time, const std::vector<resources::Sample>& samples) {
  if (samples.empty()) return Error("no samples to write");
  Saves saves;
  Status result;
  std::string path;
  {
    MonitoredLock guard(mutex_);
    // The limit is checked under the same lock as the append, so two callers cannot both pass it
    // at 511.
    if (bmk_.manual_samples_size() >= kMaxManualSamples) return Error("maximum manual samples reached");
    ::benchmark::ManualSample* manual = bmk_.add_manual_samples();
    ToProto(time, manual->mutable_sample_time());
    manual->mutable_samples()->Reserve(static_cast<int>(samples.size()));
    for (const resources::Sample& sample : samples) ToProto(sample, manual->add_samples());
    result = SaveLocked(saves);
    path = path_;
  }
  return Finish(std::move(result), saves, path);
}

Status Storage::WriteContinuousSamples(const std::vector<resources::Sample>& samples) {
  // An empty batch succeeds without opening a segment or saving.
  if (samples.empty()) return OkStatus();
  Saves saves;
  Status result;
  std::string path;
  {
    MonitoredLock guard(mutex_);
    result = WriteContinuousLocked(samples, saves);
    path = path_;
  }
  return Finish(std::move(result), saves, path);
}

Status Storage::WriteContinuousLocked(const std::vector<resources::Sample>& samples, Saves& saves) {
  if (!continuousSegment_) {
    // The limit counts closed segments; opening a segment resets its time range.
    if (bmk_.continuous_segments_size() >= kMaxClosedSegments) return Error("maximum number of segments reached");
    continuousSegment_.emplace();
    segmentFrom_.reset();
    segmentTo_.reset();
  }

  // Records are gathered per file and each file gets one write at the end of
  // the call (or before it is closed for being full).
  touched_.clear();
  accepted_.clear();
  slotsWritten_.clear();
  Status failure;
  // Each record is encoded here, at most kMaxContinuousRecordLength bytes, then appended to its
  // file's pending bytes.
  uint8_t record[kMaxContinuousRecordLength];
  for (const resources::Sample& sample : samples) {
    // A signal seen for the first time gets a state here, which stays for the storage's life.
    SignalState& state = signals_[sample.SignalID()];
    state.id = sample.SignalID();
    const resources::TimePoint time = sample.Timestamp();
    // last already includes samples accepted earlier in this call, so a batch must also rise
    // within itself. The break leaves the earlier samples pending, and they are still flushed
    // below.
    if (state.hasLast && time <= state.last) {
      failure = Error(fmt::format("continuous data must be saved with timestamps in ascending order. Last: {} New: {}",
                                  FormatLocalTime(state.last), FormatLocalTime(time)));
      break;
    }
    // A signal's first record in this call saves its previous last time, which the replay below
    // starts from.
    if (!state.touched) {
      state.touched = true;
      state.hadLast = state.hasLast;
      state.lastBefore = state.last;
      touched_.push_back(&state);
    }
    state.hasLast = true;
    state.last = time;

    const std::size_t length = EncodeContinuousRecord(sample, record);
    // A record that would push the file over the limit first flushes and closes it. Example: limit
    // 100, 90 written, 6 pending, record 5: 101 > 100, so the file is listed and the record goes
    // to a new file. A fresh file takes a record of any length.
    if (state.file && state.file->writtenBytes + state.file->pending.size() + length > options_.maxSampleFileBytes) {
      failure = FlushLocked(*state.file);
      if (!failure.ok()) break;
      failure = CloseSamplesFileLocked(sample.SignalID(), state, *continuousSegment_);
      const Status saved = SaveLocked(saves);
      if (failure.ok()) failure = saved;
      if (!failure.ok()) break;
    }
    if (!state.file) {
      Result<std::unique_ptr<SamplesFile>> opened = OpenSamplesFileLocked();
      if (!opened.ok()) {
        failure = opened.error();
        break;
      }
      state.file = std::move(*opened);
    }
    SamplesFile& file = *state.file;
    // Each batch of pending records gets its own slot in slotsWritten_, where FlushLocked stores
    // how many of them reached the file. A file closed mid-call and the file that follows it use
    // different slots.
    if (file.pendingSamples == 0) {
      file.slot = slotsWritten_.size();
      slotsWritten_.push_back(0);
    }
    // index is the sample's place in its batch, compared below with the number of records that
    // batch wrote.
    accepted_.push_back({&state, file.slot, file.pendingSamples, time});
    file.pending.append(reinterpret_cast<const char*>(record), length);
    ++file.pendingSamples;
  }

  // Every touched file is flushed even after a failure, so records accepted before the failure
  // still reach the disk; the first error is kept.
  for (SignalState* state : touched_) {
    state->touched = false;
    if (!state->file) continue;
    Status flushed = FlushLocked(*state->file);
    if (!flushed.ok() && failure.ok()) failure = std::move(flushed);
    if (state->file->damaged) {
      // Listed with its whole records; the signal goes on in a new file.
      Status closed = CloseSamplesFileLocked(state->id, *state, *continuousSegment_);
      Status saved = SaveLocked(saves);
      if (failure.ok()) failure = closed.ok() ? saved : closed;
    }
  }

  // Each signal's last accepted time and the segment's times, in the order of
  // the call, over the samples that reached their files: a sample that did not
  // may be written again.
  for (SignalState* state : touched_) {
    state->hasLast = state->hadLast;
    state->last = state->lastBefore;
  }
  // Example: for a batch of 5 whose flush wrote 3 whole records, indices 0 to 2 are replayed;
  // samples 3 and 4 leave neither a last time nor a segment time.
  for (const Accepted& sample : accepted_) {
    if (sample.index >= slotsWritten_[sample.slot]) continue;
    sample.signal->hasLast = true;
    sample.signal->last = sample.time;
    if (!segmentTo_ || sample.time > *segmentTo_) segmentTo_ = sample.time;
    // The first written sample of a fresh segment sets both ends of the range to its time.
    if (!segmentFrom_) segmentFrom_ = segmentTo_;
  }
  if (segmentFrom_) ToProto(*segmentFrom_, continuousSegment_->mutable_from_time());
  if (segmentTo_) ToProto(*segmentTo_, continuousSegment_->mutable_to_time());
  return failure;
}

Status Storage::FlushLocked(SamplesFile& file) {
  if (file.pendingSamples == 0) return OkStatus();
  std::size_t written = 0;
  Status status = file.writer.WriteAll(file.pending.data(), file.pending.size(), written);
  uint32_t whole = file.pendingSamples;
  std::size_t wholeBytes = written;
  if (!status.ok()) {
    // Keep the file a clean run of records: cut a partly written one off.
    std::tie(whole, wholeBytes) = WholeRecords(file.pending, written);
    // If the cut fails, the partial bytes stay counted so that writtenBytes matches the file, and
    // damaged keeps any further record from following them.
    if (wholeBytes != written && !file.writer.Truncate(file.writtenBytes + wholeBytes).ok()) {
      wholeBytes = written;
      file.damaged = true;
    }
  }
  file.writtenBytes += wholeBytes;
  file.writtenSamplesCount += whole;
  slotsWritten_[file.slot] = whole;
  // Pending records are dropped either way; those that did not reach the file are left out by the
  // replay in WriteContinuousLocked.
  file.pending.clear();
  file.pendingSamples = 0;
  return status;
}

Result<std::unique_ptr<Storage::SamplesFile>> Storage::OpenSamplesFileLocked() {
  auto file = std::make_unique<SamplesFile>();
  file->uuid = NewRandomUuid();
  // NewContinuousDataReader rebuilds this same c-<uuid>.bin name from the listed UUID; O_TRUNC
  // starts the file empty.
  Result<PosixFile> opened = PosixFile::Open(path_ + "/c-" + file->uuid + ".bin", O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!opened.ok()) return opened.error();
  file->writer = std::move(*opened);
  return file;
}

Status Storage::CloseSamplesFileLocked(resources::SignalID signal, SignalState& state,
                                       ::benchmark::ContinuousSegment& segment) {
  // The file is flushed to the disk and closed by the next Persist, before
  // the descriptor that lists it is written.
  auto& files = (*segment.mutable_signal_sample_files())[static_cast<int32_t>(signal)];
  ::benchmark::SampleFile* listed = files.add_files();
  listed->set_uuid(state.file->uuid);
  listed->set_samples_count(state.file->writtenSamplesCount);
  closedFiles_.push_back(std::move(state.file->writer));
  state.file.reset();
  return OkStatus();
}

Status Storage::NextContinuousSegment() {
  Saves saves;
  Status result;
  std::string path;
  {
    MonitoredLock guard(mutex_);
    result = NextContinuousSegmentLocked(saves);
    path = path_;
  }
  return Finish(std::move(result), saves, path);
}

Status Storage::NextContinuousSegmentLocked(Saves& saves) {
  if (!continuousSegment_) return OkStatus();
  ::benchmark::ContinuousSegment* segment = bmk_.add_continuous_segments();
  *segment = std::move(*continuousSegment_);
  // The open segment is moved into the descriptor before its files are listed, so they land in
  // that new entry. signals_ keeps the last times, so ordering holds across segments.
  continuousSegment_.reset();
  segmentFrom_.reset();
  segmentTo_.reset();
  Status first;
  for (auto& [signal, state] : signals_) {
    if (!state.file) continue;
    Status closed = CloseSamplesFileLocked(signal, state, *segment);
    if (!closed.ok() && first.ok()) first = std::move(closed);
  }
  Status saved = SaveLocked(saves);
  return first.ok() ? saved : first;
}

Status Storage::CloseSegmentAndPersistHeld() {
  Saves saves;
  Status closed;
  std::string path;
  {
    MonitoredLock guard(mutex_);
    closed = NextContinuousSegmentLocked(saves);
    path = path_;
  }
  // The close's changes are announced before the write, and a close error outranks a write error.
  RaiseChanges(saves, path);
  Status persisted = PersistHeld();
  return closed.ok() ? persisted : closed;
}

Status Storage::Close() {
  filesCache_->Close();
  MonitoredLock persisting(persistMutex_);
  return CloseSegmentAndPersistHeld();
}

Status Storage::Delete() {
  filesCache_->Close();
  MonitoredLock persisting(persistMutex_);
  MonitoredLock guard(mutex_);
  // Everything is about to go: nothing is listed or flushed.
  for (auto& [signal, state] : signals_) state.file.reset();
  continuousSegment_.reset();
  segmentFrom_.reset();
  segmentTo_.reset();
  // After these resets, a later Persist or the destructor finds nothing to write, so the removed
  // folder is not made again.
  stagedDescriptor_.reset();
  closedFiles_.clear();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) return Error(fmt::format("remove {}: {}", path_, ec.message()));
  return OkStatus();
}

Status Storage::Move(const std::string& destination) {
  filesCache_->Close();
  // Held to the end, so that no write of the descriptor goes to the old path.
  MonitoredLock persisting(persistMutex_);
  if (Status closed = CloseSegmentAndPersistHeld(); !closed.ok()) return closed;
  MonitoredLock guard(mutex_);
  // Runs with both locks held, so no save or write sees the folder between the rename and the new
  // path_.
  if (std::rename(path_.c_str(), destination.c_str()) != 0) {
    return FileError("rename", path_ + " " + destination, errno);
  }
  path_ = destination;
  // With syncSaves, the destination's parent folder goes through the configured flush.
  if (options_.syncSaves) FlushParentFolder(destination, options_.flush);
  return OkStatus();
}

Result<std::unique_ptr<ContinuousDataReader>> Storage::NewContinuousDataReader(ContinuousSamplesCursor cursor) const {
  MonitoredLock guard(mutex_);
  // Only closed segments can be read; the open one is not in bmk_ yet.
  if (cursor.segmentIndex < 0 || cursor.segmentIndex >= bmk_.continuous_segments_size()) {
    return Error("invalid segment index");
  }
  const auto& files = bmk_.continuous_segments(cursor.segmentIndex).signal_sample_files();
  const auto it = files.find(static_cast<int32_t>(cursor.signalID));
  if (it == files.end() || it->second.files_size() == 0) return Error("unable to locate signal id data file");
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(it->second.files_size()));
  for (const auto& file : it->second.files()) {
    // A single listed UUID that fails IsFileUuid refuses the whole reader.
    if (!IsFileUuid(file.uuid())) return Error("invalid sample file name: " + file.uuid());
    names.push_back(path_ + "/c-" + file.uuid() + ".bin");
  }
  return std::make_unique<ContinuousDataReader>(cursor, std::move(names), filesCache_);
}

Status Storage::SaveLocked(Saves& saves) {
  std::string bytes;
  if (!EncodeDescriptor(bmk_, bytes)) return Error("unable to encode the test descriptor");
  // Replaces any earlier staged encoding, so Persist writes only the latest one; the count tells
  // RaiseChanges how many saves the call made.
  stagedDescriptor_ = std::move(bytes);
  ++saves.count;
  return OkStatus();
}

Status Storage::Finish(Status result, const Saves& saves, const std::string& path) {
  RaiseChanges(saves, path);
  if (!options_.persistEachCall) return result;
  // Without persistEachCall, the owner's later Persist writes the staged work. A persist error is
  // returned only when the call itself succeeded.
  Status persisted = Persist();
  return result.ok() ? persisted : result;
}

Status Storage::Persist() {
  MonitoredLock persisting(persistMutex_);
  return PersistHeld();
}

Status Storage::PersistHeld() {
  std::optional<std::string> descriptor;
  std::vector<PosixFile> files;
  std::string path;
  {
    MonitoredLock guard(mutex_);
    // The staged work is swapped out under mutex_ and written without it, so writing calls can
    // stage more in the meantime.
    descriptor.swap(stagedDescriptor_);
    files.swap(closedFiles_);
    path = path_;
  }
  // When syncSaves is off, an empty flush is used, and the flush ? test below skips the per-file
  // sync.
  static const DiskFlush kNoFlush;
  const DiskFlush& flush = options_.syncSaves ? options_.flush : kNoFlush;
  // The sample files first: a descriptor on the disk never lists samples that
  // are not. A file is listed even when this fails: its records were written
  // and must not drop out of the descriptor.
  Status first;
  for (PosixFile& file : files) {
    Status synced = flush ? flush(file.Fd(), file.Path()) : OkStatus();
    Status closed = file.Close();
    if (first.ok()) first = synced.ok() ? std::move(closed) : std::move(synced);
  }
  if (!descriptor) return first;
  bool created = false;
  // The folder is made again if it is missing; the parent of a newly made folder goes through the
  // flush.
  Status written = MakeFolder(path, created);
  if (written.ok()) written = ReplaceFile(DescriptorPath(path), *descriptor, flush);
  if (created) FlushParentFolder(path, flush);
  if (!written.ok()) {
    // Tried again by the next Persist, unless a newer one is staged by then.
    MonitoredLock guard(mutex_);
    // Closed sample files are not staged again: they were closed above whatever the outcome.
    if (!stagedDescriptor_) stagedDescriptor_ = std::move(descriptor);
    if (first.ok()) first = std::move(written);
  }
  return first;
}

void Storage::RaiseChanges(const Saves& saves, const std::string& path) { notifier_.Raise(saves.count, path); }

}  // namespace thraxel::recording
