/*
 * Renders a protobuf request for the log without its dev_password values. RequestLogText copies
 * the request, ClearSecrets walks the copy by reflection down through nested messages, and the
 * copy is printed as one line.
 */
#include "apis/v1/server/request_log.h"

#include <google/protobuf/descriptor.h>

#include <memory>
#include <vector>

#include "resources/log.h"

namespace thraxel::apis::v1 {
namespace {

constexpr std::string_view kSecretField = "dev_password";

void ClearSecrets(google::protobuf::Message& message) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // ListFields lists only fields that are set, so unset submessages are neither visited nor
  // created by the walk.
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->name() == kSecretField) {
      // A matching field is cleared whatever its type, and it is not descended into.
      reflection->ClearField(&message, field);
      continue;
    }
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        ClearSecrets(*reflection->MutableRepeatedMessage(&message, field, i));
      }
    } else {
      ClearSecrets(*reflection->MutableMessage(&message, field));
    }
  }
}

}  // namespace

std::string RequestLogText(const google::protobuf::Message& request) {
  // New builds an empty message of the same type, so the caller's const request stays untouched.
  std::unique_ptr<google::protobuf::Message> copy(request.New());
  copy->CopyFrom(request);
  ClearSecrets(*copy);
  return copy->ShortDebugString();
}

void LogRequest(std::string_view method, const google::protobuf::Message& request) {
  LOG("{}: {}", method, RequestLogText(request));
}

}  // namespace thraxel::apis::v1
