#pragma once

#include <utility>

#include "resources/sample.h"
#include "services/config/transformation.h"

namespace thraxel::core {

// A transformation of the configuration together with the signal that carries
// its result. Immutable.
class Transformation : public config::Transformation {
 public:
  Transformation(config::Transformation t, resources::SignalID signalID)
      : config::Transformation(std::move(t)), signalId_(signalID) {}

  resources::SignalID SignalID() const { return signalId_; }

 private:
  resources::SignalID signalId_;
};

}  // namespace thraxel::core
