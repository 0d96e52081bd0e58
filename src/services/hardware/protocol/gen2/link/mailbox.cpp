/*
 * Logs, one line each, the errors that Await found no waiting listener left to take.
 */
#include "services/hardware/protocol/gen2/link/mailbox.h"

#include "resources/log.h"

namespace thraxel::gen2 {

void MailboxSet::LogUnheard(const std::deque<Error>& errors) {
  for (const auto& e : errors) LOG("No error listener. Cannot send error: {}", e.Message());
}

}  // namespace thraxel::gen2
