/*
 * Handles the manager's board-level requests: identify, reset, disconnect, firmware flashing,
 * board parameters, simulated and external board creation, external samples and taring. Most of
 * these look the board up under mutex_ and pass the call to the hardware service. The parameter
 * calls first require developer mode. Two of them wait. Creating an external board polls until the
 * core has made the board's inputs and outputs. Taring blocks until every tare callback has
 * reported.
 */
#include <utility>

#include <fmt/format.h>

#include "managers/core/manager/manager_impl.h"
#include "resources/duration_format.h"
#include "resources/log.h"

namespace thraxel::core {

namespace {

Status UnknownBoard() { return Error("unknown board id"); }

}  // namespace

Status ManagerImpl::IdentifyBoard(const std::string& boardID) { return options_.hardware->Identify(boardID); }
Status ManagerImpl::ResetBoard(const std::string& boardID) { return options_.hardware->Reset(boardID); }
Status ManagerImpl::DisconnectBoard(const std::string& boardID) { return options_.hardware->Disconnect(boardID); }
Status ManagerImpl::SyncTimestamps() { return options_.hardware->SyncTimestamps(); }

Status ManagerImpl::CreateSimulatedBoard() {
  options_.hardware->ConnectSimulated();
  return OkStatus();
}

Status ManagerImpl::FlashBoardFirmware(const std::string& boardID, const std::string& devCustomFile,
                                       int32_t devProtocol) {
  BoardPtr board;
  {
    // The lock is held only for the lookup; the checks and the flash run without it.
    MonitoredLock guard(mutex_);
    board = FindBoardLocked(boardID);
  }
  if (!board) return UnknownBoard();
  const bool customFile = !devCustomFile.empty();
  const bool customProtocol = devProtocol != 0;
  // The dev fields must be set together or not at all. For example, a custom file with devProtocol
  // 0 is refused here.
  if (customFile != customProtocol) return Error("if setting one dev field, both must be set");
  const bool developer = state_->Developer();
  if (customFile && !developer) return Error("custom firmware can only be flashed while in developer mode");
  if (customProtocol && !developer) return Error("flashing protocol can only be specified while in developer mode");
  hardware::BoardPtr hardwareBoard = board->Hardware();
  if (hardwareBoard->FirmwareFlashing()) return Error("flashing already in progress");
  if (protocol::HandshakePtr handshake = hardwareBoard->Handshake()) {
    // A board without a handshake skips this check. With one, re-flashing the version it expects
    // needs debug or developer mode.
    if (handshake->FirmwareVersion() == handshake->ExpectedFirmwareVersion() && !state_->Debug() && !developer) {
      return Error("re-flashing the same firmware version is only allowed when in debug mode");
    }
  }
  return hardwareBoard->FlashFirmware(devCustomFile, static_cast<hardware::FlashProtocol>(devProtocol));
}

Result<std::vector<protocol::BoardParameter>> ManagerImpl::GetBoardParameters(const std::string& boardID) {
  if (Status st = RequireDeveloper(); !st) return st.error();
  Result<BoardPtr> board = Board(boardID);
  // Any error from Board() is replaced by the unknown-board error.
  if (!board.ok()) return UnknownBoard().error();
  return (*board)->Hardware()->GetBoardParameters();
}

Status ManagerImpl::SetBoardParameter(const std::string& boardID, const protocol::BoardParameter& parameter) {
  if (Status st = RequireDeveloper(); !st) return st;
  Result<BoardPtr> board = Board(boardID);
  if (!board.ok()) return UnknownBoard();
  return (*board)->Hardware()->SetBoardParameter(parameter);
}

Status ManagerImpl::ClearBoardParameters(const std::string& boardID) {
  if (Status st = RequireDeveloper(); !st) return st;
  Result<BoardPtr> board = Board(boardID);
  if (!board.ok()) return UnknownBoard();
  return (*board)->Hardware()->ClearBoardParameters();
}

Result<BoardPtr> ManagerImpl::CreateExternalBoard(std::vector<protocol::InputDefinitionPtr> inputs,
                                                  std::vector<protocol::OutputDefinitionPtr> outputs,
                                                  const std::string& displayName, const std::string& modelNumber,
                                                  const std::string& serialNumber) {
  // Each output also brings the input that reports its value.
  const std::size_t wantedInputs = inputs.size() + outputs.size();
  // With 2 input and 3 output definitions, the wait below ends once the board has at least 5
  // inputs and 3 outputs.
  const std::size_t wantedOutputs = outputs.size();
  Result<hardware::BoardPtr> created = options_.hardware->CreateExternalBoard(std::move(inputs), std::move(outputs),
                                                                              displayName, modelNumber, serialNumber);
  if (!created.ok()) return created.error();
  const std::string path = (*created)->Path();

  const auto deadline = std::chrono::steady_clock::now() + options_.externalWaitLimit;
  for (;;) {
    // The generation is read before the board is inspected. So a change published between the
    // inspection and the wait makes the wait return at once, instead of sleeping a full poll
    // period.
    uint64_t generation = 0;
    {
      std::lock_guard lock(ioMutex_);
      generation = ioGeneration_;
    }
    BoardPtr board;
    std::size_t haveInputs = 0;
    std::size_t haveOutputs = 0;
    {
      MonitoredLock guard(mutex_);
      board = FindBoardLocked(path);
      if (board) {
        haveInputs = board->Inputs().size();
        haveOutputs = board->Outputs().size();
      }
    }
    // The counts are compared with >=, so extra inputs or outputs do not hold back the return.
    if (board && haveInputs >= wantedInputs && haveOutputs >= wantedOutputs) return board;
    // The deadline is checked only after looking at the board, so a board that is complete at the
    // deadline is still returned.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!board) {
        return Error(fmt::format("{}: the core did not take the new external board within {}", path,
                                 FormatDuration(options_.externalWaitLimit)));
      }
      return Error(fmt::format(
          "{}: the external board's inputs and outputs were not all created within {} ({} of {} inputs, {} of "
          "{} outputs)",
          path, FormatDuration(options_.externalWaitLimit), haveInputs, wantedInputs, haveOutputs, wantedOutputs));
    }
    LOG("Waiting for external inputs and outputs to be created");
    // Woken early when the main loop has published changes.
    std::unique_lock lock(ioMutex_);
    ioChanged_.wait_for(lock, options_.externalPollPeriod, [&] { return ioGeneration_ != generation; });
  }
}

Status ManagerImpl::WriteExternalSample(const resources::Sample& sample) {
  // Inputs are searched in order, and the first whose raw signal id matches gets the sample. A
  // match on a user signal is refused with a hint, and no match at all is an error.
  for (const InputPtr& input : Inputs()) {
    auto raw = input->RawSignal();
    if (raw && raw->ID() == sample.SignalID()) {
      return options_.hardware->WriteExternalSample(input->ID(), sample.Timestamp(), sample.Active(), sample.Value());
    }
    auto user = input->UserSignal();
    if (user && user->ID() == sample.SignalID()) {
      return Error(
          "the sample signal_name field should match the raw_signal_name of the input, not the signal_name field");
    }
  }
  return Error("the sample signal_name does not exist");
}

Status ManagerImpl::TareSensors() {
  LOG("Taring sensors...");
  // StartTaring fails while a tare is running, so only one call gets past here.
  // SetSensorsTaring(false) below ends it on every path after this line.
  if (!state_->StartTaring()) return Error("tare already in progress");

  struct Tally {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
    std::optional<Error> failure;
  };
  // Shared by every callback, so the mutex and condition variable stay alive while the last
  // callback notifies, even after this call has returned.
  auto tally = std::make_shared<Tally>();
  {
    MonitoredLock guard(mutex_);
    for (const auto& [path, board] : boards_) {
      for (const InputPtr& input : board->Inputs()) {
        if (!input->Capabilities().tare) continue;
        {
          std::lock_guard lock(tally->mutex);
          ++tally->running;
        }
        input->Tare([tally](Status st) {
          {
            std::lock_guard lock(tally->mutex);
            // Only the first failure is kept; later callbacks only decrement the count.
            if (!st && !tally->failure) tally->failure = st.error();
            --tally->running;
          }
          tally->done.notify_all();
        });
      }
    }
  }
  std::optional<Error> failure;
  {
    std::unique_lock lock(tally->mutex);
    // The wait happens after mutex_ is released. With no tareable input, running is 0 and this
    // returns at once.
    tally->done.wait(lock, [&] { return tally->running == 0; });
    failure = tally->failure;
  }
  state_->SetSensorsTaring(false);
  if (failure) {
    LOG("{}", failure->Message());
    return *failure;
  }
  LOG("Done");
  return OkStatus();
}

}  // namespace thraxel::core
