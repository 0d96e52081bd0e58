/*
 * Keeps one board's flags and current protocol under a single lock and turns the hardware
 * service's and the synchronisation run's calls into protocol calls. Queries and output or input
 * forwarding call the protocol while holding the lock. Parameter, identify, reset and close calls
 * first copy the protocol pointer under the lock and then call it unlocked. Connecting and
 * flashing start a background task through tasks_; that task takes the lock again later to store
 * its result in flags_. Assigning a protocol retires the old follower and closes the old protocol
 * outside the lock, and state changes are followed by observer_->Updated() so watchers re-read the
 * flags.
 */
#include "services/hardware/board_impl.h"

#include <utility>

#include "resources/log.h"
#include "services/hardware/firmware_file.h"

namespace thraxel::hardware {

BoardImpl::BoardImpl(std::string path, ProtocolFactories factories)
    : path_(std::move(path)), factories_(std::move(factories)), observer_(observer::NewObservable()) {}

// Teardown runs in two rounds. The first stops the followers and waits for every task. The second
// collects what those tasks or callbacks may have stored meanwhile, then closes the protocol last.
BoardImpl::~BoardImpl() {
  // The followers are moved out under the lock and destroyed after it is released, so a monitor's
  // error callback, which takes mutex_ in ProtocolRuntimeError, can still get the lock while its
  // follower ends.
  std::unique_ptr<ProtocolFollower> current;
  std::vector<std::unique_ptr<ProtocolFollower>> retired;
  {
    MonitoredLock guard(mutex_);
    current = std::move(follower_);
    retired = std::move(retired_);
  }
  // A monitor that is handing over an error finishes that first.
  current.reset();
  retired.clear();
  // JoinAll also waits for tasks started while it waits, such as the connection task a finished
  // flash or reset starts through ConnectLocked.
  tasks_.JoinAll();
  protocol::ProtocolPtr p;
  {
    MonitoredLock guard(mutex_);
    p = std::move(protocol_);
    // The lock was free while the tasks ran, so these members are taken again. The protocol is
    // taken only now so the tasks above could still use it.
    current = std::move(follower_);
    retired = std::move(retired_);
  }
  current.reset();
  retired.clear();
  // Close runs without the lock, as the class's locking rule requires.
  if (p) p->Close();
}

// --- Status queries ---

bool BoardImpl::Busy() {
  MonitoredLock guard(mutex_);
  return flags_.Busy();
}

bool BoardImpl::Connecting() {
  MonitoredLock guard(mutex_);
  return flags_.connecting;
}

std::string BoardImpl::ConnectionError() {
  MonitoredLock guard(mutex_);
  return flags_.connectionError ? flags_.connectionError->Message() : std::string();
}

bool BoardImpl::Disconnected() {
  MonitoredLock guard(mutex_);
  return flags_.disconnected;
}

std::vector<int> BoardImpl::FaultCodes() {
  MonitoredLock guard(mutex_);
  return protocol_ ? protocol_->FaultCodes() : std::vector<int>{};
}

std::string BoardImpl::FirmwareFlashError() {
  MonitoredLock guard(mutex_);
  return flags_.firmwareFlashError ? flags_.firmwareFlashError->Message() : std::string();
}

bool BoardImpl::FirmwareFlashing() {
  MonitoredLock guard(mutex_);
  return flags_.firmwareFlashing;
}

protocol::HandshakePtr BoardImpl::Handshake() {
  MonitoredLock guard(mutex_);
  return protocol_ ? protocol_->Handshake() : nullptr;
}

bool BoardImpl::LimitSwitchState() {
  MonitoredLock guard(mutex_);
  return protocol_ ? protocol_->LimitSwitchState() : false;
}

std::shared_ptr<protocol::Output> BoardImpl::Output(protocol::OutputID id) {
  MonitoredLock guard(mutex_);
  return protocol_ ? protocol_->Output(id) : nullptr;
}

std::string BoardImpl::Path() { return path_; }

bool BoardImpl::Ready() {
  MonitoredLock guard(mutex_);
  return flags_.ready;
}

std::string BoardImpl::RuntimeError() {
  MonitoredLock guard(mutex_);
  // While the board is disconnected the stored text, such as the initial one, stays hidden and an
  // empty string is returned.
  return flags_.disconnected ? std::string() : flags_.runtimeError;
}

std::optional<Error> BoardImpl::SynchronisationError() {
  MonitoredLock guard(mutex_);
  return flags_.syncError;
}

bool BoardImpl::Synchronized() {
  MonitoredLock guard(mutex_);
  if (!protocol_) return false;
  // A protocol without sync support counts as synchronized; without any protocol the board never
  // does.
  if (!protocol_->SyncSupported()) return true;
  return flags_.synced;
}

bool BoardImpl::Synchronizing() {
  MonitoredLock guard(mutex_);
  // The syncing flag only counts while a protocol is set.
  return protocol_ ? flags_.syncing : false;
}

std::shared_ptr<observer::Watcher> BoardImpl::Watch() { return observer_->Watch(0, "hardwareBoard"); }

// --- Forwarding ---

Result<protocol::ProtocolPtr> BoardImpl::ProtocolOrErrorLocked(const char* operation) {
  // Example: with no protocol, path "COM3" and operation "Identify" give "COM3: cannot Identify
  // because there is no protocol set."
  if (!protocol_) return Error(path_ + ": cannot " + operation + " because there is no protocol set.");
  return protocol_;
}

Status BoardImpl::SetInputListener(protocol::InputID id, std::shared_ptr<protocol::InputStream> sink) {
  MonitoredLock guard(mutex_);
  auto p = ProtocolOrErrorLocked("SetInputListener");
  if (!p) return p.error();
  (*p)->SetInputListener(id, std::move(sink));
  return OkStatus();
}

Status BoardImpl::SetOutputProtocol(protocol::OutputID id, protocol::OutputProtocolType protocolType) {
  MonitoredLock guard(mutex_);
  auto p = ProtocolOrErrorLocked("SetOutputProtocol");
  if (!p) return p.error();
  return (*p)->SetOutputProtocol(id, protocolType);
}

Status BoardImpl::SetOutputTarget(protocol::OutputTargetPtr target) {
  MonitoredLock guard(mutex_);
  auto p = ProtocolOrErrorLocked("SetOutputTarget");
  if (!p) return p.error();
  return (*p)->SetOutputTarget(std::move(target));
}

Status BoardImpl::SetOutputTargetSequence(std::vector<protocol::TimedOutputTargetPtr> sequence) {
  LOG("Setting output target sequence for {} of {} steps: ", path_, sequence.size());
  MonitoredLock guard(mutex_);
  auto p = ProtocolOrErrorLocked("SetOutputTargetSequence");
  if (!p) return p.error();
  return (*p)->SetOutputTargetSequence(std::move(sequence));
}

Status BoardImpl::ClearOutputTargetSequence() {
  LOG("{}: clearing output sequence", path_);
  MonitoredLock guard(mutex_);
  auto p = ProtocolOrErrorLocked("ClearOutputTargetSequence");
  if (!p) return p.error();
  return (*p)->ClearOutputTargetSequence();
}

Result<std::vector<protocol::BoardParameter>> BoardImpl::GetBoardParameters() {
  // The shared pointer is copied under the lock and called unlocked, so a long parameter read
  // neither blocks the status queries nor stops the protocol being replaced; the copy keeps the
  // object it calls alive until it returns.
  protocol::ProtocolPtr p;
  {
    MonitoredLock guard(mutex_);
    auto current = ProtocolOrErrorLocked("GetBoardParameters");
    if (!current) return current.error();
    p = *current;
  }
  return p->GetBoardParameters();
}

Status BoardImpl::SetBoardParameter(protocol::BoardParameter parameter) {
  protocol::ProtocolPtr p;
  {
    MonitoredLock guard(mutex_);
    auto current = ProtocolOrErrorLocked("SetBoardParameter");
    if (!current) return current.error();
    p = *current;
  }
  // By now p may no longer be the board's protocol; the call still goes to the one read above.
  return p->SetBoardParameter(parameter);
}

Status BoardImpl::ClearBoardParameters() {
  LOG("{}: clearing all parameters", path_);
  protocol::ProtocolPtr p;
  {
    MonitoredLock guard(mutex_);
    auto current = ProtocolOrErrorLocked("ClearBoardParameters");
    if (!current) return current.error();
    p = *current;
  }
  return p->ClearBoardParameters();
}

Status BoardImpl::Identify() {
  // Called without the lock: a gen2 Identify waits until the port is free,
  // which a reset holds for seconds and a parameter clear for up to 23 s.
  // Meanwhile the board must go on answering (and the synchronisation run,
  // which reads every board under the service's lock, must not stall on it).
  protocol::ProtocolPtr p;
  {
    MonitoredLock guard(mutex_);
    auto current = ProtocolOrErrorLocked("Identify");
    if (!current) return current.error();
    p = *current;
  }
  return p->Identify();
}

// --- Protocol assignment and connection ---

void BoardImpl::ClearForNewStateLocked() {
  // Afterwards the board is neither disconnected nor resetting, whatever flags_.Clear() leaves in
  // those two.
  flags_.Clear();
  flags_.disconnected = false;
  flags_.resetting = false;
}

void BoardImpl::RetireFollowerLocked() {
  // Retired followers that report Finished are dropped first, so retired_ does not grow with every
  // replacement; unfinished ones wait for a later call or the destructor.
  for (auto it = retired_.begin(); it != retired_.end();) {
    it = (*it)->Finished() ? retired_.erase(it) : std::next(it);
  }
  if (!follower_) return;
  // Stop is called before the follower moves to retired_, which keeps it alive until it reports
  // Finished.
  follower_->Stop();
  retired_.push_back(std::move(follower_));
}

void BoardImpl::AssignLocked(MonitoredLock& guard, protocol::ProtocolPtr p) {
  // Order matters: the old protocol leaves protocol_ and its follower is retired before the new
  // one is installed, and the old protocol is closed only at the end.
  protocol::ProtocolPtr old = std::move(protocol_);
  RetireFollowerLocked();
  protocol_ = p;
  // The raw pointer serves only as an identity: ProtocolRuntimeError compares it with protocol_,
  // so errors from a protocol that has since been replaced are dropped.
  const protocol::Protocol* assigned = p.get();
  follower_ = std::make_unique<ProtocolFollower>(std::move(p), observer_, [this, assigned](const Error& error) {
    return ProtocolRuntimeError(assigned, error.Message());
  });
  if (old) {
    // The old protocol is out of the board already; close it without the lock.
    guard.Unlock();
    old->Close();
    guard.Lock();
  }
}

Status BoardImpl::ConnectLocked() {
  // Both refusals happen before any flag is touched, so a busy or protocol-less board keeps its
  // state.
  if (flags_.Busy()) return Error(path_ + ": cannot connect, board is already busy doing another operation");
  if (!protocol_) return Error(path_ + ": cannot connect, board has not been assigned a protocol yet");
  ClearForNewStateLocked();
  // connecting is set and watchers are notified before the task starts, so they see the board
  // connecting as soon as the call returns.
  flags_.connecting = true;
  observer_->Updated();
  // The task gets a copy of protocol_, so it initialises the protocol that was current here even
  // if protocol_ is replaced meanwhile.
  tasks_.Start([this, p = protocol_] { ConnectionTask(p); });
  return OkStatus();
}

void BoardImpl::ConnectionTask(const protocol::ProtocolPtr& p) {
  // Initialize runs without the lock, which is taken only to store the result.
  const Status initialized = p->Initialize();
  if (!initialized.ok()) LOG("{}: error while initializing board: {}", path_, initialized.error().Message());
  MonitoredLock guard(mutex_);
  // Clearing ends the connecting state; exactly one of ready or connectionError is then set.
  ClearForNewStateLocked();
  if (initialized.ok()) {
    LOG("{}: board is ready", path_);
    flags_.ready = true;
  } else {
    flags_.connectionError = initialized.error();
  }
  observer_->Updated();
}

Status BoardImpl::Connect() {
  MonitoredLock guard(mutex_);
  return ConnectLocked();
}

void BoardImpl::IdentifyAndConnect() {
  MonitoredLock guard(mutex_);
  if (flags_.Busy()) {
    // Replacing the protocol of a running operation would break it.
    LOG("{}: cannot connect, board is already busy doing another operation", path_);
    return;
  }
  // A factory failure is only logged; the board's protocol and flags stay as they were.
  auto p = factories_.serial(path_);
  if (!p) {
    LOG("{}: {}", path_, p.error().Message());
    return;
  }
  AssignLocked(guard, std::move(*p));
  // The connect call runs under the same lock as the assignment, so nothing else can take the new
  // protocol between the two.
  if (Status s = ConnectLocked(); !s.ok()) LOG("{}", s.error().Message());
}

Status BoardImpl::ConnectSimulated() {
  MonitoredLock guard(mutex_);
  // The busy check comes first because AssignLocked would replace the protocol before
  // ConnectLocked's own check could refuse.
  if (flags_.Busy()) return Error(path_ + ": cannot connect, board is already busy doing another operation");
  auto p = factories_.simulated(path_);
  if (!p) return p.error();
  AssignLocked(guard, std::move(*p));
  return ConnectLocked();
}

Status BoardImpl::ConnectProtocol(protocol::ProtocolPtr p) {
  MonitoredLock guard(mutex_);
  if (flags_.Busy()) return Error(path_ + ": cannot connect, board is already busy doing another operation");
  // A null protocol is refused before anything is replaced.
  if (!p) return Error(path_ + ": cannot connect, board has not been assigned a protocol yet");
  AssignLocked(guard, std::move(p));
  return ConnectLocked();
}

// --- Run-time errors and disconnection ---

Status BoardImpl::SetRuntimeError(const std::string& text) {
  MonitoredLock guard(mutex_);
  return SetRuntimeErrorLocked(text);
}

Status BoardImpl::ProtocolRuntimeError(const protocol::Protocol* from, const std::string& text) {
  MonitoredLock guard(mutex_);
  // An error that a replaced protocol reported on its way out is not the
  // board's any more.
  if (protocol_.get() != from) return OkStatus();
  return SetRuntimeErrorLocked(text);
}

Status BoardImpl::SetRuntimeErrorLocked(const std::string& text) {
  // While flags_.Busy() holds, the error is refused and the protocol is kept.
  if (flags_.Busy()) return Error(path_ + ": cannot setRuntimeError, board is busy doing another operation");
  ClearForNewStateLocked();
  LOG("{} runtime error: {}", path_, text);
  if (protocol_) {
    // The follower is retired first. The protocol is then closed on a task because this runs under
    // the caller's lock and Close must not.
    RetireFollowerLocked();
    tasks_.Start([p = std::move(protocol_)] { p->Close(); });
    protocol_ = nullptr;
  }
  // The board is now not ready, not disconnected and without protocol, and it shows this text.
  flags_.runtimeError = text;
  observer_->Updated();
  return OkStatus();
}

Status BoardImpl::SetDisconnected() {
  protocol::ProtocolPtr old;
  {
    MonitoredLock guard(mutex_);
    // A busy board is refused here too, so a port that vanishes mid-operation is left to that
    // operation.
    if (flags_.Busy()) return Error(path_ + ": cannot setDisconnected, board is busy doing another operation");
    flags_.Clear();
    flags_.resetting = false;
    flags_.disconnected = true;
    if (protocol_) {
      RetireFollowerLocked();
      // The protocol is moved out under the lock and closed on the calling thread after release,
      // unlike SetRuntimeErrorLocked, which must close on a task.
      old = std::move(protocol_);
      protocol_ = nullptr;
    }
  }
  if (old) old->Close();
  // Watchers are notified only after Close has returned.
  observer_->Updated();
  return OkStatus();
}

void BoardImpl::SetConnectionError(Error error) {
  {
    MonitoredLock guard(mutex_);
    // Only the error is set; the other flags are kept, so a disconnected board stays disconnected
    // and shows this error.
    flags_.connectionError = std::move(error);
  }
  observer_->Updated();
}

BoardImpl::PollState BoardImpl::ReadPollState() {
  MonitoredLock guard(mutex_);
  // All three are read under one lock, so the polling sees a combination that held at one moment.
  return {flags_.Busy(), flags_.ready, flags_.disconnected};
}

// --- Synchronisation run ---

bool BoardImpl::SyncSupported() {
  MonitoredLock guard(mutex_);
  return protocol_ && protocol_->SyncSupported();
}

protocol::ProtocolPtr BoardImpl::SyncCandidate() {
  MonitoredLock guard(mutex_);
  // Any of the four failing conditions gives nullptr, so the run skips the board.
  if (!protocol_ || !flags_.ready || !protocol_->Handshake() || !protocol_->SyncSupported()) return nullptr;
  return protocol_;
}

bool BoardImpl::StartSyncing() {
  {
    MonitoredLock guard(mutex_);
    // An ongoing run leaves the flags untouched and returns false, so a board cannot join two
    // runs.
    if (flags_.syncing) return false;
    flags_.syncError.reset();
    flags_.syncing = true;
    // synced stays false until FinishSyncing decides.
    flags_.synced = false;
  }
  observer_->Updated();
  return true;
}

void BoardImpl::FinishSyncing(std::optional<Error> error) {
  {
    MonitoredLock guard(mutex_);
    // synced is true exactly when no error is given; for example, std::nullopt gives synced true
    // and no syncError.
    flags_.synced = !error.has_value();
    flags_.syncError = std::move(error);
    flags_.syncing = false;
  }
  observer_->Updated();
}

// --- Reset ---

Status BoardImpl::Reset() {
  protocol::ProtocolPtr p;
  {
    MonitoredLock guard(mutex_);
    if (flags_.Busy()) return Error(path_ + ": cannot reset, board is busy doing another operation");
    if (!protocol_) return Error(path_ + ": cannot reset board as no protocol is set");
    // resetting is set and the protocol copied before the lock is released, so the long p->Reset()
    // runs unlocked.
    flags_.resetting = true;
    p = protocol_;
  }
  observer_->Updated();
  LOG("{}: resetting board...", path_);

  const Status reset = p->Reset();
  MonitoredLock guard(mutex_);
  // On failure only resetting is cleared; the protocol and the other flags stay as they were.
  if (!reset.ok()) {
    flags_.resetting = false;
    observer_->Updated();
    return reset;
  }
  // On success the flags are cleared and ConnectLocked runs under this same lock.
  ClearForNewStateLocked();
  LOG("{}: done resetting board", path_);
  observer_->Updated();
  // Reconnect at once, before anything else can take the board.
  if (Status s = ConnectLocked(); !s.ok()) LOG("{}", s.error().Message());
  return OkStatus();
}

// --- Firmware flashing ---

Error BoardImpl::RefuseFlash(std::string message) {
  // Called with the lock held from FlashFirmware. It clears the flashing mark that FlashFirmware
  // set.
  flags_.firmwareFlashing = false;
  observer_->Updated();
  return Error(std::move(message));
}

Status BoardImpl::FlashFirmware(const std::string& customPath, FlashProtocol flashProtocol) {
  MonitoredLock guard(mutex_);
  if (flags_.Busy()) return Error(path_ + ": cannot flash firmware, board is already busy doing another operation");
  // The flags are cleared and firmwareFlashing is set before any check, so each refusal below must
  // go through RefuseFlash to undo the mark.
  ClearForNewStateLocked();
  flags_.firmwareFlashing = true;
  observer_->Updated();

  // A new protocol is created only for a custom file or an explicit flashing protocol; with
  // neither, the current protocol flashes its expected firmware.
  if (!customPath.empty() || flashProtocol != FlashProtocol::Current) {
    Result<protocol::ProtocolPtr> created = Error("");
    if (flashProtocol == FlashProtocol::Gen2) {
      created = factories_.serial(path_);
    } else if (flashProtocol == FlashProtocol::Simulated) {
      created = factories_.simulated(path_);
    } else {  // also a number without an enumerator
      // Also reached when a custom file is given with Current: for example, customPath "fw.bin"
      // with FlashProtocol::Current is refused here.
      return RefuseFlash(path_ + ": could not determine what firmware flashing protocol to use");
    }
    if (!created) return RefuseFlash(path_ + ": " + created.error().Message());
    // AssignLocked may release the lock to close the old protocol.
    AssignLocked(guard, std::move(*created));
  }
  // This covers Current without a custom file on a board that has no protocol yet.
  if (!protocol_) return RefuseFlash(path_ + ": cannot flash firmware as no protocol is set");

  std::optional<std::vector<uint8_t>> image;
  if (!customPath.empty()) {
    // Example: "dir.v1/fw.BIN" gives ".BIN", which Gen2 refuses because the comparison is
    // case-sensitive.
    const std::string extension = FirmwareFileExtension(customPath);
    if (flashProtocol == FlashProtocol::Gen2 && extension != ".bin") {
      return RefuseFlash(path_ + ": the firmware file extension is incorrect (" + extension + ")");
    }
    // Stat and read run unlocked, as the class's rule requires; firmwareFlashing stays set
    // meanwhile.
    guard.Unlock();
    const auto info = StatFirmwareFile(customPath);
    guard.Lock();
    if (!info) return RefuseFlash(path_ + ": " + info.error().Message());
    if (info->directory) return RefuseFlash(path_ + ":the specified path is a directory (" + customPath + ")");
    const std::string tooLarge = path_ + ":the specified file is too large to be used as a firmware file";
    if (info->size > kMaxFirmwareFileSize) return RefuseFlash(tooLarge);
    guard.Unlock();
    // Reading one byte beyond the limit is enough to tell a file that grew too large apart from
    // one exactly at the limit: at most 1500001 bytes are read.
    auto data = ReadFirmwareFile(customPath, kMaxFirmwareFileSize + 1);
    guard.Lock();
    if (!data) return RefuseFlash(path_ + ": " + data.error().Message());
    // The file may have grown since it was looked up.
    if (data->size() > kMaxFirmwareFileSize) return RefuseFlash(tooLarge);
    image = std::move(*data);
  } else {
    const protocol::HandshakePtr hs = protocol_->Handshake();
    // Without a custom file the image stays empty and the protocol picks the firmware itself,
    // which needs a handshake with a non-empty expected version.
    if (!hs || hs->ExpectedFirmwareVersion().empty()) {
      return RefuseFlash(path_ + ": could not determine what firmware to use, as the board was not fully identified");
    }
  }

  // The task gets a copy of protocol_ and the image; the call returns with firmwareFlashing still
  // set.
  tasks_.Start([this, p = protocol_, image = std::move(image)]() mutable { FlashingTask(p, std::move(image)); });
  return OkStatus();
}

void BoardImpl::FlashingTask(const protocol::ProtocolPtr& p, std::optional<std::vector<uint8_t>> image) {
  LOG("Flashing firmware....");
  const Status flashed = p->FlashFirmware(std::move(image));
  // A protocol that refused the image before addressing the board still has
  // its connection (streaming, driving outputs) while the board shows the
  // flash error and nothing reconnects it: closed here either way.
  if (!flashed.ok()) p->Close();
  {
    MonitoredLock guard(mutex_);
    // Clearing ends firmwareFlashing.
    ClearForNewStateLocked();
    if (!flashed.ok()) {
      LOG("Flashing returned with error: {}", flashed.error().Message());
      flags_.firmwareFlashError = flashed.error();
    } else {
      LOG("Flashing finished without error");
      // On success the board reconnects under this same lock, which starts a connection task.
      if (Status s = ConnectLocked(); !s.ok()) LOG("{}", s.error().Message());
    }
  }
  // Watchers are notified after the lock is released.
  observer_->Updated();
}

std::shared_ptr<BoardImpl> NewBoard(std::string path, ProtocolFactories factories) {
  return std::make_shared<BoardImpl>(std::move(path), std::move(factories));
}

}  // namespace thraxel::hardware
