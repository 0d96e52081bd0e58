/*
 * Checks that the hand-written continuous-record codec produces exactly the protobuf library's
 * serialization of a benchmark Sample, preceded by one length byte. It also checks that the
 * decoder accepts and rejects exactly the bodies the library parser does. LibraryEncoding and
 * Record build the two encodings being compared, and SameSample compares decoded results field by
 * field. EdgeSamples supplies boundary values, used both as direct inputs and as seeds for random
 * damage. Further tests cover unusual but valid wire forms, the 255-byte limit of the length byte,
 * and conversion between Sample and the message.
 */
#include "services/recording/continuous_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.pb.h"
#include "services/recording/timestamp_conversion.h"
#include "test_times.h"

namespace thraxel::recording {
namespace {

using resources::Sample;
using resources::TimePoint;

using testing::AtNanos;

// Reference body: the sample converted with ToProto and serialized by the protobuf library, with
// no length prefix.
std::string LibraryEncoding(const Sample& sample) {
  ::benchmark::Sample message;
  ToProto(sample, &message);
  return message.SerializeAsString();
}

std::string Record(const Sample& sample) {
  // Buffer sized for the largest record; EncodeContinuousRecord writes the length byte and body
  // into it and returns the count written, which bounds the returned string.
  uint8_t record[kMaxContinuousRecordLength];
  const std::size_t length = EncodeContinuousRecord(sample, record);
  return std::string(reinterpret_cast<const char*>(record), length);
}

bool SameSample(const Sample& a, const Sample& b) {
  // Bitwise value comparison, so that NaN and -0.0 count.
  const float va = a.Value();
  const float vb = b.Value();
  // Timestamps are compared as whole time points, so a difference of a single nanosecond fails.
  return a.SignalID() == b.SignalID() && a.Timestamp() == b.Timestamp() && a.Active() == b.Active() &&
         std::memcmp(&va, &vb, sizeof(float)) == 0;
}

// Covers a default time point, signed zero, NaN, both infinities, the smallest denormal, extreme
// and negative ids, and negative nanosecond counts such as one second and one nanosecond before
// the epoch, which exercise signs in the seconds/nanos conversion.
std::vector<Sample> EdgeSamples() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  return {
      Sample(0, TimePoint{}, false, 0.0F),
      Sample(1, AtNanos(1), true, 1.5F),
      Sample(7, AtNanos(1'700'000'000'123'456'789), true, -0.0F),
      Sample(-1, AtNanos(-1), false, nan),
      Sample(std::numeric_limits<int32_t>::max(), AtNanos(std::numeric_limits<int64_t>::max()), true, inf),
      Sample(std::numeric_limits<int32_t>::min(), kZeroTimePoint, false, -inf),
      Sample(300, AtNanos(1'000'000'000), true, std::numeric_limits<float>::denorm_min()),
      Sample(42, AtNanos(-1'000'000'001), false, 3.25F),
  };
}

TEST(ContinuousRecordTest, EncodingEqualsTheMessageEncoding) {
  std::vector<Sample> samples = EdgeSamples();
  // A fixed seed keeps the 20000 random samples identical on every run.
  std::mt19937_64 random(1234);
  for (int i = 0; i < 20000; ++i) {
    const auto sid = static_cast<int32_t>(random());
    const auto ns = static_cast<int64_t>(random());
    // A random 32-bit pattern reinterpreted as a float, so NaNs with payloads, denormals and
    // infinities all turn up.
    uint32_t bits = static_cast<uint32_t>(random());
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    // Every third id is reduced below 100 in magnitude, keeping its sign. Even iterations keep the
    // full 64-bit nanosecond range, while odd ones are bounded below 4e18 in magnitude.
    samples.emplace_back(i % 3 == 0 ? sid % 100 : sid, AtNanos(i % 2 == 0 ? ns : ns % 4'000'000'000'000'000'000),
                         (random() & 1) != 0, value);
  }
  for (const Sample& sample : samples) {
    const std::string record = Record(sample);
    const std::string expected = LibraryEncoding(sample);
    // A record is one length byte plus the body; for example, a 12-byte body gives a 13-byte
    // record whose first byte is 12.
    ASSERT_EQ(record.size(), 1 + expected.size());
    ASSERT_EQ(static_cast<uint8_t>(record[0]), expected.size());
    ASSERT_EQ(record.substr(1), expected) << sample.SignalID() << " " << sample.Timestamp().time_since_epoch().count();

    // The decoder is handed only the body, after the length byte.
    Result<Sample> decoded = DecodeContinuousSample(std::string_view(record).substr(1));
    ASSERT_TRUE(decoded.ok());
    ASSERT_TRUE(SameSample(*decoded, sample));
  }
}

// Each round damages one edge sample's library encoding with one to three random edits. The
// decoder must then succeed exactly when the library parser does, and when both succeed it must
// yield the same sample as FromProto.
TEST(ContinuousRecordTest, DecodingAgreesWithTheMessageParserOnDamagedBytes) {
  std::mt19937 random(99);
  const std::vector<Sample> seeds = EdgeSamples();
  int accepted = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string body = LibraryEncoding(seeds[static_cast<std::size_t>(round) % seeds.size()]);
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // Edits are to overwrite a byte, truncate, insert a byte anywhere including the end, or
      // append a prefix of the body.
      switch (random() % 4) {
        case 0:
          if (!body.empty()) body[random() % body.size()] = static_cast<char>(random());
          break;
        case 1:
          // The new size is random() % size, which is below the old size, so the body always
          // shrinks and may become empty.
          if (!body.empty()) body.resize(random() % body.size());
          break;
        case 2:
          body.insert(body.begin() + static_cast<std::ptrdiff_t>(random() % (body.size() + 1)),
                      static_cast<char>(random()));
          break;
        default:
          body += body.substr(0, random() % (body.size() + 1));  // repeated fields
          break;
      }
    }
    ::benchmark::Sample message;
    const bool parsed = message.ParseFromString(body);
    Sample ours;
    // The pointer-and-length overload reports success as a bool and fills ours.
    const bool decoded = DecodeContinuousSample(reinterpret_cast<const uint8_t*>(body.data()), body.size(), ours);
    ASSERT_EQ(decoded, parsed) << round;
    if (parsed) {
      ++accepted;
      ASSERT_TRUE(SameSample(ours, FromProto(message))) << round;
    }
  }
  // Makes sure enough damaged bodies still parse that the sample comparison is actually exercised.
  EXPECT_GT(accepted, 1000);
}

TEST(ContinuousRecordTest, UnusualButValidEncodingsDecodeLikeTheParser) {
  // Fields out of order, a repeated field (last wins), an unknown field and a
  // sub-message given twice (merged).
  const std::string cases[] = {
      std::string("\x25\x00\x00\x80\x3f\x08\x05", 7),
      std::string("\x08\x05\x08\x06", 4),
      std::string("\x08\x05\x78\x01\x18\x01", 6),
      std::string("\x12\x02\x08\x01\x12\x02\x10\x02", 8),
      std::string("\x12\x00", 2),
      std::string(),
  };
  // Each case is first required to parse with the library, so the decoder is compared against a
  // known-valid encoding.
  for (const std::string& body : cases) {
    ::benchmark::Sample message;
    ASSERT_TRUE(message.ParseFromString(body));
    Result<Sample> decoded = DecodeContinuousSample(body);
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(SameSample(*decoded, FromProto(message)));
  }
  EXPECT_EQ(DecodeContinuousSample(std::string_view("\x12\x05\x08", 3)).Message(), "unable to decode sample");
}

// A message padded with an unknown field to exactly `size` bytes.
::benchmark::Sample MessageOfSize(std::size_t size) {
  // Tries pad lengths from 0 upward, rebuilding the message each time, until the serialized size
  // equals size. A size can be skipped where the pad's length varint gains a byte, hence the
  // failure report.
  for (std::size_t pad = 0; pad < size; ++pad) {
    ::benchmark::Sample message;
    ToProto(Sample(3, AtNanos(1'700'000'000'000'000'000), true, 2.0F), &message);
    // The pad goes into the unknown-field set, so it adds serialized bytes but no sample data.
    message.GetReflection()->MutableUnknownFields(&message)->AddLengthDelimited(15, std::string(pad, 'x'));
    if (message.ByteSizeLong() == size) return message;
  }
  ADD_FAILURE() << "no padding gives " << size << " bytes";
  // Returns an empty message after the failure so the caller still receives a value.
  return {};
}

// 255 is the largest count one length byte holds. A 255-byte body is appended after "head" with
// 255 as its prefix, while a 256-byte body is refused and leaves out unchanged.
TEST(ContinuousRecordTest, EncodingsUpTo255BytesFitTheLengthByte) {
  std::string out = "head";
  ASSERT_TRUE(AppendContinuousRecord(MessageOfSize(255), out).ok());
  ASSERT_EQ(out.size(), 4 + 1 + 255U);
  EXPECT_EQ(static_cast<uint8_t>(out[4]), 255);
  Result<Sample> decoded = DecodeContinuousSample(std::string_view(out).substr(5));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->SignalID(), 3);

  Status refused = AppendContinuousRecord(MessageOfSize(256), out);
  EXPECT_EQ(refused.Message(), "sample takes more than 255 bytes, something is wrong");
  EXPECT_EQ(out.size(), 4 + 1 + 255U);  // nothing appended
}

// An empty message converts to a zero sample. Converting the other way, 1'700'000'000'000'000'001
// ns splits into 1'700'000'000 seconds and 1 nanosecond, and converting back restores the sample.
TEST(ContinuousRecordTest, MessageAndSampleConvert) {
  ::benchmark::Sample message;
  EXPECT_EQ(FromProto(message), Sample(0, TimePoint{}, false, 0.0F));  // absent time reads as the epoch
  const Sample sample(12, AtNanos(1'700'000'000'000'000'001), true, -4.5F);
  ToProto(sample, &message);
  EXPECT_EQ(message.signal_id(), 12);
  EXPECT_EQ(message.sample_time().seconds(), 1'700'000'000);
  EXPECT_EQ(message.sample_time().nanos(), 1);
  EXPECT_EQ(FromProto(message), sample);
}

}  // namespace
}  // namespace thraxel::recording
