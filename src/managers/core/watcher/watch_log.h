#pragma once

#include <chrono>
#include <string_view>

namespace thraxel::watcher::detail {

// Bound of every hand-over: a submitted value to the watch, a value to one
// listener, and a new listener's whole list of initial values.
inline constexpr std::chrono::seconds kHandOverLimit{1};

void LogListenerBlocked(std::string_view alias);
void LogListenerClosed();
void LogSubmitNotTaken();
void LogInitialValuesTimedOut();

}  // namespace thraxel::watcher::detail
