// Throughput of the gen2 receive path: the CRC-32 against zlib's crc32 (same
// buffer sizes; a different polynomial, same amount of work), and the frame
// state machine with checksum checking over realistic and worst-case streams.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "services/hardware/protocol/gen2/link/crc32.h"
#include "services/hardware/protocol/gen2/link/frame.h"
#include "services/hardware/protocol/gen2/link/frame_receiver.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"

namespace {

using namespace thraxel::gen2;

std::vector<uint8_t> RandomBytes(std::size_t n) {
  std::mt19937 rng(42);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

void BM_Crc32Gen2(benchmark::State& state) {
  const auto buffer = RandomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Crc32(buffer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32Gen2)->Arg(64)->Arg(2100)->Arg(64 << 10);

void BM_Crc32Zlib(benchmark::State& state) {
  const auto buffer = RandomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32(0L, buffer.data(), static_cast<uInt>(buffer.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32Zlib)->Arg(64)->Arg(2100)->Arg(64 << 10);

struct CountingSink final : FrameReceiver::Sink {
  uint64_t frames = 0;
  uint64_t bodyBytes = 0;
  void OnFrame(uint16_t, std::span<const uint8_t> body) override {
    ++frames;
    bodyBytes += body.size();
  }
  void OnBodyTooLong() override {}
  void OnInvalidChecksum() override {}
};

// About 1 MiB of back-to-back frames with bodies of `bodySize` bytes.
std::vector<uint8_t> FrameStream(std::size_t bodySize) {
  const auto body = RandomBytes(bodySize);
  std::vector<uint8_t> stream;
  while (stream.size() < (1u << 20)) {
    const auto frame = EncodeFrame(msgAppMsgSensorData, body);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

// Feeds the stream in reads of 32767 bytes, as the receiving task does.
void RunReceiver(benchmark::State& state, const std::vector<uint8_t>& stream) {
  CountingSink sink;
  FrameReceiver receiver(sink);
  constexpr std::size_t kChunk = 32767;
  for (auto _ : state) {
    for (std::size_t at = 0; at < stream.size(); at += kChunk) {
      receiver.Feed(std::span<const uint8_t>(stream.data() + at, std::min(kChunk, stream.size() - at)));
    }
    benchmark::DoNotOptimize(receiver.TakeDroppedBytes());
  }
  benchmark::DoNotOptimize(sink.frames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

// Sensor data as a board streams it (8 groups of 10 values: 477-byte bodies),
// small acknowledgements, and maximum-size pages.
void BM_FrameReceiver(benchmark::State& state) {
  RunReceiver(state, FrameStream(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_FrameReceiver)->Arg(0)->Arg(477)->Arg(kMaxBodyLength);

// Line noise: random bytes, nearly all discarded while hunting for a header.
void BM_FrameReceiverNoise(benchmark::State& state) { RunReceiver(state, RandomBytes(1u << 20)); }
BENCHMARK(BM_FrameReceiverNoise);

}  // namespace
