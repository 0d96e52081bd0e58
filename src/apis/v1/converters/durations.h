#pragma once

#include <google/protobuf/duration.pb.h>

#include <chrono>

// Durations a client sends.
namespace thraxel::apis::v1 {

// Seconds and nanoseconds as one count of nanoseconds, clamped to the range of
// 64 bits instead of overflowing (a client may send any seconds).
std::chrono::nanoseconds PbDurationToDuration(const google::protobuf::Duration& duration);

}  // namespace thraxel::apis::v1
