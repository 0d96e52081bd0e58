/*
 * Runs one gen2 port with two threads. The reader feeds each read chunk through Receiver into the
 * frame state machine and the Dispatcher. The writer hands queued WriteJobs to the port one at a
 * time while SendMsg waits on their state. Command methods send with SendMsg, then block on the
 * mailbox set until their case, an error or the deadline. Start builds everything the threads
 * touch before they run, and Close ends it all once, from any thread.
 */
#include "services/hardware/protocol/gen2/link/handler.h"

#include <fmt/format.h>

#include <cstdio>

#include "resources/log.h"
#include "resources/recovering_stream.h"
#include "services/hardware/protocol/gen2/link/frame.h"
#include "services/hardware/protocol/gen2/link/message_codes.h"

namespace thraxel::gen2 {
namespace {

using Clock = std::chrono::steady_clock;

// Reads of up to this many bytes per call.
constexpr std::size_t kReadChunk = 32767;

// Messages for the operator's console, outside the log.
void PrintLine(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Connects the frame state machine to the dispatch and the handler's reports.
class Handler::Receiver final : public FrameReceiver::Sink {
 public:
  // The frame machine reports back to this object, and the dispatcher's problems are offered
  // through the handler's SendError.
  explicit Receiver(Handler& handler)
      : handler_(&handler),
        frames_(*this),
        dispatcher_(
            handler.path_, handler.boxes_, [h = &handler](Error e) { h->SendError(std::move(e)); },
            handler.options_.sensorDataWait) {}

  void Feed(std::span<const uint8_t> bytes) {
    frames_.Feed(bytes);
    // Dropped counts are drained after each chunk and moved under the handler's mutex, where the
    // periodic report picks them up.
    if (const uint64_t dropped = frames_.TakeDroppedBytes(); dropped > 0) handler_->AddDroppedBytes(dropped);
  }

  void OnFrame(uint16_t code, std::span<const uint8_t> body) override { dispatcher_.Dispatch(code, body); }
  void OnBodyTooLong() override { handler_->SendError(Error("body length exceeds max allowed length")); }
  // A bad checksum is only logged; its bytes are still counted as dropped by the frame machine.
  void OnInvalidChecksum() override { LOG("{}: INVALID CHECKSUM, rejecting some data!", handler_->path_); }

 private:
  Handler* handler_;
  FrameReceiver frames_;
  Dispatcher dispatcher_;
};

// The writer moves a job from kQueued to kWriting to kDone; SendMsg marks a job still kQueued at
// its deadline as kAbandoned, and the writer then skips it. Every change happens under
// writeMutex_.
struct Handler::WriteJob {
  enum class State { kQueued, kWriting, kDone, kAbandoned };
  std::vector<uint8_t> frame;
  State state = State::kQueued;
  Status result;
};

Handler::Handler(std::string path, std::unique_ptr<resources::ByteStream> port, HandlerOptions options)
    : path_(std::move(path)), options_(std::move(options)), rwc_(resources::NewRrwc(std::move(port))) {}

void Handler::Start() {
  // Everything the tasks may touch is set up before they start: a port that
  // fails at once makes the reader close the handler right away.
  receiver_ = std::make_unique<Receiver>(*this);
  droppedBytesTimer_ = Scheduler::Shared().Every(options_.droppedBytesReportPeriod, [this] { ReportDroppedBytes(); });
  initDone_ = true;
  LOG("{}: PORT OPEN", path_);
  writer_ = std::jthread([this](std::stop_token stop) { WriteLoop(stop); });
  reader_ = std::jthread([this](std::stop_token stop) { ReceiveLoop(stop); });
}

Handler::~Handler() {
  // Close cancels the report timer and ends the tasks, here or on the reader's
  // side (which is joined below).
  Close();
  if (reader_.joinable()) {
    // Joining a thread from itself throws, so a handler destroyed during its reader's own dispatch
    // lets that thread run out instead.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();  // destroyed from its own dispatch: it ends right after
    } else {
      reader_.join();
    }
  }
}

Result<std::unique_ptr<Handler>> NewHandler(const std::string& path, HandlerOptions options) {
  auto port = options.open(path);
  if (!port) return port.error();
  return NewHandler(path, std::move(port).value(), std::move(options));
}

Result<std::unique_ptr<Handler>> NewHandler(const std::string& path, std::unique_ptr<resources::ByteStream> port,
                                            HandlerOptions options) {
  std::unique_ptr<Handler> handler(new Handler(path, std::move(port), std::move(options)));
  handler->Start();
  return handler;
}

// ---------------------------------------------------------------- receiving

void Handler::ReceiveLoop(std::stop_token stop) {
  // Recorded so that Close, when the reader itself calls it after a read error, skips joining this
  // thread.
  readerId_.store(std::this_thread::get_id());
  std::vector<uint8_t> buffer(kReadChunk);
  while (!stop.stop_requested()) {
    auto n = rwc_->Read(buffer);
    // A read of zero bytes counts as a failure, which ends the loop instead of spinning on an
    // empty port.
    if (n.ok() && *n == 0) n = Error("port returned no data");
    if (!n.ok()) {
      // Close fires closed_ before closing the port, so the read error it causes ends the loop
      // quietly and leaves failure_ empty.
      if (Closed()) return;  // the port was closed on purpose
      LOG("{}: handler got read error, stopping read loop: {}", path_, n.Message());
      Error failure("hardware communication error: " + n.Message());
      {
        // Stored before it is offered, so Failure() returns it even when nobody listens for
        // errors.
        MonitoredLock guard(mutex_);
        failure_ = failure;
      }
      SendError(std::move(failure));
      Close();
      return;
    }
    receiver_->Feed(std::span<const uint8_t>(buffer.data(), *n));
  }
}

void Handler::AddDroppedBytes(uint64_t n) {
  MonitoredLock guard(mutex_);
  droppedBytes_ += n;
}

// The count is swapped out under the lock and logged outside it; with nothing dropped, nothing is
// logged.
void Handler::ReportDroppedBytes() {
  uint64_t dropped = 0;
  {
    MonitoredLock guard(mutex_);
    dropped = droppedBytes_;
    droppedBytes_ = 0;
  }
  if (dropped > 0) LOG("Gen.2 protocol dropped {} bytes", dropped);
}

void Handler::SendError(Error error) {
  // Offer never waits: the error is logged when a listener took it or none was there, and is
  // silently lost when the error stream is closed.
  switch (boxes_.errors.Offer(error)) {
    case ErrorStream::Offered::kTaken:
      LOG("{}", error.Message());
      break;
    case ErrorStream::Offered::kClosed:
      break;
    case ErrorStream::Offered::kNoListener:
      LOG("No error listener. Cannot send error: {}", error.Message());
      break;
  }
}

// ---------------------------------------------------------------- sending

void Handler::SendMsg(uint16_t code, std::span<const uint8_t> body) {
  if (body.size() > kMaxBodyLength) log::Panic("Sending message with data length above max");
  // Shared because the job outlives this call when the wait times out while the writer holds it.
  auto job = std::make_shared<WriteJob>();
  job->frame = EncodeFrame(code, body);
  const auto deadline = Clock::now() + options_.writeTimeout;
  bool done = false;
  bool closed = false;
  Status result;
  {
    MonitoredLock guard(writeMutex_);
    // writerEnded_ is set by the writer as it leaves, after which nothing would ever take the job.
    if (writerEnded_) {
      closed = true;  // nothing takes frames any more
    } else {
      writeQueue_.push_back(job);
      writeChanged_.notify_all();
      // All senders share one condition, so each loops until its own job is kDone or its deadline
      // passes.
      while (job->state != WriteJob::State::kDone) {
        if (writeChanged_.wait_until(writeMutex_, deadline) == std::cv_status::timeout) break;
      }
      // A job found kWriting at the deadline is left to finish; its result is never seen and the
      // caller gets only the timeout line.
      done = job->state == WriteJob::State::kDone;
      if (done) {
        result = job->result;
      } else if (job->state == WriteJob::State::kQueued) {
        // Never started: a command reported as not sent must not reach the board later.
        job->state = WriteJob::State::kAbandoned;
      }
    }
  }
  if (closed) {
    PrintLine(path_ + ": error while sending: port is closed");
    return;
  }
  if (!done) {
    PrintLine(path_ + ": timed out");
    return;
  }
  // Only a failed or short write is also offered as an error; a closed port or a timeout is just
  // printed, and nothing is returned to the caller.
  if (!result.ok()) {
    PrintLine(path_ + ": error while sending: " + result.Message());
    SendError(result.error());
  }
}

void Handler::WriteLoop(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<WriteJob> job;
    {
      MonitoredLock guard(writeMutex_);
      // The wait returns when the queue has a job or stop is requested; jobs still queued after a
      // stop are taken first, and only an empty queue ends the loop.
      writeChanged_.wait(writeMutex_, stop, [&] { return !writeQueue_.empty(); });
      if (writeQueue_.empty()) {  // stop requested
        writerEnded_ = true;
        return;
      }
      job = std::move(writeQueue_.front());
      writeQueue_.pop_front();
      // A job its sender abandoned is dropped unwritten, so a command reported as timed out never
      // reaches the board.
      if (job->state == WriteJob::State::kAbandoned) continue;
      job->state = WriteJob::State::kWriting;
    }
    auto written = rwc_->Write(job->frame);
    Status result;
    if (!written.ok()) {
      result = written.error();
    } else if (*written != job->frame.size()) {
      result = Error(fmt::format("short write: {} of {} bytes", *written, job->frame.size()));
    }
    {
      MonitoredLock guard(writeMutex_);
      job->result = std::move(result);
      job->state = WriteJob::State::kDone;
    }
    writeChanged_.notify_all();
  }
}

// ---------------------------------------------------------------- closing

void Handler::Close() {
  // Only the first caller goes on; a later or concurrent call returns at once, possibly before the
  // first has finished.
  if (closeStarted_.exchange(true)) return;
  // Set before the port closes so the reader can tell the resulting read error from a lost port.
  closed_.Set();
  boxes_.set.Close();
  droppedBytesTimer_.Cancel();
  if (Status st = rwc_->Close(); !st.ok()) LOG("{}: error while closing port: {}", path_, st.Message());
  // Both tasks end with the port: the closed port wakes a read or a write in
  // progress, and the writer leaves its wait when asked to stop. The reader
  // that closes the handler itself (after a read error) returns right after.
  writer_.request_stop();
  writeChanged_.notify_all();
  if (writer_.joinable()) writer_.join();
  // When the reader itself closes the handler it is not joined; it returns right after.
  if (std::this_thread::get_id() != readerId_.load()) {
    reader_.request_stop();
    if (reader_.joinable()) reader_.join();
  }
  if (options_.closeSettleTime.count() > 0) std::this_thread::sleep_for(options_.closeSettleTime);
  LOG("{}: PORT CLOSED", path_);
}

std::optional<Error> Handler::Failure() const {
  MonitoredLock guard(mutex_);
  return failure_;
}

// ---------------------------------------------------------------- waiting

Status Handler::WaitAppOkUntil(Clock::time_point deadline) {
  // Errors are taken before appOk, so when both are waiting the error is returned and the appOk is
  // not taken.
  auto outcome = boxes_.set.Await(
      deadline,
      [&](const MailboxSet::Held& held) -> std::optional<Status> {
        if (auto e = boxes_.errors.Take(held)) return Status(std::move(*e));
        if (boxes_.appOk.Take(held)) return OkStatus();
        return std::nullopt;
      },
      MailboxSet::kListenForErrors);
  if (!outcome) return Error("timeout while waiting for appOk");
  return *outcome;
}

Status Handler::WaitAppOk() { return WaitAppOkUntil(Clock::now() + options_.ackTimeout); }

Status Handler::WaitAppOkCustomTimeout(Duration timeout) {
  LOG("Waiting for APP ok with custom timeout");
  Status st = WaitAppOkUntil(Clock::now() + timeout);
  if (st.ok()) LOG("APP ok received");
  return st;
}

Status Handler::WaitUpgOkUntil(Clock::time_point deadline) {
  auto outcome = boxes_.set.Await(
      deadline,
      [&](const MailboxSet::Held& held) -> std::optional<Status> {
        if (auto e = boxes_.errors.Take(held)) return Status(std::move(*e));
        if (boxes_.upgOk.Take(held)) return OkStatus();
        if (boxes_.upgError.Take(held)) return Status(Error("UPG error instead of UPGOK"));
        return std::nullopt;
      },
      MailboxSet::kListenForErrors);
  if (!outcome) return Error("timeout while waiting for upgOk");
  if (outcome->ok()) LOG("Got UPG ok");
  return *outcome;
}

Status Handler::WaitUpgOk() { return WaitUpgOkUntil(Clock::now() + options_.ackTimeout); }

Status Handler::WaitUpgOkCustomTimeout(Duration timeout) {
  LOG("Waiting for UPG ok with long timeout");
  return WaitUpgOkUntil(Clock::now() + timeout);
}

// Sends nothing, so the caller sends the request first; no error mailbox is checked, so only the
// firmware answer or the timeout ends the wait.
Result<std::array<uint8_t, 4>> Handler::WaitAckFirmware() {
  auto version = boxes_.set.Await(Clock::now() + options_.ackTimeout,
                                  [&](const MailboxSet::Held& held) { return boxes_.ackFirmwareVersion.Take(held); });
  if (!version) return Error("timeout while waiting for ack firmware");
  return *version;
}

Result<bool> Handler::IsBootloader() {
  // SendMsg returns nothing, so a failed send shows here only as the timeout below.
  SendMsg(msgGenCmdAck);
  auto answer =
      boxes_.set.Await(Clock::now() + options_.ackTimeout, [&](const MailboxSet::Held& held) -> std::optional<bool> {
        if (boxes_.upgOk.Take(held)) return true;
        if (boxes_.appOk.Take(held)) return false;
        return std::nullopt;
      });
  if (!answer) return Error("timeout while waiting for either APP_OK or UPG_OK ack");
  return *answer;
}

Result<std::map<uint32_t, uint32_t>> Handler::ListParameters() {
  using Answer = Result<std::map<uint32_t, uint32_t>>;
  SendMsg(msgAppCmdListParams);
  auto answer =
      boxes_.set.Await(Clock::now() + options_.listTimeout, [&](const MailboxSet::Held& held) -> std::optional<Answer> {
        if (auto p = boxes_.receivedParameters.Take(held)) return Answer(std::move(*p));
        if (boxes_.upgError.Take(held)) {
          return Answer(
              Error("received UpgError while getting parameters from the firmware. Maybe the "
                    "requested parameters don't exist"));
        }
        return std::nullopt;
      });
  Answer result = answer ? std::move(*answer) : Answer(Error("timeout while waiting for parameters from the firmware"));
  if (!result.ok()) LOG("{}", result.Message());
  return result;
}

Status Handler::ClearParameters() {
  LOG("Clear parameters from firmware:");
  SendMsg(msgAppCmdClearParams);
  // The clear waits for appOk with its own limit, 20 s by default, instead of ackTimeout.
  return WaitAppOkCustomTimeout(options_.clearParamsTimeout);
}

Result<std::vector<decoder::InputDefinition>> Handler::ListInputs() {
  SendMsg(msgAppCmdListInputs);
  // Only the decoded list or the timeout ends this wait; an upgError does not.
  auto inputs = boxes_.set.Await(Clock::now() + options_.listTimeout, [&](const MailboxSet::Held& held) {
    return boxes_.receivedInputDefinitions.Take(held);
  });
  if (!inputs) return Error("timeout while waiting for list of inputs from the firmware");
  return std::move(*inputs);
}

Result<std::vector<decoder::OutputDefinition>> Handler::ListOutputs() {
  SendMsg(msgAppCmdListOutputs);
  auto outputs = boxes_.set.Await(Clock::now() + options_.listTimeout, [&](const MailboxSet::Held& held) {
    return boxes_.receivedOutputDefinitions.Take(held);
  });
  if (!outputs) return Error("timeout while waiting for list of outputs from the firmware");
  return std::move(*outputs);
}

// Sends nothing; it waits for the protocols-updated answer to a command sent by the caller.
Result<std::vector<decoder::ProtocolUpdate>> Handler::WaitProtocolsUpdated() {
  auto updates = boxes_.set.Await(Clock::now() + options_.listTimeout, [&](const MailboxSet::Held& held) {
    return boxes_.receivedProtocolsUpdated.Take(held);
  });
  if (!updates) return Error("timeout while waiting for protocols update ACK");
  return std::move(*updates);
}

}  // namespace thraxel::gen2
