// The test recorder and the stored tests: record, sample, save and clear the
// working test; read, list, page through and delete stored tests.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "apis/v1/converters/durations.h"
#include "apis/v1/converters/names.h"
#include "apis/v1/converters/recorder.h"
#include "apis/v1/converters/samples.h"
#include "apis/v1/converters/stored_test.h"
#include "apis/v1/server/manager_call.h"
#include "apis/v1/server/request_log.h"
#include "apis/v1/server/thraxel_service.h"
#include "apis/v1/server/watch_stream.h"
#include "resources/log.h"
#include "resources/scheduler.h"

namespace thraxel::apis::v1 {
namespace {

using namespace std::chrono_literals;

// Used by ListTestData when the request leaves page_size at 0; any explicit size must fall in 1 to
// kMaxPageSize.
constexpr int kDefaultPageSize = 1000;
constexpr int kMaxPageSize = 10000;
// A resample step of zero passes the check unchanged. Any other step shorter than this is refused:
// 500 µs fails, and so does a negative step, while 1 ms and longer are accepted.
constexpr std::chrono::nanoseconds kMinResampleStep = 1ms;

// How often a recorder stream looks for a change its listener holds. The
// listener hands values over only to a consumer that is receiving; a stream
// has no thread to wait in a receive, so a scheduler job takes what is there
// without waiting.
constexpr auto kRecorderPollPeriod = 20ms;

// Turns a null recorder from BenchmarkBuilder into an error, so each recorder handler can return
// early with one check and dereference the pointer afterwards.
Result<std::shared_ptr<recording::Recorder>> CurrentRecorder(core::Manager& manager) {
  auto recorder = manager.BenchmarkBuilder();
  if (!recorder) return Error("the test recorder is not available");
  return recorder;
}

// Reports false when the manager has no state yet. The flag picks how TestToPbTest converts stored
// tests.
bool Developer(core::Manager& manager) {
  const core::StatePtr state = manager.State();
  return state != nullptr && state->Developer();
}

// Maps one field mask path onto the matching recorder setter and returns the setter's status. Only
// "title" and "is_continuous_recording" are accepted; any other path gives an error that names it.
Status ApplyRecorderPath(recording::Recorder& recorder, const std::string& path, const pb::TestRecorder& values) {
  if (path == "title") return recorder.SetTitle(values.title());
  if (path == "is_continuous_recording") return recorder.SetContinuousRecording(values.is_continuous_recording());
  return Error("unsupported field mask path: " + path);
}

}  // namespace

// Names must match the schema's method names exactly, because the constructor compares them
// against the descriptor. A name left out here makes its override unused even if it is defined.
// The list also covers transformation and developer calls defined in other files.
const std::set<std::string>& ThraxelService::TestCalls() {
  static const std::set<std::string> calls = {
      "GetTestRecorder",
      "UpdateTestRecorder",
      "WatchTestRecorder",
      "TakeSampleTestRecorder",
      "ClearTestRecorder",
      "SaveTestRecorder",
      "GetTest",
      "ListTests",
      "DeleteTest",
      "ListTestData",
      "ListInputTransformations",
      "UpdateInputTransformations",
      "WatchInputTransformations",
      "LoadTransformationFromID",
      "DevListBoardParameters",
      "DevUpdateBoardParameter",
      "DevClearBoardParameters",
  };
  return calls;
}

grpc::ServerUnaryReactor* ThraxelService::GetTestRecorder(grpc::CallbackServerContext* context,
                                                          const pb::GetTestRecorderRequest* /*request*/,
                                                          pb::TestRecorder* response) {
  // The lambda receives the manager, and the Status it returns is what the call reports.
  return CallManager(context, manager_, [&](core::Manager& manager) -> Status {
    auto recorder = CurrentRecorder(manager);
    if (!recorder.ok()) return recorder.error();
    *response = RecorderToPbTestRecorder(**recorder);
    return OkStatus();
  });
}

grpc::ServerUnaryReactor* ThraxelService::UpdateTestRecorder(grpc::CallbackServerContext* context,
                                                             const pb::UpdateTestRecorderRequest* request,
                                                             pb::TestRecorder* response) {
  return CallManager(context, manager_, [&](core::Manager& manager) -> Status {
    LogRequest("UpdateTestRecorder", *request);
    // Both fields are checked before anything is touched, so a request missing either leaves the
    // recorder unchanged.
    if (!request->has_test_recorder()) return Error("test_recorder field missing");
    if (!request->has_mask()) return Error("mask field missing");
    // Settings changed just before recording starts belong to this test's
    // configuration, not to a change during it.
    manager.RefreshSystemSnapshot();
    auto recorder = CurrentRecorder(manager);
    if (!recorder.ok()) return recorder.error();
    // In order: a failing path ends the call, the paths before it stay applied.
    for (const std::string& path : request->mask().paths()) {
      if (Status applied = ApplyRecorderPath(**recorder, path, request->test_recorder()); !applied.ok()) {
        return applied;
      }
    }
    // The answer comes from a fresh lookup. If the recorder is no longer available, the call fails
    // even though the paths above were already applied.
    auto now = CurrentRecorder(manager);
    if (!now.ok()) return now.error();
    *response = RecorderToPbTestRecorder(**now);
    return OkStatus();
  });
}

grpc::ServerWriteReactor<pb::TestRecorder>* ThraxelService::WatchTestRecorder(
    grpc::CallbackServerContext* context, const pb::WatchTestRecorderRequest* /*request*/) {
  using Stream = WatchStream<pb::TestRecorder>;
  // Unlike StreamFeedFrom, this subscription polls the listener from a periodic scheduler job
  // instead of reacting to announcements.
  return Stream::Start(context, [this](std::shared_ptr<StreamSink<pb::TestRecorder>> sink) -> Stream::Cancel {
    // A server started without a manager ends the stream at once with NoManagerError.
    if (!manager_) {
      sink->Close(NoManagerError());
      return nullptr;
    }
    std::shared_ptr<watcher::Listener<std::shared_ptr<recording::Recorder>>> listener =
        manager_->WatchBenchmarkBuilder();
    // A null listener ends the stream with the same error CurrentRecorder reports, and no job is
    // scheduled.
    if (!listener) {
      sink->Close(Error("the test recorder is not available"));
      return nullptr;
    }
    // Takes every value waiting in the listener (the initial one first) and
    // never waits for one.
    auto poll = [listener, sink] {
      // Stops as soon as the client side has ended, so nothing is converted for a stream that can
      // no longer send.
      while (!sink->Ended()) {
        // A zero wait returns nothing when no value is waiting. The job then returns and tries
        // again 20 ms later.
        std::optional<std::shared_ptr<recording::Recorder>> recorder = listener->Stream().ReceiveFor(0ns);
        if (!recorder) return;
        // A null recorder is consumed but not sent. The result of Send is ignored; an ended sink
        // is caught by the loop condition instead.
        if (*recorder) sink->Send(RecorderToPbTestRecorder(**recorder));
      }
    };
    // One periodic job, never two runs at once: values leave in the order taken.
    auto timer = std::make_shared<Timer>(Scheduler::Shared().Every(kRecorderPollPeriod, poll));
    // Cancelling the stream stops further polls and closes the listener.
    return [timer, listener] {
      timer->Cancel();
      listener->Close();
    };
  });
}

grpc::ServerUnaryReactor* ThraxelService::TakeSampleTestRecorder(grpc::CallbackServerContext* context,
                                                                 const pb::TakeSampleTestRecorderRequest* /*request*/,
                                                                 pb::TakeSampleTestRecorderResponse* /*response*/) {
  // The response carries no fields; the call's result is only the status of TakeSample.
  return CallManager(context, manager_, [&](core::Manager& manager) -> Status {
    manager.RefreshSystemSnapshot();  // as in UpdateTestRecorder
    auto recorder = CurrentRecorder(manager);
    if (!recorder.ok()) return recorder.error();
    return (*recorder)->TakeSample();
  });
}

grpc::ServerUnaryReactor* ThraxelService::ClearTestRecorder(grpc::CallbackServerContext* context,
                                                            const pb::ClearTestRecorderRequest* /*request*/,
                                                            pb::ClearTestRecorderResponse* /*response*/) {
  return CallManager(context, manager_, [&](core::Manager& manager) -> Status {
    // Every clear is logged, whether or not it succeeds.
    LOG("rpc ClearTestRecorder");
    auto recorder = CurrentRecorder(manager);
    if (!recorder.ok()) return recorder.error();
    return (*recorder)->Clear();
  });
}

grpc::ServerUnaryReactor* ThraxelService::SaveTestRecorder(grpc::CallbackServerContext* context,
                                                           const pb::SaveTestRecorderRequest* /*request*/,
                                                           pb::SaveTestRecorderResponse* response) {
  return CallManager(context, manager_, [&](core::Manager& manager) -> Status {
    auto recorder = CurrentRecorder(manager);
    if (!recorder.ok()) return recorder.error();
    // Commit returns the stored test's UUID, which the client sees only as a test name. On failure
    // the response stays empty.
    Result<std::string> uuid = (*recorder)->Commit();
    if (!uuid.ok()) return uuid.error();
    response->set_test_name(TestUUIDToName(*uuid));
    return OkStatus();
  });
}

grpc::ServerUnaryReactor* ThraxelService::GetTest(grpc::CallbackServerContext* context,
                                                  const pb::GetTestRequest* request, pb::Test* response) {
  return CallManager(context, manager_, [&](core::Manager& manager) -> Status {
    LogRequest("GetTest", *request);
    // Logs the error and hands the same error back, so each failing step is both logged and
    // returned in one line.
    auto fail = [](const Error& error) {
      LOG("{}", error.Message());
      return error;
    };
    // A name that does not convert to a UUID fails before the manager is asked for anything.
    Result<std::string> uuid = TestNameToUUID(request->name());
    if (!uuid.ok()) return fail(uuid.error());
    auto test = manager.Test(*uuid);
    if (!test.ok()) return fail(test.error());
    Result<pb::Test> converted = TestToPbTest(**test, Developer(manager));
    if (!converted.ok()) return fail(converted.error());
    *response = std::move(*converted);
    return OkStatus();
  });
}

grpc::ServerUnaryReactor* ThraxelService::ListTests(grpc::CallbackServerContext* context,
                                                    const pb::ListTestsRequest* /*request*/,
                                                    pb::ListTestsResponse* response) {
  return CallManager(context, manager_, [&](core::Manager& manager) -> Status {
    // Read once before the loop, so every test in one answer is converted the same way.
    const bool developer = Developer(manager);
    for (const auto& test : manager.ListTests()) {
      Result<pb::Test> converted = TestToPbTest(*test, developer);
      // All or nothing: if one test fails to convert, the tests already added are cleared and the
      // call fails. With no stored tests, the call succeeds with an empty list.
      if (!converted.ok()) {
        LOG("{}", converted.error().Message());
        response->Clear();
        return converted.error();
      }
      *response->add_tests() = std::move(*converted);
    }
    return OkStatus();
  });
}

grpc::ServerUnaryReactor* ThraxelService::DeleteTest(grpc::CallbackServerContext* context,
                                                     const pb::DeleteTestRequest* request,
                                                     google::protobuf::Empty* /*response*/) {
  return CallManager(context, manager_, [&](core::Manager& manager) -> Status {
    LogRequest("DeleteTest", *request);
    Result<std::string> uuid = TestNameToUUID(request->name());
    if (!uuid.ok()) return uuid.error();
    // The call's status is the manager's delete status; the response is always empty.
    return manager.DeleteTest(*uuid);
  });
}

grpc::ServerUnaryReactor* ThraxelService::ListTestData(grpc::CallbackServerContext* context,
                                                       const pb::ListTestSamplesRequest* request,
                                                       pb::ListTestSamplesResponse* response) {
  return CallManager(context, manager_, [&](core::Manager& manager) -> Status {
    LogRequest("ListTestData", *request);
    Result<std::string> uuid = TestNameToUUID(request->test_name());
    if (!uuid.ok()) return uuid.error();
    // Zero is the value when the request carries no resample_step_duration.
    std::chrono::nanoseconds step{0};
    if (request->has_resample_step_duration()) step = PbDurationToDuration(request->resample_step_duration());
    if (step != std::chrono::nanoseconds::zero() && step < kMinResampleStep) {
      return Error("resample parameter must be 1 millisecond or more");
    }
    // Example: page_size 0 becomes 1000; 10000 is accepted; 10001 and -5 fail the range check.
    const int pageSize = request->page_size() == 0 ? kDefaultPageSize : request->page_size();
    if (pageSize < 1 || pageSize > kMaxPageSize) return Error("pageSize parameter must be between 1 and 10000");

    Result<core::TestDataPage> page =
        manager.LoadTestData(*uuid, request->continuous_recording(), request->continuous_segment_index(), step,
                             pageSize, request->page_token(), request->low_pass_filter_cutoff_hz());
    if (!page.ok()) return page.error();
    // Logs the number of groups on this page, not the total row count.
    LOG("Sending {} rows of data", page->groups.size());
    for (const auto& group : page->groups) *response->add_sample_groups() = SampleGroupToPbSampleGroup(group);
    response->set_next_page_token(page->nextPageToken);
    response->set_progress(page->percentage);
    // The response field is unsigned, so a zero or negative rowCount is sent as 0 rather than
    // cast; for example, -1 becomes 0 instead of a huge value.
    response->set_rows_count(page->rowCount > 0 ? static_cast<uint64_t>(page->rowCount) : 0);
    return OkStatus();
  });
}

}  // namespace thraxel::apis::v1
