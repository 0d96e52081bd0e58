#pragma once

// What the benchmarks of the whole Core share: the built thraxel-core started
// on emulated ports with a client heartbeat, and figures of a process read from
// /proc.

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "tools/gen2-board-emulator/emulator.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"

namespace thraxel::bench {

namespace pb = ::zelkorrobotics::thraxel::v1;

// User plus system CPU time of a process, in seconds.
double ProcessCpuSeconds(pid_t pid);
// Its threads now.
int ProcessThreads(pid_t pid);
// Its resident memory, in kB.
long ProcessRssKb(pid_t pid);
// The anonymous part of it (heap and stacks, without the pages of the program
// and its libraries, which grow as code runs for the first time), in kB.
long ProcessAnonRssKb(pid_t pid);
// "name xN, ..." of its threads, by name.
std::string ProcessThreadNames(pid_t pid);
// How many times `what` occurs in `text`.
size_t CountText(const std::string& text, const std::string& what);

// Starts `count` emulated gen2 boards with serial numbers from `firstSerial`
// (`rateHz` 0: the full line rate) into `emulators`. Their ports,
// colon-separated, as THRAXEL_EXTRA_PORTS takes them; empty on a failure (the
// reason is printed).
std::string StartEmulators(int count, uint32_t firstSerial, double rateHz,
                           std::vector<std::unique_ptr<emulator::Emulator>>& emulators);

// One unary call with a 10 s deadline: its status, or whether it succeeded.
grpc::Status CallStatus(const std::function<grpc::Status(grpc::ClientContext*)>& call);
bool Call(const std::function<grpc::Status(grpc::ClientContext*)>& call);

// The built Core, polling only the given ports (colon-separated), in a fresh
// working folder, with a client calling GetServerStatus every 500 ms.
class CoreProcess {
 public:
  // Null when the Core did not start or its API was not found; the reason is
  // printed to stderr.
  static std::unique_ptr<CoreProcess> Start(const std::string& ports);
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  pb::Thraxel::Stub& Stub() { return *stub_; }
  pid_t Pid() const { return core_->Pid(); }
  std::string Log() const { return core_->Stderr(); }

 private:
  CoreProcess() = default;

  testing::TempFolder cwd_{"thraxel-bench-core-"};
  testing::TempFolder output_{"thraxel-bench-core-out-"};
  std::unique_ptr<testing::Subprocess> core_;
  std::unique_ptr<pb::Thraxel::Stub> stub_;
  std::atomic<bool> stop_{false};
  std::thread heartbeat_;
};

// One client watching everything: every watch stream, and the samples asked
// for every 100 ms. Runs on threads of this process (not the Core's).
class WatchEverything {
 public:
  explicit WatchEverything(pb::Thraxel::Stub& stub);
  ~WatchEverything();
  WatchEverything(const WatchEverything&) = delete;
  WatchEverything& operator=(const WatchEverything&) = delete;

  long Messages() const { return messages_; }
  long SampleGroups() const { return samples_; }

 private:
  template <typename Open>
  void Stream(Open open);

  std::atomic<bool> stop_{false};
  std::atomic<long> messages_{0};
  std::atomic<long> samples_{0};
  std::vector<std::shared_ptr<grpc::ClientContext>> contexts_;
  std::vector<std::thread> threads_;
};

}  // namespace thraxel::bench
