// Fuzzes dispatch and the payload decoders with frames whose checksums are
// valid. The input is a list of messages, each: a code selector (one byte: most
// values pick a known code, the rest take the next two bytes as the code), a
// body length (two bytes, at most the maximum) and the body. The messages are
// framed, run through the frame state machine and dispatched; every one must
// arrive, and the mailboxes are emptied after each so that nothing waits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "resources/log.h"
#include "services/hardware/protocol/gen2/link/dispatcher.h"
#include "services/hardware/protocol/gen2/link/frame.h"
#include "services/hardware/protocol/gen2/link/frame_receiver.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"

namespace {

using namespace thraxel::gen2;

constexpr uint16_t kKnownCodes[] = {
    msgUpgAckFwVersion,
    msgAppAckFwVersion,
    msgUpgOk,
    msgAppOk,
    msgSystemFaults,
    msgUpgError,
    msgUpgErrorMsgChks,
    msgAppError,
    msgAppErrorSyncFail,
    msgAppErrorSyncSuccess,
    msgAppAckHeartbeat,
    msgAppMsgSensorData,
    msgAppAckSafetySwitchChange,
    msgAppInputsNormal,
    msgAppInputsLast,
    msgAppOutputsNormal,
    msgAppOutputsLast,
    msgFwGenParamsNormal,
    msgFwGenParamsLast,
    msgAppAckProtocolsUpdated,
    msgGenCmdAck,
};
constexpr std::size_t kKnownCount = sizeof(kKnownCodes) / sizeof(kKnownCodes[0]);

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Harness final : FrameReceiver::Sink {
  Mailboxes boxes;
  std::size_t errors = 0;
  std::size_t frames = 0;
  Dispatcher dispatcher{"fuzz", boxes, [this](thraxel::Error) { ++errors; }, std::chrono::seconds(0)};

  void OnFrame(uint16_t code, std::span<const uint8_t> body) override {
    ++frames;
    dispatcher.Dispatch(code, body);
    Drain();
  }
  void OnBodyTooLong() override { std::abort(); }
  void OnInvalidChecksum() override { std::abort(); }

  void Drain() {
    while (boxes.faults.TryTake()) {
    }
    for (auto* box : {&boxes.upgOk, &boxes.appOk, &boxes.ackHeartbeat, &boxes.upgError, &boxes.syncSuccess,
                      &boxes.syncFailed, &boxes.receivedSafetySwitchEvent}) {
      while (box->TryTake()) {
      }
    }
    while (boxes.ackFirmwareVersion.TryTake()) {
    }
    while (auto groups = boxes.receivedSensorData.TryTake()) {
      for (const auto& g : *groups) Check(g.Values.size() <= 255);
    }
    while (boxes.receivedParameters.TryTake()) {
    }
    while (boxes.receivedInputDefinitions.TryTake()) {
    }
    while (boxes.receivedOutputDefinitions.TryTake()) {
    }
    while (boxes.receivedProtocolsUpdated.TryTake()) {
    }
  }
};

void QuietLog() {
  static const bool quiet = [] {
    if (std::FILE* devNull = std::fopen("/dev/null", "w")) thraxel::log::RedirectToFile(devNull);
    return true;
  }();
  (void)quiet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QuietLog();
  Harness harness;
  FrameReceiver receiver(harness);
  std::size_t messages = 0;
  std::size_t at = 0;
  while (at < size) {
    const uint8_t selector = data[at++];
    uint16_t code = kKnownCodes[selector % kKnownCount];
    if (selector >= 0xF0) {
      if (size - at < 2) break;
      code = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
      at += 2;
    }
    if (size - at < 2) break;
    std::size_t length = static_cast<std::size_t>(data[at] | data[at + 1] << 8) % (kMaxBodyLength + 1);
    at += 2;
    length = std::min(length, size - at);
    const auto frame = EncodeFrame(code, std::span<const uint8_t>(data + at, length));
    at += length;
    receiver.Feed(frame);
    ++messages;
  }
  Check(harness.frames == messages);
  Check(receiver.TakeDroppedBytes() == 0);
  return 0;
}
