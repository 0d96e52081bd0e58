#include "resources/monitored_mutex.h"

#include <fmt/format.h>
#include <time.h>

#include "resources/duration_format.h"
#include "resources/log.h"
#include "resources/scheduler.h"

namespace thraxel {
namespace {

// Holds are reported per whole second: a tenth of one is precise enough.
constexpr std::chrono::milliseconds kScanPeriod{100};
constexpr int64_t kSecondNs = 1000000000;

int64_t NowNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kSecondNs + ts.tv_nsec;
}

// The coarse clock costs a few nanoseconds; its resolution (a few ms) only makes
// the reported hold times a little longer, never shorter.
int64_t CoarseNowNs() { return NowNs(CLOCK_MONOTONIC_COARSE); }
int64_t FineNowNs() { return NowNs(CLOCK_MONOTONIC); }

}  // namespace

// Keeps the list of live monitored mutexes and reports long holds.
class LockSupervisor {
 public:
  static LockSupervisor& Instance() {
    static LockSupervisor* instance = new LockSupervisor();  // lives as long as the process
    return *instance;
  }

  void Add(MonitoredMutex* m) {
    std::lock_guard guard(registry_);
    m->next_ = head_;
    if (head_) head_->prev_ = m;
    head_ = m;
    if (!started_) {
      started_ = true;
      // Never cancelled: the supervisor lives as long as the process.
      // On the beat the 100 Hz jobs share (catching up is harmless here).
      scan_ = Scheduler::Shared().Every(
          kScanPeriod, [this] { Scan(); }, RateLimiter::CatchUp::kAllowed);
    }
  }

  void Remove(MonitoredMutex* m) {
    std::lock_guard guard(registry_);
    if (m->prev_) m->prev_->next_ = m->next_;
    if (m->next_) m->next_->prev_ = m->prev_;
    if (head_ == m) head_ = m->next_;
  }

  template <typename Fn>
  void ForEachHeld(Fn fn) {
    std::lock_guard guard(registry_);
    int64_t now = FineNowNs();
    for (MonitoredMutex* m = head_; m; m = m->next_) {
      uint64_t before = m->sequence_.load(std::memory_order_acquire);
      if ((before & 1) == 0) continue;
      // Release stores and acquire loads of the holder's fields keep the
      // second sequence read after them (free on x86).
      const char* file = m->file_.load(std::memory_order_acquire);
      uint32_t line = m->line_.load(std::memory_order_acquire);
      int64_t since = m->sinceNs_.load(std::memory_order_acquire);
      if (m->sequence_.load(std::memory_order_acquire) != before) continue;
      fn(*m, before, fmt::format("{} line {}", file ? file : "?", line), std::chrono::nanoseconds(now - since));
    }
  }

 private:
  void Scan() {
    std::vector<std::string> lines;
    ForEachHeld([&](MonitoredMutex& m, uint64_t sequence, std::string location, std::chrono::nanoseconds held) {
      if (m.reportedSequence_ != sequence) {
        m.reportedSequence_ = sequence;
        m.reports_ = 0;
      }
      int64_t due = held.count() / kSecondNs;
      if (due > m.reports_) {
        m.reports_ = due;
        lines.push_back(fmt::format("Locked in: {} for {}", location, FormatDuration(held)));
      }
    });
    for (const auto& line : lines) LOG("{}", line);
  }

  std::mutex registry_;
  MonitoredMutex* head_ = nullptr;
  bool started_ = false;
  Timer scan_;
};

MonitoredMutex::MonitoredMutex() { LockSupervisor::Instance().Add(this); }

MonitoredMutex::~MonitoredMutex() { LockSupervisor::Instance().Remove(this); }

void MonitoredMutex::Acquired(const SourceLocation& where) {
  uint64_t s = sequence_.load(std::memory_order_relaxed);
  file_.store(where.file_name(), std::memory_order_release);
  line_.store(where.line(), std::memory_order_release);
  sinceNs_.store(CoarseNowNs(), std::memory_order_release);
  sequence_.store(s + 1, std::memory_order_release);
}

void MonitoredMutex::Lock(SourceLocation where) {
  mutex_.lock();
  Acquired(where);
}

bool MonitoredMutex::TryLock(SourceLocation where) {
  if (!mutex_.try_lock()) return false;
  Acquired(where);
  return true;
}

void MonitoredMutex::Unlock() {
  uint64_t s = sequence_.load(std::memory_order_relaxed);
  if ((s & 1) == 0) log::Panic("Implementation error, lockStr should not be empty");
  sequence_.store(s + 1, std::memory_order_release);
  mutex_.unlock();
}

std::vector<MonitoredMutex::HeldLock> MonitoredMutex::Held() {
  std::vector<HeldLock> held;
  LockSupervisor::Instance().ForEachHeld(
      [&](MonitoredMutex&, uint64_t, std::string location, std::chrono::nanoseconds d) {
        held.push_back({std::move(location), d});
      });
  return held;
}

}  // namespace thraxel
