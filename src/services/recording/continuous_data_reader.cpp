/*
 * Decodes one signal's continuous samples from its sample files in order; each record is one
 * length byte followed by that many bytes of encoded sample. Next and NextBatch take the lock and
 * step through NextLocked, which calls FillLocked to top up a sliding buffer. That buffer is read
 * from files opened through the shared files cache, and Cursor reports where reading would resume.
 */
#include "services/recording/continuous_data_reader.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "services/recording/continuous_record.h"

namespace thraxel::recording {

ContinuousDataReader::ContinuousDataReader(ContinuousSamplesCursor cursor, std::vector<std::string> fileNames,
                                           std::shared_ptr<FilesCache> filesCache)
    : cursor_(cursor), fileNames_(std::move(fileNames)), filesCache_(std::move(filesCache)), buffer_(kBlockSize) {}

Result<bool> ContinuousDataReader::Next(resources::Sample& out) {
  MonitoredLock guard(mutex_);
  Error error("");
  switch (NextLocked(out, error)) {
    case Step::kSample:
      return true;
    case Step::kEnd:
      return false;
    case Step::kError:
      break;
  }
  return error;
}

Result<std::size_t> ContinuousDataReader::NextBatch(std::vector<resources::Sample>& out, std::size_t max) {
  MonitoredLock guard(mutex_);
  Error error("");
  std::size_t count = 0;
  resources::Sample sample;
  while (count < max) {
    const Step step = NextLocked(sample, error);
    if (step == Step::kEnd) break;
    if (step == Step::kError) return error;
    out.push_back(sample);
    ++count;
  }
  return count;
}

ContinuousSamplesCursor ContinuousDataReader::Cursor() const {
  MonitoredLock guard(mutex_);
  ContinuousSamplesCursor cursor = cursor_;
  // fileOffset is the offset of buffer_[0], so adding the consumed bytes gives the next record's
  // offset: 1000 plus next_ 37 is 1037. The end marker -1 is left unchanged.
  if (cursor.fileOffset >= 0) cursor.fileOffset += static_cast<int64_t>(next_);
  return cursor;
}

ContinuousDataReader::Step ContinuousDataReader::NextLocked(resources::Sample& out, Error& error) {
  for (;;) {
    if (cursor_.fileOffset < 0) return Step::kEnd;
    bool failed = false;
    // An empty buffer needs one byte for the next length. Running out here without an error means
    // the file ended on a record boundary.
    if (next_ == end_ && !FillLocked(1, failed, error)) {
      if (failed) return Step::kError;
      // The file ended between two records: go on with the next one.
      file_.reset();
      next_ = end_ = 0;
      ++cursor_.fileIndex;
      cursor_.fileOffset = 0;
      if (cursor_.fileIndex >= static_cast<int>(fileNames_.size())) cursor_.fileOffset = -1;
      continue;
    }
    const std::size_t length = buffer_[next_];
    // A record needs its length byte plus length more bytes; if the file ends before they arrive,
    // the record is cut short.
    if (end_ - next_ - 1 < length && !FillLocked(1 + length, failed, error)) {
      if (!failed) {
        error = Error(fmt::format("truncated sample record at byte {} of {}", cursor_.fileOffset + next_,
                                  fileNames_[cursor_.fileIndex]));
      }
      return Step::kError;
    }
    if (!DecodeContinuousSample(buffer_.data() + next_ + 1, length, out)) {
      error = Error(fmt::format("unable to decode the sample record at byte {} of {}", cursor_.fileOffset + next_,
                                fileNames_[cursor_.fileIndex]));
      return Step::kError;
    }
    next_ += 1 + length;
    return Step::kSample;
  }
}

bool ContinuousDataReader::FillLocked(std::size_t need, bool& failed, Error& error) {
  failed = false;
  if (cursor_.fileIndex < 0 || cursor_.fileIndex >= static_cast<int>(fileNames_.size())) {
    failed = true;
    error = Error("invalid file index");
    return false;
  }
  if (!file_) {
    Result<std::shared_ptr<const PosixFile>> opened = filesCache_->Open(fileNames_[cursor_.fileIndex]);
    if (!opened.ok()) {
      failed = true;
      error = opened.error();
      return false;
    }
    file_ = std::move(*opened);
  }
  // Consumed bytes are dropped from the front. With fileOffset 0, next_ 99990 and end_ 100000, the
  // 10 unread bytes move to buffer_[0] and fileOffset becomes 99990; the next read then starts at
  // file offset 100000, into buffer_[10].
  if (next_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + next_, end_ - next_);
    cursor_.fileOffset += static_cast<int64_t>(next_);
    end_ -= next_;
    next_ = 0;
  }
  while (end_ < need) {
    Result<std::size_t> n =
        file_->ReadAt(buffer_.data() + end_, buffer_.size() - end_, static_cast<uint64_t>(cursor_.fileOffset) + end_);
    if (!n.ok()) {
      failed = true;
      error = n.error();
      return false;
    }
    // A read of zero bytes marks the end of the file; it returns false with failed left false.
    if (*n == 0) return false;
    end_ += *n;
  }
  return true;
}

}  // namespace thraxel::recording
