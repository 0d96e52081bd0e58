/*
 * Tests Handler against an in-memory port pair, with BoardEnd playing the board on the other end.
 * The cases cover opening and closing, framing by SendMsg, the acknowledgement and list waits,
 * delivery of errors to waiting commands or to the log, dropped-byte reports, read and write
 * faults injected through FaultyStream, and concurrent senders and waiters. Deliver and
 * WithErrorDuringWait keep the test in step with the handler's receiving task by watching mailbox
 * sizes and the number of error listeners, instead of sleeping.
 */
#include "services/hardware/protocol/gen2/link/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "board_end.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"
#include "services/hardware/serial/memory_port.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace thraxel::gen2 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using testing::BoardEnd;
using thraxel::testing::Eventually;

// Only a name in log lines: the handler is given a stream, so nothing at this path is opened.
constexpr const char* kPath = "/dev/ttyMEM0";

HandlerOptions FastOptions() {
  HandlerOptions options;
  options.closeSettleTime = 0ms;
  // A short report period lets the dropped-byte tests see reports quickly; one test sleeps 60 ms,
  // three periods, to see that none follow.
  options.droppedBytesReportPeriod = 20ms;
  return options;
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(FastOptions()); }

  void Open(HandlerOptions options) {
    // The core end goes to the handler, the board end to BoardEnd.
    auto [core, board] = serial::NewMemoryPortPair();
    board_ = std::make_unique<BoardEnd>(std::move(board));
    auto h = NewHandler(kPath, std::move(core), std::move(options));
    ASSERT_TRUE(h.ok());
    // Opening again replaces the handler, and the old one is destroyed on assignment.
    handler_ = std::move(h).value();
  }

  // Sends a frame and waits until the receiving task has put it in `box`.
  template <typename T>
  void Deliver(Mailbox<T>& box, uint16_t code, const Bytes& body = {}) {
    // Taking the size before sending means a frame already waiting in the box cannot satisfy the
    // wait.
    const std::size_t before = box.Size();
    board_->Send(code, body);
    ASSERT_TRUE(Eventually([&] { return box.Size() > before; }));
  }

  // Runs `wait` in another task and, once it listens for errors, lets the board
  // send `code`.
  template <typename Wait>
  auto WithErrorDuringWait(Wait wait, uint16_t code, const Bytes& body) {
    // An optional holds the result because its type need not be default-constructible.
    std::optional<decltype(wait())> result;
    std::jthread waiter([&] { result.emplace(wait()); });
    // Sending only after the wait has registered as an error listener keeps the error from being
    // logged as having no listener.
    EXPECT_TRUE(Eventually([&] { return handler_->Boxes().errors.Listeners() == 1; }));
    board_->Send(code, body);
    // Joined before the result is read, so the waiter has finished writing it.
    waiter.join();
    return std::move(*result);
  }

  ::thraxel::testing::LogCapture log_;
  std::unique_ptr<BoardEnd> board_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(HandlerTest, OpenAndCloseAreLoggedAndCloseActsOnce) {
  EXPECT_EQ(log_.Count("/dev/ttyMEM0: PORT OPEN"), 1u);
  EXPECT_FALSE(handler_->Closed());
  handler_->Close();
  EXPECT_TRUE(handler_->Closed());
  // The second Close must do nothing, so PORT CLOSED is still logged once.
  handler_->Close();
  EXPECT_EQ(log_.Count("/dev/ttyMEM0: PORT CLOSED"), 1u);
}

TEST_F(HandlerTest, CloseEndsTheReceivingAndWriterThreads) {
  auto threads = [] {
    std::size_t n = 0;
    // Each entry of /proc/self/task is one thread of this process.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const std::size_t open = threads();
  handler_->Close();
  // While the handler object lives on: its two, and the board end's reader,
  // which ends with the cable.
  EXPECT_TRUE(Eventually([&] { return threads() == open - 3; })) << threads() << " threads, " << open << " open";
  handler_->SendMsg(msgAppCmdHeartbeat);  // fails at once, nothing left to write it
  EXPECT_TRUE(handler_->Closed());
}

TEST_F(HandlerTest, CloseWaitsTheSettleTime) {
  HandlerOptions options = FastOptions();
  options.closeSettleTime = 200ms;
  Open(options);
  const auto start = Clock::now();
  handler_->Close();
  // Close takes at least the settle time.
  EXPECT_GE(Clock::now() - start, 200ms);
}

TEST(HandlerOpenTest, OpenFailureIsTheSerialLayersError) {
  HandlerOptions options;
  // The open hook stands in for the serial layer, and its error text must come back unchanged.
  options.open = [](const std::string& name) -> Result<std::unique_ptr<resources::ByteStream>> {
    return Error("could not open serial port " + name + ": No such file or directory");
  };
  auto h = NewHandler("/dev/ttyNONE", options);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.Message(), "could not open serial port /dev/ttyNONE: No such file or directory");
}

TEST_F(HandlerTest, SendMsgWritesOneFrame) {
  handler_->SendMsg(msgAppCmdHeartbeat);
  auto frame = board_->NextFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->code, msgAppCmdHeartbeat);
  EXPECT_TRUE(frame->body.empty());

  // A body of exactly the maximum is accepted; one byte more stops the process, as the death test
  // checks.
  const Bytes body(kMaxBodyLength, 0x5A);
  handler_->SendMsg(msgFwUpgDataNormal, body);
  frame = board_->NextFrame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->code, msgFwUpgDataNormal);
  EXPECT_EQ(frame->body, body);
}

TEST_F(HandlerTest, AcknowledgementWaits) {
  // Nothing has been sent, so each wait ends with its own timeout message.
  EXPECT_EQ(handler_->WaitAppOk().Message(), "timeout while waiting for appOk");
  EXPECT_EQ(handler_->WaitUpgOk().Message(), "timeout while waiting for upgOk");
  EXPECT_EQ(handler_->WaitAckFirmware().Message(), "timeout while waiting for ack firmware");

  // An answer that arrives before the wait stays in its mailbox until the wait takes it.
  Deliver(handler_->Boxes().appOk, msgAppOk);
  EXPECT_TRUE(handler_->WaitAppOk().ok());

  Deliver(handler_->Boxes().appOk, msgAppOk);
  EXPECT_TRUE(handler_->WaitAppOkCustomTimeout(1s).ok());
  EXPECT_EQ(log_.Count("Waiting for APP ok with custom timeout"), 1u);
  EXPECT_EQ(log_.Count("APP ok received"), 1u);

  Deliver(handler_->Boxes().upgOk, msgUpgOk);
  EXPECT_TRUE(handler_->WaitUpgOk().ok());
  EXPECT_EQ(log_.Count("Got UPG ok"), 1u);

  Deliver(handler_->Boxes().upgError, msgUpgError);
  // An error waiting in upgError makes the UPG wait fail at once instead of timing out.
  EXPECT_EQ(handler_->WaitUpgOkCustomTimeout(5s).Message(), "UPG error instead of UPGOK");
  EXPECT_EQ(log_.Count("Waiting for UPG ok with long timeout"), 1u);

  Deliver(handler_->Boxes().ackFirmwareVersion, msgUpgAckFwVersion, {1, 0, 2});
  auto version = handler_->WaitAckFirmware();
  ASSERT_TRUE(version.ok());
  // The body {1, 0, 2} from the UPG acknowledgement becomes {1, 1, 0, 2}; the APP acknowledgement
  // with {1, 0, 0} later becomes {2, 1, 0, 0}.
  EXPECT_EQ(*version, (std::array<uint8_t, 4>{1, 1, 0, 2}));

  Deliver(handler_->Boxes().receivedProtocolsUpdated, msgAppAckProtocolsUpdated, {1, 2, 3});
  auto updates = handler_->WaitProtocolsUpdated();
  ASSERT_TRUE(updates.ok());
  // The three-byte body {1, 2, 3} gives the single update {2, 3}.
  EXPECT_EQ(*updates, (std::vector<decoder::ProtocolUpdate>{{2, 3}}));
}

TEST_F(HandlerTest, CommandsSendTheirMessageAndTakeTheAnswer) {
  // Each answer is delivered before its command runs, so the command finds it waiting; the frames
  // the commands sent are checked in order at the end.
  Deliver(handler_->Boxes().upgOk, msgUpgOk);
  EXPECT_EQ(handler_->IsBootloader().value_or(false), true);
  EXPECT_EQ(board_->NextFrame()->code, msgGenCmdAck);
  Deliver(handler_->Boxes().appOk, msgAppOk);
  EXPECT_EQ(handler_->IsBootloader().value_or(true), false);
  // Neither box holds an answer now, so the third call times out.
  EXPECT_EQ(handler_->IsBootloader().Message(), "timeout while waiting for either APP_OK or UPG_OK ack");

  // One record: parameter 104 with the value bytes 0xEF, 0xCD, 0xAB, 0, read low byte first as
  // 0x00ABCDEF.
  Deliver(handler_->Boxes().receivedParameters, msgFwGenParamsLast, {1, 0, 104, 0, 0, 0, 0xEF, 0xCD, 0xAB, 0});
  auto params = handler_->ListParameters();
  ASSERT_TRUE(params.ok());
  EXPECT_EQ(*params, (std::map<uint32_t, uint32_t>{{104, 0x00ABCDEF}}));
  // An upgError waiting in its box turns the next ListParameters into this error, which is also
  // logged once.
  Deliver(handler_->Boxes().upgError, msgUpgError);
  const char* upgErrorText =
      "received UpgError while getting parameters from the firmware. Maybe the requested parameters don't exist";
  EXPECT_EQ(handler_->ListParameters().Message(), upgErrorText);
  EXPECT_EQ(log_.Count(upgErrorText), 1u);

  Deliver(handler_->Boxes().receivedInputDefinitions, msgAppInputsLast, {0, 0});
  EXPECT_TRUE(handler_->ListInputs().ok());
  Deliver(handler_->Boxes().receivedOutputDefinitions, msgAppOutputsLast, {0, 0});
  EXPECT_TRUE(handler_->ListOutputs().ok());

  Deliver(handler_->Boxes().appOk, msgAppOk);
  EXPECT_TRUE(handler_->ClearParameters().ok());
  EXPECT_EQ(log_.Count("Clear parameters from firmware:"), 1u);

  // The first msgGenCmdAck was already read above, so two remain for the later IsBootloader calls.
  const std::vector<uint16_t> sent = {msgGenCmdAck,        msgGenCmdAck,        msgAppCmdListParams,
                                      msgAppCmdListParams, msgAppCmdListInputs, msgAppCmdListOutputs,
                                      msgAppCmdClearParams};
  for (uint16_t code : sent) {
    auto frame = board_->NextFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->code, code);
  }
}

TEST_F(HandlerTest, ListTimeouts) {
  const auto start = Clock::now();
  // With the default options the parameter wait lasts at least a second.
  EXPECT_EQ(handler_->ListParameters().Message(), "timeout while waiting for parameters from the firmware");
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_EQ(log_.Count("timeout while waiting for parameters from the firmware"), 1u);

  HandlerOptions options = FastOptions();
  options.listTimeout = 50ms;
  Open(options);
  EXPECT_EQ(handler_->WaitProtocolsUpdated().Message(), "timeout while waiting for protocols update ACK");
  EXPECT_EQ(handler_->ListInputs().Message(), "timeout while waiting for list of inputs from the firmware");
  EXPECT_EQ(handler_->ListOutputs().Message(), "timeout while waiting for list of outputs from the firmware");
}

TEST_F(HandlerTest, LateAnswerSatisfiesTheNextWait) {
  // A timed-out wait leaves nothing behind, so the later answer serves the next wait.
  EXPECT_FALSE(handler_->WaitAppOk().ok());
  Deliver(handler_->Boxes().appOk, msgAppOk);
  EXPECT_TRUE(handler_->WaitAppOk().ok());
  // A second acknowledgement before the first was taken is dropped.
  Deliver(handler_->Boxes().appOk, msgAppOk);
  // Sent without Deliver because the box is full and its size cannot grow; the log line shows this
  // one was dropped.
  board_->Send(msgAppOk);
  EXPECT_TRUE(log_.WaitFor("Cannot write to appOk channel"));
  EXPECT_TRUE(handler_->WaitAppOk().ok());
  // Only one of the two acknowledgements was kept.
  EXPECT_FALSE(handler_->WaitAppOk().ok());
}

TEST_F(HandlerTest, ErrorsReachAWaitingCommand) {
  // The body {1, 2} is reported by its length, 2.
  Status st = WithErrorDuringWait([&] { return handler_->WaitAppOkCustomTimeout(10s); }, msgAppError, {1, 2});
  EXPECT_EQ(st.Message(), "received msgAppError with 2 length data");
  // The handler logs an error that a task took (after handing it over).
  EXPECT_TRUE(log_.WaitFor("received msgAppError with 2 length data"));

  st = WithErrorDuringWait([&] { return handler_->WaitUpgOkCustomTimeout(10s); }, msgUpgErrorMsgChks, {});
  EXPECT_EQ(st.Message(), "the checksum in the message is not correct. The packet is corrupted");
}

TEST_F(HandlerTest, ErrorsWithoutListenerAreLogged) {
  // 0x0E01 has no handler; the log shows it as 0xE01 and the body as 0xABCD.
  board_->Send(0x0E01, {0xAB, 0xCD});
  EXPECT_TRUE(log_.WaitFor(
      "No error listener. Cannot send error: received unimplemented mspCode: 0xE01 with data 0xABCD", 10s));
  // A length above the maximum is an error too.
  board_->SendRaw({0x0D, 0x0A, 0x0D, 0x0A, 0x09, 0x03, 0x29, 0x08});
  EXPECT_TRUE(log_.WaitFor("No error listener. Cannot send error: body length exceeds max allowed length"));
}

TEST_F(HandlerTest, DroppedBytesAreReportedOncePerPeriod) {
  Bytes stream = {0x00, 0x11, 0x22, 0x33, 0x44};
  const Bytes ok = EncodeFrame(msgAppOk, {});
  stream.insert(stream.end(), ok.begin(), ok.end());
  board_->SendRaw(stream);
  // The 5 bytes before the frame.
  EXPECT_TRUE(log_.WaitFor("Gen.2 protocol dropped 5 bytes"));
  EXPECT_TRUE(Eventually([&] { return handler_->Boxes().appOk.Size() == 1; }));

  Bytes bad = EncodeFrame(msgAppOk, Bytes{1, 2, 3});
  // Index 9 is the second body byte after the 8-byte prefix; the whole 15-byte frame, 12 bytes
  // plus a body of 3, is then dropped.
  bad[9] ^= 0xFF;
  board_->SendRaw(bad);
  EXPECT_TRUE(log_.WaitFor("/dev/ttyMEM0: INVALID CHECKSUM, rejecting some data!"));
  EXPECT_TRUE(log_.WaitFor("Gen.2 protocol dropped 15 bytes"));
  std::this_thread::sleep_for(60ms);
  // A period with no new drops logs nothing, so the count stays at two.
  EXPECT_EQ(log_.Count("Gen.2 protocol dropped"), 2u);  // nothing more to report
}

TEST_F(HandlerTest, FramesSplitAtEveryBoundaryArrive) {
  const Bytes frame = EncodeFrame(msgAppAckFwVersion, Bytes{1, 0, 0});
  // Cuts 1 to size - 1 leave both pieces non-empty; each frame is taken before the next, so the
  // box holds exactly one.
  for (std::size_t cut = 1; cut < frame.size(); ++cut) {
    board_->SendRaw(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut)));
    board_->SendRaw(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(cut), frame.end()));
    ASSERT_TRUE(Eventually([&] { return handler_->Boxes().ackFirmwareVersion.Size() == 1; })) << cut;
    // The APP firmware-version answer starts its array with 2.
    EXPECT_EQ(handler_->Boxes().ackFirmwareVersion.TryTake(), (std::array<uint8_t, 4>{2, 1, 0, 0}));
  }
}

TEST_F(HandlerTest, ReadFailureReportsAndCloses) {
  // A zero timeout returns at once when nothing is waiting.
  Status st = handler_->WaitAppOkCustomTimeout(0ms);  // nothing yet
  EXPECT_FALSE(st.ok());
  std::optional<Status> result;
  std::jthread waiter([&] { result.emplace(handler_->WaitAppOkCustomTimeout(10s)); });
  // The waiter must be listening for errors for the read failure to reach it.
  ASSERT_TRUE(Eventually([&] { return handler_->Boxes().errors.Listeners() == 1; }));
  board_->Close();
  waiter.join();
  EXPECT_EQ(result->Message(), "hardware communication error: port disconnected");
  EXPECT_TRUE(log_.WaitFor("/dev/ttyMEM0: handler got read error, stopping read loop: port disconnected"));
  EXPECT_TRUE(log_.WaitFor("/dev/ttyMEM0: PORT CLOSED"));
  EXPECT_TRUE(handler_->Closed());
}

// A stream that fails in the ways a serial driver can.
class FaultyStream final : public resources::ByteStream {
 public:
  // kReadThrows throws from Read; kWriteFails fails each write; kWriteBlocks blocks each write
  // until Close.
  enum class Fault { kReadThrows, kWriteFails, kWriteBlocks };
  explicit FaultyStream(Fault fault) : fault_(fault) {}

  Result<std::size_t> Read(std::span<uint8_t>) override {
    // A thrown exception rather than an Error; the handler reports it as a panic in the serial
    // library.
    if (fault_ == Fault::kReadThrows) throw std::runtime_error("boom");
    // With the other faults a read blocks until Close, like an idle port.
    WaitClosed();
    return Error("port is closed");
  }
  Result<std::size_t> Write(std::span<const uint8_t> data) override {
    // Counts every call, failed or not; shared ownership lets the test read the count after the
    // handler has destroyed the stream.
    ++*writes;
    if (fault_ == Fault::kWriteFails) return Error("write /dev/ttyMEM0: Input/output error");
    if (fault_ == Fault::kWriteBlocks) {
      WaitClosed();
      return Error("port is closed");
    }
    return data.size();
  }
  // Wakes every Read and Write blocked in WaitClosed.
  Status Close() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
    return OkStatus();
  }

  std::shared_ptr<std::atomic<int>> writes = std::make_shared<std::atomic<int>>(0);

 private:
  void WaitClosed() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_; });
  }

  Fault fault_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST(HandlerFaultTest, FaultInsideTheSerialLayerEndsTheConnection) {
  ::thraxel::testing::LogCapture log;
  auto h = NewHandler(kPath, std::make_unique<FaultyStream>(FaultyStream::Fault::kReadThrows), FastOptions());
  ASSERT_TRUE(h.ok());
  // No command is waiting, so the error goes to the log.
  EXPECT_TRUE(log.WaitFor(
      "No error listener. Cannot send error: hardware communication error: READ panicked within serial library: boom",
      10s));
  EXPECT_TRUE(log.WaitFor("/dev/ttyMEM0: PORT CLOSED"));
  EXPECT_TRUE((*h)->Closed());
}

TEST(HandlerFaultTest, WriteErrorIsPrintedAndReported) {
  ::thraxel::testing::LogCapture log;
  auto h = NewHandler(kPath, std::make_unique<FaultyStream>(FaultyStream::Fault::kWriteFails), FastOptions());
  ASSERT_TRUE(h.ok());
  ::testing::internal::CaptureStdout();
  (*h)->SendMsg(msgAppCmdHeartbeat);
  // The write error is printed to stdout with the port path in front.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "/dev/ttyMEM0: error while sending: write /dev/ttyMEM0: Input/output error\n");
  EXPECT_EQ(log.Count("No error listener. Cannot send error: write /dev/ttyMEM0: Input/output error"), 1u);
}

TEST(HandlerFaultTest, StuckWriteTimesOutAndLaterMessagesAreNotSentLate) {
  HandlerOptions options = FastOptions();
  options.writeTimeout = 100ms;
  auto stream = std::make_unique<FaultyStream>(FaultyStream::Fault::kWriteBlocks);
  auto writes = stream->writes;
  auto h = NewHandler(kPath, std::move(stream), options);
  ASSERT_TRUE(h.ok());
  ::testing::internal::CaptureStdout();
  const auto start = Clock::now();
  (*h)->SendMsg(msgAppCmdHeartbeat);  // the write starts and hangs
  (*h)->SendMsg(msgAppCmdDsStart);    // never starts
  const auto elapsed = Clock::now() - start;
  // Each SendMsg gives up after the 100 ms write timeout, so the two calls take at least 200 ms.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "/dev/ttyMEM0: timed out\n/dev/ttyMEM0: timed out\n");
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, thraxel::testing::kHangLimit);  // the stuck write never ends by itself
  (*h)->Close();                                     // wakes the stuck write
  h->reset();
  // Only the first message reached the stream; the second was not written after the stuck write
  // ended.
  EXPECT_EQ(writes->load(), 1);
}

TEST_F(HandlerTest, CloseIsNotHeldUpByAFullSensorDataQueue) {
  HandlerOptions options = FastOptions();
  // A wait this long means only closing can free the receiving task.
  options.sensorDataWait = 4 * thraxel::testing::kHangLimit;
  Open(options);
  const Bytes body = {0, 0, 0, 0, 0};
  // Fills the queue exactly to its capacity.
  for (std::size_t i = 0; i < kSensorDataQueueCapacity; ++i) board_->Send(msgAppMsgSensorData, body);
  ASSERT_TRUE(Eventually([&] { return handler_->Boxes().receivedSensorData.Size() == kSensorDataQueueCapacity; }));
  board_->Send(msgAppMsgSensorData, body);  // the receiving task now waits for room
  std::this_thread::sleep_for(20ms);
  const auto start = Clock::now();
  // This must not wait for room in the queue.
  handler_.reset();  // closes and joins the tasks
  EXPECT_LT(Clock::now() - start, thraxel::testing::kHangLimit);
}

TEST_F(HandlerTest, ConcurrentSendersEachWriteWholeFrames) {
  constexpr int kSenders = 4;
  constexpr int kEach = 50;
  {
    // Leaving the block joins every sender before the frames are read.
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        // Each sender fills its body with its own index, 0 to 3, so a frame's bytes show which
        // sender wrote it.
        for (int i = 0; i < kEach; ++i) handler_->SendMsg(msgGenCmdSetParam, Bytes(8, static_cast<uint8_t>(s)));
      });
    }
  }
  std::array<int, kSenders> counts{};
  for (int i = 0; i < kSenders * kEach; ++i) {
    auto frame = board_->NextFrame();
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->body.size(), 8u);
    // The size check above ensures the frame arrived whole before its first byte is tallied.
    ++counts[frame->body[0]];
  }
  for (int c : counts) EXPECT_EQ(c, kEach);
}

TEST_F(HandlerTest, CompetingWaitsShareOneAnswer) {
  std::atomic<int> ok{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (handler_->WaitAppOkCustomTimeout(30s).ok()) ++ok;
    });
  }
  // Both waits are registered before the single answer is sent.
  ASSERT_TRUE(Eventually([&] { return handler_->Boxes().errors.Listeners() == 2; }));
  board_->Send(msgAppOk);
  ASSERT_TRUE(Eventually([&] { return ok.load() == 1; }));
  // Gives the second waiter time to succeed wrongly on the same answer.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ok.load(), 1);  // one answer satisfies one wait
  board_->Send(msgAppOk);
  ASSERT_TRUE(Eventually([&] { return ok.load() == 2; }));
}

using HandlerDeathTest = HandlerTest;

TEST_F(HandlerDeathTest, OversizedBodyStopsTheProcess) {
  // The handler runs threads, so the death test re-runs the test binary instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The text is matched against what the dying process writes to stderr.
  EXPECT_DEATH(handler_->SendMsg(msgFwUpgDataNormal, Bytes(kMaxBodyLength + 1)),
               "Sending message with data length above max");
}

}  // namespace
}  // namespace thraxel::gen2
