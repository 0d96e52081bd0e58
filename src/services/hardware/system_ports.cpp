/*
 * Builds the port lister that the hardware service polls: a base lister, either the system's
 * serial ports or one that lists nothing, wrapped so that each listing also appends the extra
 * paths read from the environment. The extra paths are fixed when the lister is built, but each
 * listing checks again whether they exist, so a pseudo-terminal that appears later is picked up.
 */
#include "services/hardware/system_ports.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace thraxel::hardware {
namespace {

class NoPorts final : public serial::PortLister {
 public:
  // Takes the place of the system lister when the system ports are switched off, so the wrapper
  // lists only the extra paths.
  Result<std::vector<std::string>> ListPorts() override { return std::vector<std::string>{}; }
};

class ListerWithExtraPorts final : public serial::PortLister {
 public:
  ListerWithExtraPorts(std::unique_ptr<serial::PortLister> base, std::vector<std::string> extra)
      : base_(std::move(base)), extra_(std::move(extra)) {}

  Result<std::vector<std::string>> ListPorts() override {
    auto listed = base_->ListPorts();
    if (!listed) return listed;
    std::vector<std::string> ports = std::move(listed).value();
    for (const std::string& path : extra_) {
      // A path that the base lister already reported is not added a second time.
      if (std::find(ports.begin(), ports.end(), path) != ports.end()) continue;
      // With the error_code overload, a failed existence check does not throw; the path simply
      // counts as absent.
      std::error_code ec;
      // Follows links: a link whose target has gone counts as absent.
      if (std::filesystem::exists(path, ec)) ports.push_back(path);
    }
    return ports;
  }

 private:
  const std::unique_ptr<serial::PortLister> base_;
  const std::vector<std::string> extra_;
};

}  // namespace

std::vector<std::string> SplitPortPaths(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    // For the last path, find returns npos and substr(0, npos) takes the rest of the list, so
    // "x:y:x" yields {"x", "y"}.
    const std::size_t colon = list.find(':');
    const std::string_view path = list.substr(0, colon);
    if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) paths.emplace_back(path);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return paths;
}

std::unique_ptr<serial::PortLister> NewListerWithExtraPorts(std::unique_ptr<serial::PortLister> base,
                                                            std::vector<std::string> extra) {
  return std::make_unique<ListerWithExtraPorts>(std::move(base), std::move(extra));
}

std::unique_ptr<serial::PortLister> NewSystemPortLister() {
  const char* variable = std::getenv(kExtraPortsVariable);
  std::vector<std::string> extra = variable != nullptr ? SplitPortPaths(variable) : std::vector<std::string>{};
  const char* system = std::getenv(kSystemPortsVariable);
  std::unique_ptr<serial::PortLister> base =
      system != nullptr && std::string_view(system) == "off" ? std::make_unique<NoPorts>() : serial::NewPortLister();
  return NewListerWithExtraPorts(std::move(base), std::move(extra));
}

}  // namespace thraxel::hardware
