/*
 * Collects the names of every handled call into one set and, during construction, marks each
 * Thraxel schema method missing from that set generic, so only listed calls reach their overrides.
 * It also answers the desktop client's heartbeat.
 */
#include "apis/v1/server/thraxel_service.h"

#include <google/protobuf/descriptor.h>

#include "apis/v1/server/handler_status.h"
#include "resources/log.h"

namespace thraxel::apis::v1 {

const std::set<std::string>& ThraxelService::HandledMethods() {
  static const std::set<std::string> methods = [] {
    std::set<std::string> all = {"GetServerStatus"};
    // Names are compared with descriptor method names exactly, so a misspelling in any group list
    // leaves that method generic without any warning.
    for (const auto* group : {&CoreAndBoardCalls(), &IoCalls(), &TestCalls()}) all.insert(group->begin(), group->end());
    return all;
  }();
  return methods;
}

ThraxelService::ThraxelService(ClientPresence& presence, core::ManagerPtr manager)
    : presence_(presence), manager_(std::move(manager)) {
  // The generated service registers its methods in schema order.
  const auto* descriptor =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(pb::Thraxel::service_full_name());
  if (descriptor == nullptr) log::Panic("Implementation error, the Thraxel service is not in the schema");
  for (int i = 0; i < descriptor->method_count(); ++i) {
    if (!HandledMethods().contains(descriptor->method(i)->name())) MarkMethodGeneric(i);
  }
}

grpc::ServerUnaryReactor* ThraxelService::GetServerStatus(grpc::CallbackServerContext* context,
                                                          const pb::GetServerStatusRequest* /*request*/,
                                                          pb::ServerStatus* /*response*/) {
  // Only the presence is updated; the response is left with its default field values.
  presence_.Heartbeat();
  return FinishUnary(context, OkStatus());
}

}  // namespace thraxel::apis::v1
