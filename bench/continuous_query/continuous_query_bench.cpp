// Continuous query over a recording of 20 signals at 1 kHz for 10 minutes (12
// million samples, several files per signal), resampled at 10 ms after a 5 Hz
// low-pass filter.
//
//   generation: input samples per second of the whole generation (read,
//     filter, resample, merge, cache files written) against a plain sequential
//     read and decode of the same files in the same run (goal: >= 0.5x).
//   page read: one 10000-row page of the complete query, through the request
//     path (token, cache, rows), against reading the same bytes of the cache
//     files with one positional read each (goal: <= 5 ms).
//
// Medians of several runs of the measuring thread's CPU time (system calls
// included): the cost on one core whatever else the machine is doing. Files
// are in the page cache (each measured pass follows a warm-up pass).
// Usage: bench_continuous_query [runs]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "benchmark/benchmark.pb.h"
#include "resources/log.h"
#include "services/recording/continuous_query.h"
#include "services/recording/continuous_query_generation.h"
#include "services/recording/continuous_record.h"
#include "services/recording/posix_file.h"
#include "services/recording/storage.h"

namespace {

namespace fs = std::filesystem;
namespace tb = thraxel::recording;
using thraxel::resources::Sample;
using thraxel::resources::TimePoint;
using Clock = std::chrono::steady_clock;

constexpr int kSignals = 20;
constexpr int64_t kSamplesPerSignal = 600'000;  // 10 minutes at 1 kHz
constexpr uint64_t kFileBytes = 5'000'000;      // about 3 files per signal
constexpr int kPageRows = 10000;

const TimePoint kStart = TimePoint(std::chrono::seconds(1'714'564'800));

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the calling thread, in seconds.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// The recording, written the way the recorder writes it: batches of 100.
std::shared_ptr<tb::Storage> Record(const std::string& path) {
  tb::StorageOptions options;
  options.maxSampleFileBytes = kFileBytes;
  options.syncSaves = false;
  auto storage = tb::NewStorage(path, options);
  if (!storage.ok()) Fail(storage.Message());
  std::vector<Sample> batch;
  for (int64_t i = 0; i < kSamplesPerSignal; ++i) {
    const TimePoint time = kStart + std::chrono::microseconds(i * 1000 + 37);
    for (int s = 0; s < kSignals; ++s) {
      const float value = static_cast<float>((i * (s + 3)) % 2000) * 0.01F + static_cast<float>(s);
      batch.emplace_back(s + 1, time + std::chrono::nanoseconds(s * 11), true, value);
    }
    if (batch.size() >= 100) {
      if (auto written = (*storage)->WriteContinuousSamples(batch); !written.ok()) Fail(written.Message());
      batch.clear();
    }
  }
  if (auto written = (*storage)->WriteContinuousSamples(batch); !written.ok()) Fail(written.Message());
  if (auto closed = (*storage)->NextContinuousSegment(); !closed.ok()) Fail(closed.Message());
  return *storage;
}

// The sample files of the segment, signal by signal in listed order.
std::vector<std::string> SampleFiles(const std::string& folder) {
  auto bytes = tb::ReadWholeFile(folder + "/benchmark.bin", tb::kMaxDescriptorBytes);
  ::benchmark::Benchmark descriptor;
  if (!bytes.ok() || !descriptor.ParseFromString(*bytes)) Fail("unreadable benchmark.bin");
  std::vector<std::string> files;
  for (int s = 1; s <= kSignals; ++s) {
    for (const auto& file : descriptor.continuous_segments(0).signal_sample_files().at(s).files()) {
      files.push_back(folder + "/c-" + file.uuid() + ".bin");
    }
  }
  return files;
}

// Plain sequential read and decode: 100000-byte blocks, every record decoded.
int64_t PlainRead(const std::vector<std::string>& files) {
  std::vector<uint8_t> block(100000);
  int64_t samples = 0;
  Sample sample;
  for (const std::string& name : files) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    off_t offset = 0;
    for (;;) {
      const ssize_t n = ::pread(fd, block.data(), block.size(), offset);
      if (n <= 0) break;
      std::size_t at = 0;
      while (at < static_cast<std::size_t>(n) && at + 1 + block[at] <= static_cast<std::size_t>(n)) {
        if (!tb::DecodeContinuousSample(block.data() + at + 1, block[at], sample)) Fail("undecodable record");
        at += 1 + block[at];
        ++samples;
      }
      offset += static_cast<off_t>(at);
    }
    ::close(fd);
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  thraxel::log::Logger()->set_level(spdlog::level::warn);  // the generation logs a few lines per run
  const fs::path root = fs::temp_directory_path() / ("thraxel-query-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const auto began = Clock::now();
  std::shared_ptr<tb::Storage> test = Record((root / "test").string());
  std::fprintf(stderr, "recorded %lld samples in %.1f s\n", static_cast<long long>(kSamplesPerSignal * kSignals),
               Seconds(Clock::now() - began));
  const std::vector<std::string> files = SampleFiles(test->Path());

  // Generation against the plain read, alternating, after one warm-up of each.
  const tb::QueryParameters query{test->Uuid(), 0, std::chrono::milliseconds(10), 5};
  std::vector<double> plainRates;
  std::vector<double> generationRates;
  int64_t rows = 0;
  {
    tb::ContinuousQueryCache cache((root / "cache").string());
    for (int run = -1; run < runs; ++run) {
      double t0 = ThreadSeconds();
      const int64_t read = PlainRead(files);
      const double plain = ThreadSeconds() - t0;
      if (read != kSamplesPerSignal * kSignals) Fail("plain read found " + std::to_string(read) + " samples");

      if (!cache.SetCacheCompletionPercent(query, 0).ok()) Fail("percent");
      t0 = ThreadSeconds();
      tb::GenerateQueryRows(cache, query, test, std::stop_token());
      const double generation = ThreadSeconds() - t0;
      if (auto failed = cache.ErrorOf(query)) Fail(failed->Message());
      if (!cache.IsCached(query)) Fail("generation did not complete");
      rows = cache.IsCaching(query).rows;
      cache.Cancel(query);
      if (run < 0) continue;
      plainRates.push_back(static_cast<double>(read) / plain);
      generationRates.push_back(static_cast<double>(read) / generation);
    }
  }

  // Page reads from the complete query, through the request path.
  std::vector<double> pageTimes;
  std::vector<double> rawTimes;
  {
    tb::ContinuousQueries queries(
        (root / "cache").string(),
        [&](const std::string&) -> thraxel::Result<std::shared_ptr<tb::Storage>> { return test; });
    auto started = queries.Load(test->Uuid(), 0, std::chrono::milliseconds(10), kPageRows, "", 5);
    if (!started.ok()) Fail(started.Message());
    for (;;) {  // the generation thread fills the cache; full pages come back meanwhile
      auto page = queries.Load(test->Uuid(), 0, std::chrono::milliseconds(10), kPageRows, "", 5);
      if (!page.ok()) Fail(page.Message());
      if (page->totalCount > 0) break;
      usleep(20000);
    }
    std::vector<std::string> tokens = {""};
    for (int i = 0; i < 4; ++i) {
      auto page = queries.Load(test->Uuid(), 0, std::chrono::milliseconds(10), kPageRows, tokens.back(), 5);
      if (!page.ok() || page->groups.size() != kPageRows) Fail("short page: " + page.Message());
      tokens.push_back(page->nextPageToken);
    }
    for (int run = 0; run < std::max(runs, 5) * 4; ++run) {
      const std::string& token = tokens[static_cast<std::size_t>(run) % tokens.size()];
      const double t0 = ThreadSeconds();
      auto page = queries.Load(test->Uuid(), 0, std::chrono::milliseconds(10), kPageRows, token, 5);
      pageTimes.push_back((ThreadSeconds() - t0) * 1000);
      if (!page.ok() || page->groups.size() != kPageRows) Fail("short page: " + page.Message());
    }

    // The same bytes straight from the cache files: 8 bytes a row from the
    // time file, 5 from each value file.
    std::vector<std::string> cacheFiles;
    for (const auto& entry : fs::directory_iterator(root / "cache")) cacheFiles.push_back(entry.path().string());
    std::vector<uint8_t> buffer(kPageRows * 8);
    for (int run = 0; run < std::max(runs, 5) * 4; ++run) {
      const double t0 = ThreadSeconds();
      for (const std::string& name : cacheFiles) {
        const std::size_t size = fs::file_size(name) == static_cast<uintmax_t>(rows) * 8 ? 8 : 5;
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (::pread(fd, buffer.data(), kPageRows * size, static_cast<off_t>(run % 5) * kPageRows * size) < 0) {
          Fail("pread");
        }
        ::close(fd);
      }
      rawTimes.push_back((ThreadSeconds() - t0) * 1000);
    }
  }
  fs::remove_all(root);

  const double plain = Median(plainRates);
  const double generation = Median(generationRates);
  std::printf("query_rows: %lld rows\n", static_cast<long long>(rows));
  std::printf("generation: %.0f samples/s\n", generation);
  std::printf("baseline_plain_read_decode: %.0f samples/s\n", plain);
  std::printf("generation_vs_plain_read: %.2f x (goal >= 0.5)\n", generation / plain);
  std::printf("page_read_10000_rows: %.2f ms (goal <= 5)\n", Median(pageTimes));
  std::printf("baseline_page_bytes_raw_read: %.2f ms\n", Median(rawTimes));
  return 0;
}
