#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/hardware/protocol/gen2/link/handler.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "tools/gen2-board-emulator/emulator.h"

namespace thraxel::emulator::testing {

using namespace std::chrono_literals;

// An emulated board on a pseudo-terminal and the Core's gen2 handler on the
// other side of it, as the Core opens a real board.
struct Rig {
  std::unique_ptr<Emulator> board;
  std::unique_ptr<gen2::Handler> core;

  // Opens (again) the Core's side, for example after the board came back.
  void Reconnect() {
    if (core) core->Close();
    core.reset();
    gen2::HandlerOptions options;
    options.closeSettleTime = 0ms;
    auto h = gen2::NewHandler(board->Path(), options);
    ASSERT_TRUE(h.ok()) << h.Message();
    core = std::move(h).value();
  }

  void Send(uint16_t code, std::span<const uint8_t> body = {}) { core->SendMsg(code, body); }

  // Takes the next item of one of the handler's mailboxes, waiting up to `timeout`.
  template <typename T>
  std::optional<T> Take(gen2::Mailbox<T>& box, std::chrono::milliseconds timeout = 500ms) {
    return core->Boxes().set.Await(std::chrono::steady_clock::now() + timeout,
                                   [&](const gen2::MailboxSet::Held& held) { return box.Take(held); });
  }
  // The next error the handler reports, waiting up to `timeout`.
  std::optional<Error> TakeError(std::chrono::milliseconds timeout = 500ms) {
    return core->Boxes().set.Await(
        std::chrono::steady_clock::now() + timeout,
        [&](const gen2::MailboxSet::Held& held) { return core->Boxes().errors.Take(held); },
        gen2::MailboxSet::kListenForErrors);
  }
  gen2::Mailboxes& Boxes() { return core->Boxes(); }
};

inline Rig Connect(BoardConfig config = DefaultBoardConfig(), PortOptions port = {}) {
  Rig rig;
  auto e = Emulator::Start(std::move(config), std::move(port));
  EXPECT_TRUE(e.ok()) << e.Message();
  if (!e.ok()) return rig;
  rig.board = std::move(e).value();
  rig.Reconnect();
  return rig;
}

// The body of an output-target command: active flag, output, value and rate
// (little-endian floats).
inline std::vector<uint8_t> TargetBody(bool active, uint8_t output, float value, float rate) {
  std::vector<uint8_t> v = {static_cast<uint8_t>(active ? 1 : 0), output};
  for (float f : {value, rate}) {
    const auto bits = std::bit_cast<uint32_t>(f);
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  return v;
}

}  // namespace thraxel::emulator::testing
