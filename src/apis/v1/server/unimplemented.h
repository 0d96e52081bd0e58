#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <string>
#include <string_view>

namespace thraxel::apis::v1 {

// The answer to a call that has no handler: for a call of the Thraxel service,
// "method <Name> not implemented"; for anything else, the unknown service or
// method.
std::string UnimplementedMessage(std::string_view path);

// Receives every call that no registered service handles and answers it with
// UNIMPLEMENTED at once (it reads nothing and holds no thread).
class UnimplementedCalls final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;
};

}  // namespace thraxel::apis::v1
