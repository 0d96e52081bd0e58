/*
 * Converts the two page-token messages to and from text. Encode serializes a message and
 * URL-base64-encodes the bytes. Decode reverses this and fails with the base64 decoder's error, or
 * when the bytes do not parse as the requested message. The public functions only pick the message
 * type.
 */
#include "services/recording/pagination_token.h"

#include <google/protobuf/stubs/logging.h>

#include "services/recording/url_base64.h"

namespace thraxel::recording {
namespace {

template <typename Message>
Result<std::string> Encode(const Message& token) {
  std::string bytes;
  // A serialization failure is reported with this fixed message, not protobuf's.
  if (!token.SerializeToString(&bytes)) return Error("unable to encode page token");
  return EncodeUrlBase64(bytes);
}

template <typename Message>
Result<Message> Decode(std::string_view text) {
  Result<std::string> bytes = DecodeUrlBase64(text);
  if (!bytes.ok()) return bytes.error();
  Message token;
  google::protobuf::LogSilencer quiet;  // the error below says it all
  if (!token.ParseFromString(*bytes)) return Error("unable to decode page token: invalid encoding");
  return token;
}

}  // namespace

Result<std::string> EncodeManualSamplesPaginationToken(const ::benchmark::ManualSamplesPaginationToken& token) {
  return Encode(token);
}

Result<::benchmark::ManualSamplesPaginationToken> DecodeManualSamplesPaginationToken(std::string_view text) {
  return Decode<::benchmark::ManualSamplesPaginationToken>(text);
}

Result<std::string> EncodeContinuousSamplesPaginationToken(const ::benchmark::ContinuousSamplesPaginationToken& token) {
  return Encode(token);
}

Result<::benchmark::ContinuousSamplesPaginationToken> DecodeContinuousSamplesPaginationToken(std::string_view text) {
  return Decode<::benchmark::ContinuousSamplesPaginationToken>(text);
}

}  // namespace thraxel::recording
