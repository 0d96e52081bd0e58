/*
 * Builds and runs the core manager. NewManager constructs a ManagerImpl and calls Start, which
 * makes the powertrains manager, the workers, the listeners, the main-loop thread and the poll
 * timer. The loop first registers the boards the hardware already lists, then publishes each
 * EventQueue batch to the watches along with the state, newly announced boards and signal reports.
 * Boards are held in boards_, keyed by path under mutex_. The destructor stops timers,
 * subscriptions and the queue before joining the loop thread and releasing the workers.
 */
#include "managers/core/manager/manager_impl.h"

#include <algorithm>
#include <utility>

#include "resources/log.h"
#include "services/config/settings.h"

namespace thraxel::core {

namespace {

// The fuse hook: fast enough that a tripped fuse reaches the outputs within a
// millisecond, slow enough that a signal far out of range does not keep the
// scheduler busy with polls.
constexpr int kFuseChecksPerSecond = 1000;

}  // namespace

// Start runs only after make_shared has finished, because it uses weak_from_this, which is empty
// while the constructor runs.
ManagerPtr NewManager(ManagerOptions options) {
  LOG("Initializing core manager");
  auto manager = std::make_shared<ManagerImpl>(std::move(options));
  manager->Start();
  return manager;
}

ManagerImpl::ManagerImpl(ManagerOptions options)
    : options_(std::move(options)),
      scheduler_(options_.scheduler != nullptr ? options_.scheduler : &Scheduler::Shared()),
      state_(std::make_shared<StateImpl>([events = events_] { events->Wake(); })),
      boardWatch_(watcher::NewWatch<BoardPtr>()),
      stateWatch_(watcher::NewWatch<StatePtr>()),
      inputWatch_(watcher::NewWatch<InputPtr>()),
      outputWatch_(watcher::NewWatch<OutputPtr>()),
      signalsWatch_(watcher::NewWatch<std::shared_ptr<signal::Signal>>()),
      powertrainsWatch_(watcher::NewWatch<PowertrainPtr>()),
      builderWatch_(watcher::NewWatch<std::shared_ptr<recording::Recorder>>()) {
  // The hardware, signal and test services, the transformations and newBoard are required.
  // Powertrains, config and the scheduler are optional, and the code checks them before each use.
  if (!options_.hardware || !options_.signals || !options_.tests || !options_.transformations || !options_.newBoard) {
    log::Panic("The core manager needs the hardware, signal and test services, the transformations and a board maker");
  }
}

ManagerImpl::~ManagerImpl() {
  // Nothing posts or wakes once these are gone.
  for (Timer& timer : timers_) timer.Cancel();
  subscriptions_.clear();
  // Close makes Wait return std::nullopt, which ends RunMainLoop so that the join below returns.
  events_->Close();
  if (mainLoop_.joinable()) mainLoop_.join();
  // Board followers are dropped only after the loop thread has stopped.
  boardFollowers_.clear();
  boardCreated_.StopListening();
  asyncErrors_.StopListening();
  if (signalReports_) signalReports_->StopListening();
  cutoffWorker_.reset();
  recordingWorker_.reset();
}

void ManagerImpl::Start() {
  // Powertrains exist only when a maker was given. Their changes are queued like board changes.
  if (options_.newPowertrains) {
    PowertrainsOptions powertrainsOptions;
    powertrainsOptions.changed = [events = events_](PowertrainPtr powertrain) {
      events->PowertrainChanged(std::move(powertrain));
    };
    // A weak pointer, so the powertrains manager does not keep this manager alive. Once the
    // manager is gone, every output counts as missing.
    powertrainsOptions.outputExists = [weak = weak_from_this()](const OutputID& id) {
      auto self = weak.lock();
      return self && self->Output(id).ok();
    };
    powertrainsOptions.scheduler = options_.scheduler;
    powertrains_ = options_.newPowertrains(std::move(powertrainsOptions));
  }

  // A failure to set the filter cutoff is only logged, and the start goes on.
  if (Status st = options_.signals->SetLowPassFilterCutoffFrequency(kReportedCutoffHz); !st) LOG("{}", st.Message());
  // The recorder's system snapshot gets the current debug, developer and filter settings before
  // the loop starts.
  if (auto system = options_.tests->System()) {
    system->SetDebug(state_->Debug());
    system->SetDeveloper(state_->Developer());
    system->SetLowPassFilter(kReportedCutoffHz);
  }

  cutoffWorker_ = std::make_unique<SerialWorker>("cutoff");
  recordingWorker_ = std::make_unique<SerialWorker>("recording feed");
  recordingListener_ = options_.signals->Listen();

  // Listening before the main loop lists the boards: a board announced in
  // between is seen twice and registered once.
  auto wake = [events = events_] { events->Wake(); };
  boardCreated_ = options_.hardware->BoardCreated();
  boardCreated_.Listen(wake);
  signalReports_ = options_.signals->WatchSignals();
  // Signal reports are optional. Without them, DrainSignalReports returns at once.
  if (signalReports_) signalReports_->Listen(wake);
  asyncErrors_ = options_.tests->AsyncErrors();
  asyncErrors_.Listen(wake);

  // The thread uses this, so it must be joined before any member it touches is destroyed, which
  // the destructor does.
  mainLoop_ = std::thread([this] { RunMainLoop(); });

  if (options_.pollPeriod.count() > 0) {
    // One pass for the three: one wake-up of the scheduler instead of three,
    // and the cutoffs are always looked at first.
    timers_.push_back(Sched().Every(
        options_.pollPeriod,
        [this] {
          PollCutoffs();
          ExpireActionSequence();
          FeedRecorder();
        },
        RateLimiter::CatchUp::kAllowed));
  }
  if (options_.checkOnFuseTrip) {
    // Polls the cutoffs each time the fuse watch fires, at up to kFuseChecksPerSecond.
    if (auto fuses = options_.signals->WatchFuses(kFuseChecksPerSecond, "fuses")) {
      subscriptions_.push_back(fuses->Subscribe([this] { PollCutoffs(); }));
    }
  }
  if (auto builder = options_.tests->Watch()) {
    subscriptions_.push_back(builder->Subscribe([events = events_] { events->RecorderChanged(); }));
  }
  if (auto recorder = options_.tests->Recorder()) {
    if (auto cleared = recorder->Cleared()) {
      // A recorder clear asks to clear only the sequences started up to that moment.
      subscriptions_.push_back(cleared->Subscribe([this] { ClearActionSequenceLater(events_->SequencesStarted()); }));
    }
  }
}

// ---- Main loop --------------------------------------------------------------

void ManagerImpl::RunMainLoop() {
  // Runs until Wait returns std::nullopt after Close, and publishes each batch in the order it was
  // taken.
  for (const hardware::BoardPtr& board : options_.hardware->Boards()) ProcessNewBoard(board);
  while (std::optional<EventQueue::Batch> batch = events_->Wait()) Publish(*batch);
}

void ManagerImpl::Publish(const EventQueue::Batch& batch) {
  // A bitwise |, so both sides always run. TakeChanged and exchange both reset their flag, and
  // with || a true first side would leave stateRepublish_ set and trigger a second republish
  // later.
  if (state_->TakeChanged() | stateRepublish_.exchange(false)) {
    if (auto system = options_.tests->System()) {
      system->SetDebug(state_->Debug());
      system->SetDeveloper(state_->Developer());
      system->SetLowPassFilter(kReportedCutoffHz);
    }
    stateWatch_->Submit(state_);
  }
  // Boards and signal reports are drained on every batch, because the wake-ups they sent carry no
  // data.
  TakeAnnouncedBoards();
  DrainSignalReports();
  for (const InputPtr& input : batch.inputs) inputWatch_->Submit(input);
  for (const OutputPtr& output : batch.outputs) outputWatch_->Submit(output);
  for (const BoardPtr& board : batch.boards) boardWatch_->Submit(board);
  for (const PowertrainPtr& powertrain : batch.powertrains) powertrainsWatch_->Submit(powertrain);
  if (batch.recorderChanged) builderWatch_->Submit(options_.tests->Recorder());
  // Passes the sequence count recorded at the latest clear request, not the current one.
  if (batch.clearActionSequence) ClearActionSequenceLater(batch.clearRequestedAtSequence);
  LogAsyncErrors();
  {
    // Bumped under ioMutex_ and then announced to every waiter, so anything waiting on ioChanged_
    // can tell that another batch has been published.
    std::lock_guard lock(ioMutex_);
    ++ioGeneration_;
  }
  ioChanged_.notify_all();
}

void ManagerImpl::TakeAnnouncedBoards() {
  while (std::optional<hardware::BoardPtr> board = boardCreated_.TryReceive()) ProcessNewBoard(*board);
}

void ManagerImpl::DrainSignalReports() {
  if (!signalReports_) return;
  bool any = false;
  while (std::optional<std::shared_ptr<signal::Signal>> signal = signalReports_->TryReceive()) {
    signalsWatch_->Submit(*signal);
    any = true;
  }
  // A report refused while the backlog was full is offered again when a
  // receiver shows up: show up, without waiting.
  if (any) {
    if (std::optional<std::shared_ptr<signal::Signal>> signal = signalReports_->ReceiveFor(std::chrono::seconds(0))) {
      signalsWatch_->Submit(*signal);
    }
  }
}

void ManagerImpl::LogAsyncErrors() {
  while (std::optional<Error> error = asyncErrors_.TryReceive()) {
    // Errors with an empty message are skipped.
    if (!error->Message().empty()) LOG("{}", error->Message());
  }
}

void ManagerImpl::ProcessNewBoard(const hardware::BoardPtr& hardwareBoard) {
  if (!hardwareBoard) return;
  const std::string path = hardwareBoard->Path();
  {
    MonitoredLock guard(mutex_);
    auto it = boards_.find(path);
    // The same hardware object already registered at this path is ignored. Different hardware at
    // the same path goes on and replaces the entry below.
    if (it != boards_.end() && it->second->Hardware() == hardwareBoard) return;  // listed and announced
  }
  BoardCollaborators collaborators;
  collaborators.signals = options_.signals;
  collaborators.config = options_.config;
  collaborators.tests = options_.tests;
  collaborators.transformations = options_.transformations;
  collaborators.powertrains = powertrains_;
  collaborators.changes = events_;
  collaborators.scheduler = options_.scheduler;
  // newBoard runs without mutex_ held. A null result registers nothing.
  BoardPtr board = options_.newBoard(hardwareBoard, std::move(collaborators));
  if (!board) return;
  {
    MonitoredLock guard(mutex_);
    boards_[path] = board;
  }

  // Before the first notification the board counts as not ready.
  auto wasReady = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<core::Board> weak = board;
  // Holds the board weakly so the subscription does not keep it alive. The subscription itself
  // lives in boardFollowers_ until the destructor.
  boardFollowers_.push_back(board->Watch(0, "coreBoard")->Subscribe([this, weak, wasReady] {
    BoardPtr followed = weak.lock();
    if (!followed) return;
    const bool ready = followed->Ready();
    const bool was = wasReady->exchange(ready);
    // Only transitions trigger a cutoff: not ready to ready gives BoardConnected, and ready to not
    // ready gives BoardDisconnected. Repeated notifications with the same readiness trigger
    // nothing, but every notification queues a board change.
    if (ready && !was) TriggerCutoffLater(CutoffSource::BoardConnected, std::nullopt);
    if (!ready && was) TriggerCutoffLater(CutoffSource::BoardDisconnected, std::nullopt);
    events_->BoardChanged(std::move(followed));
  }));
}

// ---- Lists and lookups ------------------------------------------------------

BoardPtr ManagerImpl::FindBoardLocked(const std::string& path) const {
  auto it = boards_.find(path);
  return it == boards_.end() ? nullptr : it->second;
}

std::vector<BoardPtr> ManagerImpl::SortedBoardsLocked() const {
  // std::map orders std::string keys byte by byte: "COM10" before "COM3".
  std::vector<BoardPtr> boards;
  boards.reserve(boards_.size());
  for (const auto& [path, board] : boards_) boards.push_back(board);
  return boards;
}

std::vector<BoardPtr> ManagerImpl::Boards() {
  MonitoredLock guard(mutex_);
  return SortedBoardsLocked();
}

Result<BoardPtr> ManagerImpl::Board(const std::string& boardID) {
  MonitoredLock guard(mutex_);
  if (BoardPtr board = FindBoardLocked(boardID)) return board;
  return Error("cannot find requested board: " + boardID);
}

std::vector<InputPtr> ManagerImpl::Inputs() {
  std::vector<InputPtr> inputs;
  {
    MonitoredLock guard(mutex_);
    for (const auto& [path, board] : boards_) {
      for (InputPtr& input : board->Inputs()) inputs.push_back(std::move(input));
    }
  }
  // Sorted after the lock is released. stable_sort keeps the path order for inputs whose IDs
  // compare equal.
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const InputPtr& a, const InputPtr& b) { return InputIDLess(a->ID(), b->ID()); });
  return inputs;
}

std::vector<OutputPtr> ManagerImpl::Outputs() {
  std::vector<OutputPtr> outputs;
  {
    MonitoredLock guard(mutex_);
    for (const auto& [path, board] : boards_) {
      for (OutputPtr& output : board->Outputs()) outputs.push_back(std::move(output));
    }
  }
  std::stable_sort(outputs.begin(), outputs.end(),
                   [](const OutputPtr& a, const OutputPtr& b) { return a->ID() < b->ID(); });
  return outputs;
}

Result<InputPtr> ManagerImpl::Input(const resources::InputID& id) {
  MonitoredLock guard(mutex_);
  BoardPtr board = FindBoardLocked(id.BoardID);
  if (!board) return Error("nil board in given input id");
  if (InputPtr input = board->Input(id.InputID)) return input;
  return Error("input not found in board");
}

Result<OutputPtr> ManagerImpl::Output(const OutputID& id) {
  MonitoredLock guard(mutex_);
  BoardPtr board = FindBoardLocked(id.BoardID);
  if (!board) return Error("nil board in given output id");
  if (OutputPtr output = board->Output(id.OutputID)) return output;
  return Error("output not found in board");
}

Status ManagerImpl::SetOutputTarget(const OutputID& id, bool active, float value, float rateLimit) {
  // Held shared until the board has the target: a cutoff either sees this
  // output active and drives it back, or was set before and refuses it here.
  std::shared_lock gate(targetGate_);
  // Only activating is refused during a cutoff, so an output can still be switched off.
  if (active && state_->Cutoff()) return Error("cannot set an output target while in a cutoff condition");
  OutputPtr output;
  {
    MonitoredLock guard(mutex_);
    BoardPtr board = FindBoardLocked(id.BoardID);
    if (!board) return Error("cannot find board to set output target");
    output = board->Output(id.OutputID);
  }
  if (!output) return Error("output not found in board");
  // Called while the shared gate is still held, so a cutoff cannot run between the check above and
  // the board taking the target.
  return output->SetOutputTarget(active, value, rateLimit);
}

std::vector<std::shared_ptr<signal::Signal>> ManagerImpl::Signals() { return options_.signals->Signals(); }

Result<std::shared_ptr<signal::Signal>> ManagerImpl::Signal(resources::SignalID id) {
  return options_.signals->Signal(id);
}

// ---- Watches ----------------------------------------------------------------

std::shared_ptr<watcher::Listener<BoardPtr>> ManagerImpl::WatchBoards() {
  // The initial list is taken under mutex_, so it matches boards_ at that moment.
  MonitoredLock guard(mutex_);
  std::vector<BoardPtr> initial;
  for (const auto& [path, board] : boards_) initial.push_back(board);
  return boardWatch_->NewListener(std::move(initial), "WatchBoards");
}

std::shared_ptr<watcher::Listener<InputPtr>> ManagerImpl::WatchInputs() {
  MonitoredLock guard(mutex_);
  std::vector<InputPtr> initial;
  for (const auto& [path, board] : boards_) {
    for (InputPtr& input : board->Inputs()) initial.push_back(std::move(input));
  }
  return inputWatch_->NewListener(std::move(initial), "WatchInputs");
}

std::shared_ptr<watcher::Listener<OutputPtr>> ManagerImpl::WatchOutputs() {
  MonitoredLock guard(mutex_);
  std::vector<OutputPtr> initial;
  for (const auto& [path, board] : boards_) {
    for (OutputPtr& output : board->Outputs()) initial.push_back(std::move(output));
  }
  return outputWatch_->NewListener(std::move(initial), "WatchOutputs");
}

std::shared_ptr<watcher::Listener<std::shared_ptr<signal::Signal>>> ManagerImpl::WatchSignals() {
  return signalsWatch_->NewListener(options_.signals->Signals(), "WatchSignals");
}

std::shared_ptr<watcher::Listener<PowertrainPtr>> ManagerImpl::WatchPowertrains() {
  std::vector<PowertrainPtr> initial;
  if (powertrains_) initial = powertrains_->Powertrains();
  return powertrainsWatch_->NewListener(std::move(initial), "WatchPowertrains");
}

std::shared_ptr<watcher::Listener<StatePtr>> ManagerImpl::WatchState() {
  return stateWatch_->NewListener({state_}, "WatchState");
}

std::shared_ptr<watcher::Listener<std::shared_ptr<recording::Recorder>>> ManagerImpl::WatchBenchmarkBuilder() {
  return builderWatch_->NewListener({options_.tests->Recorder()}, "WatchBenchmarkBuilder");
}

std::shared_ptr<observer::Watcher> ManagerImpl::WatchInputTransformations() {
  return options_.transformations->WatchTransformations();
}

// ---- Modes ------------------------------------------------------------------

Status ManagerImpl::SetDeveloper(bool developer, const std::string& password) {
  // The password is checked only when enabling. Both enabling and disabling turn the cutoffs back
  // on.
  MonitoredLock guard(mutex_);
  if (developer) {
    const std::string expected =
        options_.developerPassword ? options_.developerPassword() : config::DeveloperPassword();
    if (password != expected) return Error("incorrect password specified to activate developer mode");
  }
  state_->SetCutoffsDisabled(false);
  state_->SetDeveloper(developer);
  return OkStatus();
}

Status ManagerImpl::RequireDeveloper() const {
  if (!state_->Developer()) return Error("this operation can only be performed while in developer mode");
  return OkStatus();
}

Status ManagerImpl::SetLowPassFilterCutoffFrequency(float cutoff) {
  // If the service refuses the cutoff, neither the config nor the state is touched.
  if (Status st = options_.signals->SetLowPassFilterCutoffFrequency(cutoff); !st) return st;
  if (options_.config) options_.config->SetLowPassFilterCutoffHz(cutoff);
  // Forces the next Publish to resubmit the state even though the state itself reports no change.
  stateRepublish_.store(true);
  events_->Wake();
  return OkStatus();
}

resources::TimePoint ManagerImpl::Now() const {
  // An injected clock takes precedence over the system clock, whose reading is cast to
  // nanoseconds.
  if (options_.now) return options_.now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// ---- Recording feed -----------------------------------------------------------

void ManagerImpl::FeedRecorder() {
  // Samples are gathered into feedPending_, and at most one write job is posted at a time. For
  // example, three polls before the worker runs give one post and one WriteSamples call with all
  // three polls' samples.
  if (!recordingListener_) return;
  std::vector<resources::FilteredSample> samples = recordingListener_->Read();
  if (samples.empty()) return;
  {
    std::lock_guard lock(feedMutex_);
    feedPending_.insert(feedPending_.end(), samples.begin(), samples.end());
    if (feedPosted_) return;  // the worker takes these with the batch it is about to write
    feedPosted_ = true;
  }
  recordingWorker_->Post([this] {
    std::vector<resources::FilteredSample> batch;
    {
      std::lock_guard lock(feedMutex_);
      // Taking the batch and clearing feedPosted_ under one lock means samples arriving afterwards
      // post a new job instead of being stranded.
      batch.swap(feedPending_);
      feedPosted_ = false;
    }
    // A failed write is only logged. Its samples are not kept for another try.
    if (Status st = options_.tests->WriteSamples(batch); !st) LOG("{}", st.Message());
  });
}

}  // namespace thraxel::core
