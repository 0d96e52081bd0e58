#include <fmt/format.h>

#include <array>
#include <span>
#include <utility>

#include "resources/log.h"
#include "services/hardware/protocol/gen2/command_bodies.h"
#include "services/hardware/protocol/gen2/firmware/firmware_resource.h"
#include "services/hardware/protocol/gen2/gen2_protocol_impl.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"

// Firmware flashing through the board's bootloader. The board runs either its
// main program or its bootloader: a board in its main program turns its
// outputs off, stops streaming and jumps to the bootloader (the port is opened
// anew); the bootloader's version is checked; the bootloader erases the main
// program and takes the image in chunks of 1024 bytes, each filled with 0xFF to
// a multiple of 32 bytes and acknowledged; a reset then starts the new main
// program. The connection is closed on every way out once the board was
// addressed; the board layer connects again after a successful flash.
namespace thraxel::gen2 {
namespace {

constexpr std::size_t kMaxFirmwareSize = 1500000;
constexpr std::size_t kChunkSize = 1024;
constexpr std::size_t kChunkFill = 32;
constexpr uint8_t kFill = 0xFF;
// The bootloader version whose flashing procedure this follows.
constexpr std::array<uint8_t, 3> kBootloaderVersion = {1, 0, 0};
// Byte 0 of a version answer from the bootloader.
constexpr uint8_t kVersionFromBootloader = 1;
constexpr int kCutOffAttempts = 3;

std::string Bracketed(uint8_t major, uint8_t minor, uint8_t patch) {
  return fmt::format("[{} {} {}]", major, minor, patch);
}

Error Logged(Error e) {
  LOG("{}", e.Message());
  return e;
}

Error ClosedDuringFlash() { return Error("the connection was closed during firmware flashing"); }

}  // namespace

Result<std::vector<uint8_t>> Gen2Protocol::GetExpectedFirmware() {
  std::string version;
  {
    MonitoredLock guard(mutex_);
    if (hs_) version = hs_->ExpectedFirmwareVersion();
  }
  if (version.empty()) {
    return Error("could not retrieve default firmware due to insufficient handshake information available");
  }
  auto file = firmware::Open(firmware::MainProgramFileName(version));
  if (!file) return file.error();
  if (file->standIn) {
    LOG("{}: WARNING: {} is the build's stand-in test image, not a board program", path_, file->name);
  }
  return std::vector<uint8_t>(file->data.begin(), file->data.end());
}

Status Gen2Protocol::FlashFirmware(std::optional<std::vector<uint8_t>> customFirmware) {
  std::vector<uint8_t> image;
  if (customFirmware) {
    image = std::move(*customFirmware);
  } else {
    auto expected = GetExpectedFirmware();
    if (!expected) return expected.error();
    image = std::move(expected).value();
  }
  if (image.size() > kMaxFirmwareSize) return Error("the firmware file is too large");
  // Refused before the bootloader erases the main program for nothing.
  if (image.empty()) return Error("Empty firmware packet");

  // Up to here the connection is untouched; from here on it is closed on every
  // way out.
  OperationGate::Hold op(operations_);
  const Status flashed = Flash(image);
  Close();
  return flashed;
}

Status Gen2Protocol::Flash(const std::vector<uint8_t>& image) {
  LOG("Getting handler");
  bool opened = false;
  auto current = OpenHandlerIfNeeded(opened);
  if (!current) return current.error();
  std::shared_ptr<Handler> h = *current;

  LOG("Getting current program mode");
  Result<bool> inBootloader = h->IsBootloader();
  if (!inBootloader) return inBootloader.error();
  const bool jump = !*inBootloader;
  if (jump) {
    LOG("Board is running main program.");
    // No output may stay driven while the board restarts into its bootloader.
    if (Status st = CutOffOutputs(*h); !st) return Logged(st.error());
    if (Status st = StopStreaming(*h, nullptr); !st) return Logged(st.error());
  }
  // The flash stands for the connection from here: the previous connection's
  // tasks end, and a Close ends the flash's waits.
  const std::shared_ptr<ConnectionState> state = RetireConnection();

  if (jump) {
    LOG("Jump to bootloader");
    h->SendMsg(msgAppCmdSetFlagFwUpdate);
    if (state->WaitFor(options_.bootloaderJumpWait)) return ClosedDuringFlash();
    if (Status st = ReconnectCom(); !st) return Logged(st.error());
    if (state->Fired()) return ClosedDuringFlash();
    h = CurrentHandler();
    LOG("Getting current program mode");
    inBootloader = h->IsBootloader();
    if (!inBootloader) return inBootloader.error();
    if (!*inBootloader) {
      LOG("Board is in main program mode");
      return Logged(Error("cannot flash firmware, as board cannot go to bootloader mode"));
    }
  }

  LOG("Board is in bootloader mode");
  h->SendMsg(msgGenCmdGetFirmwareVersion);
  auto version = h->WaitAckFirmware();
  if (!version) return version.error();
  if ((*version)[0] != kVersionFromBootloader) return Error("firmware version is not for the bootloader");
  if ((*version)[1] != kBootloaderVersion[0] || (*version)[2] != kBootloaderVersion[1] ||
      (*version)[3] != kBootloaderVersion[2]) {
    return Logged(
        Error(fmt::format("cannot flash firmware, as bootloader firmware version is wrong (have: {}, need: {})",
                          Bracketed((*version)[1], (*version)[2], (*version)[3]),
                          Bracketed(kBootloaderVersion[0], kBootloaderVersion[1], kBootloaderVersion[2]))));
  }

  LOG("Setting bootloader to firmware flashing mode");
  h->SendMsg(msgFwUpgCmdFwUpgrade);
  if (Status st = h->WaitUpgOkCustomTimeout(options_.flashModeTimeout); !st) return Logged(st.error());

  const std::span<const uint8_t> bytes(image);
  std::size_t offset = 0;
  while (bytes.size() - offset > kChunkSize) {
    if (state->Fired()) return ClosedDuringFlash();
    LOG("Sending firmware chunk...");
    if (Status st = SendFirmwarePacket(*h, bytes.subspan(offset, kChunkSize), false); !st) {
      return Error(st.Message() + ". Is the firmware start address correctly set?");
    }
    offset += kChunkSize;
  }
  LOG("Sending last firmware chunk...");
  if (Status st = SendFirmwarePacket(*h, bytes.subspan(offset), true); !st) return st;

  LOG("Resetting the board");
  h->SendMsg(msgGenCmdRst);
  if (state->WaitFor(options_.flashResetWait)) return ClosedDuringFlash();
  if (Status st = ReconnectCom(); !st) return Logged(st.error());
  if (state->Fired()) return ClosedDuringFlash();
  h = CurrentHandler();

  LOG("Getting current program mode");
  inBootloader = h->IsBootloader();
  if (!inBootloader) return inBootloader.error();
  if (*inBootloader) {
    LOG("Board is still in bootloader mode");
    return Logged(Error("could not return to main program after flashing"));
  }
  LOG("Board is back to main program mode");
  LOG("Done flashing firmware");
  return OkStatus();
}

Status Gen2Protocol::SendFirmwarePacket(Handler& h, std::span<const uint8_t> bytes, bool last) {
  if (bytes.empty()) return Error("Empty firmware packet");
  std::vector<uint8_t> packet(bytes.begin(), bytes.end());
  packet.resize((packet.size() + kChunkFill - 1) / kChunkFill * kChunkFill, kFill);
  h.SendMsg(last ? msgFwUpgDataLast : msgFwUpgDataNormal, packet);
  return h.WaitUpgOk();
}

Status Gen2Protocol::CutOffOutputs(Handler& h) {
  // The outputs the connection knows, each inactive at its protocol's default.
  std::vector<protocol::OutputTargetPtr> targets;
  {
    MonitoredLock guard(mutex_);
    for (const auto& [id, out] : outputs_) {
      float value = 0;
      for (const auto& def : hsOutputs_) {
        if (def->ID() != id) continue;
        auto p = protocol::FindSupportedProtocol(*def, out->Protocol());
        if (!p && !def->SupportedProtocols().empty()) p = def->SupportedProtocols().front();
        if (p) value = p->Default();
      }
      targets.push_back(protocol::NewOutputTarget(id, false, value, 0));
    }
  }
  if (!targets.empty()) {
    LOG("{}: turning the outputs off before the jump to the bootloader", path_);
    for (auto& target : targets) {
      const protocol::OutputID id = target->OutputID();
      if (Status st = SetOutputTarget(std::move(target)); !st) {
        return Error(fmt::format("cannot flash firmware, as output {} could not be turned off: {}", id, st.Message()));
      }
    }
    return OkStatus();
  }

  // A connection without handshake: the board tells which outputs it has.
  auto definitions = h.ListOutputs();
  if (!definitions) {
    return Error("cannot flash firmware, as the board's outputs could not be turned off: " + definitions.Message());
  }
  if (!definitions->empty()) LOG("{}: turning the outputs off before the jump to the bootloader", path_);
  for (const auto& def : *definitions) {
    const float value = def.SupportedProtocols.empty() ? 0.0f : def.SupportedProtocols.front().Default;
    const auto body =
        EncodeSetOutputTarget(*protocol::NewOutputTarget(protocol::OutputID(def.OutputID), false, value, 0));
    Status acknowledged = Error("no ack when setting output target, even after multiple retries");
    for (int attempt = 0; attempt < kCutOffAttempts && !acknowledged; ++attempt) {
      h.SendMsg(msgAppCmdSetOutputTarget, body);
      acknowledged = h.WaitAppOk();
    }
    if (!acknowledged) {
      return Error(fmt::format("cannot flash firmware, as output {} could not be turned off: {}", def.OutputID,
                               acknowledged.Message()));
    }
  }
  return OkStatus();
}

std::shared_ptr<ConnectionState> Gen2Protocol::RetireConnection() {
  auto fresh = std::make_shared<ConnectionState>();
  std::shared_ptr<ConnectionState> previous;
  std::shared_ptr<Handler> h;
  std::vector<std::jthread> tasks;
  {
    MonitoredLock guard(mutex_);
    previous = std::exchange(closed_, fresh);
    h = handler_;
    hs_.reset();
    hsOutputs_.clear();
    tasks = TakeTasksLocked();
  }
  previous->Fire();
  if (h) h->Boxes().set.Notify();  // the run loop and the sample task wait there
  JoinTasks(std::move(tasks));
  {
    MonitoredLock guard(mutex_);
    ForgetConnectionLocked();
  }
  observer_->Updated();
  return fresh;
}

}  // namespace thraxel::gen2
