/*
 * Applies output commands to a gen2 board. Each call checks the request against the output
 * definitions from the handshake, sends the command through the current handler, waits for the
 * board's answer and only then updates the local Gen2Output. SetOutputProtocol and SetOutputTarget
 * copy what they need under mutex_ and release it before talking to the board. Every immediate
 * protocol or target change clears both timed-target lists. SetOutputTargetSequence only queues
 * entries; the run loop's ScheduleSequences plays and uploads them under sequenceIo_.
 */
#include <fmt/format.h>

#include <utility>

#include "resources/log.h"
#include "services/hardware/protocol/gen2/command_bodies.h"
#include "services/hardware/protocol/gen2/gen2_protocol_impl.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"

namespace thraxel::gen2 {
namespace {

// Sends of one target command, counting the first; each attempt without an appOk resends the same
// encoded body.
constexpr int kTargetAttempts = 3;

// The definition of output `oid` when it supports `protocolType`, else nullptr.
protocol::OutputProtocolDefinitionPtr FindProtocol(const std::vector<protocol::OutputDefinitionPtr>& definitions,
                                                   protocol::OutputID oid, protocol::OutputProtocolType protocolType) {
  // Several definitions may carry the same ID; the search goes on past one that lacks the type,
  // and the first that supports it wins.
  for (const auto& def : definitions) {
    if (def->ID() != oid) continue;
    if (auto p = protocol::FindSupportedProtocol(*def, protocolType)) return p;
  }
  return nullptr;
}

// Builds a one-line log summary with one {output … input … type … protocols [...]} entry per
// definition; protocol types are printed as wire numbers separated by single spaces.
std::string DescribeOutputs(const std::vector<protocol::OutputDefinitionPtr>& definitions) {
  std::string text;
  for (const auto& def : definitions) {
    std::string protocols;
    for (const auto& p : def->SupportedProtocols())
      protocols += (protocols.empty() ? "" : " ") + std::to_string(resources::ToWire(p->Type()));
    text +=
        fmt::format("{{output {} input {} type {} protocols [{}]}}", def->ID(), def->InputID(), def->Type(), protocols);
  }
  return "[" + text + "]";
}

}  // namespace

Status Gen2Protocol::SetOutputProtocol(protocol::OutputID id, protocol::OutputProtocolType protocolType) {
  if (protocolType == protocol::OutputProtocolType::Unknown) return Error("setting UNKNOWN output protocol");

  std::vector<protocol::OutputDefinitionPtr> definitions;
  std::shared_ptr<Gen2Output> out;
  std::shared_ptr<Handler> h;
  {
    // The pending timed targets are cleared here even when the call then fails.
    MonitoredLock guard(mutex_);
    sequence_.clear();
    sequenceLocal_.clear();
    if (hsOutputs_.empty()) return Error("this hardware has no controllable outputs");
    definitions = hsOutputs_;
    if (auto it = outputs_.find(id); it != outputs_.end()) out = it->second;
    h = handler_;
  }
  if (!h) return Error("no connection to the board");
  // The protocol must be listed for this output in the handshake and a Gen2Output must exist for
  // the ID; otherwise the whole handshake is logged to show what was available.
  const auto requested = FindProtocol(definitions, id, protocolType);
  if (!requested || !out) {
    LOG("Handshake outputs: {}", DescribeOutputs(definitions));
    LOG("Requested protocol: {}", protocolType);
    LOG("Requested output: {}", id);
    return Error("requested output protocol to update not found in the handshake");
  }

  // Local state changes only after the board sends its protocols-updated list; if that wait fails,
  // nothing local is touched.
  h->SendMsg(msgAppCmdSetOutputProtocol, EncodeSetOutputProtocol(id, protocolType));
  auto updated = h->WaitProtocolsUpdated();
  if (!updated) return updated.error();

  out->SetProtocol(protocolType, requested->Default());
  std::vector<decoder::ProtocolUpdate> changes = std::move(updated).value();
  // The requested change is appended in the list's one-byte form, so the loop below sets the
  // requested output a second time, with its default looked up again.
  changes.push_back({static_cast<uint8_t>(id.Value()), static_cast<uint8_t>(resources::ToWire(protocolType))});
  {
    MonitoredLock guard(mutex_);
    for (const auto& change : changes) {
      const protocol::OutputID changed(change.OutputID);
      const auto changedType = resources::FromWire<protocol::OutputProtocolType>(change.ProtocolType);
      const auto p = FindProtocol(definitions, changed, changedType);
      auto it = outputs_.find(changed);
      // An unknown entry returns at once, so outputs earlier in the list stay updated and the
      // timed lists are not cleared a second time.
      if (!p || it == outputs_.end()) {
        return Error("firmware updated a protocol on an output that does not exist in the handshake");
      }
      it->second->SetProtocol(changedType, p->Default());
    }
    // Cleared again because entries may have been queued while the lock was released for the board
    // exchange.
    sequence_.clear();
    sequenceLocal_.clear();
  }
  return OkStatus();
}

Status Gen2Protocol::SetOutputTarget(protocol::OutputTargetPtr target) {
  if (!target) return Error("no output target given");
  std::shared_ptr<Handler> h;
  {
    MonitoredLock guard(mutex_);
    sequence_.clear();
    sequenceLocal_.clear();
    if (hsOutputs_.empty()) return Error("this hardware has no controllable outputs");
    // Only IDs that got a Gen2Output from the handshake are accepted; the target's value is not
    // checked here.
    if (!outputs_.contains(target->OutputID())) {
      return Error(fmt::format("output {} does not exist in the handshake", target->OutputID()));
    }
    h = handler_;
  }
  if (!h) return Error("no connection to the board");

  const std::vector<uint8_t> body = EncodeSetOutputTarget(*target);
  for (int attempt = 0; attempt < kTargetAttempts; ++attempt) {
    if (attempt > 0) LOG("Retrying setting output target");
    h->SendMsg(msgAppCmdSetOutputTarget, body);
    // After kTargetAttempts sends (3) without an appOk, the error below is returned and the local
    // target is left as it was.
    if (Status st = h->WaitAppOk(); !st) {
      LOG("NO APP OK");
      continue;
    }
    std::shared_ptr<Gen2Output> out;
    {
      MonitoredLock guard(mutex_);
      sequence_.clear();
      sequenceLocal_.clear();
      if (auto it = outputs_.find(target->OutputID()); it != outputs_.end()) out = it->second;
    }
    // The target is stored locally only after the board acknowledged it.
    if (out) out->SetOutputTarget(std::move(target));
    return OkStatus();
  }
  return Error("no ack when setting output target, even after multiple retries");
}

Status Gen2Protocol::SetOutputTargetSequence(std::vector<protocol::TimedOutputTargetPtr> sequence) {
  // The checks run entry by entry under mutex_, so an error midway returns with the earlier
  // entries of this call already queued.
  MonitoredLock guard(mutex_);
  if (hsOutputs_.empty()) return OkStatus();
  for (auto& entry : sequence) {
    const protocol::OutputTargetPtr target = entry ? entry->Target() : nullptr;
    if (!target) return Error("sequence contains an output that does not exist");
    const protocol::OutputID oid = target->OutputID();
    auto out = outputs_.find(oid);
    if (out == outputs_.end()) return Error("sequence contains an output that does not exist");
    // hwTimestamp_ is the latest board time seen in sensor data; entries timed before it are
    // refused.
    if (entry->Timestamp() < hwTimestamp_) return Error("sequence must be for targets in the future only");
    const protocol::OutputTargetPtr current = out->second->Target();
    // Only outputs with an active current target take timed targets; right after SetProtocol the
    // target is inactive, so a sequence is refused.
    if (!current || !current->Active()) return Error("sequence must target outputs previously activated");
    // Each entry goes into two lists: sequence_ holds what still has to be uploaded to the board,
    // sequenceLocal_ what the run loop applies to the local Gen2Output when due.
    TimedList& pending = sequence_[oid];
    TimedList& local = sequenceLocal_[oid];
    if (Status st = CheckSequenceOrder(pending, local, entry->Timestamp()); !st) return st;
    pending.push_back(entry);
    local.push_back(std::move(entry));
  }
  return OkStatus();
}

Status Gen2Protocol::ClearOutputTargetSequence() {
  // sequenceIo_ is taken before mutex_, the same order as in ScheduleSequences, so the two cannot
  // deadlock.
  MonitoredLock upload(sequenceIo_);  // an upload in flight lands before the clear
  MonitoredLock guard(mutex_);
  if (hsOutputs_.empty()) return OkStatus();
  sequence_.clear();
  sequenceLocal_.clear();
  // Unlike the other setters, mutex_ stays held while the clear command is sent and its appOk
  // awaited.
  if (!handler_) return Error("no connection to the board");
  handler_->SendMsg(mspAppCmdClearOutputSeq);
  return handler_->WaitAppOk();
}

}  // namespace thraxel::gen2
