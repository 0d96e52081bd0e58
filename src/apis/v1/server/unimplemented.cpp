/*
 * Builds the error text for calls that no registered service handles, and answers each such call
 * through a reactor that finishes with UNIMPLEMENTED as soon as it is created. The call path is
 * split into service and method. For the Thraxel service, the generated descriptor pool tells a
 * declared method apart from an unknown one.
 */
#include "apis/v1/server/unimplemented.h"

#include <google/protobuf/descriptor.h>

#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"

namespace thraxel::apis::v1 {

std::string UnimplementedMessage(std::string_view path) {
  // "/package.Service/Method"
  if (path.starts_with('/')) path.remove_prefix(1);
  // For example, "/pkg.Svc/Run" with its leading slash removed gives service "pkg.Svc" and method
  // "Run". A path with no slash leaves the method empty.
  const auto slash = path.find('/');
  const std::string_view service = path.substr(0, slash);
  const std::string_view method = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  if (service == ::zelkorrobotics::thraxel::v1::Thraxel::service_full_name()) {
    const auto* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
    // The method is declared in the service's proto descriptor but has no handler.
    if (descriptor != nullptr && descriptor->FindMethodByName(std::string(method)) != nullptr) {
      return "method " + std::string(method) + " not implemented";
    }
    return "unknown method " + std::string(method) + " for service " + std::string(service);
  }
  return "unknown service " + std::string(service);
}

grpc::ServerGenericBidiReactor* UnimplementedCalls::CreateReactor(grpc::GenericCallbackServerContext* context) {
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(const std::string& path) {
      // Finish is called from the constructor, so no message is ever read.
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, UnimplementedMessage(path)));
    }
    // The reactor owns itself and is freed only once gRPC reports the call done.
    void OnDone() override { delete this; }
  };
  return new Reactor(context->method());
}

}  // namespace thraxel::apis::v1
