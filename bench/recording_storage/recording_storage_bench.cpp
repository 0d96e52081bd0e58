// Continuous recording throughput of the test storage.
//
// Write: batches of 100 samples over 20 signals (5 each), as the recorder
// hands them over, against the floor of writing the same bytes with one write
// per file and batch. Read: one signal's records decoded back, against a raw
// sequential read of the same file and against the general message parser.
//
// items_per_second is computed from the measuring thread's CPU time (system
// calls included), the cost on one core whatever else the machine is doing;
// the Time column shows the wall-clock time per iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "services/recording/continuous_record.h"
#include "services/recording/storage.h"

namespace {

namespace tb = thraxel::benchmark;
using thraxel::resources::Sample;
using thraxel::resources::TimePoint;

constexpr int kSignals = 20;
constexpr int kBatch = 100;

class Folder {
 public:
  Folder() {
    path_ = std::filesystem::temp_directory_path() /
            ("thraxel-storage-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TimePoint Start() { return TimePoint(std::chrono::seconds(1'714'564'800)); }

// Batch n: 5 samples of each of the 20 signals, 1 ms apart per signal.
void FillBatch(std::vector<Sample>& batch, int64_t n) {
  batch.clear();
  for (int i = 0; i < kBatch; ++i) {
    const int64_t step = n * (kBatch / kSignals) + i / kSignals;
    batch.emplace_back(i % kSignals + 1, Start() + std::chrono::microseconds(step * 1000 + i % kSignals), true,
                       static_cast<float>(step % 1000) * 0.01F + 12.0F);
  }
}

void BM_WriteContinuousSamples(benchmark::State& state) {
  Folder folder;
  auto storage = tb::NewStorage(folder.Path("test"));
  if (!storage.ok()) {
    state.SkipWithError(storage.Message().c_str());
    return;
  }
  std::vector<Sample> batch;
  int64_t n = 0;
  for (auto _ : state) {
    FillBatch(batch, n++);  // a few hundred nanoseconds of the batch's ~50 us
    thraxel::Status written = (*storage)->WriteContinuousSamples(batch);
    if (!written.ok()) state.SkipWithError(written.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  (void)(*storage)->Close();
}
BENCHMARK(BM_WriteContinuousSamples)->MinTime(2.0);

// The same batches encoded and written straight to 20 open files: one write
// per file and batch, the least any unbuffered recording can do.
void BM_WriteBaseline_RawWritePerFile(benchmark::State& state) {
  Folder folder;
  std::vector<int> fds;
  for (int s = 0; s < kSignals; ++s) {
    fds.push_back(
        ::open(folder.Path("raw-" + std::to_string(s)).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  }
  std::vector<Sample> batch;
  std::vector<std::string> pending(kSignals);
  int64_t n = 0;
  uint8_t record[tb::kMaxContinuousRecordLength];
  for (auto _ : state) {
    FillBatch(batch, n++);  // a few hundred nanoseconds of the batch's ~50 us
    for (const Sample& sample : batch) {
      const std::size_t length = tb::EncodeContinuousRecord(sample, record);
      pending[static_cast<std::size_t>(sample.SignalID() - 1)].append(reinterpret_cast<const char*>(record), length);
    }
    for (int s = 0; s < kSignals; ++s) {
      std::string& bytes = pending[static_cast<std::size_t>(s)];
      if (::write(fds[static_cast<std::size_t>(s)], bytes.data(), bytes.size()) < 0) state.SkipWithError("write");
      bytes.clear();
    }
  }
  for (int fd : fds) ::close(fd);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_WriteBaseline_RawWritePerFile)->MinTime(2.0);

// One closed segment holding `count` samples of signal 1.
struct Recorded {
  Folder folder;
  std::shared_ptr<tb::Storage> storage;
  std::string file;
};

Recorded& OneSignal() {
  static Recorded recorded = [] {
    Recorded r;
    r.storage = *tb::NewStorage(r.folder.Path("test"));
    std::vector<Sample> batch;
    for (int64_t i = 0; i < 2'000'000; ++i) {
      batch.emplace_back(1, Start() + std::chrono::microseconds(i * 1000), i % 7 != 0,
                         static_cast<float>(i % 1000) * 0.01F);
      if (batch.size() == 1000) {
        (void)r.storage->WriteContinuousSamples(batch);
        batch.clear();
      }
    }
    (void)r.storage->NextContinuousSegment();
    for (const auto& entry : std::filesystem::directory_iterator(r.folder.Path("test"))) {
      if (entry.path().filename().string().rfind("c-", 0) == 0) r.file = entry.path().string();
    }
    return r;
  }();
  return recorded;
}

void BM_ReadSignal_NextBatch(benchmark::State& state) {
  Recorded& recorded = OneSignal();
  std::vector<Sample> samples;
  samples.reserve(1000);
  int64_t items = 0;
  for (auto _ : state) {
    auto reader = recorded.storage->NewContinuousDataReader({1, 0, 0, 0});
    for (;;) {
      samples.clear();
      auto n = (*reader)->NextBatch(samples, 1000);
      if (!n.ok() || *n == 0) break;
      items += static_cast<int64_t>(*n);
      benchmark::DoNotOptimize(samples.data());
    }
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_ReadSignal_NextBatch)->Unit(benchmark::kMillisecond);

void BM_ReadSignal_Next(benchmark::State& state) {
  Recorded& recorded = OneSignal();
  int64_t items = 0;
  for (auto _ : state) {
    auto reader = recorded.storage->NewContinuousDataReader({1, 0, 0, 0});
    Sample sample;
    for (;;) {
      auto next = (*reader)->Next(sample);
      if (!next.ok() || !*next) break;
      ++items;
      benchmark::DoNotOptimize(sample);
    }
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_ReadSignal_Next)->Unit(benchmark::kMillisecond);

// The same file read sequentially in 100000-byte blocks, records only
// counted: what reading costs without decoding.
void BM_ReadBaseline_RawSequentialRead(benchmark::State& state) {
  Recorded& recorded = OneSignal();
  std::vector<uint8_t> block(100000);
  int64_t items = 0;
  for (auto _ : state) {
    const int fd = ::open(recorded.file.c_str(), O_RDONLY | O_CLOEXEC);
    off_t offset = 0;
    std::size_t carry = 0;  // bytes still to skip of a record cut by the block
    for (;;) {
      const ssize_t n = ::pread(fd, block.data(), block.size(), offset);
      if (n <= 0) break;
      offset += n;
      std::size_t at = carry;
      while (at < static_cast<std::size_t>(n)) {
        at += 1 + block[at];
        ++items;
      }
      carry = at - static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_ReadBaseline_RawSequentialRead)->Unit(benchmark::kMillisecond);

// Decoding every record with the general message parser instead.
void BM_ReadBaseline_MessageParser(benchmark::State& state) {
  Recorded& recorded = OneSignal();
  std::vector<uint8_t> block(100000);
  ::benchmark::Sample message;
  int64_t items = 0;
  for (auto _ : state) {
    const int fd = ::open(recorded.file.c_str(), O_RDONLY | O_CLOEXEC);
    off_t offset = 0;
    for (;;) {
      const ssize_t n = ::pread(fd, block.data(), block.size(), offset);
      if (n <= 0) break;
      std::size_t at = 0;
      while (at < static_cast<std::size_t>(n) && at + 1 + block[at] <= static_cast<std::size_t>(n)) {
        message.ParseFromArray(block.data() + at + 1, block[at]);
        benchmark::DoNotOptimize(tb::FromProto(message));
        at += 1 + block[at];
        ++items;
      }
      offset += static_cast<off_t>(at);
    }
    ::close(fd);
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_ReadBaseline_MessageParser)->Unit(benchmark::kMillisecond);

}  // namespace
