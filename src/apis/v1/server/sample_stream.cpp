#include "apis/v1/server/sample_stream.h"

#include <utility>
#include <vector>

#include "apis/v1/converters/samples.h"
#include "apis/v1/server/handler_status.h"
#include "resources/log.h"

namespace thraxel::apis::v1 {

WatchSamplesStream* WatchSamplesStream::Start(core::ManagerPtr manager, SampleTicker& ticker) {
  return new WatchSamplesStream(std::move(manager), ticker);
}

WatchSamplesStream::WatchSamplesStream(core::ManagerPtr manager, SampleTicker& ticker) {
  if (manager == nullptr) {  // a server without a core: nothing to sample
    std::lock_guard lock(mutex_);
    finished_ = true;
    Finish(ToGrpcStatus(Error("the core is not available")));
    return;
  }
  // The job holds what it needs itself: it may still be running while the call
  // ends, until Stop returns.
  sampling_ = ticker.Every(kPeriod, [manager = std::move(manager), buffer = buffer_](resources::TimePoint time) {
    std::vector<resources::FilteredSample> samples;
    if (auto latest = manager->SignalSamples()) {
      samples = std::move(*latest);
    } else {
      LOG("{}", latest.error().Message());
    }
    buffer->Add(resources::NewFilteredSampleGroup(time, std::move(samples)));
  });
  std::lock_guard lock(mutex_);
  StartRead(&request_);
}

void WatchSamplesStream::OnReadDone(bool ok) {
  if (!ok) {
    // The client closed its side, cancelled or went away.
    LOG("Error receiving stream: {}", "the client closed the stream");
    End(grpc::Status::OK);
    return;
  }
  response_.Clear();
  for (const auto& group : buffer_->TakeAll()) {
    *response_.add_sample_groups() = FilteredSampleGroupToPbSampleGroup(group);
  }
  std::lock_guard lock(mutex_);
  if (finished_) return;
  StartWrite(&response_);
}

void WatchSamplesStream::OnWriteDone(bool ok) {
  if (!ok) {
    LOG("Error sending stream: {}", "the client is gone");
    End(grpc::Status(grpc::StatusCode::CANCELLED, "the client is gone"));
    return;
  }
  std::lock_guard lock(mutex_);
  if (finished_) return;
  StartRead(&request_);
}

void WatchSamplesStream::OnCancel() { End(grpc::Status::CANCELLED); }

void WatchSamplesStream::OnDone() {
  if (sampling_) sampling_->Stop();
  delete this;
}

void WatchSamplesStream::End(const grpc::Status& status) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  // The sampling job never takes this lock, so waiting for it here is safe.
  if (sampling_) sampling_->Stop();
  Finish(status);
}

}  // namespace thraxel::apis::v1
