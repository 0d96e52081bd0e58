#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "resources/error.h"
#include "resources/sample.h"

namespace benchmark {
class Sample;
}

namespace thraxel::recording {

// A continuous sample file is a plain run of records, no header, no trailer:
//   1 byte   L, the length of the encoded sample (0 to 255)
//   L bytes  one benchmark.Sample message in the standard binary encoding
inline constexpr std::size_t kMaxEncodedSampleLength = 255;
inline constexpr std::size_t kMaxContinuousRecordLength = 1 + kMaxEncodedSampleLength;
inline constexpr char kSampleTooLong[] = "sample takes more than 255 bytes, something is wrong";

// Writes the record of one sample into `out` (room for kMaxContinuousRecordLength
// bytes) and returns its length. The bytes are exactly those of the message
// encoding; a Sample built from the Core's types can never reach the limit, so
// this cannot fail.
std::size_t EncodeContinuousRecord(const resources::Sample& sample, uint8_t* out);

// Appends the record of an already built message to `out`. An encoding of 256
// bytes or more fails with kSampleTooLong and appends nothing.
Status AppendContinuousRecord(const ::benchmark::Sample& message, std::string& out);

// Decodes the body of one record (the L bytes after the length byte). False
// when the bytes are not a valid Sample message; `out` is then unspecified.
bool DecodeContinuousSample(const uint8_t* body, std::size_t length, resources::Sample& out);

// The same with an error value (for callers outside the hot path).
Result<resources::Sample> DecodeContinuousSample(std::string_view body);

// The Core's sample as a message, and back. A message without sample_time
// reads as the Unix epoch; signal IDs are stored as int32.
void ToProto(const resources::Sample& sample, ::benchmark::Sample* out);
resources::Sample FromProto(const ::benchmark::Sample& message);

}  // namespace thraxel::recording
