#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "resources/error.h"
#include "resources/monitored_mutex.h"
#include "resources/sample.h"
#include "services/recording/files_cache.h"

namespace thraxel::recording {

// A read position in the continuous data of one signal of one segment.
struct ContinuousSamplesCursor {
  resources::SignalID signalID = 0;
  int segmentIndex = 0;
  // Position in the signal's list of sample files.
  int fileIndex = 0;
  // Byte offset in that file; -1 once the last file is exhausted.
  int64_t fileOffset = 0;

  bool operator==(const ContinuousSamplesCursor&) const = default;
};

// Reads the records of one signal's sample files in order, in blocks of
// kBlockSize bytes read at the cursor's position.
class ContinuousDataReader {
 public:
  static constexpr std::size_t kBlockSize = 100000;

  // `fileNames` are the full paths of the signal's files, in listed order.
  ContinuousDataReader(ContinuousSamplesCursor cursor, std::vector<std::string> fileNames,
                       std::shared_ptr<FilesCache> filesCache);
  ContinuousDataReader(const ContinuousDataReader&) = delete;
  ContinuousDataReader& operator=(const ContinuousDataReader&) = delete;

  // The next sample: true with `out` set, false at the end of the data. A
  // record cut short by the end of its file, or one that does not decode, is
  // an error naming the file and the record's offset.
  Result<bool> Next(resources::Sample& out);

  // Appends up to `max` samples to `out` and returns how many; 0 only at the
  // end of the data. Samples read before an error stay in `out`.
  Result<std::size_t> NextBatch(std::vector<resources::Sample>& out, std::size_t max);

  // The position of the next unread record.
  ContinuousSamplesCursor Cursor() const;

 private:
  enum class Step { kSample, kEnd, kError };
  Step NextLocked(resources::Sample& out, Error& error);
  // Makes at least `need` unread bytes of the current file available; false
  // when the file ends first (or on error, with `error` set).
  bool FillLocked(std::size_t need, bool& failed, Error& error);

  mutable MonitoredMutex mutex_;
  ContinuousSamplesCursor cursor_;  // fileOffset: file offset of buffer_[0]
  const std::vector<std::string> fileNames_;
  const std::shared_ptr<FilesCache> filesCache_;
  std::shared_ptr<const PosixFile> file_;
  std::vector<uint8_t> buffer_;
  std::size_t next_ = 0;  // next unread byte in buffer_
  std::size_t end_ = 0;   // bytes held in buffer_
};

}  // namespace thraxel::recording
