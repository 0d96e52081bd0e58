// Input transformations: list, replace and watch the set, and load a
// calibration of the boards' maker.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apis/v1/converters/transformations.h"
#include "apis/v1/server/manager_call.h"
#include "apis/v1/server/request_log.h"
#include "apis/v1/server/thraxel_service.h"
#include "apis/v1/server/watch_stream.h"
#include "resources/log.h"

namespace thraxel::apis::v1 {
namespace {

// Works for both the list and the watch responses, since each has add_input_transformations. Each
// entry is converted together with its own signal ID.
template <typename Response>
void FillTransformations(core::Manager& manager, Response& response) {
  for (const core::Transformation& transformation : manager.ListInputTransformations()) {
    *response.add_input_transformations() =
        TransformationToPbInputTransformation(transformation, transformation.SignalID());
  }
}

// Sends the complete set of one watch; a set equal to the one sent last is
// not sent again (the watch starts with a pending change, which would repeat
// the set sent when the stream opened).
class TransformationsFeed {
 public:
  // One feed is made per watch stream. It is shared between the stream's setup and the
  // subscription callback that captures it.
  TransformationsFeed(core::ManagerPtr manager, std::shared_ptr<StreamSink<pb::WatchInputTransformationsResponse>> sink)
      : manager_(std::move(manager)), sink_(std::move(sink)) {}

  void SendCurrent() {
    pb::WatchInputTransformationsResponse response;
    FillTransformations(*manager_, response);
    // The set is encoded before taking the lock, so concurrent calls build their responses in
    // parallel and compare by bytes.
    std::string encoded = response.SerializeAsString();
    std::lock_guard lock(mutex_);
    // The first call always sends; after that, an identical set is skipped.
    if (sentAny_ && encoded == lastSent_) return;
    if (!sink_->Send(std::move(response))) {
      // Only the first failed send is logged, so a feed whose stream has ended stays quiet.
      if (!failed_) LOG("Error sending stream: {}", "the stream has ended");
      failed_ = true;
      return;
    }
    // Only a successful send updates the last set, so a failure never suppresses a later set.
    sentAny_ = true;
    lastSent_ = std::move(encoded);
  }

 private:
  const core::ManagerPtr manager_;
  const std::shared_ptr<StreamSink<pb::WatchInputTransformationsResponse>> sink_;
  std::mutex mutex_;
  std::string lastSent_;
  bool sentAny_ = false;
  bool failed_ = false;
};

}  // namespace

// CallManager runs the lambda with the manager. The request carries nothing that is used here.
grpc::ServerUnaryReactor* ThraxelService::ListInputTransformations(
    grpc::CallbackServerContext* context, const pb::ListInputTransformationsRequest* /*request*/,
    pb::ListInputTransformationsResponse* response) {
  return CallManager(context, manager_, [&](core::Manager& manager) -> Status {
    FillTransformations(manager, *response);
    return OkStatus();
  });
}

grpc::ServerUnaryReactor* ThraxelService::UpdateInputTransformations(
    grpc::CallbackServerContext* context, const pb::UpdateInputTransformationsRequest* request,
    pb::UpdateInputTransformationsResponse* /*response*/) {
  return CallManager(context, manager_, [&](core::Manager& manager) -> Status {
    // Every entry is converted before anything changes: one bad entry leaves
    // the set as it was.
    std::vector<config::Transformation> transformations;
    transformations.reserve(static_cast<std::size_t>(request->input_transformations_size()));
    for (const pb::InputTransformation& message : request->input_transformations()) {
      // Each entry's name is logged before it is converted.
      LOG("{}", message.transformation_name());
      Result<config::Transformation> converted = PbInputTransformationToTransformation(message);
      // The first entry that fails to convert returns its error, and no later entry is looked at.
      if (!converted.ok()) return converted.error();
      transformations.push_back(std::move(*converted));
    }
    // The whole converted list replaces the set in one call.
    return manager.SetInputTransformations(transformations);
  });
}

grpc::ServerWriteReactor<pb::WatchInputTransformationsResponse>* ThraxelService::WatchInputTransformations(
    grpc::CallbackServerContext* context, const pb::WatchInputTransformationsRequest* /*request*/) {
  using Stream = WatchStream<pb::WatchInputTransformationsResponse>;
  return Stream::Start(
      context, [this](std::shared_ptr<StreamSink<pb::WatchInputTransformationsResponse>> sink) -> Stream::Cancel {
        // Without a manager the stream closes at once, and no cancel function is needed.
        if (!manager_) {
          sink->Close(NoManagerError());
          return nullptr;
        }
        std::shared_ptr<observer::Watcher> watcher = manager_->WatchInputTransformations();
        auto feed = std::make_shared<TransformationsFeed>(manager_, sink);
        feed->SendCurrent();  // the current set at once
        // SendCurrent has already run, so the current set is queued ahead of this close, and Close
        // lets queued messages go first.
        if (!watcher) {
          sink->Close(Error("the transformations watch is not available"));
          return nullptr;
        }
        // The callback holds the feed by shared_ptr, which keeps it alive as long as the
        // subscription exists.
        std::shared_ptr<observer::Subscription> subscription = watcher->Subscribe([feed] { feed->SendCurrent(); });
        // WatchStream runs this once when the stream ends, which stops further sends.
        return [subscription] { subscription->Unsubscribe(); };
      });
}

grpc::ServerUnaryReactor* ThraxelService::LoadTransformationFromID(grpc::CallbackServerContext* context,
                                                                   const pb::LoadTransformationFromIDRequest* request,
                                                                   pb::LoadTransformationFromIDResponse* /*response*/) {
  return CallManager(context, manager_, [&](core::Manager& manager) -> Status {
    LogRequest("LoadTransformationFromID", *request);
    // The request's calibration ID is passed straight to the manager, and its status becomes the
    // call's result.
    return manager.LoadZelkorTransformation(request->calibration_id());
  });
}

}  // namespace thraxel::apis::v1
