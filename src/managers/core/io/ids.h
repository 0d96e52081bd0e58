#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "resources/sample.h"
#include "services/hardware/protocol/types.h"

namespace thraxel::core {

// The process-wide identifier of a core output: its board's path and its
// number on that board. Ordered by board path (byte-wise), then number.
struct OutputID {
  std::string BoardID;
  protocol::OutputID OutputID;

  bool operator==(const struct OutputID&) const = default;
};

bool operator<(const OutputID& a, const OutputID& b);
// Inputs ordered the same way: board path byte-wise, then input number.
bool InputIDLess(const resources::InputID& a, const resources::InputID& b);

}  // namespace thraxel::core

template <>
struct std::hash<thraxel::core::OutputID> {
  std::size_t operator()(const thraxel::core::OutputID& id) const noexcept {
    std::size_t h = std::hash<std::string>{}(id.BoardID);
    return h ^ (std::hash<int64_t>{}(id.OutputID.Value()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

template <>
struct fmt::formatter<thraxel::core::OutputID> : fmt::formatter<std::string> {
  auto format(const thraxel::core::OutputID& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(fmt::format("{{{} {}}}", id.OutputID.Value(), id.BoardID), ctx);
  }
};
