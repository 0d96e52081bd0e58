/*
 * Implements the transformations manager around one mutex. The mutex guards the user and internal
 * lists, the input registry and signals_, the map from a transformation ID to its write-only
 * signal. Wrap creates a signal the first time an ID is seen and brings its limits in line;
 * listing, publishing and evaluation all use it. Every list change goes through SetList, which
 * validates against a copy, replaces the list, saves the user list's non-drafts and publishes.
 * Start loads the saved list and schedules EvaluateOnce, which computes formulas from the latest
 * samples and writes each result into its transformation's signal.
 */
#include "managers/core/transformations/manager_impl.h"

#include <algorithm>
#include <map>
#include <set>

#include "managers/core/transformations/append_transformed_samples.h"
#include "managers/core/transformations/calibration_document.h"
#include "managers/core/transformations/calibration_id.h"
#include "managers/core/transformations/snapshot_conversion.h"
#include "managers/core/transformations/validation.h"
#include "resources/input_names.h"
#include "resources/log.h"
#include "services/config/settings.h"

namespace thraxel::core {
namespace {

using resources::Sample;
using resources::SignalID;

constexpr int kWatchRate = 10;

// Sets a limit only when it differs, so that the evaluation's wrapping every
// 10 ms does not notify the signal's watchers each time.
void FollowLimits(signal::Signal& s, const config::Transformation& t) {
  // System limits are set as a pair, so a change of either cutoff rewrites both.
  if (!(s.SystemMin() == t.MinSystemCutoff()) || !(s.SystemMax() == t.MaxSystemCutoff())) {
    s.SetSystemLimits(t.MinSystemCutoff(), t.MaxSystemCutoff());
  }
  if (!(s.UserMin() == t.MinUserCutoff())) s.SetUserMin(t.MinUserCutoff());
  if (!(s.UserMax() == t.MaxUserCutoff())) s.SetUserMax(t.MaxUserCutoff());
  if (s.HasUserMin() != t.HasMinUserCutoff()) s.SetHasUserMin(t.HasMinUserCutoff());
  if (s.HasUserMax() != t.HasMaxUserCutoff()) s.SetHasUserMax(t.HasMaxUserCutoff());
}

}  // namespace

TransformationsManagerImpl::TransformationsManagerImpl(std::shared_ptr<config::Service> cs, hardware::ServicePtr hs,
                                                       std::shared_ptr<signal::Service> ss,
                                                       std::shared_ptr<recording::Service> bs,
                                                       TransformationsOptions options)
    : cs_(std::move(cs)), hs_(std::move(hs)), ss_(std::move(ss)), bs_(std::move(bs)), options_(std::move(options)) {}

// Cancelling stops further passes; a pass already running holds its own strong pointer from the
// weak lock.
TransformationsManagerImpl::~TransformationsManagerImpl() { evaluation_.Cancel(); }

void TransformationsManagerImpl::Start() {
  {
    std::lock_guard lock(mutex_);
    // Only the user list is loaded; the internal list starts empty until it is set with internal
    // true.
    user_ = cs_->InputTransformations();
    // Publish runs under the lock because it reads both lists and calls Wrap, which needs mutex_.
    Publish();
  }
  if (options_.evaluationPeriod.count() <= 0) return;
  Scheduler& scheduler = options_.scheduler != nullptr ? *options_.scheduler : Scheduler::Shared();
  // The job holds only a weak pointer, so it does not keep the manager alive; once the last owner
  // lets go, lock fails and the pass does nothing. weak_from_this needs shared ownership, which is
  // why this step is not in the constructor.
  std::weak_ptr<TransformationsManagerImpl> weak = weak_from_this();
  evaluation_ = scheduler.Every(
      options_.evaluationPeriod,
      [weak] {
        if (auto self = weak.lock()) self->EvaluateOnce();
      },
      RateLimiter::CatchUp::kAllowed);
}

void TransformationsManagerImpl::InputCreated(const resources::InputID& id, SignalID rawSignalID) {
  std::lock_guard lock(mutex_);
  // There is no duplicate check: a second call for the same input adds a second entry.
  inputs_.push_back({id, rawSignalID});
}

Transformation TransformationsManagerImpl::Wrap(const config::Transformation& t) {
  // operator[] inserts a null entry for an unseen ID, so the first Wrap creates the signal and
  // later calls reuse it. Entries are never erased here, so an ID keeps its signal across list
  // changes.
  auto& signal = signals_[t.ID()];
  if (!signal) signal = ss_->NewSignal(/*writeOnly=*/true, /*withFilter=*/false);
  FollowLimits(*signal, t);
  return Transformation(t, signal->ID());
}

std::vector<Transformation> TransformationsManagerImpl::ListInputTransformations(bool internal) {
  std::lock_guard lock(mutex_);
  std::vector<Transformation> out;
  for (const auto& t : internal ? internal_ : user_) out.push_back(Wrap(t));
  return out;
}

void TransformationsManagerImpl::Publish() {
  std::vector<::benchmark::Transformation> snapshot;
  for (const auto& t : user_) {
    // Drafts stay out of the snapshot, as they stay out of the saved configuration; internal
    // transformations are all published, flagged true.
    if (!t.IsDraft()) snapshot.push_back(ToSnapshot(Wrap(t), false));
  }
  for (const auto& t : internal_) snapshot.push_back(ToSnapshot(Wrap(t), true));
  bs_->System()->SetTransformations(snapshot);
  ob_->Updated();
}

Status TransformationsManagerImpl::SetInputTransformations(const std::vector<config::Transformation>& transformations,
                                                           bool internal) {
  return SetList(transformations, internal, /*allowNewZelkor=*/false);
}

Status TransformationsManagerImpl::SetList(std::vector<config::Transformation> next, bool internal,
                                           bool allowNewZelkor) {
  std::vector<config::Transformation> current;
  {
    std::lock_guard lock(mutex_);
    // Validation below works on this copy without holding the lock.
    current = internal ? internal_ : user_;
  }
  if (Status s = ValidateTransformations(next, current, internal, allowNewZelkor, formulas_); !s) return s;
  std::lock_guard lock(mutex_);
  if (internal) {
    internal_ = std::move(next);
  } else {
    user_ = std::move(next);
    std::vector<config::Transformation> stored;
    // Drafts live in memory only: Start reloads from the configuration, so they do not survive a
    // restart.
    std::copy_if(user_.begin(), user_.end(), std::back_inserter(stored), [](const auto& t) { return !t.IsDraft(); });
    cs_->SetInputTransformations(stored);
  }
  Publish();
  return OkStatus();
}

Status TransformationsManagerImpl::LoadZelkorTransformation(const std::string& id) {
  // The normalized ID serves both the address and the new IDs: ab12c becomes AB12C, fetched as the
  // base address followed by AB12C.json.
  auto calibration = NormalizeCalibrationId(id);
  if (!calibration) return calibration.error();
  const std::string base =
      options_.calibrationBaseAddress ? options_.calibrationBaseAddress() : config::CalibrationBaseAddress();
  const std::string address = base + *calibration + ".json";
  LOG("Downloading calibration: {}", address);
  // No lock is held during the download, so evaluation continues while this call blocks.
  auto body = DownloadCalibration(address, options_.downloadLimit);
  if (!body) return body.error();
  auto document = ParseCalibrationDocument(*body);
  if (!document) return document.error();

  std::vector<config::Transformation> list;
  {
    std::lock_guard lock(mutex_);
    list = user_;
  }
  std::vector<std::string> used;
  for (const auto& t : list) used.push_back(t.ID());
  // IDs pair with document elements by index, and the new transformations are appended after the
  // existing ones.
  const auto ids = ChooseTransformationIds(*calibration, document->transformations.size(), used);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const CalibrationElement& e = document->transformations[k];
    std::vector<resources::SignalSource> sources;
    for (const auto& name : e.calibrationFormulaInputs) {
      auto source = resources::InputNameToSignalSource(name);
      // One unknown input name aborts the whole load before anything changes.
      if (!source) return source.error();
      sources.push_back(std::move(*source));
    }
    const bool fixed = !sources.empty();
    auto t = config::NewTransformation({.id = ids[k],
                                        .createTime = document->createTime,
                                        .alias = "",
                                        .inputType = e.inputType,
                                        .customUnitSymbol = e.customUnitSymbol,
                                        .minSystemCutoff = e.minSystemCutoff,
                                        .maxSystemCutoff = e.maxSystemCutoff,
                                        .zelkorRobotics = true,
                                        .calibrationFormula = e.calibrationFormula,
                                        .calibrationFormulaInputs = std::move(sources),
                                        .fixedInputs = fixed,
                                        .isDraft = false});
    if (!t) return t.error();
    list.push_back(std::move(*t));
  }
  // This is the only caller that passes allowNewZelkor true, so maker transformations enter the
  // list only through a download.
  return SetList(std::move(list), /*internal=*/false, /*allowNewZelkor=*/true);
}

std::shared_ptr<observer::Watcher> TransformationsManagerImpl::WatchTransformations() {
  return ob_->Watch(kWatchRate, "transformationsObserver");
}

bool TransformationsManagerImpl::EvaluateOnce() {
  // What other services know is gathered before taking the lock.
  std::map<std::string, std::string> serialToPath;
  for (const auto& board : hs_->Boards()) {
    // Boards without a handshake are left out of the serial-to-path map used to resolve sources.
    if (const auto handshake = board->Handshake()) serialToPath[handshake->SerialNumber()] = board->Path();
  }
  std::vector<Sample> latest;
  for (const auto& s : ss_->LatestSamples()) latest.push_back(s.Sample());

  // A list change holds the lock while it saves the configuration: rather than
  // wait on a shared scheduler thread, this pass is skipped.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;

  std::vector<resources::TransformationID> ids;
  std::vector<SignalID> signals;
  std::vector<std::string> formulas;
  // ids, signals and formulas run in parallel: index k describes the k-th user transformation.
  // Internal transformations are not evaluated.
  for (const auto& t : user_) {
    const Transformation wrapped = Wrap(t);
    ids.push_back(wrapped.ID());
    signals.push_back(wrapped.SignalID());
    formulas.push_back(wrapped.CalibrationFormula());
  }
  std::vector<resources::InputID> inputIDs;
  std::vector<SignalID> inputSignals;
  for (const auto& input : inputs_) {
    inputIDs.push_back(input.id);
    inputSignals.push_back(input.rawSignal);
  }
  std::vector<std::vector<SignalID>> parameters;
  for (const auto& t : user_) {
    std::vector<SignalID> sids;
    for (const auto& source : t.CalibrationFormulaInputs()) {
      auto sid = resources::GetSignalIdFromSignalSource(source, inputIDs, serialToPath, inputSignals, ids, signals);
      // An unresolved source becomes signal ID 0 instead of failing the pass.
      sids.push_back(sid.ok() ? *sid : 0);
    }
    parameters.push_back(std::move(sids));
  }
  auto computed = AppendTransformedSamples(latest, signals, formulas, parameters, formulas_);
  if (!computed) {
    LOG("{}", computed.error().Message());
    // A failed computation is logged and the pass still counts as done, with no value written.
    return true;
  }
  // Every value written in this pass shares one timestamp.
  const resources::TimePoint now =
      options_.now ? options_.now()
                   : std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::set<SignalID> mine(signals.begin(), signals.end());
  for (const Sample& s : *computed) {
    // Only samples for the user transformations' own signals are written back.
    if (!mine.contains(s.SignalID())) continue;
    for (std::size_t k = 0; k < signals.size(); ++k) {
      if (signals[k] == s.SignalID()) {
        signals_[ids[k]]->Write(now, s.Active(), s.Value());
        break;
      }
    }
  }
  return true;
}

std::shared_ptr<TransformationsManager> NewTransformationsManager(std::shared_ptr<config::Service> configService,
                                                                  hardware::ServicePtr hardwareService,
                                                                  std::shared_ptr<signal::Service> signalService,
                                                                  std::shared_ptr<recording::Service> testService,
                                                                  TransformationsOptions options) {
  auto manager = std::make_shared<TransformationsManagerImpl>(std::move(configService), std::move(hardwareService),
                                                              std::move(signalService), std::move(testService),
                                                              std::move(options));
  // Start runs before the manager is handed out, so callers see the saved list, and the evaluation
  // job is already scheduled.
  manager->Start();
  return manager;
}

}  // namespace thraxel::core
