#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

// Requests in the log. The developer password a client sends (dev_password, at
// any depth of the request) never reaches the log: it is blanked in a copy
// before the request is rendered.
namespace thraxel::apis::v1 {

// One-line text form of `request` with every dev_password field cleared.
std::string RequestLogText(const google::protobuf::Message& request);

// Logs "<method>: <request>".
void LogRequest(std::string_view method, const google::protobuf::Message& request);

}  // namespace thraxel::apis::v1
