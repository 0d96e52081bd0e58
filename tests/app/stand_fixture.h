// A test stand on one machine: the built thraxel-core driving emulated gen2
// boards on pseudo-terminals, reached over TCP with the generated stubs as the
// desktop client reaches it.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "tools/gen2-board-emulator/emulator.h"
#include "tools/gen2-board-emulator/payloads.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"

namespace thraxel::app {

namespace pb = ::zelkorrobotics::thraxel::v1;

// The default emulated board: sensor 1 measures thrust (FORCE_FZ), output 1 is
// an ESC on 50 Hz PWM whose cutoff target is 1000.
inline constexpr uint8_t kThrustInput = 1;
// Sensor 5 measures rotation speed; its emulated noise at rest dips below the
// input's range, so the tests hold it at a steady reading.
inline constexpr uint8_t kRotationInput = 5;
inline constexpr uint8_t kEscOutput = 1;
inline constexpr float kEscCutoffValue = 1000;

// One emulated board behind a link whose path the Core polls, with every
// output-target command it received.
class StandBoard {
 public:
  explicit StandBoard(std::string link) : link_(std::move(link)) {}
  // The emulator goes first: its threads call the probe, which uses the rest.
  ~StandBoard() { emulator_.reset(); }
  StandBoard(const StandBoard&) = delete;
  StandBoard& operator=(const StandBoard&) = delete;

  // Starts the emulator on the link (the port appears for the Core); false,
  // with a test failure, when it cannot.
  bool Start();
  bool Started() const { return emulator_ != nullptr; }
  emulator::Emulator& Emulator() { return *emulator_; }

  const std::string& Path() const { return link_; }
  std::string Name() const { return "/boards/" + link_; }
  std::string OutputName(uint8_t output) const { return Name() + "/outputs/" + std::to_string(output); }
  std::string InputName(uint8_t input) const { return Name() + "/inputs/" + std::to_string(input); }

  // The output-target commands for `output` received so far, oldest first.
  std::vector<emulator::TargetCommand> Targets(uint8_t output) const;
  // The index in Targets(output) of the first command at or after `from`
  // matching `active` and `value`, once one has arrived (nullopt after the
  // hang limit).
  std::optional<std::size_t> WaitForTarget(uint8_t output, bool active, float value, std::size_t from = 0) const;
  // The timed entries for `output` uploaded so far, in the order received.
  std::vector<emulator::TimedEntry> TimedEntries(uint8_t output) const;
  // Waits until at least `count` timed entries for `output` have arrived; the
  // entries received by then (fewer after the hang limit).
  std::vector<emulator::TimedEntry> WaitForTimedEntries(uint8_t output, std::size_t count) const;

 private:
  const std::string link_;
  std::unique_ptr<emulator::Emulator> emulator_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<emulator::TargetCommand> targets_;      // guarded by mutex_
  std::vector<emulator::SequenceCommand> sequences_;  // guarded by mutex_
};

// Nanoseconds since the epoch of an API timestamp.
int64_t Nanos(const google::protobuf::Timestamp& t);

class StandTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Prepares `count` boards (not started) on links in a folder of their own.
  void AddBoards(int count);
  StandBoard& Board(int index) { return *boards_.at(static_cast<std::size_t>(index)); }

  // The Core's working folder, to prepare before StartCore.
  const std::filesystem::path& CoreFolder() const { return cwd_.Path(); }
  // Starts the Core polling the links of every board added (started or not)
  // and connects the stub. Fails the test when the Core does not come up.
  void StartCore();
  thraxel::testing::Subprocess& CoreProcess() { return *core_; }
  // Starts the Core again on the same working folder and links (killing the
  // running one first, if it still runs). The heartbeat is stopped: start it
  // again. The log of the earlier runs stays readable through EarlierLog().
  void RestartCore();
  const std::string& EarlierLog() const { return earlierLog_; }
  pb::Thraxel::Stub& Api() { return *stub_; }
  std::shared_ptr<grpc::Channel> Channel() { return channel_; }
  // The Core's process ID, found among this process's children.
  pid_t CorePid() const;
  // The Core's thread count; -1 when it cannot be read.
  int CoreThreads() const;
  // The Core's threads by name (an unnamed thread carries the program's name).
  std::map<std::string, int> CoreThreadNames() const;
  std::string Log() const { return core_->Stderr(); }
  std::size_t CountInLog(const std::string& text) const;

  // A client calling GetServerStatus every `period` until stopped.
  void StartHeartbeat(std::chrono::milliseconds period = std::chrono::milliseconds(300));
  void StopHeartbeat();
  // When the last GetServerStatus of the heartbeat was answered.
  std::chrono::steady_clock::time_point LastHeartbeat() const;

  // Waits until the board is listed ready. A board whose connection failed is
  // plugged in again once: the handshake allows the board a tenth of a second
  // per answer, which an emulator on a loaded machine can miss.
  bool WaitForBoardReady(StandBoard& board);
  // Waits until the board is ready and its output is listed, open, with its
  // cutoff target.
  bool WaitForOutput(StandBoard& board, uint8_t output);
  // Waits until every started board is ready and the synchronisation of the
  // boards' clocks, which the Core runs a second after a board became ready,
  // has succeeded or failed. Outputs
  // driven after this do not meet a cutoff for a board that just connected:
  // the Core handles a board's arrival shortly after it has shown the board's
  // outputs.
  bool WaitForBoardsSettled();

  grpc::Status SetOutputTarget(StandBoard& board, uint8_t output, bool active, float value);
  // Sets the output active at `value` and waits until the board received it.
  // The index of that command in the board's Targets(output); nullopt on failure.
  std::optional<std::size_t> Drive(StandBoard& board, uint8_t output, float value);
  grpc::Status SetUserMax(StandBoard& board, uint8_t input, float max, pb::Input* updated = nullptr);
  grpc::Status ClearCutoff();
  pb::Core GetCore();
  // Waits until the core reports a cutoff; its condition, or nullopt.
  std::optional<pb::CutoffCondition> WaitForCutoff();

  // The latest sample of every signal, by signal name; empty when the call fails.
  std::map<std::string, pb::Sample> LatestSamples();
  // Waits until the latest sample of `signal` satisfies `accept`; that sample,
  // or nullopt after the hang limit.
  std::optional<pb::Sample> WaitForSample(const std::string& signal,
                                          const std::function<bool(const pb::Sample&)>& accept);

  // The test recorder as listed.
  pb::TestRecorder Recorder();
  // UpdateTestRecorder with `values` and the mask `paths`; the recorder it
  // answered with goes to `answer`.
  grpc::Status UpdateRecorder(const pb::TestRecorder& values, std::initializer_list<const char*> paths,
                              pb::TestRecorder* answer = nullptr);
  // Takes a manual sample and waits until the recorder counts it.
  bool TakeSample();

  static void SetDeadline(grpc::ClientContext& context);
  // The board as listed, if it is.
  std::optional<pb::Board> ListedBoard(StandBoard& board);

 private:
  thraxel::testing::TempFolder cwd_{"thraxel-stand-"};
  thraxel::testing::TempFolder output_{"thraxel-stand-out-"};
  thraxel::testing::TempFolder links_{"thraxel-stand-links-"};
  std::vector<std::unique_ptr<StandBoard>> boards_;
  std::unique_ptr<thraxel::testing::Subprocess> core_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::Thraxel::Stub> stub_;
  std::string earlierLog_;

  std::thread heartbeat_;
  mutable std::mutex heartbeatMutex_;
  std::condition_variable heartbeatStop_;
  bool stopHeartbeat_ = false;                          // guarded by heartbeatMutex_
  std::chrono::steady_clock::time_point lastAnswered_;  // guarded by heartbeatMutex_
};

}  // namespace thraxel::app
