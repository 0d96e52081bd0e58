#include "services/recording/timestamp_conversion.h"

#include <google/protobuf/timestamp.pb.h>

namespace thraxel::recording {
void ToProto(resources::TimePoint time, google::protobuf::Timestamp* out) {
  const UnixTime unix = ToUnixTime(time);
  out->set_seconds(unix.seconds);
  out->set_nanos(unix.nanos);
}

resources::TimePoint FromProto(const google::protobuf::Timestamp& timestamp) {
  return FromUnixTime(timestamp.seconds(), timestamp.nanos());
}

}  // namespace thraxel::recording
