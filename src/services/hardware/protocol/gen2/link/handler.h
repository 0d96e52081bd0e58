#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "resources/byte_stream.h"
#include "resources/error.h"
#include "resources/monitored_mutex.h"
#include "resources/one_shot_event.h"
#include "resources/scheduler.h"
#include "services/hardware/protocol/gen2/decoder/records.h"
#include "services/hardware/protocol/gen2/link/dispatcher.h"
#include "services/hardware/protocol/gen2/link/frame_receiver.h"
#include "services/hardware/protocol/gen2/link/mailboxes.h"
#include "services/hardware/serial/serial_port.h"

namespace thraxel::gen2 {

// Time limits of the handler. The defaults are the protocol's; tests shorten or
// lengthen them.
struct HandlerOptions {
  serial::PortOpener open = serial::DefaultPortOpener();
  std::chrono::milliseconds ackTimeout{100};    // one acknowledgement
  std::chrono::milliseconds listTimeout{1000};  // a paged list, a protocols update
  std::chrono::milliseconds clearParamsTimeout{20000};
  std::chrono::milliseconds writeTimeout{1000};     // one frame handed to the port
  std::chrono::milliseconds sensorDataWait{1000};   // room in the sensor-data queue
  std::chrono::milliseconds closeSettleTime{3000};  // pause after closing the port
  std::chrono::milliseconds droppedBytesReportPeriod{1000};
};

// One opening of one gen2 serial port: receives and checks frames, dispatches
// them into mailboxes, sends framed commands and pairs commands with answers.
//
// Tasks: a receiving thread (reads the port, runs the frame state machine and
// the dispatch), a writer thread (hands each frame to the port in one write), and
// a once-a-second dropped-bytes report on the shared scheduler. Commands and
// waits run in the callers' tasks; any number of callers may use a handler at
// once. After Close (or a read failure) the handler is finished: the connection
// makes a new one to open the port again.
class Handler {
 public:
  using Duration = std::chrono::steady_clock::duration;

  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  const std::string& Path() const { return path_; }

  // Frames and writes one message, waiting at most the write time limit (1 s)
  // for the port to take it. Failures are printed and reported as errors.
  void SendMsg(uint16_t code, std::span<const uint8_t> body = {});

  // Only the first call acts: fires `closed`, closes the port, ends the
  // receiving and writer threads, waits the settle time (3 s) and logs
  // "<path>: PORT CLOSED".
  void Close();
  bool Closed() const { return closed_.IsSet(); }
  // The error that ended the handler (the port was lost), whether or not
  // anybody was listening when it was offered; none after a Close on purpose.
  std::optional<Error> Failure() const;
  const OneShotEvent& ClosedEvent() const { return closed_; }

  // Wait operations: each returns on the first of its cases.
  Status WaitAppOk();
  Status WaitAppOkCustomTimeout(Duration timeout);
  Status WaitUpgOk();
  Status WaitUpgOkCustomTimeout(Duration timeout);
  // [1 bootloader / 2 main program, major, minor, patch].
  Result<std::array<uint8_t, 4>> WaitAckFirmware();
  // Sends msgGenCmdAck: true when the bootloader answers, false for the main program.
  Result<bool> IsBootloader();
  Result<std::map<uint32_t, uint32_t>> ListParameters();
  Status ClearParameters();
  Result<std::vector<decoder::InputDefinition>> ListInputs();
  Result<std::vector<decoder::OutputDefinition>> ListOutputs();
  Result<std::vector<decoder::ProtocolUpdate>> WaitProtocolsUpdated();

  // The mailboxes, for the connection's own waits (sensor data, faults, the
  // safety switch, heartbeat and synchronisation answers, errors).
  Mailboxes& Boxes() { return boxes_; }
  const HandlerOptions& Options() const { return options_; }

 private:
  friend Result<std::unique_ptr<Handler>> NewHandler(const std::string& path,
                                                     std::unique_ptr<resources::ByteStream> port,
                                                     HandlerOptions options);

  class Receiver;
  struct WriteJob;

  Handler(std::string path, std::unique_ptr<resources::ByteStream> port, HandlerOptions options);
  void Start();

  void ReceiveLoop(std::stop_token stop);
  void WriteLoop(std::stop_token stop);
  void ReportDroppedBytes();
  void AddDroppedBytes(uint64_t n);
  // Offers the error to a waiting task without waiting (see ErrorStream).
  void SendError(Error error);

  Status WaitAppOkUntil(std::chrono::steady_clock::time_point deadline);
  Status WaitUpgOkUntil(std::chrono::steady_clock::time_point deadline);

  const std::string path_;
  const HandlerOptions options_;
  // The serial port inside the recovering stream. Set at construction and
  // never replaced; the stream itself is safe for a reader, a writer and Close.
  const std::unique_ptr<resources::ByteStream> rwc_;
  Mailboxes boxes_;
  OneShotEvent closed_;
  std::atomic<bool> closeStarted_{false};
  std::atomic<bool> initDone_{false};

  mutable MonitoredMutex mutex_;  // guards droppedBytes_ and failure_
  uint64_t droppedBytes_ = 0;
  std::optional<Error> failure_;
  // The receiving thread, once it runs: Close does not join it from itself.
  std::atomic<std::thread::id> readerId_{};

  MonitoredMutex writeMutex_;  // guards writeQueue_, writerEnded_ and the jobs' states
  std::condition_variable_any writeChanged_;
  std::deque<std::shared_ptr<WriteJob>> writeQueue_;
  bool writerEnded_ = false;

  std::unique_ptr<Receiver> receiver_;
  Timer droppedBytesTimer_;
  std::jthread writer_;
  std::jthread reader_;
};

// Opens the port `path` in the boards' serial mode and starts the handler's
// tasks; logs "<path>: PORT OPEN". Fails with the serial layer's error.
Result<std::unique_ptr<Handler>> NewHandler(const std::string& path, HandlerOptions options = {});

// The same over a port the caller opened (wrapped in the recovering stream here).
Result<std::unique_ptr<Handler>> NewHandler(const std::string& path, std::unique_ptr<resources::ByteStream> port,
                                            HandlerOptions options = {});

}  // namespace thraxel::gen2
