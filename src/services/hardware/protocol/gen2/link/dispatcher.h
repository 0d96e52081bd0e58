#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "resources/error.h"
#include "services/hardware/protocol/gen2/link/mailboxes.h"

namespace thraxel::gen2 {

// Largest multi-page list kept while its pages arrive. No board list comes near
// it (a full input or parameter list of 65535 entries is smaller); a board that
// keeps sending pages without a last one has its pages discarded instead of
// filling memory.
inline constexpr std::size_t kMaxListBytes = 1 << 20;

// Routes each valid message by its code: deposits it in its mailbox, collects
// the pages of the three paged lists, decodes payloads, and reports problems.
// Runs in the receiving task only.
class Dispatcher {
 public:
  using Reporter = std::function<void(Error)>;

  Dispatcher(std::string path, Mailboxes& boxes, Reporter report,
             std::chrono::steady_clock::duration sensorDataWait = std::chrono::seconds(1));

  void Dispatch(uint16_t code, std::span<const uint8_t> body);

 private:
  // Appends a page; true when the list still fits.
  bool Collect(std::vector<uint8_t>& pages, std::span<const uint8_t> body, const char* listName);

  const std::string path_;
  Mailboxes* boxes_;
  Reporter report_;
  const std::chrono::steady_clock::duration sensorDataWait_;
  std::vector<uint8_t> parameterBytes_;
  std::vector<uint8_t> listInputsBytes_;
  std::vector<uint8_t> listOutputsBytes_;
};

}  // namespace thraxel::gen2
