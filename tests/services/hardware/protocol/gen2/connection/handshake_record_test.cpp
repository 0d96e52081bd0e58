// The handshake record and the live outputs of a gen2 board, without a board.
#include <gtest/gtest.h>

#include <bit>
#include <thread>

#include "services/hardware/protocol/gen2/handshake_record.h"
#include "services/hardware/protocol/gen2/output.h"
#include "support/log_capture.h"

namespace thraxel::gen2 {
namespace {

using namespace std::chrono_literals;

// Four characters of text as one parameter, least significant byte first.
uint32_t Chars(const char (&four)[5]) {
  uint32_t v = 0;
  // Each byte goes in at eight bits above the one before it, so Chars("1234") gives 0x34333231;
  // the array's fifth element, the terminator, is never read.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(four[i])) << (8 * i);
  return v;
}

TEST(HandshakeRecordTest, SerialNumberIsEightUpperCaseHexDigits) {
  HandshakeImpl hs;
  // Until the serial parameter has been saved, the serial number is an empty string rather than
  // zeros.
  EXPECT_EQ(hs.SerialNumber(), "");  // no parameter 104
  hs.SaveParams({{paramProductSerialNumber, 0x00ABCDEF}});
  // A value with leading zero nibbles is still padded to eight digits.
  EXPECT_EQ(hs.SerialNumber(), "00ABCDEF");
  // Saving the same parameter again replaces the earlier value, so the later call decides the
  // text.
  hs.SaveParams({{paramProductSerialNumber, 0xFFFFFFFF}});
  EXPECT_EQ(hs.SerialNumber(), "FFFFFFFF");
}

TEST(HandshakeRecordTest, VersionsAndFixedAnswers) {
  HandshakeImpl hs;
  EXPECT_EQ(hs.FirmwareVersion(), "0.0.0");
  // Each component is printed in decimal and joined with dots, so 255 comes out as "255" and not
  // as hex.
  hs.SaveFirmwareVersion({1, 12, 255});
  EXPECT_EQ(hs.FirmwareVersion(), "1.12.255");
  // The expected version is the same whatever firmware was saved.
  EXPECT_EQ(hs.ExpectedFirmwareVersion(), "1.0.0");
  EXPECT_TRUE(hs.InputGroups().empty());
  // A fresh record is unfinished until SetFinished is called.
  EXPECT_FALSE(hs.Finished());
  hs.SetFinished();
  EXPECT_TRUE(hs.Finished());
}

TEST(HandshakeRecordTest, TextFromParameters) {
  struct Case {
    const char* name;
    ParameterMap params;
    std::string displayName;
    std::string model;
  };
  ParameterMap full;
  std::string hundred;
  for (int i = 0; i < kShortProductNameParams; ++i) {
    const char c = static_cast<char>('A' + i);
    // Multiplying the byte by 0x01010101 copies it into all four byte positions, so each parameter
    // holds one letter four times and `hundred` grows by four characters per parameter.
    full[paramShortProductNameStr + static_cast<uint32_t>(i)] =
        static_cast<uint32_t>(static_cast<uint8_t>(c)) * 0x01010101U;
    hundred += std::string(4, c);
  }
  // Parameters 131 and 132 are present and 134 holds a terminator, but 133 is missing, so the
  // whole model comes back empty instead of "12345678".
  ParameterMap modelWithGap = {{131, Chars("1234")}, {132, Chars("5678")}, {134, 0}};
  // Parameter 107 holds 'e', 'l', 0xFF, 'A'.
  ParameterMap ffInside = {{106, Chars("Thra")}, {107, 0x41FF6C65}, {108, Chars("more")}};
  // In the last case 0x00004142 gives 'B', 'A', then a zero byte, so the name ends after two
  // characters; model parameter 131 holding 0 gives an empty model.
  const Case cases[] = {
      {"model 12345", {{131, 0x34333231}, {132, 0x00000035}}, "", "12345"},
      {"display name of exactly 100 characters", full, hundred, ""},
      {"missing parameter 133 empties the model", modelWithGap, "", ""},
      {"0xFF ends the text", ffInside, "Thrael", ""},
      {"zero byte in the first parameter", {{106, 0x00004142}, {131, 0}}, "BA", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so no parameter carries over from an earlier case.
    HandshakeImpl hs;
    hs.SaveParams(c.params);
    EXPECT_EQ(hs.DisplayName(), c.displayName);
    EXPECT_EQ(hs.ModelNumber(), c.model);
  }
  // The full display name has no terminator at all, and the model the same
  // text in six parameters is cut at 24 characters.
  EXPECT_EQ(ExtractStringFromParams(full, paramShortProductNameStr, 6), hundred.substr(0, 24));
}

TEST(HandshakeRecordTest, InputsTakeTypesAndRangesFromTheRecordsAndParameters) {
  HandshakeImpl hs;
  // The parameters hold the raw bit patterns of the floats, which the record reads back as the
  // range's bounds.
  hs.SaveParams({{2000, std::bit_cast<uint32_t>(50.0F)}, {2001, std::bit_cast<uint32_t>(-50.0F)}});
  // The third field of each record names the parameter for the upper bound and the fourth the
  // lower one; for the first record that gives {-50, 50}.
  hs.SaveInputs({{11, 1, 2000, 2001},   // force FZ, range from the parameters' bits
                 {25, 2, 3000, 3001},   // last known type, cutoff parameters absent
                 {26, 3, 2000, 2001},   // unknown type
                 {0, 4, 2001, 2000}});  // unknown type, min and max swapped by the board
  const auto inputs = hs.Inputs();
  // Records of unknown type still become inputs; none is dropped.
  ASSERT_EQ(inputs.size(), 4U);
  EXPECT_EQ(inputs[0]->ID(), protocol::InputID(1));
  EXPECT_EQ(inputs[0]->Type(), protocol::InputType::ForceFZ);
  EXPECT_EQ(inputs[0]->SystemRange(), (protocol::Range{-50, 50}));
  EXPECT_EQ(inputs[1]->Type(), protocol::InputType::VoltageVin);
  // With both range parameters absent, the range falls back to {0, 0}.
  EXPECT_EQ(inputs[1]->SystemRange(), (protocol::Range{0, 0}));
  EXPECT_EQ(inputs[2]->Type(), protocol::InputType::Unknown);
  EXPECT_EQ(inputs[3]->Type(), protocol::InputType::Unknown);
  // The bounds are kept as the board gave them, not reordered.
  EXPECT_EQ(inputs[3]->SystemRange(), (protocol::Range{50, -50}));
}

TEST(HandshakeRecordTest, OutputsWithoutProtocolAreSkipped) {
  testing::LogCapture log;
  HandshakeImpl hs;
  // Each record is type, ID, input ID and its protocols; the second output has no protocols.
  hs.SaveOutputs({
      {1, 1, 6, {{1, 1000, 2000, 1, 1000, 5000}, {8, 0, 2047, 1, 0, 5000}}},
      {2, 2, 7, {}},
      {2, 3, 8, {{5, 500, 2500, 2, 1500, 0}}},
  });
  const auto outputs = hs.Outputs();
  // Only the empty-protocol output is dropped, and the rest keep their order and IDs: the second
  // kept output is ID 3, not 2.
  ASSERT_EQ(outputs.size(), 2U);
  EXPECT_EQ(outputs[0]->ID(), protocol::OutputID(1));
  EXPECT_EQ(outputs[0]->InputID(), protocol::InputID(6));
  EXPECT_EQ(outputs[0]->Type(), protocol::OutputType::ESC);
  const auto protocols = outputs[0]->SupportedProtocols();
  ASSERT_EQ(protocols.size(), 2U);
  EXPECT_EQ(protocols[0]->Type(), protocol::OutputProtocolType::StandardPwm50Hz);
  EXPECT_EQ(protocols[0]->Min(), 1000);
  EXPECT_EQ(protocols[0]->Max(), 2000);
  EXPECT_EQ(protocols[0]->Step(), 1);
  EXPECT_EQ(protocols[0]->Default(), 1000);
  EXPECT_EQ(protocols[1]->Type(), protocol::OutputProtocolType::Dshot300);
  EXPECT_EQ(outputs[1]->ID(), protocol::OutputID(3));
  EXPECT_EQ(outputs[1]->Type(), protocol::OutputType::Generic);
  // One skipped output gives exactly one warning.
  EXPECT_EQ(log.Count("Warning: hardware protocol implementation requires at least one output protocol for each "
                      "output upon handshaking. Skipping this output."),
            1U);
}

// True when the watcher returns from Next within the time.
bool Notified(observer::Watcher& watcher, std::chrono::milliseconds timeout) {
  std::atomic<bool> done{false};
  // The jthread joins when the function returns, so Next has to come back before then; on timeout,
  // Close is what makes that happen.
  std::jthread next([&] {
    watcher.Next();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Read before Close, because once Close releases Next the flag turns true without any
  // notification.
  const bool in = done;
  if (!in) watcher.Close();  // releases Next, which then sets `done` too late to count
  return in;
}

TEST(Gen2OutputTest, ProtocolAndTargetNotifyWatchers) {
  auto out = NewOutput(protocol::OutputID(3));
  EXPECT_EQ(out->Id(), protocol::OutputID(3));
  EXPECT_EQ(out->Protocol(), protocol::OutputProtocolType::Unknown);
  // No target exists until a protocol is set.
  EXPECT_EQ(out->Target(), nullptr);
  auto watcher = out->Watch();
  ASSERT_TRUE(Notified(*watcher, 1s));  // a new watcher starts dirty
  EXPECT_FALSE(Notified(*watcher, 30ms));

  // A new watcher, whose first Next takes the initial dirty signal, so that only the change below
  // can notify it.
  watcher = out->Watch();
  watcher->Next();
  // Setting the protocol also creates an inactive target at the given value, rate limit 0, for
  // this output's ID.
  out->SetProtocol(protocol::OutputProtocolType::Dshot600, 1000);
  EXPECT_TRUE(Notified(*watcher, 1s));
  EXPECT_EQ(out->Protocol(), protocol::OutputProtocolType::Dshot600);
  ASSERT_NE(out->Target(), nullptr);
  EXPECT_FALSE(out->Target()->Active());
  EXPECT_EQ(out->Target()->Value(), 1000);
  EXPECT_EQ(out->Target()->RateLimit(), 0);
  EXPECT_EQ(out->Target()->OutputID(), protocol::OutputID(3));

  watcher = out->Watch();
  watcher->Next();
  // Replacing the target notifies as well and leaves the protocol as it was.
  out->SetOutputTarget(protocol::NewOutputTarget(protocol::OutputID(3), true, 1200, 50));
  EXPECT_TRUE(Notified(*watcher, 1s));
  EXPECT_TRUE(out->Target()->Active());
  EXPECT_EQ(out->Target()->Value(), 1200);
  EXPECT_EQ(out->Target()->RateLimit(), 50);
  EXPECT_EQ(out->Protocol(), protocol::OutputProtocolType::Dshot600);
}

}  // namespace
}  // namespace thraxel::gen2
