#include "managers/core/powertrains/derived_publisher.h"

#include "resources/log.h"

namespace thraxel::core {

DerivedPublisher::DerivedPublisher(std::shared_ptr<TransformationsManager> transformations, Scheduler& scheduler)
    : transformations_(std::move(transformations)), scheduler_(scheduler) {}

void DerivedPublisher::Submit(PowertrainID powertrain, DerivedSet set) {
  {
    std::lock_guard lock(mutex_);
    sets_.at(static_cast<std::size_t>(powertrain - 1)) = std::move(set);
    dirty_ = true;
    if (scheduled_) return;
    scheduled_ = true;
  }
  scheduler_.PostNamed("powertrains publisher", [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Drain();
  });
}

void DerivedPublisher::Drain() {
  for (;;) {
    std::vector<config::Transformation> list;
    {
      std::lock_guard lock(mutex_);
      if (!dirty_) {
        scheduled_ = false;
        return;
      }
      dirty_ = false;
      for (const DerivedSet& set : sets_) {
        for (const auto& [type, record] : set) list.push_back(record);
      }
    }
    // Only this job hands lists over (scheduled_ stays set until it ends), so
    // lists reach the manager in the order they were gathered.
    Status st = transformations_->SetInputTransformations(list, /*internal=*/true);
    if (!st.ok()) LOG("{}", st.error().Message());
  }
}

}  // namespace thraxel::core
