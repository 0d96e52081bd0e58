/*
 * Runs one gen2 board connection. Initialize opens the port through a Handler, runs the handshake
 * in a thread of its own and, if it succeeds, starts the run loop and sets each output to its
 * first protocol. Each connection has a ConnectionState that acts as its close signal: firing it
 * ends the handshake and flash waits and tells the tasks to stop. The mutex guards the handler,
 * the handshake record, the outputs and the per-connection flags. The task threads are moved out
 * under the lock and joined after it is released, so a task that needs the lock can still finish.
 */
#include "services/hardware/protocol/gen2/gen2_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "resources/log.h"
#include "services/hardware/protocol/gen2/gen2_protocol_impl.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"

namespace thraxel::gen2 {

// ---------------------------------------------------------------- connection state

std::shared_ptr<ConnectionState> ConnectionState::NewClosed() {
  auto state = std::make_shared<ConnectionState>();
  // A new protocol starts with a state that has already fired, so it counts as closed until
  // Initialize installs a fresh state.
  state->Fire();
  return state;
}

void ConnectionState::Fire() {
  {
    MonitoredLock guard(mutex_);
    // The flag is set under the mutex so that a waiter cannot check it and then miss the notify
    // between its check and its sleep.
    fired_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

bool ConnectionState::WaitFor(std::chrono::steady_clock::duration timeout) const {
  // Returns true only if the state fired before the deadline. A timeout returns false, which is
  // why callers treat true as "closed".
  return WaitUntil(std::chrono::steady_clock::now() + timeout);
}

bool ConnectionState::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  MonitoredLock guard(mutex_);
  return changed_.wait_until(mutex_, deadline, [&] { return Fired(); });
}

void ConnectionState::SetHandshakeResult(Status result) {
  {
    MonitoredLock guard(mutex_);
    handshakeResult_ = std::move(result);
  }
  changed_.notify_all();
}

std::optional<Status> ConnectionState::WaitHandshake() const {
  MonitoredLock guard(mutex_);
  // Wakes on either a fire or a result. A fire without a result returns nullopt, which Initialize
  // reads as a Close that ended the wait.
  changed_.wait(mutex_, [&] { return Fired() || handshakeResult_.has_value(); });
  return handshakeResult_;
}

resources::TimePoint WallClockNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// ---------------------------------------------------------------- life cycle

Gen2Protocol::Gen2Protocol(std::string path, Gen2Options options)
    : path_(std::move(path)),
      options_(std::move(options)),
      errors_(std::make_shared<Channel<Error>>(0)),
      observer_(observer::NewObservable()),
      closed_(ConnectionState::NewClosed()) {}

Gen2Protocol::~Gen2Protocol() {
  // Joins any task still stored after Close took its own set, before the members are destroyed.
  Close();
  std::vector<std::jthread> tasks;
  {
    MonitoredLock guard(mutex_);
    tasks = TakeTasksLocked();
  }
  JoinTasks(std::move(tasks));
}

std::vector<std::jthread> Gen2Protocol::TakeTasksLocked() {
  std::vector<std::jthread> tasks;
  // Only the three connection tasks are taken. The moved-from members are left empty, so a second
  // call finds nothing in them.
  for (std::jthread* t : {&runLoop_, &handshakeTask_, &streamStarter_}) {
    if (t->joinable()) tasks.push_back(std::move(*t));
  }
  return tasks;
}

void Gen2Protocol::JoinTasks(std::vector<std::jthread> tasks) {
  for (auto& t : tasks) {
    // A thread cannot join itself; join would throw here.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // closed from inside one of them: it ends right after
    } else {
      t.join();
    }
  }
}

void Gen2Protocol::Close() {
  // The connection counts as closed before the port closes (which takes the
  // settle time): the run loop stops at once instead of beating against a
  // closing port, and nothing it would report reaches Errors.
  std::shared_ptr<Handler> h;
  std::shared_ptr<ConnectionState> state;
  std::vector<std::jthread> tasks;
  {
    MonitoredLock guard(mutex_);
    h = handler_;
    hs_.reset();
    hsOutputs_.clear();
    // The state is read under the lock, so this Close fires the state it saw even if Initialize
    // installs a new one right afterwards.
    state = closed_;
    tasks = TakeTasksLocked();
  }
  state->Fire();
  if (h) {
    // Waiters on the handler's set box are woken so that they notice the fired state before the
    // port closes.
    h->Boxes().set.Notify();
    h->Close();
  }
  JoinTasks(std::move(tasks));
  {
    // Without a connection there are no outputs, nothing streams and nothing
    // the board reported still holds. Cleared once the connection's tasks have
    // ended, so that none of them writes it again.
    MonitoredLock guard(mutex_);
    // Skipped when closed_ has been replaced in the meantime, so a late Close does not wipe a
    // newer connection's outputs and flags.
    if (closed_ == state) ForgetConnectionLocked();
  }
  observer_->Updated();
}

// Resets only what the board reported or what follows from it. The handler, the handshake record
// and inputListeners_ are left alone, so the listeners stay registered across a reconnect.
void Gen2Protocol::ForgetConnectionLocked() {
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

std::shared_ptr<Handler> Gen2Protocol::CurrentHandler() const {
  MonitoredLock guard(mutex_);
  return handler_;
}

Status Gen2Protocol::InitHandler() {
  auto created = NewHandler(path_, options_.handler);
  {
    MonitoredLock guard(mutex_);
    // Replacing a handler that is still open is fatal. The check runs before the creation result
    // is looked at, so it applies even when creation failed.
    if (handler_ && !handler_->Closed()) log::Panic("Previous handler was not closed.");
    if (!created) return created.error();
    handler_ = std::shared_ptr<Handler>(std::move(created).value());
    syncDone_ = false;
  }
  // The settle sleep happens outside the lock, so other calls are not held up while it runs.
  std::this_thread::sleep_for(options_.openSettleTime);
  return OkStatus();
}

Result<std::shared_ptr<Handler>> Gen2Protocol::OpenHandlerIfNeeded(bool& opened) {
  opened = false;
  if (auto h = CurrentHandler(); h && !h->Closed()) return h;
  LOG("No handler, or closed. Initialising a new one.");
  if (Status st = InitHandler(); !st) return st.error();
  opened = true;
  return CurrentHandler();
}

Status Gen2Protocol::ReconnectCom() {
  LOG("{}: reconnecting COM", path_);
  // The old handler is closed first so that InitHandler's check for an open handler passes.
  if (auto h = CurrentHandler()) h->Close();
  return InitHandler();
}

// ---------------------------------------------------------------- initialisation

Status Gen2Protocol::Initialize() {
  OperationGate::Hold op(operations_);
  bool open = false;
  {
    MonitoredLock guard(mutex_);
    // Counts as open when the connection was never closed, or when a port is still open after it
    // was.
    open = !closed_->Fired() || (handler_ && !handler_->Closed());
  }
  // A previous connection is torn down, and so is a port that an operation on
  // the closed protocol left open.
  if (open) Close();

  auto state = std::make_shared<ConnectionState>();
  std::vector<std::jthread> leftovers;
  {
    MonitoredLock guard(mutex_);
    syncDone_ = false;
    hs_.reset();
    hsOutputs_.clear();
    closed_ = state;
    heartBeat_ = false;
    leftovers = TakeTasksLocked();  // tasks of a connection closed during its Initialize
  }
  JoinTasks(std::move(leftovers));

  if (Status st = InitHandler(); !st) {
    LOG("{}: error while initializing handler: {}", path_, st.Message());
    return st;
  }
  std::shared_ptr<Handler> h = CurrentHandler();

  // The handshake runs in a task of its own; a Close ends the wait.
  auto record = NewHandshake();
  // h, record and state are captured by value, so the task keeps them alive even if it outlives
  // this call.
  std::jthread task([this, h, record, state] { state->SetHandshakeResult(RunHandshake(*h, *record, *state)); });
  std::optional<Status> result = state->WaitHandshake();
  // With a result, the task is about to end and is joined here. Without one, a Close fired the
  // state while the task may still be talking to the board, so the task is parked.
  if (result) {
    task.join();
  } else {
    MonitoredLock guard(mutex_);
    handshakeTask_ = std::move(task);  // joined by the next Close
  }
  if (result && !result->ok()) {
    LOG("{}: ERROR: {}", path_, result->Message());
    // After a failed handshake the port is closed, so the next Initialize opens a fresh one.
    h->Close();
  }
  // A handshake whose wait was ended by Close counts as unfinished, whatever
  // its task did afterwards.
  const bool finished = result && result->ok() && record->Finished();
  std::vector<protocol::OutputDefinitionPtr> definitions;
  if (finished) definitions = record->Outputs();
  {
    MonitoredLock guard(mutex_);
    // The record is stored even after a failure, which lets GetExpectedFirmware read the expected
    // version after a "firmware update required" result.
    hs_ = record;
    hsOutputs_ = definitions;
    syncDone_ = false;
    if (finished) {
      outputs_.clear();
      for (const auto& def : definitions) outputs_[def->ID()] = NewOutput(def->ID());
    }
  }
  if (result && !result->ok()) return *result;
  if (!finished) return Error("incomplete handshake");
  // This is checked after the record and outputs are stored, so a board on other firmware is known
  // but gets no run loop.
  if (record->FirmwareVersion() != kExpectedFirmwareVersion) return Error("firmware update required");

  {
    MonitoredLock guard(mutex_);
    // Run receives this connection's state, so it stops when that state fires even after closed_
    // has been replaced.
    runLoop_ = std::jthread([this, state] { Run(state); });
  }
  for (const auto& def : definitions) {
    const auto protocols = def->SupportedProtocols();
    // front() needs a non-empty list, which RunHandshake ensures by dropping outputs that have no
    // protocols. The first failure returns its error.
    if (Status st = SetOutputProtocol(def->ID(), protocols.front()->Type()); !st) return st;
  }
  return OkStatus();
}

Status Gen2Protocol::RunHandshake(Handler& h, HandshakeImpl& record, const ConnectionState& state) {
  h.SendMsg(msgGenCmdAck);
  if (Status ack = h.WaitAppOk(); !ack) {
    // If the board answers the upgrade-OK wait instead, it is running its bootloader.
    if (h.WaitUpgOk()) return Error("device stuck in bootloader, cannot run handshake");
    return Error("device not responding");
  }

  if (Status st = StopStreaming(h, &state); !st) return st;

  h.SendMsg(msgGenCmdGetFirmwareVersion);
  auto version = h.WaitAckFirmware();
  if (!version) return version.error();
  // A first byte of 1 marks an answer from the bootloader, the same value the flash path expects
  // from it.
  if ((*version)[0] == 1) return Error("firmware version is not for the main program");
  record.SaveFirmwareVersion({(*version)[1], (*version)[2], (*version)[3]});

  auto parameters = h.ListParameters();
  if (!parameters) return parameters.error();
  record.SaveParams(std::move(parameters).value());

  auto inputs = h.ListInputs();
  if (!inputs) return inputs.error();
  record.SaveInputs(*inputs);

  auto outputs = h.ListOutputs();
  if (!outputs) return outputs.error();
  std::vector<decoder::OutputDefinition> kept;
  // An output with no protocol, or one whose input the board did not list, is logged and dropped
  // without failing the handshake.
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
  record.SaveOutputs(std::move(kept));

  const std::string firmware = record.FirmwareVersion();
  const std::string model = record.ModelNumber();
  if (firmware.empty() || model.empty()) {
    LOG("Firmware version: {}", firmware);
    LOG("Model number: {}", model);
    return Error("unrecognised hardware");
  }
  // A handshake overtaken by Close stays unfinished.
  if (state.Fired()) return Error("connection closed during the handshake");
  // Reached only when every step succeeded and the state has not fired; Initialize also checks
  // Finished().
  record.SetFinished();
  return OkStatus();
}

// ---------------------------------------------------------------- queries

bool Gen2Protocol::DataStreaming() {
  MonitoredLock guard(mutex_);
  return dataStreaming_;
}

Receiver<Error> Gen2Protocol::Errors() { return Receiver<Error>(errors_); }

std::vector<int> Gen2Protocol::FaultCodes() {
  MonitoredLock guard(mutex_);
  return faults_;
}

protocol::HandshakePtr Gen2Protocol::Handshake() {
  MonitoredLock guard(mutex_);
  return hs_;
}

bool Gen2Protocol::LimitSwitchState() {
  MonitoredLock guard(mutex_);
  return limitSwitchState_;
}

std::shared_ptr<protocol::Output> Gen2Protocol::Output(protocol::OutputID id) {
  MonitoredLock guard(mutex_);
  auto it = outputs_.find(id);
  // An unknown ID yields null, and so does any ID before a handshake has finished.
  if (it == outputs_.end()) return nullptr;
  return it->second;
}

void Gen2Protocol::SetInputListener(protocol::InputID id, std::shared_ptr<protocol::InputStream> sink) {
  MonitoredLock guard(mutex_);
  if (sink) {
    inputListeners_[id] = std::move(sink);
  } else {
    inputListeners_.erase(id);
  }
}

std::shared_ptr<observer::Watcher> Gen2Protocol::Watch() { return observer_->Watch(10, "gen2_protocol"); }

// ---------------------------------------------------------------- construction

std::shared_ptr<protocol::Protocol> NewGen2Protocol(const std::string& path) { return NewGen2Protocol(path, {}); }

std::shared_ptr<protocol::Protocol> NewGen2Protocol(const std::string& path, Gen2Options options) {
  return std::make_shared<Gen2Protocol>(path, std::move(options));
}

}  // namespace thraxel::gen2
