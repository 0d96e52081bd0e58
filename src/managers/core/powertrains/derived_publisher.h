#pragma once

#include <array>
#include <memory>
#include <mutex>

#include "managers/core/powertrains/derived_set.h"
#include "managers/core/transformations/manager.h"
#include "resources/scheduler.h"

namespace thraxel::core {

// Hands the derived transformations of all eight powertrains to the
// transformations manager as its internal list. A powertrain submits its new
// set and returns at once; a job on the scheduler then hands over one complete
// list (every powertrain's latest set, in powertrain order). Submissions that
// arrive while a hand-over runs are merged into the next one, and only one
// hand-over runs at a time, so the last list handed over always holds every
// powertrain's latest set.
class DerivedPublisher : public std::enable_shared_from_this<DerivedPublisher> {
 public:
  DerivedPublisher(std::shared_ptr<TransformationsManager> transformations, Scheduler& scheduler);

  void Submit(PowertrainID powertrain, DerivedSet set);

 private:
  void Drain();

  const std::shared_ptr<TransformationsManager> transformations_;
  Scheduler& scheduler_;

  std::mutex mutex_;
  std::array<DerivedSet, kPowertrainCount> sets_;
  bool dirty_ = false;
  bool scheduled_ = false;
};

}  // namespace thraxel::core
