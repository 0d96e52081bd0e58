#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "managers/core/io/ids.h"
#include "managers/core/powertrains/types.h"
#include "resources/signal_source.h"

namespace thraxel::core {

// What every powertrain has mapped: its slots, its configured extra inputs,
// its throttle output and its extra outputs. Powertrains record each change
// here while holding their own lock; the registry's lock is taken last and
// never held while calling out, so any powertrain can ask whether a source or
// an output is mapped anywhere without taking the other powertrains' locks.
// The Claim operations check and record in one step, so two powertrains never
// both take one source or output.
class MappingRegistry {
 public:
  // Whether any powertrain holds the source in a slot or among its extra
  // inputs. Callers check the source's availability themselves: a source that
  // is not available counts as mapped nowhere.
  bool SourceMapped(const resources::SignalSource& source) const;
  // Whether the output is any powertrain's throttle or extra output.
  bool OutputMapped(const OutputID& output) const;

  // Puts the source into the slot unless the slot holds another source and the
  // source is mapped anywhere; no source empties the slot. False when refused.
  bool ClaimSlot(PowertrainID pt, PowertrainInputType slot, const std::optional<resources::SignalSource>& source);
  // Replaces the extra inputs unless one that is new to this powertrain is
  // mapped anywhere. False when refused.
  bool ClaimExtraInputs(PowertrainID pt, const std::vector<resources::SignalSource>& sources);
  // Makes the output the throttle unless it already is another mapping of
  // any powertrain; none releases the throttle. False when refused.
  bool ClaimThrottle(PowertrainID pt, const std::optional<OutputID>& output);
  // Replaces the extra outputs unless one that is new to this powertrain is
  // mapped anywhere. False when refused.
  bool ClaimExtraOutputs(PowertrainID pt, const std::vector<OutputID>& outputs);

 private:
  struct Entry {
    std::map<PowertrainInputType, resources::SignalSource> slots;
    std::vector<resources::SignalSource> extraInputs;
    std::optional<OutputID> throttle;
    std::vector<OutputID> extraOutputs;
  };
  bool SourceMappedLocked(const resources::SignalSource& source) const;
  bool OutputMappedLocked(const OutputID& output) const;
  Entry& At(PowertrainID pt) { return entries_.at(static_cast<std::size_t>(pt - 1)); }

  mutable std::mutex mutex_;
  std::array<Entry, kPowertrainCount> entries_;
};

}  // namespace thraxel::core
