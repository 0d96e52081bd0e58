#include "services/hardware/protocol/gen2/gen2_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "resources/log.h"
#include "services/hardware/protocol/gen2/gen2_protocol_impl.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"

namespace thraxel::gen2 {

// ---------------------------------------------------------------- connection state

std::shared_ptr<connectionState> connectionState::newClosed() {
  auto state = std::make_shared<connectionState>();
  state->fire();
  return state;
}

void connectionState::fire() {
  {
    MonitoredLock guard(mutex_);
    fired_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

bool connectionState::waitFor(std::chrono::steady_clock::duration timeout) const {
  return waitUntil(std::chrono::steady_clock::now() + timeout);
}

bool connectionState::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  MonitoredLock guard(mutex_);
  return changed_.wait_until(mutex_, deadline, [&] { return fired(); });
}

void connectionState::setHandshakeResult(Status result) {
  {
    MonitoredLock guard(mutex_);
    handshakeResult_ = std::move(result);
  }
  changed_.notify_all();
}

std::optional<Status> connectionState::waitHandshake() const {
  MonitoredLock guard(mutex_);
  changed_.wait(mutex_, [&] { return fired() || handshakeResult_.has_value(); });
  return handshakeResult_;
}

resources::TimePoint wallClockNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// ---------------------------------------------------------------- life cycle

gen2Protocol::gen2Protocol(std::string path, Gen2Options options)
    : path_(std::move(path)),
      options_(std::move(options)),
      errors_(std::make_shared<Channel<Error>>(0)),
      observer_(observer::NewObservable()),
      closed_(connectionState::newClosed()) {}

gen2Protocol::~gen2Protocol() {
  Close();
  std::vector<std::jthread> tasks;
  {
    MonitoredLock guard(mutex_);
    tasks = takeTasksLocked();
  }
  joinTasks(std::move(tasks));
}

std::vector<std::jthread> gen2Protocol::takeTasksLocked() {
  std::vector<std::jthread> tasks;
  for (std::jthread* t : {&runLoop_, &handshakeTask_, &streamStarter_}) {
    if (t->joinable()) tasks.push_back(std::move(*t));
  }
  return tasks;
}

void gen2Protocol::joinTasks(std::vector<std::jthread> tasks) {
  for (auto& t : tasks) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // closed from inside one of them: it ends right after
    } else {
      t.join();
    }
  }
}

void gen2Protocol::Close() {
  // The connection counts as closed before the port closes (which takes the
  // settle time): the run loop stops at once instead of beating against a
  // closing port, and nothing it would report reaches Errors.
  std::shared_ptr<Handler> h;
  std::shared_ptr<connectionState> state;
  std::vector<std::jthread> tasks;
  {
    MonitoredLock guard(mutex_);
    h = handler_;
    hs_.reset();
    hsOutputs_.clear();
    state = closed_;
    tasks = takeTasksLocked();
  }
  state->fire();
  if (h) {
    h->Boxes().set.Notify();
    h->Close();
  }
  joinTasks(std::move(tasks));
  {
    // Without a connection there are no outputs, nothing streams and nothing
    // the board reported still holds. Cleared once the connection's tasks have
    // ended, so that none of them writes it again.
    MonitoredLock guard(mutex_);
    if (closed_ == state) forgetConnectionLocked();
  }
  observer_->Updated();
}

void gen2Protocol::forgetConnectionLocked() {
  outputs_.clear();
  dataStreaming_ = false;
  heartBeat_ = false;
  syncDone_ = false;
  faults_.clear();
  limitSwitchState_ = false;
  sequence_.clear();
  sequenceLocal_.clear();
}

// ---------------------------------------------------------------- port

std::shared_ptr<Handler> gen2Protocol::currentHandler() const {
  MonitoredLock guard(mutex_);
  return handler_;
}

Status gen2Protocol::initHandler() {
  auto created = newHandler(path_, options_.handler);
  {
    MonitoredLock guard(mutex_);
    if (handler_ && !handler_->Closed()) log::Panic("Previous handler was not closed.");
    if (!created) return created.error();
    handler_ = std::shared_ptr<Handler>(std::move(created).value());
    syncDone_ = false;
  }
  std::this_thread::sleep_for(options_.openSettleTime);
  return OkStatus();
}

Result<std::shared_ptr<Handler>> gen2Protocol::openHandlerIfNeeded(bool& opened) {
  opened = false;
  if (auto h = currentHandler(); h && !h->Closed()) return h;
  LOG("No handler, or closed. Initialising a new one.");
  if (Status st = initHandler(); !st) return st.error();
  opened = true;
  return currentHandler();
}

Status gen2Protocol::reconnectCOM() {
  LOG("{}: reconnecting COM", path_);
  if (auto h = currentHandler()) h->Close();
  return initHandler();
}

// ---------------------------------------------------------------- initialisation

Status gen2Protocol::Initialize() {
  operationGate::hold op(operations_);
  bool open = false;
  {
    MonitoredLock guard(mutex_);
    open = !closed_->fired() || (handler_ && !handler_->Closed());
  }
  // A previous connection is torn down, and so is a port that an operation on
  // the closed protocol left open.
  if (open) Close();

  auto state = std::make_shared<connectionState>();
  std::vector<std::jthread> leftovers;
  {
    MonitoredLock guard(mutex_);
    syncDone_ = false;
    hs_.reset();
    hsOutputs_.clear();
    closed_ = state;
    heartBeat_ = false;
    leftovers = takeTasksLocked();  // tasks of a connection closed during its Initialize
  }
  joinTasks(std::move(leftovers));

  if (Status st = initHandler(); !st) {
    LOG("{}: error while initializing handler: {}", path_, st.Message());
    return st;
  }
  std::shared_ptr<Handler> h = currentHandler();

  // The handshake runs in a task of its own; a Close ends the wait.
  auto record = newHandshake();
  std::jthread task([this, h, record, state] { state->setHandshakeResult(runHandshake(*h, *record, *state)); });
  std::optional<Status> result = state->waitHandshake();
  if (result) {
    task.join();
  } else {
    MonitoredLock guard(mutex_);
    handshakeTask_ = std::move(task);  // joined by the next Close
  }
  if (result && !result->ok()) {
    LOG("{}: ERROR: {}", path_, result->Message());
    h->Close();
  }
  // A handshake whose wait was ended by Close counts as unfinished, whatever
  // its task did afterwards.
  const bool finished = result && result->ok() && record->Finished();
  std::vector<protocol::OutputDefinitionPtr> definitions;
  if (finished) definitions = record->Outputs();
  {
    MonitoredLock guard(mutex_);
    hs_ = record;
    hsOutputs_ = definitions;
    syncDone_ = false;
    if (finished) {
      outputs_.clear();
      for (const auto& def : definitions) outputs_[def->ID()] = newOutput(def->ID());
    }
  }
  if (result && !result->ok()) return *result;
  if (!finished) return Error("incomplete handshake");
  if (record->FirmwareVersion() != kExpectedFirmwareVersion) return Error("firmware update required");

  {
    MonitoredLock guard(mutex_);
    runLoop_ = std::jthread([this, state] { run(state); });
  }
  for (const auto& def : definitions) {
    const auto protocols = def->SupportedProtocols();
    if (Status st = SetOutputProtocol(def->ID(), protocols.front()->Type()); !st) return st;
  }
  return OkStatus();
}

Status gen2Protocol::runHandshake(Handler& h, handshake& record, const connectionState& state) {
  h.sendMSG(msgGenCmdAck);
  if (Status ack = h.waitAPPOK(); !ack) {
    if (h.waitUPGOK()) return Error("device stuck in bootloader, cannot run handshake");
    return Error("device not responding");
  }

  if (Status st = stopStreaming(h, &state); !st) return st;

  h.sendMSG(msgGenCmdGetFirmwareVersion);
  auto version = h.waitAckFirmware();
  if (!version) return version.error();
  if ((*version)[0] == 1) return Error("firmware version is not for the main program");
  record.saveFirmwareVersion({(*version)[1], (*version)[2], (*version)[3]});

  auto parameters = h.listParameters();
  if (!parameters) return parameters.error();
  record.saveParams(std::move(parameters).value());

  auto inputs = h.listInputs();
  if (!inputs) return inputs.error();
  record.saveInputs(*inputs);

  auto outputs = h.listOutputs();
  if (!outputs) return outputs.error();
  std::vector<decoder::OutputDefinition> kept;
  for (auto& out : *outputs) {
    if (out.SupportedProtocols.empty()) {
      LOG("outputs must define at least one supported protocol");
      continue;
    }
    const bool inputExists = std::any_of(inputs->begin(), inputs->end(),
                                         [&](const decoder::InputDefinition& in) { return in.InputID == out.InputID; });
    if (!inputExists) {
      LOG("output {} is corresponding to input {}, but this input does not exist", out.OutputID, out.InputID);
      continue;
    }
    kept.push_back(std::move(out));
  }
  record.saveOutputs(std::move(kept));

  const std::string firmware = record.FirmwareVersion();
  const std::string model = record.ModelNumber();
  if (firmware.empty() || model.empty()) {
    LOG("Firmware version: {}", firmware);
    LOG("Model number: {}", model);
    return Error("unrecognised hardware");
  }
  // A handshake overtaken by Close stays unfinished.
  if (state.fired()) return Error("connection closed during the handshake");
  record.setFinished();
  return OkStatus();
}

// ---------------------------------------------------------------- queries

bool gen2Protocol::DataStreaming() {
  MonitoredLock guard(mutex_);
  return dataStreaming_;
}

Receiver<Error> gen2Protocol::Errors() { return Receiver<Error>(errors_); }

std::vector<int> gen2Protocol::FaultCodes() {
  MonitoredLock guard(mutex_);
  return faults_;
}

protocol::HandshakePtr gen2Protocol::Handshake() {
  MonitoredLock guard(mutex_);
  return hs_;
}

bool gen2Protocol::LimitSwitchState() {
  MonitoredLock guard(mutex_);
  return limitSwitchState_;
}

std::shared_ptr<protocol::Output> gen2Protocol::Output(protocol::OutputID id) {
  MonitoredLock guard(mutex_);
  auto it = outputs_.find(id);
  if (it == outputs_.end()) return nullptr;
  return it->second;
}

void gen2Protocol::SetInputListener(protocol::InputID id, std::shared_ptr<protocol::InputStream> sink) {
  MonitoredLock guard(mutex_);
  if (sink) {
    inputListeners_[id] = std::move(sink);
  } else {
    inputListeners_.erase(id);
  }
}

std::shared_ptr<observer::Watcher> gen2Protocol::Watch() { return observer_->Watch(10, "gen2_protocol"); }

// ---------------------------------------------------------------- construction

std::shared_ptr<protocol::Protocol> NewGen2Protocol(const std::string& path) { return NewGen2Protocol(path, {}); }

std::shared_ptr<protocol::Protocol> NewGen2Protocol(const std::string& path, Gen2Options options) {
  return std::make_shared<gen2Protocol>(path, std::move(options));
}

}  // namespace thraxel::gen2
