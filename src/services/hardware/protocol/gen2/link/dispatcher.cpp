/*
 * Routes each received message code to its mailbox, or to the error reporter. Input definitions,
 * output definitions and parameters arrive as pages: the pages are collected and then decoded only
 * when the Last page arrives. The collection is cleared by any message of another kind, so a
 * list's pages must arrive one after another with nothing in between.
 */
#include "services/hardware/protocol/gen2/link/dispatcher.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "resources/log.h"
#include "services/hardware/protocol/gen2/decoder/decoder.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"

namespace thraxel::gen2 {
namespace {

template <typename T>
void Deposit(Mailbox<T>& box, T item, const char* channel) {
  // A full mailbox drops the item; the only trace is this log line.
  if (!box.Offer(std::move(item))) LOG("Cannot write to {} channel", channel);
}

// Two digits per byte, so {0x01, 0xAB} gives "01AB".
std::string UpperHex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02X}", b);
  return out;
}

}  // namespace

// Only a pointer to boxes is kept, so the Mailboxes must outlive the Dispatcher.
Dispatcher::Dispatcher(std::string path, Mailboxes& boxes, Reporter report,
                       std::chrono::steady_clock::duration sensorDataWait)
    : path_(std::move(path)), boxes_(&boxes), report_(std::move(report)), sensorDataWait_(sensorDataWait) {}

bool Dispatcher::Collect(std::vector<uint8_t>& pages, std::span<const uint8_t> body, const char* listName) {
  // When a page would push the list past kMaxListBytes, everything collected so far is freed and
  // false is returned. That page then cannot complete a list.
  if (pages.size() + body.size() > kMaxListBytes) {
    LOG("{}: discarding the pages of the {} list, it exceeds {} bytes", path_, listName, kMaxListBytes);
    pages.clear();
    pages.shrink_to_fit();
    return false;
  }
  pages.insert(pages.end(), body.begin(), body.end());
  return true;
}

void Dispatcher::Dispatch(uint16_t code, std::span<const uint8_t> body) {
  // A message that does not continue a list ends the collection of its pages.
  if (code != msgFwGenParamsNormal && code != msgFwGenParamsLast) parameterBytes_.clear();
  if (code != msgAppInputsNormal && code != msgAppInputsLast) listInputsBytes_.clear();
  if (code != msgAppOutputsNormal && code != msgAppOutputsLast) listOutputsBytes_.clear();

  switch (code) {
    case msgUpgAckFwVersion:
    case msgAppAckFwVersion: {
      // A body of the wrong length is reported. A longer body is still delivered using its first
      // three bytes; a shorter one delivers nothing.
      if (body.size() != 3) report_(Error("firmware version is expected to be 3 bytes"));
      if (body.size() >= 3) {
        // The first element tags the sender: 1 for the msgUpgAckFwVersion answer, 2 for
        // msgAppAckFwVersion.
        const uint8_t source = code == msgUpgAckFwVersion ? 1 : 2;
        Deposit(boxes_->ackFirmwareVersion, std::array<uint8_t, 4>{source, body[0], body[1], body[2]},
                "ackFirmwareVersion");
      }
      break;
    }
    case msgUpgOk:
      Deposit(boxes_->upgOk, true, "upgOk");
      break;
    case msgAppOk:
      Deposit(boxes_->appOk, true, "appOk");
      break;
    case msgSystemFaults: {
      // Each body byte is one fault code. An empty list is still delivered, with no log line.
      std::vector<int> faults(body.begin(), body.end());
      if (!faults.empty()) LOG("{}: hardware fault codes: [{}]", path_, fmt::join(faults, " "));
      Deposit(boxes_->faults, std::move(faults), "faults");
      break;
    }
    case msgUpgError:
      LOG("Received UPG Error with {} length data", body.size());
      Deposit(boxes_->upgError, true, "upgError");
      break;
    case msgUpgErrorMsgChks:
      report_(Error("the checksum in the message is not correct. The packet is corrupted"));
      break;
    case msgAppError:
      report_(Error(fmt::format("received msgAppError with {} length data", body.size())));
      break;
    case msgAppErrorSyncFail:
      LOG("{}: received Sync Fail", path_);
      Deposit(boxes_->syncFailed, true, "sync fail");
      break;
    case msgAppErrorSyncSuccess:
      Deposit(boxes_->syncSuccess, true, "sync success");
      break;
    case msgAppAckHeartbeat:
      Deposit(boxes_->ackHeartbeat, true, "ackHeartbeat");
      break;
    case msgAppMsgSensorData:
      // This waits up to sensorDataWait_ for room, which holds up dispatching of the messages that
      // follow. On timeout the samples are dropped and the failure is reported.
      if (!boxes_->receivedSensorData.PutFor(decoder::DecodeSensorDataMessage(body), sensorDataWait_)) {
        report_(Error("sensor data could not be processed, could be a slow PC or HDD access"));
      }
      break;
    case msgAppAckSafetySwitchChange:
      // A first byte of 0 is delivered as true, any other value as false. An empty body is
      // ignored.
      if (!body.empty()) Deposit(boxes_->receivedSafetySwitchEvent, body[0] == 0, "receivedSafetySwitchEvent");
      break;
    case msgAppInputsNormal:
    case msgAppInputsLast:
      if (Collect(listInputsBytes_, body, "input definitions") && code == msgAppInputsLast) {
        auto inputs = decoder::DecodeInputDefinitionsMessage(listInputsBytes_);
        listInputsBytes_.clear();
        Deposit(boxes_->receivedInputDefinitions, std::move(inputs), "receivedInputDefinitions");
      }
      break;
    case msgAppOutputsNormal:
    case msgAppOutputsLast:
      if (Collect(listOutputsBytes_, body, "output definitions") && code == msgAppOutputsLast) {
        auto outputs = decoder::DecodeOutputDefinitionsMessage(listOutputsBytes_);
        listOutputsBytes_.clear();
        Deposit(boxes_->receivedOutputDefinitions, std::move(outputs), "receivedOutputDefinitions");
      }
      break;
    case msgFwGenParamsNormal:
    case msgFwGenParamsLast:
      if (Collect(parameterBytes_, body, "parameters") && code == msgFwGenParamsLast) {
        std::map<uint32_t, uint32_t> parameters;
        // If an ID appears more than once, the last value wins.
        for (const auto& p : decoder::DecodeFwParamsMessage(parameterBytes_)) parameters[p.ID] = p.Value;
        parameterBytes_.clear();
        Deposit(boxes_->receivedParameters, std::move(parameters), "receivedParameters");
      }
      break;
    case msgAppAckProtocolsUpdated:
      Deposit(boxes_->receivedProtocolsUpdated, decoder::DecodeOutputProtocolsUpdatedMessage(body),
              "receivedProtocolsUpdated");
      break;
    default:
      // Unknown codes are reported with the code and the body in hex, for example code 0x1F and
      // body {0x01, 0xAB} give "0x1F with data 0x01AB".
      report_(Error(fmt::format("received unimplemented mspCode: 0x{:X} with data 0x{}", code, UpperHex(body))));
      break;
  }
}

}  // namespace thraxel::gen2
