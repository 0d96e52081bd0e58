/*
 * Keeps the rows generated for each continuous query on disk in one folder: one time file per
 * query plus one value file per signal, where every file holds one fixed-size record per row, so
 * row n sits at n times the record size. Per-query rows, progress and errors live in three maps
 * keyed by QueryParameters and guarded by one mutex. A query's percent must be set (to 0) before
 * AppendResult. Setting it to 100 closes the files. ReadResult flushes the buffered writes and
 * reads rows by position. Cancel, ForgetTest and the destructor unlink the files.
 */
#include "services/recording/continuous_query_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include "resources/log.h"
#include "services/recording/posix_file.h"
#include "services/recording/random_uuid.h"

namespace thraxel::recording {
namespace {

namespace fs = std::filesystem;

// A time record holds the row's offset from Rows::start as 8 little-endian bytes.
constexpr std::size_t kTimeRecordSize = 8;
// A value record is one flag byte followed by the 4 bytes of the float's bit pattern.
constexpr std::size_t kValueRecordSize = 5;
// Flag 0 marks a row in which the signal had no sample; ReadResult skips such records.
constexpr uint8_t kFlagNoSample = 0;
constexpr uint8_t kFlagInactive = 1;
constexpr uint8_t kFlagActive = 2;

// Writes the low `bytes` bytes, least significant first: 0x0102 with 2 bytes gives {0x02, 0x01}.
void PutLittleEndian(uint8_t* out, uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Inverse of PutLittleEndian: {0x02, 0x01} gives 0x0102.
uint64_t GetLittleEndian(const uint8_t* in, std::size_t bytes) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

// Reads up to `records` records of `size` bytes at record `first` of the file;
// returns the number of whole records read.
Result<std::size_t> ReadRecords(const std::string& path, uint64_t first, std::size_t records, std::size_t size,
                                std::vector<uint8_t>& out) {
  // Reading goes through a descriptor of its own, opened by path, rather than through the
  // CacheFile the rows are being written with.
  Result<PosixFile> file = PosixFile::Open(path, O_RDONLY);
  if (!file.ok()) return file.error();
  // The buffer is sized for the full request; bytes past a short read stay in it but are excluded
  // by the returned count.
  out.resize(records * size);
  Result<std::size_t> read = file->ReadAt(out.data(), out.size(), first * size);
  if (Status closed = file->Close(); !closed.ok()) LOG("{}", closed.Message());
  if (!read.ok()) return read.error();
  // Integer division drops a trailing record that is only partly written: 13 bytes of 5-byte
  // records gives 2.
  return *read / size;
}

}  // namespace

bool QueryParameters::operator<(const QueryParameters& other) const {
  return std::forward_as_tuple(testUuid, continuousSegmentIndex, resampleStep,
                               std::bit_cast<uint32_t>(lowPassFilterCutoffHz)) <
         std::forward_as_tuple(other.testUuid, other.continuousSegmentIndex, other.resampleStep,
                               std::bit_cast<uint32_t>(other.lowPassFilterCutoffHz));
}

ContinuousQueryCache::ContinuousQueryCache(std::string folder) : folder_(std::move(folder)) {
  std::error_code ec;
  fs::remove_all(folder_, ec);
  if (ec) LOG("Unable to empty the cache folder {}: {}", folder_, ec.message());
  // `created` is an output of MakeFolder that is not used here; failures are only logged.
  bool created = false;
  if (Status made = MakeFolder(folder_, created); !made.ok()) LOG("{}", made.Message());
}

// Runs without the mutex, so no other thread may still be calling into the cache.
ContinuousQueryCache::~ContinuousQueryCache() {
  for (auto& [query, rows] : data_) RemoveFiles(*rows);
}

Status ContinuousQueryCache::SetCacheCompletionPercent(const QueryParameters& query, float percent) {
  // Range checks run before locking; an out-of-range percent ends the process.
  if (percent < 0) log::Panic(fmt::format("Percent should not be below 0: {}", percent));
  if (percent > 100) log::Panic(fmt::format("Percent should not be above 100: {}", percent));
  std::lock_guard guard(mutex_);
  // The percent is stored even when no rows exist yet, which is what lets AppendResult accept the
  // first block.
  percent_[query] = percent;
  if (percent != 100) return OkStatus();
  auto it = data_.find(query);
  // There is nothing to close if the query produced no rows or was already completed, so a
  // repeated 100 does nothing.
  if (it == data_.end() || it->second->closed) return OkStatus();
  Rows& rows = *it->second;
  // The query is marked closed before closing, so FlushLocked skips these files from now on even
  // if a close fails.
  rows.closed = true;
  Status first = rows.times->Close();
  for (ValueFile& value : rows.values) {
    Status closed = value.file.Close();
    // Every file is closed even after a failure; only the first failure is returned.
    if (first.ok() && !closed.ok()) first = closed;
  }
  return first;
}

void ContinuousQueryCache::SetCacheError(const QueryParameters& query, const Error& error) {
  LOG("Cache generating error: {}", error.Message());
  std::lock_guard guard(mutex_);
  // A later error replaces an earlier one for the same query.
  errors_.insert_or_assign(query, error);
}

std::optional<Error> ContinuousQueryCache::ErrorOf(const QueryParameters& query) const {
  std::lock_guard guard(mutex_);
  if (auto it = errors_.find(query); it != errors_.end()) return it->second;
  return std::nullopt;
}

ContinuousQueryCache::Progress ContinuousQueryCache::IsCaching(const QueryParameters& query) const {
  std::lock_guard guard(mutex_);
  auto it = percent_.find(query);
  // An untracked query gets the default Progress, whose percent is -1.
  if (it == percent_.end()) return {};
  auto rows = data_.find(query);
  // Rows is 0 while the percent is set but no block has been appended yet.
  return {it->second, rows == data_.end() ? 0 : rows->second->count};
}

bool ContinuousQueryCache::IsCached(const QueryParameters& query) const {
  std::lock_guard guard(mutex_);
  // A recorded error outweighs a percent of 100.
  if (errors_.contains(query)) return false;
  auto it = percent_.find(query);
  return it != percent_.end() && it->second == 100;
}

Status ContinuousQueryCache::AppendResult(const QueryParameters& query, const RowBlock& block) {
  std::lock_guard guard(mutex_);
  auto percent = percent_.find(query);
  if (percent == percent_.end()) {
    log::Panic("Implementation error: set completion percentage to 0 before adding values to the cache");
  }
  if (percent->second == 100) log::Panic("Implementation error: cache is already marked as completed");
  // operator[] inserts an empty slot; it is erased again if the time file cannot be created, so
  // data_ never keeps a null Rows that IsCaching or ReadResult would dereference.
  std::unique_ptr<Rows>& slot = data_[query];
  if (!slot) {
    auto rows = std::make_unique<Rows>();
    Result<CacheFile> times = CacheFile::Create(folder_ + "/" + NewRandomUuid() + ".bin");
    if (!times.ok()) {
      data_.erase(query);
      return times.error();
    }
    rows->times.emplace(std::move(*times));
    slot = std::move(rows);
  }
  // Rows are appended one at a time; if one fails, the rows before it stay appended and counted.
  for (std::size_t row = 0; row < block.Rows(); ++row) {
    if (Status appended = AppendRowLocked(*slot, block.Time(row), block.Samples(row)); !appended.ok()) {
      return appended;
    }
  }
  return OkStatus();
}

// A signal first seen at row rows.count gets rows.count empty records first, so its row n lines up
// with every other file: a signal appearing at row 3 starts with 15 bytes of flag-0 records.
Result<std::size_t> ContinuousQueryCache::AddValueFileLocked(Rows& rows, resources::SignalID signal) {
  Result<CacheFile> created = CacheFile::Create(folder_ + "/" + NewRandomUuid() + ".bin");
  if (!created.ok()) return created.error();
  const uint8_t empty[kValueRecordSize] = {kFlagNoSample, 0, 0, 0, 0};
  for (int64_t row = 0; row < rows.count; ++row) {
    if (Status written = created->Write(empty, sizeof empty); !written.ok()) {
      (void)created->Close();
      ::unlink(created->Path().c_str());
      return written.error();
    }
  }
  // The new file is inserted at its sorted position, and its index is returned so the caller's
  // walk continues at it.
  auto at = std::lower_bound(rows.values.begin(), rows.values.end(), signal,
                             [](const ValueFile& file, resources::SignalID id) { return file.signal < id; });
  at = rows.values.insert(at, ValueFile{signal, std::move(*created)});
  return static_cast<std::size_t>(at - rows.values.begin());
}

Status ContinuousQueryCache::AppendRowLocked(Rows& rows, resources::TimePoint time,
                                             std::span<const resources::Sample> samples) {
  // The first row fixes the base time, so its own offset is 0.
  if (rows.count == 0) rows.start = time;
  uint8_t record[kTimeRecordSize];
  // A row 1 ms after start is stored as 1000000.
  PutLittleEndian(record, static_cast<uint64_t>((time - rows.start).count()), kTimeRecordSize);
  if (Status written = rows.times->Write(record, kTimeRecordSize); !written.ok()) return written;

  // Samples and value files are both in signal ID order: walk them together.
  std::size_t file = 0;
  for (const resources::Sample& sample : samples) {
    // Files of signals that have no sample in this row get an empty record, so every file grows by
    // exactly one record per row.
    while (file < rows.values.size() && rows.values[file].signal < sample.SignalID()) {
      const uint8_t empty[kValueRecordSize] = {kFlagNoSample, 0, 0, 0, 0};
      if (Status written = rows.values[file].file.Write(empty, kValueRecordSize); !written.ok()) return written;
      ++file;
    }
    // A signal without a file is added here; the returned index points at the new file, which is
    // already filled for the earlier rows.
    if (file == rows.values.size() || rows.values[file].signal != sample.SignalID()) {
      Result<std::size_t> added = AddValueFileLocked(rows, sample.SignalID());
      if (!added.ok()) return added.error();
      file = *added;
    }
    uint8_t value[kValueRecordSize];
    value[0] = sample.Active() ? kFlagActive : kFlagInactive;
    // The raw bits are stored, so NaN payloads and -0.0 come back unchanged.
    PutLittleEndian(value + 1, std::bit_cast<uint32_t>(sample.Value()), 4);
    if (Status written = rows.values[file].file.Write(value, kValueRecordSize); !written.ok()) return written;
    ++file;
  }
  for (; file < rows.values.size(); ++file) {
    const uint8_t empty[kValueRecordSize] = {kFlagNoSample, 0, 0, 0, 0};
    if (Status written = rows.values[file].file.Write(empty, kValueRecordSize); !written.ok()) return written;
  }
  // Count rises only after every file holds this row's record.
  ++rows.count;
  return OkStatus();
}

Status ContinuousQueryCache::FlushLocked(Rows& rows) {
  // Once completion has closed the files, there is nothing left to flush.
  if (rows.closed) return OkStatus();
  if (Status flushed = rows.times->Flush(); !flushed.ok()) return flushed;
  for (ValueFile& value : rows.values) {
    if (Status flushed = value.file.Flush(); !flushed.ok()) return flushed;
  }
  return OkStatus();
}

Result<ContinuousQueryCache::Page> ContinuousQueryCache::ReadResult(const QueryParameters& query, uint64_t offset,
                                                                    int pageSize) {
  std::lock_guard guard(mutex_);
  auto it = data_.find(query);
  if (it == data_.end()) {
    LOG("No data generated yet");
    // With no rows yet, the page is empty with more set and total 0.
    return Page{{}, true, 0};
  }
  Rows& rows = *it->second;
  Page page;
  page.total = rows.count;
  const auto total = static_cast<uint64_t>(rows.count);
  // A negative pageSize is treated as 0.
  const auto size = static_cast<uint64_t>(std::max(pageSize, 0));
  auto percent = percent_.find(query);
  // Example: total 2500, offset 2000, size 1000 gives 3000 >= 2500, so more is false only once the
  // query is complete.
  page.more = percent == percent_.end() || percent->second != 100 || offset + size < total;
  // The page still carries total and more, but no rows.
  if (offset >= total) {
    LOG("Offset exceeds available data, total: {}, offset: {}", total, offset);
    return page;
  }
  // Rows still in the write buffers are made readable too.
  if (Status flushed = FlushLocked(rows); !flushed.ok()) return flushed.error();

  // Continuing the example, wanted is min(1000, 500) = 500.
  const std::size_t wanted = static_cast<std::size_t>(std::min(size, total - offset));
  std::vector<uint8_t> times;
  Result<std::size_t> complete = ReadRecords(rows.times->Path(), offset, wanted, kTimeRecordSize, times);
  if (!complete.ok()) return complete.error();
  std::size_t count = *complete;
  std::vector<std::vector<uint8_t>> values(rows.values.size());
  for (std::size_t file = 0; file < rows.values.size(); ++file) {
    Result<std::size_t> read =
        ReadRecords(rows.values[file].file.Path(), offset, wanted, kValueRecordSize, values[file]);
    if (!read.ok()) return read.error();
    // A record not completely written yet ends the page.
    count = std::min(count, *read);
  }

  // Count is the smallest number of whole records read across the time file and all value files.
  page.rows.reserve(count);
  for (std::size_t row = 0; row < count; ++row) {
    const auto nanos = static_cast<int64_t>(GetLittleEndian(times.data() + row * kTimeRecordSize, kTimeRecordSize));
    // The time is rebuilt as the base time plus the stored nanosecond offset.
    const resources::TimePoint time = rows.start + std::chrono::nanoseconds(nanos);
    std::vector<resources::Sample> samples;
    samples.reserve(rows.values.size());
    for (std::size_t file = 0; file < rows.values.size(); ++file) {
      const uint8_t* record = values[file].data() + row * kValueRecordSize;
      // Empty records are skipped, so a row lists only the signals that had a sample in it.
      if (record[0] == kFlagNoSample) continue;
      const auto value = std::bit_cast<float>(static_cast<uint32_t>(GetLittleEndian(record + 1, 4)));
      samples.emplace_back(rows.values[file].signal, time, record[0] == kFlagActive, value);
    }
    page.rows.emplace_back(time, std::move(samples));
  }
  return page;
}

void ContinuousQueryCache::Cancel(const QueryParameters& query) {
  // The rows are moved out under the lock and unlinked after it is released, so file removal does
  // not hold up other callers.
  std::unique_ptr<Rows> rows;
  {
    std::lock_guard guard(mutex_);
    errors_.erase(query);
    percent_.erase(query);
    if (auto it = data_.find(query); it != data_.end()) {
      rows = std::move(it->second);
      data_.erase(it);
    }
  }
  if (rows) RemoveFiles(*rows);
}

void ContinuousQueryCache::ForgetTest(const std::string& testUuid) {
  std::vector<std::unique_ptr<Rows>> removed;
  {
    std::lock_guard guard(mutex_);
    // A query counts as generating when its percent is below 100 and it has no recorded error.
    auto generating = [&](const QueryParameters& query) {
      auto it = percent_.find(query);
      return it != percent_.end() && it->second < 100 && !errors_.contains(query);
    };
    for (auto it = data_.begin(); it != data_.end();) {
      // The rows of generating queries stay in place.
      if (it->first.testUuid == testUuid && !generating(it->first)) {
        removed.push_back(std::move(it->second));
        it = data_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(percent_, [&](const auto& entry) {
      // Percent entries are removed only for complete or failed queries of the test.
      return entry.first.testUuid == testUuid && (entry.second >= 100 || errors_.contains(entry.first));
    });
    // Every error of the test is removed, including those of queries still generating.
    std::erase_if(errors_, [&](const auto& entry) { return entry.first.testUuid == testUuid; });
  }
  for (const auto& rows : removed) RemoveFiles(*rows);
}

void ContinuousQueryCache::RemoveFiles(Rows& rows) {
  // The close result is ignored; an unlink failure is logged with errno.
  auto remove = [](CacheFile& file) {
    (void)file.Close();
    if (::unlink(file.Path().c_str()) != 0) LOG("{}", FileError("unlink", file.Path(), errno).Message());
  };
  // Times is optional, so it is checked before removal.
  if (rows.times) remove(*rows.times);
  for (ValueFile& value : rows.values) remove(value.file);
}

}  // namespace thraxel::recording
