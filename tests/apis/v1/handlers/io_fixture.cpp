/*
 * Implements the hand-driven sample ticker and the in-process server fixture that the handler
 * tests share. Every registers a job under the mutex and returns a Run; stopping or destroying
 * that Run marks the job stopped. Tick calls each live job on the caller's thread while holding
 * the same mutex, so a Stop from a server thread waits until the tick is done. WaitForStarted and
 * WaitForStopped sleep on the condition variable that Every and Stop notify, which lets a test
 * keep pace with streams that start and end on server threads. IoCallsTest connects the service to
 * the ticker, starts a server and makes a stub over its in-process channel; Context gives each
 * call the hang limit as its deadline.
 */
#include "io_fixture.h"

namespace thraxel::apis::v1::testing {

class ManualTicker::Run final : public TickerRun {
 public:
  // Run holds the ticker by reference, so the ticker must outlive every Run it hands out.
  Run(ManualTicker& ticker, std::shared_ptr<Job> job) : ticker_(ticker), job_(std::move(job)) {}
  // Destroying the handle stops the job. Stop returns early for a job that is already stopped, so
  // an explicit Stop followed by destruction does no harm.
  ~Run() override { Stop(); }
  void Stop() override { ticker_.Stop(job_); }

 private:
  ManualTicker& ticker_;
  std::shared_ptr<Job> job_;
};

std::unique_ptr<TickerRun> ManualTicker::Every(std::chrono::nanoseconds period,
                                               std::function<void(resources::TimePoint)> tick) {
  // The job is shared by jobs_ and the Run. It stays in jobs_ after it stops and keeps counting
  // toward WaitForStopped.
  auto job = std::make_shared<Job>();
  job->tick = std::move(tick);
  std::lock_guard lock(mutex_);
  // Only the period of the latest Every is kept; each call overwrites the one before.
  period_ = period;
  jobs_.push_back(job);
  // Wakes any WaitForStarted caller so it can recount jobs_.
  changed_.notify_all();
  return std::make_unique<Run>(*this, job);
}

// The mutex stays locked while the callbacks run, and std::mutex is not recursive, so a tick
// callback must not call Every or Stop on this ticker.
void ManualTicker::Tick(resources::TimePoint time) {
  std::lock_guard lock(mutex_);
  for (const auto& job : jobs_) {
    if (!job->stopped) job->tick(time);
  }
}

void ManualTicker::Stop(const std::shared_ptr<Job>& job) {
  std::lock_guard lock(mutex_);
  if (job->stopped) return;
  job->stopped = true;
  // Clearing the function releases whatever its captures hold, even though the job itself stays in
  // jobs_.
  job->tick = nullptr;  // lets go of what the job held
  changed_.notify_all();
}

bool ManualTicker::WaitForStarted(std::size_t count) {
  std::unique_lock lock(mutex_);
  // wait_for with a predicate returns false when kHangLimit passes before the predicate holds.
  // Jobs are never removed, so count includes runs that have since stopped.
  return changed_.wait_for(lock, kHangLimit, [&] { return jobs_.size() >= count; });
}

bool ManualTicker::WaitForStopped(std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kHangLimit, [&] {
    std::size_t stopped = 0;
    // Counts across the whole test. After two streams have come and gone, WaitForStopped(2) holds.
    for (const auto& job : jobs_) stopped += job->stopped ? 1 : 0;
    return stopped >= count;
  });
}

std::size_t ManualTicker::Running() {
  std::lock_guard lock(mutex_);
  std::size_t running = 0;
  for (const auto& job : jobs_) running += job->stopped ? 0 : 1;
  return running;
}

std::chrono::nanoseconds ManualTicker::Period() {
  std::lock_guard lock(mutex_);
  return period_;
}

IoCallsTest::IoCallsTest() {
  // The ticker is installed before the server starts, so every stream the service opens uses it.
  service_.SetSampleTicker(ticker_);
  grpc::ServerBuilder builder;
  builder.RegisterService(&service_);
  // The generic service answers any method that service_ does not register.
  builder.RegisterCallbackGenericService(&unimplemented_);
  server_ = builder.BuildAndStart();
  // The stub talks to the server over its in-process channel, with no network port.
  stub_ = pb::Thraxel::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
}

// Shutdown runs before the members are destroyed, so no handler is still running when service_ and
// the fakes go away. The deadline cancels calls that are still pending after kHangLimit.
IoCallsTest::~IoCallsTest() { server_->Shutdown(std::chrono::system_clock::now() + kHangLimit); }

std::unique_ptr<grpc::ClientContext> IoCallsTest::Context() {
  auto context = std::make_unique<grpc::ClientContext>();
  // A new context for every call, because a grpc::ClientContext serves only one call.
  context->set_deadline(std::chrono::system_clock::now() + kHangLimit);
  return context;
}

google::protobuf::FieldMask Mask(std::initializer_list<const char*> paths) {
  google::protobuf::FieldMask mask;
  for (const char* path : paths) mask.add_paths(path);
  return mask;
}

std::string Outcome(const grpc::Status& status) {
  if (status.ok()) return "OK";
  // Non-UNKNOWN codes get a numeric prefix, so they never equal the core's plain text. NOT_FOUND
  // with "x" becomes "status 5: x".
  if (status.error_code() != grpc::StatusCode::UNKNOWN) {
    return "status " + std::to_string(status.error_code()) + ": " + status.error_message();
  }
  return status.error_message();
}

}  // namespace thraxel::apis::v1::testing
