#include "services/recording/continuous_record.h"

#include <google/protobuf/timestamp.pb.h>

#include <cstring>

#include "benchmark/benchmark.pb.h"
#include "services/recording/timestamp_conversion.h"

namespace thraxel::recording {
namespace {

// Wire tags of benchmark.Sample and google.protobuf.Timestamp.
constexpr uint8_t kTagSignalId = 0x08;    // field 1, varint
constexpr uint8_t kTagSampleTime = 0x12;  // field 2, length-delimited
constexpr uint8_t kTagActive = 0x18;      // field 3, varint
constexpr uint8_t kTagValue = 0x25;       // field 4, fixed32
constexpr uint8_t kTagSeconds = 0x08;     // Timestamp field 1, varint
constexpr uint8_t kTagNanos = 0x10;       // Timestamp field 2, varint

uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// Reads a varint of at most 10 bytes whose last byte fits the 64 bits. Other
// forms are left to the general parser.
bool GetVarint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p == end) return false;
    const uint8_t b = *p++;
    if (shift == 63 && b > 1) return false;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Decodes the layout the encoder produces (fields in number order, each at most
// once, short lengths). Anything else returns false and goes to the general
// parser, which then decides with the full rules of the encoding.
bool DecodeCanonical(const uint8_t* p, std::size_t length, resources::Sample& out) {
  const uint8_t* const end = p + length;
  uint64_t v = 0;
  int32_t signalId = 0;
  int64_t seconds = 0;
  int32_t nanos = 0;
  bool active = false;
  float value = 0;

  if (p != end && *p == kTagSignalId) {
    ++p;
    if (!GetVarint(p, end, v)) return false;
    signalId = static_cast<int32_t>(v);
  }
  if (p != end && *p == kTagSampleTime) {
    ++p;
    if (p == end || *p >= 0x80) return false;
    const std::size_t inner = *p++;
    if (inner > static_cast<std::size_t>(end - p)) return false;
    const uint8_t* const innerEnd = p + inner;
    if (p != innerEnd && *p == kTagSeconds) {
      ++p;
      if (!GetVarint(p, innerEnd, v)) return false;
      seconds = static_cast<int64_t>(v);
    }
    if (p != innerEnd && *p == kTagNanos) {
      ++p;
      if (!GetVarint(p, innerEnd, v)) return false;
      nanos = static_cast<int32_t>(v);
    }
    if (p != innerEnd) return false;
  }
  if (p != end && *p == kTagActive) {
    ++p;
    if (!GetVarint(p, end, v)) return false;
    active = v != 0;
  }
  if (p != end && *p == kTagValue) {
    ++p;
    if (end - p < 4) return false;
    const uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    std::memcpy(&value, &bits, sizeof value);
    p += 4;
  }
  if (p != end) return false;
  out = resources::Sample(signalId, FromUnixTime(seconds, nanos), active, value);
  return true;
}

}  // namespace

std::size_t EncodeContinuousRecord(const resources::Sample& sample, uint8_t* out) {
  // Field order and omitted zero values follow the standard encoder, so the
  // bytes equal those of serialising the message.
  uint8_t* p = out + 1;
  const auto signalId = static_cast<int32_t>(sample.SignalID());
  if (signalId != 0) {
    *p++ = kTagSignalId;
    p = PutVarint(p, static_cast<uint64_t>(static_cast<int64_t>(signalId)));
  }
  const UnixTime time = ToUnixTime(sample.Timestamp());
  *p++ = kTagSampleTime;
  uint8_t* const innerLength = p++;
  uint8_t* const inner = p;
  if (time.seconds != 0) {
    *p++ = kTagSeconds;
    p = PutVarint(p, static_cast<uint64_t>(time.seconds));
  }
  if (time.nanos != 0) {
    *p++ = kTagNanos;
    p = PutVarint(p, static_cast<uint64_t>(static_cast<int64_t>(time.nanos)));
  }
  *innerLength = static_cast<uint8_t>(p - inner);  // at most 17
  if (sample.Active()) {
    *p++ = kTagActive;
    *p++ = 1;
  }
  const float value = sample.Value();
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  if (bits != 0) {  // +0.0 is the default and omitted; -0.0 is written
    *p++ = kTagValue;
    *p++ = static_cast<uint8_t>(bits);
    *p++ = static_cast<uint8_t>(bits >> 8);
    *p++ = static_cast<uint8_t>(bits >> 16);
    *p++ = static_cast<uint8_t>(bits >> 24);
  }
  out[0] = static_cast<uint8_t>(p - out - 1);  // at most 43
  return static_cast<std::size_t>(p - out);
}

Status AppendContinuousRecord(const ::benchmark::Sample& message, std::string& out) {
  const std::size_t length = message.ByteSizeLong();
  if (length > kMaxEncodedSampleLength) return Error(kSampleTooLong);
  const std::size_t start = out.size();
  out.resize(start + 1 + length);
  out[start] = static_cast<char>(static_cast<uint8_t>(length));
  if (!message.SerializeToArray(out.data() + start + 1, static_cast<int>(length))) {
    out.resize(start);
    return Error("unable to encode sample");
  }
  return OkStatus();
}

bool DecodeContinuousSample(const uint8_t* body, std::size_t length, resources::Sample& out) {
  if (DecodeCanonical(body, length, out)) return true;
  thread_local ::benchmark::Sample message;
  if (!message.ParseFromArray(body, static_cast<int>(length))) return false;
  out = FromProto(message);
  return true;
}

Result<resources::Sample> DecodeContinuousSample(std::string_view body) {
  resources::Sample sample;
  if (!DecodeContinuousSample(reinterpret_cast<const uint8_t*>(body.data()), body.size(), sample)) {
    return Error("unable to decode sample");
  }
  return sample;
}

void ToProto(const resources::Sample& sample, ::benchmark::Sample* out) {
  out->set_signal_id(static_cast<int32_t>(sample.SignalID()));
  ToProto(sample.Timestamp(), out->mutable_sample_time());
  out->set_active(sample.Active());
  out->set_value(sample.Value());
}

resources::Sample FromProto(const ::benchmark::Sample& message) {
  return resources::Sample(message.signal_id(), FromProto(message.sample_time()), message.active(), message.value());
}

}  // namespace thraxel::recording
