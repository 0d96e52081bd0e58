/*
 * Declares the concrete manager, owned through shared_ptr so that its evaluation job can hold a
 * weak pointer. The services, the options and the observable are fixed at construction. mutex_
 * guards signals_, user_, internal_ and inputs_. Start must follow construction.
 */
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "managers/core/formula/formula_cache.h"
#include "managers/core/transformations/manager.h"
#include "resources/scheduler.h"

namespace thraxel::core {

class TransformationsManagerImpl final : public TransformationsManager,
                                         public std::enable_shared_from_this<TransformationsManagerImpl> {
 public:
  TransformationsManagerImpl(std::shared_ptr<config::Service> cs, hardware::ServicePtr hs,
                             std::shared_ptr<signal::Service> ss, std::shared_ptr<recording::Service> bs,
                             TransformationsOptions options);
  ~TransformationsManagerImpl() override;

  // Loads the user list, publishes and starts the evaluation job.
  void Start();

  void InputCreated(const resources::InputID& id, resources::SignalID rawSignalID) override;
  std::vector<Transformation> ListInputTransformations(bool internal) override;
  Status SetInputTransformations(const std::vector<config::Transformation>& transformations, bool internal) override;
  Status LoadZelkorTransformation(const std::string& id) override;
  std::shared_ptr<observer::Watcher> WatchTransformations() override;

  // One evaluation pass. Skipped (false) when a list change holds the lock.
  bool EvaluateOnce();

 private:
  // One core input as InputCreated recorded it: the input's ID and its raw signal.
  struct InputEntry {
    resources::InputID id;
    resources::SignalID rawSignal;
  };

  // allowNewZelkor is true only for downloaded calibrations.
  Status SetList(std::vector<config::Transformation> transformations, bool internal, bool allowNewZelkor);
  // Under mutex_.
  Transformation Wrap(const config::Transformation& t);
  // Also under mutex_, since it reads both lists and calls Wrap.
  void Publish();

  const std::shared_ptr<config::Service> cs_;
  const hardware::ServicePtr hs_;
  const std::shared_ptr<signal::Service> ss_;
  const std::shared_ptr<recording::Service> bs_;
  const TransformationsOptions options_;
  const std::shared_ptr<observer::Observable> ob_ = observer::NewObservable();
  formula::FormulaCache formulas_;

  std::mutex mutex_;
  // One signal per transformation ID, shared by the user and internal lists.
  std::map<resources::TransformationID, std::shared_ptr<signal::Signal>> signals_;
  std::vector<config::Transformation> user_;
  std::vector<config::Transformation> internal_;
  std::vector<InputEntry> inputs_;

  // The evaluation job's timer, cancelled in the destructor.
  Timer evaluation_;
};

}  // namespace thraxel::core
