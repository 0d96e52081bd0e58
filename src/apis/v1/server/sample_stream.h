#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "apis/v1/server/sample_buffer.h"
#include "apis/v1/server/sample_ticker.h"
#include "managers/core/manager/manager.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"

namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// One WatchSamples call: every 100 ms a ticker job appends the latest samples
// of all signals to the stream's buffer; each message from the client is
// answered with everything gathered since the previous answer (possibly
// nothing). The client paces the answers; one that stops asking costs at most
// the bounded buffer. Both the ticker job and the call end as soon as the
// client closes its side, cancels or goes away. No thread waits for the client.
class WatchSamplesStream final : public grpc::ServerBidiReactor<pb::WatchSamplesRequest, pb::WatchSamplesResponse> {
 public:
  static constexpr std::chrono::milliseconds kPeriod{100};

  // Starts sampling and reading; gRPC owns the stream (it frees itself).
  static WatchSamplesStream* Start(core::ManagerPtr manager, SampleTicker& ticker);

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  WatchSamplesStream(core::ManagerPtr manager, SampleTicker& ticker);

  // Stops the sampling and finishes the call, once.
  void End(const grpc::Status& status);

  const std::shared_ptr<SampleBuffer> buffer_ = std::make_shared<SampleBuffer>();
  std::unique_ptr<TickerRun> sampling_;

  // Held while starting a read or write and while finishing, so that nothing
  // is started after Finish (gRPC never runs a reaction inside those calls).
  std::mutex mutex_;
  bool finished_ = false;

  pb::WatchSamplesRequest request_;
  pb::WatchSamplesResponse response_;
};

}  // namespace thraxel::apis::v1
