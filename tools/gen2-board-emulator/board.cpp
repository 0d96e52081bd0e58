/*
 * Turns each command from the Core into the messages a board would answer with, while keeping that
 * board's state: program, parameters, outputs, clock, stream and flash. Every public method takes
 * mutex_ first, and the helpers named "Locked", together with HandleMain, HandleBootloader,
 * SetProtocol and SyncStart, assume it is already held. Handle sends each command to the main
 * program's handler or the bootloader's handler by program_. After a restart, commands are dropped
 * until deafUntil_ has passed. Each start or stop of the stream bumps generation_, so Sample calls
 * made for an old stream get nothing. Outputs are advanced to board time before they are read or
 * changed.
 */
#include "tools/gen2-board-emulator/board.h"

#include <fmt/format.h>

#include <algorithm>

#include "resources/log.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "tools/gen2-board-emulator/message_names.h"

namespace thraxel::emulator {
namespace {

using namespace thraxel::gen2;

// The parameter store holds at most this many parameters.
constexpr std::size_t kMaxParameters = 4096;
// Body of a normal firmware chunk; the last chunk is 32 to 1024 bytes, a
// multiple of 32.
constexpr std::size_t kChunkSize = 1024;
constexpr std::size_t kChunkFill = 32;

// Builds an answer with an empty body; the delay defaults to zero.
Board::Message Ack(uint16_t code, std::chrono::milliseconds delay = {}) { return {code, {}, delay}; }

}  // namespace

// config_ is the first member, so it is filled by the move before the others, and they must read
// config_ rather than the moved-from config. The PlanStream result is unwrapped without a check,
// which relies on Validate having run the same call. A missing serial prints as zero in eight hex
// digits; for example, serial 0x1A2B gives "emulated board 00001A2B".
Board::Board(BoardConfig config)
    : config_(std::move(config)),
      plan_(PlanStream(config_.inputs.size(), config_.sampleRateHz, config_.groupsPerMessage).value()),
      name_(fmt::format("emulated board {:08X}", config_.serialNumber.value_or(0))),
      sensors_(config_),
      syncOutcome_(config_.sync),
      faultCodes_(config_.faultCodes),
      safetySwitch_(config_.safetySwitch) {
  params_ = FactoryParameters(config_);
  firmware_ = config_.firmware;
  for (const auto& out : config_.outputs) outputs_.emplace_back(out);
  // RestartLocked expects the lock to be held, even here in the constructor.
  MonitoredLock guard(mutex_);
  // This is set before the restart, so a board configured to start in the bootloader treats its
  // main image as missing.
  mainValid_ = config_.startIn == Program::kMain;
  // A zero time point leaves deafUntil_ at zero, so the new board answers at once.
  RestartLocked(config_.startIn, Steady::time_point{});
  // The restart made during construction is not counted.
  restartCount_ = 0;
}

// ---------------------------------------------------------------- commands

Board::Reaction Board::Handle(uint16_t code, std::span<const uint8_t> body, Steady::time_point now) {
  MonitoredLock guard(mutex_);
  // A restarting board drops the command silently: no messages, and restarted stays false.
  if (now < deafUntil_) return {};
  return program_ == Program::kMain ? HandleMain(code, body, now) : HandleBootloader(code, body, now);
}

Board::Reaction Board::OnCorruptFrame(Steady::time_point now) {
  MonitoredLock guard(mutex_);
  // Only the bootloader complains about bad checksums; the main program ignores them.
  if (now < deafUntil_ || program_ != Program::kBootloader) return {};
  return {{Ack(msgUpgErrorMsgChks)}};
}

Board::Reaction Board::HandleMain(uint16_t code, std::span<const uint8_t> body, Steady::time_point now) {
  // The board time is computed once, so every output change made by this command shares one
  // timestamp.
  const int64_t nowUs = clock_.At(now);
  Reaction r;
  auto ok = [&](std::chrono::milliseconds delay = {}) { r.messages.push_back(Ack(msgAppOk, delay)); };
  auto refuse = [&](Refusal why) { r.messages.push_back(Refuse(msgAppError, why)); };
  switch (code) {
    case msgGenCmdAck:
      ok();
      break;
    case msgGenCmdGetFirmwareVersion:
      r.messages.push_back({msgAppAckFwVersion, EncodeVersion(firmware_), {}});
      break;
    // Identify gets no answer; only the counter and the log record it.
    case msgAppAckFwIdentify:
      ++identifyCount_;
      LOG("{}: identify (blinking its light)", name_);
      break;
    case msgGenCmdRst:
      // No acknowledgement is sent, and restarted tells the caller that the board is now deaf for
      // restartTime.
      RestartLocked(Program::kMain, now);
      r.restarted = true;
      break;
    case msgAppCmdSetFlagFwUpdate:
      // Outputs are brought up to now before their active flags are read, so the list reflects
      // their state at the moment of the jump.
      AdvanceLocked(nowUs);
      activeAtLastJump_.clear();
      for (const auto& out : outputs_) {
        if (out.State().active) activeAtLastJump_.push_back(out.Id());
      }
      RestartLocked(Program::kBootloader, now);
      r.restarted = true;
      break;
    case msgGetSystemFaults:
      r.messages.push_back({msgSystemFaults, faultCodes_, {}});
      break;
    case msgAppCmdHeartbeat:
      // CheckHeartbeat measures its timeout from this instant.
      lastHeartbeat_ = now;
      r.messages.push_back(Ack(msgAppAckHeartbeat));
      break;
    case msgAppCmdDsStart:
      // Starting the stream also counts as a heartbeat, so the timeout runs from the start.
      lastHeartbeat_ = now;
      // A repeated start while already streaming keeps the generation and first time, so the
      // running schedule goes on; it is still acknowledged.
      if (!streaming_) {
        streaming_ = true;
        ++generation_;
        streamFirstUs_ = nowUs;
        LOG("{}: streaming started at {:.1f} Hz", name_, plan_.RateHz());
      }
      ok();
      // A Core that just connected learns where the safety switch stands.
      r.messages.push_back({msgAppAckSafetySwitchChange, {safetySwitch_}, {}});
      break;
    case msgAppCmdDsStop:
      if (streaming_) LOG("{}: streaming stopped", name_);
      // Stopping a stream that is not running only acknowledges, and the generation stays as it
      // is.
      StopStreamLocked();
      ok();
      break;
    case msgAppCmdListInputs: {
      const auto list = EncodeInputDefinitions(config_);
      // Every page carries the Normal code except the final one, which carries the Last code.
      r.messages = PagesLocked(list, msgAppInputsNormal, msgAppInputsLast);
      break;
    }
    case msgAppCmdListOutputs: {
      const auto list = EncodeOutputDefinitions(config_.outputs);
      r.messages = PagesLocked(list, msgAppOutputsNormal, msgAppOutputsLast);
      break;
    }
    case msgAppCmdListParams: {
      const auto list = EncodeParameterList(params_);
      r.messages = PagesLocked(list, msgFwGenParamsNormal, msgFwGenParamsLast);
      break;
    }
    case msgAppCmdClearParams:
      // The store is rebuilt from config, extra parameters included, and anything the Core set is
      // lost. The acknowledgement waits clearParamsTime.
      params_ = FactoryParameters(config_);
      LOG("{}: parameter store reset to its factory content", name_);
      ok(config_.clearParamsTime);
      break;
    case msgGenCmdSetParam: {
      const auto p = DecodeSetParameter(body);
      if (!p) {
        refuse(Refusal::kBadLength);
      } else if (!params_.contains(p->first) && params_.size() >= kMaxParameters) {
        refuse(Refusal::kNoRoom);
      } else {
        params_[p->first] = p->second;
        ok();
      }
      break;
    }
    case msgAppCmdSetOutputProtocol:
      return SetProtocol(body, nowUs);
    case msgAppCmdSetOutputTarget: {
      const auto t = DecodeTargetCommand(body);
      // The lookup runs only after a good decode, so a bad length is reported before an unknown
      // output.
      OutputModel* out = t ? FindOutputLocked(t->outputId) : nullptr;
      if (!t) {
        refuse(Refusal::kBadLength);
      } else if (out == nullptr) {
        refuse(Refusal::kUnknownOutput);
      } else {
        out->SetTarget(t->active, t->value, t->rateLimit, nowUs);
        ok();
      }
      break;
    }
    case msgAppCmdSetOutputSeq: {
      const auto s = DecodeSequenceCommand(body);
      OutputModel* out = s ? FindOutputLocked(s->outputId) : nullptr;
      if (!s) {
        refuse(Refusal::kBadLength);
      } else if (out == nullptr) {
        refuse(Refusal::kUnknownOutput);
      } else {
        // The output is brought up to now first, so AddTimed works on what is still pending at
        // this time. When AddTimed returns false (within sequenceCapacity), kNoRoom is sent.
        out->AdvanceTo(nowUs);
        if (out->AddTimed(s->entries, config_.sequenceCapacity)) {
          ok();
        } else {
          refuse(Refusal::kNoRoom);
        }
      }
      break;
    }
    case mspAppCmdClearOutputSeq:
      // Every output is advanced to now before clearing, so clearing affects only what is still
      // pending.
      AdvanceLocked(nowUs);
      for (auto& out : outputs_) out.ClearTimed();
      ok();
      break;
    case msgAppCmdSyncReset:
      // Only the role and the pending offset are cleared; the clock and the synced flag keep their
      // values.
      sync_.role = SyncInfo::Role::kNone;
      syncTime_.reset();
      ok();
      break;
    case msgAppCmdSyncSetMasterDev:
    case msgAppCmdSyncSetSlaveDev:
      sync_.role = code == msgAppCmdSyncSetMasterDev ? SyncInfo::Role::kMaster : SyncInfo::Role::kSlave;
      ok();
      break;
    case msgAppCmdSyncSetTstpOffset: {
      const auto t = DecodeTimeOffset(body);
      if (!t) {
        refuse(Refusal::kBadLength);
      } else {
        // The offset is stored with the host instant it arrived at. SyncStart later makes the
        // clock read that value at that instant, so time since arrival counts.
        syncTime_ = std::make_pair(static_cast<int64_t>(*t), now);
        ok();
      }
      break;
    }
    case msgAppCmdSyncStart:
      return SyncStart(now);
    default:
      // The unknown command is logged by name and refused with kUnknownCommand.
      LOG("{}: main program refuses {}", name_, MessageName(code));
      refuse(Refusal::kUnknownCommand);
      break;
  }
  return r;
}

// Only the requested output is checked for support of the protocol. The answer is always
// msgAppAckProtocolsUpdated, with no msgAppOk, and it may carry an empty change list.
Board::Reaction Board::SetProtocol(std::span<const uint8_t> body, int64_t nowUs) {
  Reaction r;
  const auto c = DecodeProtocolCommand(body);
  if (!c) return {{Refuse(msgAppError, Refusal::kBadLength)}};
  OutputModel* out = FindOutputLocked(c->outputId);
  if (out == nullptr) return {{Refuse(msgAppError, Refusal::kUnknownOutput)}};
  if (out->Find(c->protocol) == nullptr) return {{Refuse(msgAppError, Refusal::kUnsupportedProtocol)}};
  std::vector<uint8_t> ids = {c->outputId};
  // Every group containing the output adds its members, without duplicates, after the requested
  // output. With groups {1,2} and {2,3}, a request for 2 gives ids 2, 1, 3.
  for (const auto& group : config_.linkedOutputs) {
    if (std::find(group.begin(), group.end(), c->outputId) == group.end()) continue;
    for (uint8_t id : group) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  std::vector<ProtocolChange> changes;
  for (uint8_t id : ids) {
    OutputModel* o = FindOutputLocked(id);
    // An output is reported only when its own SetProtocol returns true.
    if (o != nullptr && o->SetProtocol(c->protocol, nowUs)) changes.push_back({id, c->protocol});
  }
  r.messages.push_back({msgAppAckProtocolsUpdated, EncodeProtocolsUpdated(changes), {}});
  return r;
}

Board::Reaction Board::SyncStart(Steady::time_point now) {
  Reaction r;
  // The acknowledgement always goes out at once; the result follows after syncDelay.
  r.messages.push_back(Ack(msgAppOk));
  const bool master = sync_.role == SyncInfo::Role::kMaster;
  bool succeed = false;
  bool answer = true;
  // With no role or no offset, synchronisation fails whatever syncOutcome_ is, kSilent included.
  if (sync_.role == SyncInfo::Role::kNone || !syncTime_) {
    succeed = false;  // nothing to synchronise to
  } else {
    switch (syncOutcome_) {
      case SyncOutcome::kSucceed:
        succeed = true;
        break;
      case SyncOutcome::kFail:
        break;
      case SyncOutcome::kSilent:
        answer = false;
        break;
      case SyncOutcome::kFailAsMaster:
        succeed = !master;
        break;
      case SyncOutcome::kFailAsSlave:
        succeed = master;
        break;
    }
  }
  if (!answer) {
    LOG("{}: synchronisation started, no result will come", name_);
    return r;
  }
  if (succeed) {
    // The clock is set to the stored offset at its arrival instant, keeping the configured drift.
    clock_.Set(syncTime_->first, syncTime_->second);
    sync_.synced = true;
    sync_.syncedAtUs = syncTime_->first;
    if (streaming_) {
      // The stream restarts its schedule at the current reading of the new clock.
      ++generation_;  // the stream goes on from the new clock
      streamFirstUs_ = clock_.At(now);
    }
    LOG("{}: synchronised as {}", name_, master ? "master" : "slave");
    r.messages.push_back(Ack(msgAppErrorSyncSuccess, config_.syncDelay));
  } else {
    // On failure the clock is left as it was; only the synced flag drops.
    sync_.synced = false;
    LOG("{}: synchronisation as {} fails", name_, master ? "master" : "slave");
    r.messages.push_back(Ack(msgAppErrorSyncFail, config_.syncDelay));
  }
  return r;
}

Board::Reaction Board::HandleBootloader(uint16_t code, std::span<const uint8_t> body, Steady::time_point now) {
  Reaction r;
  auto ok = [&](std::chrono::milliseconds delay = {}) { r.messages.push_back(Ack(msgUpgOk, delay)); };
  auto refuse = [&](Refusal why) { r.messages.push_back(Refuse(msgUpgError, why)); };
  switch (code) {
    case msgGenCmdAck:
      ok();
      break;
    case msgGenCmdGetFirmwareVersion:
      r.messages.push_back({msgUpgAckFwVersion, EncodeVersion(config_.bootloader), {}});
      break;
    case msgAppAckFwIdentify:
      ++identifyCount_;
      LOG("{}: identify (bootloader)", name_);
      break;
    case msgGenCmdRst:
      // A reset goes to the main program only when its image is valid, so an interrupted flash
      // stays in the bootloader.
      RestartLocked(mainValid_ ? Program::kMain : Program::kBootloader, now);
      r.restarted = true;
      break;
    case msgFwUpgCmdFwUpgrade:
      // Erasing the main program's flash takes a while.
      mainValid_ = false;
      flashing_ = true;
      image_.clear();
      LOG("{}: flash erased, waiting for the image", name_);
      ok(config_.eraseTime);
      break;
    case msgFwUpgDataNormal:
    case msgFwUpgDataLast: {
      const bool last = code == msgFwUpgDataLast;
      if (!flashing_) {
        refuse(Refusal::kNotNow);
      } else if (last ? (body.empty() || body.size() > kChunkSize || body.size() % kChunkFill != 0)
                      : body.size() != kChunkSize) {
        LOG("{}: refusing a firmware chunk of {} bytes", name_, body.size());
        refuse(Refusal::kBadLength);
      } else if (image_.size() + body.size() > config_.flashCapacity) {
        refuse(Refusal::kNoRoom);
      } else {
        // A refused chunk leaves image_ and flashing_ unchanged, so the sender can send it again.
        image_.insert(image_.end(), body.begin(), body.end());
        if (last) {
          flashing_ = false;
          mainValid_ = true;
          // The reported version becomes the configured flashedFirmware whatever the image holds,
          // and flashed_ keeps a copy of the image.
          firmware_ = config_.flashedFirmware;
          flashed_ = image_;
          LOG("{}: firmware image of {} bytes flashed, main program {}", name_, image_.size(),
              FormatVersion(firmware_));
        }
        ok();
      }
      break;
    }
    default:
      LOG("{}: bootloader refuses {}", name_, MessageName(code));
      refuse(Refusal::kUnknownCommand);
      break;
  }
  return r;
}

std::vector<Board::Message> Board::PagesLocked(std::span<const uint8_t> list, uint16_t normal, uint16_t last) const {
  std::vector<Message> pages;
  // The list is cut into pages of at most pageSize bytes, all first labelled normal.
  for (auto& page : SplitPages(list, config_.pageSize)) pages.push_back({normal, std::move(page), {}});
  pages.back().code = last;
  return pages;
}

// ---------------------------------------------------------------- state

void Board::RestartLocked(Program program, Steady::time_point now) {
  // Asking for a main program without a valid image lands in the bootloader.
  if (program == Program::kMain && !mainValid_) program = Program::kBootloader;
  program_ = program;
  // A zero time point, used by the constructor, leaves the board answering at once; otherwise it
  // is deaf for restartTime.
  deafUntil_ = now == Steady::time_point{} ? now : now + config_.restartTime;
  StopStreamLocked();
  // The clock starts afresh from the host wall clock plus the configured offset and drift, so any
  // synchronised time is lost.
  clock_ = BoardClock(BoardClock::WallNowUs() + config_.clockOffsetUs, config_.clockDriftPpm);
  const int64_t nowUs = clock_.NowUs();
  for (auto& out : outputs_) {
    // Each output goes back to the first protocol in its config.
    if (!out.Config().protocols.empty()) out.SetProtocol(out.Config().protocols.front().type, nowUs);
  }
  sync_ = {};
  syncTime_.reset();
  // An upload cut short by the restart needs a new erase command; mainValid_ stays false.
  flashing_ = false;
  ++restartCount_;
}

void Board::StopStreamLocked() {
  // Bumping only on a real stop keeps the generation unchanged when stopping an idle board.
  if (streaming_) ++generation_;
  streaming_ = false;
}

void Board::AdvanceLocked(int64_t tUs) {
  for (auto& out : outputs_) out.AdvanceTo(tUs);
}

OutputModel* Board::FindOutputLocked(uint8_t id) {
  for (auto& out : outputs_) {
    if (out.Id() == id) return &out;
  }
  return nullptr;
}

void Board::PowerOn(Program program, Steady::time_point now) {
  MonitoredLock guard(mutex_);
  // Starting in the main program marks its image valid; starting in the bootloader marks it
  // missing. Parameters and flashed_ are untouched.
  mainValid_ = program == Program::kMain;
  RestartLocked(program, now);
  // Cleared after RestartLocked, so a powered-on board answers at once; the power-on still counts
  // as a restart.
  deafUntil_ = {};
}

Board::StreamState Board::Stream() const {
  MonitoredLock guard(mutex_);
  // The clock copy lets the generator turn board times into host instants without holding the
  // lock.
  return {streaming_, generation_, streamFirstUs_, clock_};
}

std::optional<SensorGroup> Board::Sample(uint64_t generation, int64_t timeUs) {
  MonitoredLock guard(mutex_);
  // nullptr is never involved here: a stopped stream or an older generation simply yields nothing,
  // which tells the generator its schedule ended.
  if (!streaming_ || generation != generation_) return std::nullopt;
  // Outputs are advanced to the sample's board time, so the sensors measure their state at that
  // moment.
  AdvanceLocked(timeUs);
  SensorGroup group{static_cast<uint64_t>(timeUs), sensors_.Measure(outputs_)};
  for (auto& v : group.values) {
    // Overrides replace the model's value for matching sensor ids only.
    if (auto it = sensorOverrides_.find(v.sensorId); it != sensorOverrides_.end()) v.value = it->second;
  }
  return group;
}

void Board::SetSensorOverride(uint8_t sensorId, std::optional<float> value) {
  MonitoredLock guard(mutex_);
  if (value) {
    sensorOverrides_[sensorId] = *value;
  } else {
    sensorOverrides_.erase(sensorId);
  }
}

bool Board::CheckHeartbeat(Steady::time_point now) {
  MonitoredLock guard(mutex_);
  // A timeout of zero disables the check, and an elapsed time equal to the timeout is not yet a
  // timeout.
  if (!streaming_ || config_.heartbeatTimeout.count() == 0 || now - lastHeartbeat_ <= config_.heartbeatTimeout) {
    return false;
  }
  StopStreamLocked();
  const int64_t nowUs = clock_.At(now);
  // Outputs are released at the board time matching now.
  for (auto& out : outputs_) out.Release(nowUs);
  LOG("{}: no heartbeat for {} ms, streaming stopped and outputs released", name_, config_.heartbeatTimeout.count());
  return true;
}

std::optional<Board::Message> Board::SetFaultCodes(std::vector<uint8_t> codes) {
  MonitoredLock guard(mutex_);
  faultCodes_ = std::move(codes);
  // The codes are stored in either program, but only the main program reports them.
  if (program_ != Program::kMain) return std::nullopt;
  return Message{msgSystemFaults, faultCodes_, {}};
}

std::optional<Board::Message> Board::SetSafetySwitch(uint8_t state) {
  MonitoredLock guard(mutex_);
  safetySwitch_ = state;
  // The state is kept in the bootloader too, and DsStart reports it later.
  if (program_ != Program::kMain) return std::nullopt;
  return Message{msgAppAckSafetySwitchChange, {state}, {}};
}

void Board::SetSyncOutcome(SyncOutcome outcome) {
  MonitoredLock guard(mutex_);
  syncOutcome_ = outcome;
}

// ---------------------------------------------------------------- inspection

Program Board::CurrentProgram() const {
  MonitoredLock guard(mutex_);
  return program_;
}

bool Board::Streaming() const {
  MonitoredLock guard(mutex_);
  return streaming_;
}

int64_t Board::ClockUs() const {
  MonitoredLock guard(mutex_);
  return clock_.NowUs();
}

Board::SyncInfo Board::Sync() const {
  MonitoredLock guard(mutex_);
  return sync_;
}

std::map<uint32_t, uint32_t> Board::Parameters() const {
  MonitoredLock guard(mutex_);
  return params_;
}

std::optional<OutputState> Board::Output(uint8_t id) {
  MonitoredLock guard(mutex_);
  OutputModel* out = FindOutputLocked(id);
  if (out == nullptr) return std::nullopt;
  // Reading an output advances it to the current board time, which is why this method is not
  // const.
  out->AdvanceTo(clock_.NowUs());
  return out->State();
}

std::vector<uint8_t> Board::FlashedImage() const {
  MonitoredLock guard(mutex_);
  return flashed_;
}

Version Board::FirmwareVersion() const {
  MonitoredLock guard(mutex_);
  return firmware_;
}

int Board::IdentifyCount() const {
  MonitoredLock guard(mutex_);
  return identifyCount_;
}

int Board::RestartCount() const {
  MonitoredLock guard(mutex_);
  return restartCount_;
}

std::vector<uint8_t> Board::ActiveAtLastJump() const {
  MonitoredLock guard(mutex_);
  return activeAtLastJump_;
}

std::string Board::Describe() {
  MonitoredLock guard(mutex_);
  std::string text = fmt::format("program {}, firmware {}, bootloader {}, {}streaming, clock {} us, sync {}{}",
                                 program_ == Program::kMain ? "main" : "bootloader", FormatVersion(firmware_),
                                 FormatVersion(config_.bootloader), streaming_ ? "" : "not ", clock_.NowUs(),
                                 sync_.role == SyncInfo::Role::kMaster  ? "master"
                                 : sync_.role == SyncInfo::Role::kSlave ? "slave"
                                                                        : "none",
                                 sync_.synced ? " (synced)" : "");
  const int64_t nowUs = clock_.NowUs();
  for (auto& out : outputs_) {
    // Each output is advanced to one shared board time before it is printed.
    out.AdvanceTo(nowUs);
    const OutputState s = out.State();
    text += fmt::format("\n  output {}: protocol {}, {} target {} (rate {}), value {}, {} timed pending", s.id,
                        s.protocol, s.active ? "active" : "inactive", s.target, s.rateLimit, s.value, s.pendingTimed);
  }
  return text;
}

}  // namespace thraxel::emulator
