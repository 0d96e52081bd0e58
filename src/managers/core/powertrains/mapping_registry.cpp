/*
 * Implements the mapping registry as a fixed array of per-powertrain entries behind one mutex.
 * Each public query and each Claim locks once and then uses the Locked helpers, which scan all
 * entries. A claim's check and its recording therefore happen under the same lock. A claim
 * replaces the entry's value or list only when nothing new in it is held anywhere.
 */
#include "managers/core/powertrains/mapping_registry.h"

#include <algorithm>

namespace thraxel::core {

bool MappingRegistry::SourceMapped(const resources::SignalSource& source) const {
  std::lock_guard lock(mutex_);
  return SourceMappedLocked(source);
}

bool MappingRegistry::OutputMapped(const OutputID& output) const {
  std::lock_guard lock(mutex_);
  return OutputMappedLocked(output);
}

// Scans every entry, including the caller's own. A source that sits in another slot of the same
// powertrain therefore also counts as mapped, so one source cannot fill two slots.
bool MappingRegistry::SourceMappedLocked(const resources::SignalSource& source) const {
  for (const Entry& e : entries_) {
    for (const auto& [slot, held] : e.slots) {
      if (held == source) return true;
    }
    if (std::find(e.extraInputs.begin(), e.extraInputs.end(), source) != e.extraInputs.end()) return true;
  }
  return false;
}

bool MappingRegistry::OutputMappedLocked(const OutputID& output) const {
  for (const Entry& e : entries_) {
    if (e.throttle == output) return true;
    if (std::find(e.extraOutputs.begin(), e.extraOutputs.end(), output) != e.extraOutputs.end()) return true;
  }
  return false;
}

bool MappingRegistry::ClaimSlot(PowertrainID pt, PowertrainInputType slot,
                                const std::optional<resources::SignalSource>& source) {
  std::lock_guard lock(mutex_);
  Entry& e = At(pt);
  // An empty source always succeeds and frees the slot.
  if (!source) {
    e.slots.erase(slot);
    return true;
  }
  auto it = e.slots.find(slot);
  // Claiming the source the slot already holds succeeds without the scan, which would otherwise
  // find it in this very slot.
  if (it != e.slots.end() && it->second == *source) return true;
  if (SourceMappedLocked(*source)) return false;
  e.slots.insert_or_assign(slot, *source);
  return true;
}

bool MappingRegistry::ClaimExtraInputs(PowertrainID pt, const std::vector<resources::SignalSource>& sources) {
  std::lock_guard lock(mutex_);
  Entry& e = At(pt);
  for (const auto& s : sources) {
    // Sources already in this entry are skipped, so replacing the list with a superset of itself
    // succeeds. Sources left out of the new list are released by the assignment below.
    if (std::find(e.extraInputs.begin(), e.extraInputs.end(), s) != e.extraInputs.end()) continue;
    if (SourceMappedLocked(s)) return false;
  }
  e.extraInputs = sources;
  return true;
}

bool MappingRegistry::ClaimThrottle(PowertrainID pt, const std::optional<OutputID>& output) {
  std::lock_guard lock(mutex_);
  Entry& e = At(pt);
  // Releasing (no output) and keeping the same throttle both pass without a scan.
  if (output && e.throttle != output && OutputMappedLocked(*output)) return false;
  e.throttle = output;
  return true;
}

bool MappingRegistry::ClaimExtraOutputs(PowertrainID pt, const std::vector<OutputID>& outputs) {
  std::lock_guard lock(mutex_);
  Entry& e = At(pt);
  for (const auto& o : outputs) {
    if (std::find(e.extraOutputs.begin(), e.extraOutputs.end(), o) != e.extraOutputs.end()) continue;
    if (OutputMappedLocked(o)) return false;
  }
  e.extraOutputs = outputs;
  return true;
}

}  // namespace thraxel::core
