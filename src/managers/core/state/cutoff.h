#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "resources/wire_enum.h"
#include "services/signal/fuse.h"

namespace thraxel::core {

// What raised a cutoff. The numbers are the core's own; the API maps them.
enum class CutoffSource : int32_t {
  Unknown = 0,
  NoClient = 1,
  Manual = 2,
  Signal = 3,
  BoardDisconnected = 4,
  BoardConnected = 5,
};

// One reason for a cutoff. Immutable.
class CutoffCondition {
 public:
  CutoffCondition(CutoffSource source, std::optional<signal::Fuse> fuse) : source_(source), fuse_(std::move(fuse)) {}

  CutoffSource Source() const { return source_; }
  // The fuse that tripped, for CutoffSource::Signal.
  const std::optional<signal::Fuse>& Break() const { return fuse_; }

 private:
  CutoffSource source_;
  std::optional<signal::Fuse> fuse_;
};

using CutoffConditionPtr = std::shared_ptr<const CutoffCondition>;

}  // namespace thraxel::core
