/*
 * Logs the watcher's hand-over failures; each function passes fixed text to LOG, and only
 * LogListenerBlocked adds the listener's alias.
 */
#include "managers/core/watcher/watch_log.h"

#include "resources/log.h"

namespace thraxel::watcher::detail {

void LogListenerBlocked(std::string_view alias) { LOG("Listener blocked. Alias: {}", alias); }

void LogListenerClosed() { LOG("Listener closed, not sending update"); }

void LogSubmitNotTaken() { LOG("Listener should not be blocked."); }

void LogInitialValuesTimedOut() {
  LOG("Timeout while sending initial values to new listener. Skipped remaining values.");
}

}  // namespace thraxel::watcher::detail
