#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/hardware/serial/port_lister.h"

namespace thraxel::hardware {

// The environment variable naming further port paths to poll, separated by
// colons: virtual ports (the board emulator's pseudo-terminal, a socat link)
// that the operating system does not list as serial ports.
inline constexpr const char* kExtraPortsVariable = "THRAXEL_EXTRA_PORTS";

// Set to "off", the system's own serial ports are not polled: only those of
// THRAXEL_EXTRA_PORTS (tests and benchmarks on machines with stray ports).
inline constexpr const char* kSystemPortsVariable = "THRAXEL_SYSTEM_PORTS";

// "a::b:" -> {"a", "b"}: the non-empty paths of a colon-separated list, in
// order, without repeats.
std::vector<std::string> SplitPortPaths(std::string_view list);

// Lists what `base` lists, followed by each of `extra` that exists at the time
// of the listing and is not listed yet. A failure of `base` is the listing's
// failure.
std::unique_ptr<serial::PortLister> NewListerWithExtraPorts(std::unique_ptr<serial::PortLister> base,
                                                            std::vector<std::string> extra);

// The process's lister: the system's serial ports (unless THRAXEL_SYSTEM_PORTS
// is "off") plus the paths in THRAXEL_EXTRA_PORTS (both read once, here).
std::unique_ptr<serial::PortLister> NewSystemPortLister();

}  // namespace thraxel::hardware
