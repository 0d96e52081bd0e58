/*
 * Keeps one hardware board's core inputs and outputs in step with that board. Start subscribes to
 * the hardware board, and each change runs HandleChange, which compares readiness and handshake
 * with the previous look, closes and drops the held objects when needed and builds new ones from
 * the handshake. Each new input and output gets its own follower that copies its changes to the
 * snapshot and the change sink until it closes. The mutex guards readiness, the handshake, both
 * maps and the followers; creation runs outside it with a short lock per insertion.
 */
#include "managers/core/io/board_impl.h"

#include <algorithm>
#include <utility>

#include "benchmark/benchmark.pb.h"
#include "managers/core/io/snapshot_records.h"
#include "managers/core/transformations/manager.h"
#include "resources/log.h"
#include "services/recording/service.h"
#include "services/recording/system_snapshot.h"

namespace thraxel::core {

namespace {
// A board of this path is made again from scratch at every change.
constexpr const char* kTransformationsPath = "transformations";
}  // namespace

// path_ is declared after hardware_, so hardware_ is already set here.
BoardImpl::BoardImpl(hardware::BoardPtr hardware, BoardCollaborators collaborators, InputOptions inputOptions)
    : hardware_(std::move(hardware)),
      path_(hardware_->Path()),
      collaborators_(std::move(collaborators)),
      inputOptions_(std::move(inputOptions)),
      observer_(observer::NewObservable()) {}

// All followers are stopped before anything is closed, and outputs are closed before the inputs
// they were made with.
BoardImpl::~BoardImpl() {
  if (boardFollower_) boardFollower_->Stop();
  for (auto& follower : followers_) follower->Stop();
  for (auto& [number, output] : outputs_) output->Close();
  for (auto& [number, input] : inputs_) input->Close();
}

void BoardImpl::Start() {
  // Holding only a weak pointer leaves the board's lifetime to its owners; once the board is gone
  // the callback returns false.
  std::weak_ptr<BoardImpl> weak = weak_from_this();
  auto follower = Follower::Start(hardware_->Watch(), [weak] {
    if (auto self = weak.lock()) {
      self->HandleChange();
      return true;
    }
    return false;
  });
  MonitoredLock guard(mutex_);
  boardFollower_ = std::move(follower);
}

BoardPtr NewBoard(hardware::BoardPtr hardwareBoard, BoardCollaborators collaborators, InputOptions inputOptions) {
  // With neither scheduler given, inputs use the shared scheduler.
  if (inputOptions.scheduler == nullptr) inputOptions.scheduler = collaborators.scheduler;
  auto board = std::make_shared<BoardImpl>(std::move(hardwareBoard), std::move(collaborators), std::move(inputOptions));
  // Start calls weak_from_this, so it must follow make_shared.
  board->Start();
  return board;
}

BoardPtr NewBoard(hardware::BoardPtr hardwareBoard, BoardCollaborators collaborators) {
  return NewBoard(std::move(hardwareBoard), std::move(collaborators), InputOptions{});
}

void BoardImpl::HandleChange() {
  const bool ready = hardware_->Ready();
  const protocol::HandshakePtr handshake = ready ? hardware_->Handshake() : nullptr;
  // Such a board is rebuilt even when its handshake is unchanged.
  const bool alwaysNew = path_ == kTransformationsPath;
  bool wasReady;
  bool create;
  {
    MonitoredLock guard(mutex_);
    wasReady = previouslyReady_;
    previouslyReady_ = ready;
    LOG("{} core board updated", path_);
    // A board that went away and came back between two looks has a new
    // protocol, which knows nothing of the inputs' sinks: its handshake tells.
    const bool replaced = wasReady && ready && handshake != createdFrom_;
    // Ended followers, those whose input or output has closed, are pruned here.
    if ((wasReady && !ready) || alwaysNew || replaced) {
      for (auto& [number, input] : inputs_) input->Close();
      for (auto& [number, output] : outputs_) output->Close();
      inputs_.clear();
      outputs_.clear();
      createdFrom_ = nullptr;
      std::erase_if(followers_, [](const std::shared_ptr<Follower>& f) { return f->Ended(); });
    }
    // Example: not ready gives no creation; not ready then ready creates; ready twice with the
    // same handshake keeps what exists unless alwaysNew.
    create = ready && (!wasReady || alwaysNew || replaced);
    // Set under the same lock as previouslyReady_ so the next change compares against this
    // handshake.
    if (create) createdFrom_ = handshake;
  }
  // Readers may see a partial set of inputs and outputs while this runs.
  if (create) {
    LOG("Board {}: creating IOs", path_);
    if (handshake) {
      CreateInputs(handshake);
      // A failing output is only logged; the inputs made stay.
      if (Status s = CreateOutputs(handshake); !s.ok()) LOG("{}", s.error().Message());
    }
  }
  // The snapshot and watchers hear of every change, whether or not anything was created.
  if (collaborators_.tests) collaborators_.tests->System()->SetBoard(BoardRecord(*hardware_));
  observer_->Updated();
}

void BoardImpl::CreateInputs(const protocol::HandshakePtr& handshake) {
  for (const protocol::InputDefinitionPtr& definition : handshake->Inputs()) {
    auto input = MakeInput(path_, definition, hardware_, collaborators_.config, collaborators_.signals, inputOptions_);
    {
      MonitoredLock guard(mutex_);
      // An input with the same ID replaces the earlier entry.
      inputs_[definition->ID()] = input;
    }
    if (collaborators_.powertrains) collaborators_.powertrains->InputCreated(input);
    if (collaborators_.transformations) {
      collaborators_.transformations->InputCreated(input->ID(), input->RawSignal()->ID());
    }
    FollowInput(input);
  }
}

Status BoardImpl::CreateOutputs(const protocol::HandshakePtr& handshake) {
  for (const protocol::OutputDefinitionPtr& definition : handshake->Outputs()) {
    // Outputs look up their input in inputs_, so CreateInputs must run first.
    std::shared_ptr<InputImpl> input;
    {
      MonitoredLock guard(mutex_);
      auto found = inputs_.find(definition->InputID());
      if (found != inputs_.end()) input = found->second;
    }
    if (!input) {
      // The first missing input stops the loop; outputs made before it stay.
      return Error(fmt::format("Input {} not found for output {}",
                               fmt::format("{{{} {}}}", path_, definition->InputID().Value()),
                               OutputID{path_, definition->ID()}));
    }
    auto made = MakeOutput(path_, definition, hardware_, input, collaborators_.config, collaborators_.changes);
    if (!made.ok()) return made.error();
    std::shared_ptr<OutputImpl> output = std::move(made).value();
    {
      MonitoredLock guard(mutex_);
      outputs_[definition->ID()] = output;
    }
    if (collaborators_.powertrains) collaborators_.powertrains->OutputCreated(output);
    FollowOutput(output);
  }
  return OkStatus();
}

void BoardImpl::FollowInput(const std::shared_ptr<InputImpl>& input) {
  std::weak_ptr<InputImpl> weak = input;
  auto tests = collaborators_.tests;
  auto changes = collaborators_.changes;
  // The callback returns false once the input is gone or closed, ending its follower.
  AddFollower(Follower::Start(input->Watch(5, "coreInput"), [weak, tests, changes] {
    auto in = weak.lock();
    if (!in) return false;
    if (tests) tests->System()->SetInput(in->SnapshotRecord());
    if (changes) changes->InputChanged(in);
    return !in->IsClosed();
  }));
}

void BoardImpl::FollowOutput(const std::shared_ptr<OutputImpl>& output) {
  std::weak_ptr<OutputImpl> weak = output;
  auto tests = collaborators_.tests;
  auto changes = collaborators_.changes;
  AddFollower(Follower::Start(output->Watch(5, "coreOutput"), [weak, tests, changes] {
    auto out = weak.lock();
    if (!out) return false;
    if (tests) tests->System()->SetOutput(out->SnapshotRecord());
    if (changes) changes->OutputChanged(out);
    return !out->IsClosed();
  }));
}

void BoardImpl::AddFollower(std::shared_ptr<Follower> follower) {
  MonitoredLock guard(mutex_);
  followers_.push_back(std::move(follower));
}

// As seen by the last HandleChange, not the hardware's live state.
bool BoardImpl::Ready() const {
  MonitoredLock guard(mutex_);
  return previouslyReady_;
}

std::vector<InputPtr> BoardImpl::Inputs() const {
  MonitoredLock guard(mutex_);
  std::vector<InputPtr> list;
  list.reserve(inputs_.size());
  for (const auto& [number, input] : inputs_) list.push_back(input);
  return list;
}

std::vector<OutputPtr> BoardImpl::Outputs() const {
  MonitoredLock guard(mutex_);
  std::vector<OutputPtr> list;
  list.reserve(outputs_.size());
  for (const auto& [number, output] : outputs_) list.push_back(output);
  return list;
}

InputPtr BoardImpl::Input(protocol::InputID number) const {
  MonitoredLock guard(mutex_);
  auto found = inputs_.find(number);
  return found == inputs_.end() ? nullptr : found->second;
}

OutputPtr BoardImpl::Output(protocol::OutputID number) const {
  MonitoredLock guard(mutex_);
  auto found = outputs_.find(number);
  return found == outputs_.end() ? nullptr : found->second;
}

std::vector<OutputPtr> BoardImpl::ActivatedOutputs() const {
  MonitoredLock guard(mutex_);
  std::vector<OutputPtr> list;
  // Empty while not ready, before looking at any output.
  if (!previouslyReady_) return list;
  for (const auto& [number, output] : outputs_) {
    if (output->Activated()) list.push_back(output);
  }
  return list;
}

Status BoardImpl::ClearOutputTargetSequence() {
  // Holding the board's lock serialises this with every other holder of it.
  MonitoredLock guard(mutex_);
  return hardware_->ClearOutputTargetSequence();
}

std::shared_ptr<observer::Watcher> BoardImpl::Watch(int maxRate, const std::string& alias) {
  // HandleChange calls Updated after each change it handles.
  return observer_->Watch(maxRate, alias);
}

}  // namespace thraxel::core
