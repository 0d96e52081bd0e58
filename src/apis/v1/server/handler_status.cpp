/*
 * Maps the program's Status to a gRPC status (OK, or UNKNOWN with the message) and finishes unary
 * calls through the context's default reactor.
 */
#include "apis/v1/server/handler_status.h"

namespace thraxel::apis::v1 {

grpc::Status ToGrpcStatus(const Status& status) {
  if (status.ok()) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::UNKNOWN, status.Message());
}

grpc::ServerUnaryReactor* FinishUnary(grpc::CallbackServerContext* context, const Status& status) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(ToGrpcStatus(status));
  return reactor;
}

}  // namespace thraxel::apis::v1
