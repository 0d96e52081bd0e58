#pragma once

#include <set>
#include <string>

#include "apis/v1/server/presence.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"

namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// The handlers of service zelkorrobotics.thraxel.v1.Thraxel, on gRPC's callback
// API (a call holds no thread while it waits).
//
// A call without a handler is not registered here, so it reaches
// UnimplementedCalls and is answered "method <Name> not implemented". To add a
// handler: override the method and add its name to HandledMethods().
class ThraxelService final : public pb::Thraxel::CallbackService {
 public:
  explicit ThraxelService(ClientPresence& presence);

  // The calls that have a handler.
  static const std::set<std::string>& HandledMethods();

  // The heartbeat of the desktop client: always zero clients and no token.
  grpc::ServerUnaryReactor* GetServerStatus(grpc::CallbackServerContext* context,
                                            const pb::GetServerStatusRequest* request,
                                            pb::ServerStatus* response) override;

 private:
  ClientPresence& presence_;
};

}  // namespace thraxel::apis::v1
