#include "services/recording/sample_file_scan.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "services/recording/continuous_record.h"
#include "services/recording/posix_file.h"

namespace thraxel::recording {

Result<SampleFileScan> ScanSampleFile(const std::string& path) {
  SampleFileScan scan;
  Result<PosixFile> file = OpenRegularFile(path, std::numeric_limits<uint64_t>::max(), scan.fileBytes);
  if (!file.ok()) return file.error();

  // Every record fits in a chunk many times over; a chunk is parsed up to its
  // last whole record and the next one starts there.
  std::vector<uint8_t> chunk(1 << 20);
  uint64_t position = 0;
  bool stopped = false;
  while (!stopped && position < scan.fileBytes) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), scan.fileBytes - position));
    Result<std::size_t> read = file->ReadAt(chunk.data(), wanted, position);
    if (!read.ok()) return read.error();
    const std::size_t size = *read;
    std::size_t at = 0;
    while (at < size) {
      const std::size_t length = chunk[at];
      if (at + 1 + length > size) break;
      resources::Sample sample;
      if (length == 0 || !DecodeContinuousSample(chunk.data() + at + 1, length, sample) ||
          (scan.records > 0 && (sample.SignalID() != scan.signal || sample.Timestamp() <= scan.last))) {
        stopped = true;
        break;
      }
      if (scan.records == 0) {
        scan.signal = sample.SignalID();
        scan.first = sample.Timestamp();
      }
      scan.last = sample.Timestamp();
      ++scan.records;
      at += 1 + length;
    }
    if (at == 0) break;  // a record cut short at the end (or the file shrank)
    position += at;
  }
  scan.validBytes = position;
  return scan;
}

}  // namespace thraxel::recording
