// Samples: the latest ones, the paced stream of them, and samples that clients
// write for external boards.
#include <chrono>

#include "apis/v1/converters/samples.h"
#include "apis/v1/server/handler_status.h"
#include "apis/v1/server/manager_call.h"
#include "apis/v1/server/sample_stream.h"
#include "apis/v1/server/thraxel_service.h"

namespace thraxel::apis::v1 {

// The group is stamped with the system clock at nanosecond precision at the moment of the call,
// not at the samples' own times. An error from SignalSamples fails the whole call and leaves the
// response empty.
grpc::ServerUnaryReactor* ThraxelService::ListSamples(grpc::CallbackServerContext* context,
                                                      const pb::ListSamplesRequest* /*request*/,
                                                      pb::ListSamplesResponse* response) {
  return FinishUnary(context, WithManager(manager_, [&](core::Manager& manager) -> Status {
                       auto samples = manager.SignalSamples();
                       if (!samples) return samples.error();
                       const auto now =
                           std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
                       *response->mutable_sample_group() =
                           FilteredSampleGroupToPbSampleGroup(resources::NewFilteredSampleGroup(now, *samples));
                       return OkStatus();
                     }));
}

grpc::ServerBidiReactor<pb::WatchSamplesRequest, pb::WatchSamplesResponse>* ThraxelService::WatchSamples(
    grpc::CallbackServerContext* /*context*/) {
  // The context is not used. A null manager is handled inside the stream, but `sampleTicker_` is
  // dereferenced here and must be set. The returned reactor frees itself when the call is done.
  return WatchSamplesStream::Start(manager_, *sampleTicker_);
}

grpc::ServerUnaryReactor* ThraxelService::WriteExternalSamples(grpc::CallbackServerContext* context,
                                                               const pb::WriteExternalSamplesRequest* request,
                                                               pb::WriteExternalSamplesResponse* /*response*/) {
  // Each sample is converted with PbSampleToSample before the manager writes it; the response
  // message is left empty.
  return FinishUnary(context, WithManager(manager_, [&](core::Manager& manager) -> Status {
                       // In order; the first refusal ends the call, the samples before it stay written.
                       for (const auto& sample : request->samples()) {
                         if (Status written = manager.WriteExternalSample(PbSampleToSample(sample)); !written) {
                           return written;
                         }
                       }
                       return OkStatus();
                     }));
}

}  // namespace thraxel::apis::v1
