// The whole Core for a long run: the built thraxel-core with 3 emulated gen2
// boards streaming at the full line rate, continuous recording on, and one
// client watching everything and, every minute, saving the test and paging its
// continuous data back (resampled at 10 ms), then deleting it. Prints the
// resident memory after the first minute and at the end, the threads, the
// rows paged and the error lines of the Core's log. Memory is compared at the
// same point of each minute: recording on, just before the paging.
//
//   bench_soak [minutes]     (default 30)
//
// Each minute's resident memory goes to standard error, before and after the
// paging; THRAXEL_BENCH_SHOW_LOG=1 prints the Core's log at the end.
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core_process.h"
#include "tools/gen2-board-emulator/emulator.h"

namespace {

using namespace std::chrono_literals;
using namespace thraxel::bench;
using Steady = std::chrono::steady_clock;

bool SetRecording(pb::Thraxel::Stub& stub, bool on) {
  pb::UpdateTestRecorderRequest r;
  r.mutable_test_recorder()->set_title("soak");
  r.mutable_test_recorder()->set_is_continuous_recording(on);
  r.mutable_mask()->add_paths("title");
  r.mutable_mask()->add_paths("is_continuous_recording");
  pb::TestRecorder recorder;
  return Call([&](grpc::ClientContext* c) { return stub.UpdateTestRecorder(c, r, &recorder); });
}

// Saves what was recorded, pages its continuous data and deletes it; the rows
// read, or -1 on a failure.
long SaveAndPage(pb::Thraxel::Stub& stub) {
  pb::SaveTestRecorderResponse saved;
  auto failed = [](const char* what, const grpc::Status& status) {
    std::fprintf(stderr, "%s: %s\n", what, status.error_message().c_str());
    return -1;
  };
  grpc::Status status = CallStatus([&](grpc::ClientContext* c) { return stub.SaveTestRecorder(c, {}, &saved); });
  if (!status.ok()) return failed("SaveTestRecorder", status);
  pb::GetTestRequest get;
  get.set_name(saved.test_name());
  pb::Test test;
  status = CallStatus([&](grpc::ClientContext* c) { return stub.GetTest(c, get, &test); });
  if (!status.ok()) return failed("GetTest", status);
  if (test.continuous_segments_size() == 0)
    return failed("GetTest", grpc::Status(grpc::StatusCode::NOT_FOUND, "no continuous segment"));
  long rows = 0;
  pb::ListTestSamplesRequest page;
  page.set_test_name(saved.test_name());
  page.set_continuous_recording(true);
  page.set_continuous_segment_index(0);
  *page.mutable_resample_step_duration() = google::protobuf::util::TimeUtil::MillisecondsToDuration(10);
  page.set_page_size(2000);  // a page of 10000 rows over 3 boards passes gRPC's 4 MB message limit
  // While the query is being generated a page shorter than asked comes back
  // empty, with the progress: ask again.
  const auto giveUp = Steady::now() + 120s;
  for (;;) {
    pb::ListTestSamplesResponse answer;
    status = CallStatus([&](grpc::ClientContext* c) { return stub.ListTestData(c, page, &answer); });
    if (!status.ok()) return failed("ListTestData", status);
    rows += answer.sample_groups_size();
    if (!answer.next_page_token().empty()) {
      page.set_page_token(answer.next_page_token());
    } else if (answer.sample_groups_size() > 0) {
      break;  // the last page
    } else if (Steady::now() > giveUp) {
      return failed("ListTestData", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "the query did not complete"));
    } else {
      std::this_thread::sleep_for(200ms);
    }
  }
  pb::DeleteTestRequest remove;
  remove.set_name(saved.test_name());
  google::protobuf::Empty empty;
  (void)Call([&](grpc::ClientContext* c) { return stub.DeleteTest(c, remove, &empty); });
  return rows;
}

// Tests the Core saved by itself, at a change of the configuration during a
// recording (a board that went and came back, for one).
int AutomaticSaves(pb::Thraxel::Stub& stub) {
  pb::ListTestsResponse tests;
  if (!Call([&](grpc::ClientContext* c) { return stub.ListTests(c, {}, &tests); })) return -1;
  int n = 0;
  for (const auto& test : tests.tests()) n += test.title() == "Automatic save due to configuration change" ? 1 : 0;
  return n;
}

size_t ErrorLines(const std::string& log) {
  std::istringstream in(log);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (lower.find("error") != std::string::npos) ++n;
  }
  return n;
}

// Resident memory and its anonymous part, in kB (-1: not read yet).
struct Memory {
  long rss = -1;
  long anon = -1;

  static Memory Of(pid_t pid) { return {ProcessRssKb(pid), ProcessAnonRssKb(pid)}; }
  // Keeps the lesser of each figure.
  void Lower(const Memory& other) {
    rss = rss < 0 ? other.rss : std::min(rss, other.rss);
    anon = anon < 0 ? other.anon : std::min(anon, other.anon);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const auto duration = std::chrono::minutes(argc > 1 ? std::max(1, std::atoi(argv[1])) : 30);
  std::vector<std::unique_ptr<thraxel::emulator::Emulator>> emulators;
  const std::string ports = StartEmulators(3, 0x00E40101, 0, emulators);
  if (ports.empty()) return 1;
  auto process = CoreProcess::Start(ports);
  if (!process) return 1;
  pb::Thraxel::Stub& stub = process->Stub();
  const pid_t pid = process->Pid();

  const auto until = Steady::now() + 60s;
  while (CountText(process->Log(), "data streaming started") < 3 && Steady::now() < until)
    std::this_thread::sleep_for(200ms);
  if (CountText(process->Log(), "data streaming started") < 3 || !SetRecording(stub, true)) {
    std::fprintf(stderr, "the boards did not stream or recording did not start:\n%s\n", process->Log().c_str());
    return 1;
  }
  const size_t errorsAtStart = ErrorLines(process->Log());

  WatchEverything watcher(stub);
  const auto start = Steady::now();
  long rssAfterMinute = -1;
  long anonAfterMinute = -1;
  int threadsAfterMinute = -1;
  int threadsMax = 0;
  long rows = 0;
  int pagingFailures = 0;
  long rssLastBeforePaging = -1;  // recording on, the last query's memory handed back
  long anonLastBeforePaging = -1;
  long rssPeakAfterPaging = 0;  // right after paging a minute of three boards' rows
  // The least memory of each minute, sampled every second: what the Core holds
  // for good, without the moment's spikes (a page on its way to the client).
  Memory floor;
  Memory firstFloor;
  Memory lastFloor;
  auto nextPaging = start + 60s;
  while (Steady::now() - start < duration) {
    std::this_thread::sleep_for(1s);
    threadsMax = std::max(threadsMax, ProcessThreads(pid));
    floor.Lower(Memory::Of(pid));
    if (rssAfterMinute < 0 && Steady::now() - start >= 60s) {
      rssAfterMinute = ProcessRssKb(pid);
      anonAfterMinute = ProcessAnonRssKb(pid);
      threadsAfterMinute = ProcessThreads(pid);
    }
    if (Steady::now() >= nextPaging) {
      nextPaging += 60s;
      const long rssBefore = ProcessRssKb(pid);
      const long anonBefore = ProcessAnonRssKb(pid);
      if (firstFloor.rss < 0) firstFloor = floor;
      lastFloor = std::exchange(floor, Memory{});
      const long read = SaveAndPage(stub);
      const long rssAfter = ProcessRssKb(pid);
      rssLastBeforePaging = rssBefore;
      anonLastBeforePaging = anonBefore;
      rssPeakAfterPaging = std::max(rssPeakAfterPaging, rssAfter);
      std::fprintf(stderr,
                   "minute %.0f: rss %ld kB (anonymous %ld kB) before paging, %ld kB after, least of the minute %ld kB "
                   "(anonymous %ld kB), %d threads\n",
                   std::chrono::duration<double>(Steady::now() - start).count() / 60, rssBefore, anonBefore, rssAfter,
                   lastFloor.rss, lastFloor.anon, ProcessThreads(pid));
      if (read < 0) {
        ++pagingFailures;
      } else {
        rows += read;
      }
      if (!SetRecording(stub, true)) ++pagingFailures;
    }
  }
  const long rssEnd = ProcessRssKb(pid);
  const int threadsEnd = ProcessThreads(pid);
  const double minutes = std::chrono::duration<double>(Steady::now() - start).count() / 60;
  std::printf("soak_minutes: %.1f\n", minutes);
  std::printf("soak_rss_after_first_minute: %ld kB\n", rssAfterMinute);
  std::printf("soak_rss_end: %ld kB\n", rssEnd);
  std::printf("soak_rss_last_minute_before_paging: %ld kB (goal: within 10 %% of the first minute)\n",
              rssLastBeforePaging);
  if (rssAfterMinute > 0 && rssLastBeforePaging > 0) {
    std::printf("soak_rss_growth: %.1f %%\n", 100.0 * static_cast<double>(rssLastBeforePaging - rssAfterMinute) /
                                                  static_cast<double>(rssAfterMinute));
  }
  std::printf("soak_rss_least_first_minute: %ld kB (anonymous %ld kB)\n", firstFloor.rss, firstFloor.anon);
  std::printf("soak_rss_least_last_minute: %ld kB (anonymous %ld kB)\n", lastFloor.rss, lastFloor.anon);
  if (firstFloor.rss > 0 && lastFloor.rss > 0) {
    std::printf("soak_rss_least_growth: %.1f %%\n",
                100.0 * static_cast<double>(lastFloor.rss - firstFloor.rss) / static_cast<double>(firstFloor.rss));
  }
  std::printf("soak_anon_rss_after_first_minute: %ld kB\n", anonAfterMinute);
  std::printf("soak_anon_rss_last_minute_before_paging: %ld kB\n", anonLastBeforePaging);
  std::printf("soak_rss_peak_after_paging: %ld kB\n", rssPeakAfterPaging);
  std::printf("soak_threads_after_first_minute: %d\n", threadsAfterMinute);
  std::printf("soak_threads_end: %d (max %d)\n", threadsEnd, threadsMax);
  std::printf("soak_watch_messages: %ld\n", watcher.Messages());
  std::printf("soak_watch_sample_groups: %ld\n", watcher.SampleGroups());
  std::printf("soak_rows_paged: %ld\n", rows);
  std::printf("soak_paging_failures: %d\n", pagingFailures);
  std::printf("soak_automatic_saves: %d\n", AutomaticSaves(stub));
  std::printf("soak_log_error_lines: %zu\n", ErrorLines(process->Log()) - errorsAtStart);
  if (std::getenv("THRAXEL_BENCH_SHOW_LOG")) std::fprintf(stderr, "%s\n", process->Log().c_str());
  return pagingFailures == 0 ? 0 : 1;
}
