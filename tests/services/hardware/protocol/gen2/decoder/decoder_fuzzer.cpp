// Fuzzes the payload decoders: the first byte picks the decoder, the rest is the
// body. A decoder must never read past its body (AddressSanitizer) and what it
// returns must account for the body's size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "resources/log.h"
#include "services/hardware/protocol/gen2/decoder/decoder.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void QuietLog() {
  static const bool quiet = [] {
    if (std::FILE* devNull = std::fopen("/dev/null", "w")) thraxel::log::RedirectToFile(devNull);
    return true;
  }();
  (void)quiet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace thraxel::gen2::decoder;
  QuietLog();
  if (size == 0) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      std::size_t used = 5;
      for (const auto& g : DecodeSensorDataMessage(body)) used += 9 + 5 * g.Values.size();
      Check(used <= body.size() || DecodeSensorDataMessage(body).empty());
      break;
    }
    case 1: {
      const auto p = DecodeFwParamsMessage(body);
      Check(p.empty() || body.size() == 2 + 8 * p.size());
      break;
    }
    case 2: {
      const auto in = DecodeInputDefinitionsMessage(body);
      Check(in.empty() || body.size() == 2 + 10 * in.size());
      break;
    }
    case 3: {
      std::size_t used = 2;
      const auto out = DecodeOutputDefinitionsMessage(body);
      for (const auto& o : out) used += 4 + 21 * o.SupportedProtocols.size();
      Check(out.empty() || used == body.size());
      break;
    }
    case 4: {
      const auto u = DecodeOutputProtocolsUpdatedMessage(body);
      Check(u.empty() || body.size() == 1 + 2 * u.size());
      break;
    }
  }
  return 0;
}
