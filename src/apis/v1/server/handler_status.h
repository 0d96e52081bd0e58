#pragma once

#include <grpcpp/grpcpp.h>

#include "resources/error.h"

// How handler results reach the client. Every handler ends through these, so
// that a failure always arrives as status UNKNOWN with the error's message (the
// desktop client shows that message).
namespace thraxel::apis::v1 {

grpc::Status ToGrpcStatus(const Status& status);

// Finishes a unary call with `status` and returns the reactor to hand back to
// gRPC: `return FinishUnary(context, DoTheWork(request, response));`
grpc::ServerUnaryReactor* FinishUnary(grpc::CallbackServerContext* context, const Status& status);

}  // namespace thraxel::apis::v1
