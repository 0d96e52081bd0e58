/*
 * Keeps one protobuf system description behind a mutex. Each setter wraps its edit in Change,
 * which counts a real change and then fires the observable outside the lock. Board, input, output
 * and powertrain lists are matched by path or id: an equal entry is left alone, a differing one is
 * overwritten in place and an unknown one is appended. Snapshot copies the description under the
 * lock and stamps the copy with the current wall-clock time.
 */
#include "services/recording/system_snapshot.h"

#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <utility>

#include "services/recording/timestamp_conversion.h"

namespace thraxel::recording {
namespace {

using google::protobuf::util::MessageDifferencer;

// Both the board serial number and the id must agree, so the same id on another board is a
// different input.
bool SameInputID(const ::benchmark::InputID& a, const ::benchmark::InputID& b) {
  return a.board_serial_number() == b.board_serial_number() && a.id() == b.id();
}

bool SameOutputID(const ::benchmark::OutputID& a, const ::benchmark::OutputID& b) {
  return a.board_serial_number() == b.board_serial_number() && a.id() == b.id();
}

// Replaces the entry with the same key as `value`, or appends `value`. True
// when the list changed.
template <typename Message, typename SameKey>
bool Upsert(google::protobuf::RepeatedPtrField<Message>& list, const Message& value, SameKey sameKey) {
  // Only the first entry with a matching key is examined; a later entry with a duplicate key is
  // never touched.
  for (Message& entry : list) {
    if (!sameKey(entry, value)) continue;
    // Comparing whole messages keeps a repeated set with identical content from counting as a
    // change or notifying watchers.
    if (MessageDifferencer::Equals(entry, value)) return false;
    entry = value;
    return true;
  }
  *list.Add() = value;
  return true;
}

class SystemImpl final : public System {
 public:
  void SetBoard(const ::benchmark::Board& board) override {
    Change([&](::benchmark::System& sys) {
      return Upsert(*sys.mutable_boards(), board,
                    [](const ::benchmark::Board& a, const ::benchmark::Board& b) { return a.path() == b.path(); });
    });
  }

  void SetInput(const ::benchmark::Input& input) override {
    Change([&](::benchmark::System& sys) {
      return Upsert(*sys.mutable_inputs(), input, [](const ::benchmark::Input& a, const ::benchmark::Input& b) {
        return SameInputID(a.id(), b.id());
      });
    });
  }

  void SetOutput(const ::benchmark::Output& output) override {
    Change([&](::benchmark::System& sys) {
      return Upsert(*sys.mutable_outputs(), output, [](const ::benchmark::Output& a, const ::benchmark::Output& b) {
        return SameOutputID(a.id(), b.id());
      });
    });
  }

  void SetPowertrain(const ::benchmark::Powertrain& powertrain) override {
    Change([&](::benchmark::System& sys) {
      return Upsert(
          *sys.mutable_powertrains(), powertrain,
          [](const ::benchmark::Powertrain& a, const ::benchmark::Powertrain& b) { return a.id() == b.id(); });
    });
  }

  void SetTransformations(const std::vector<::benchmark::Transformation>& transformations) override {
    Change([&](::benchmark::System& sys) {
      auto& stored = *sys.mutable_transformations();
      // The lengths are compared first, and the loop stops at the first difference. For example,
      // three stored and three new entries that differ only at index 1 compare two elements and
      // then replace all three.
      bool same = static_cast<std::size_t>(stored.size()) == transformations.size();
      for (std::size_t i = 0; same && i < transformations.size(); ++i) {
        same = MessageDifferencer::Equals(stored[static_cast<int>(i)], transformations[i]);
      }
      if (same) return false;
      stored.Clear();
      for (const auto& transformation : transformations) *stored.Add() = transformation;
      return true;
    });
  }

  void SetDebug(bool debug) override {
    Change([&](::benchmark::System& sys) {
      if (sys.debug() == debug) return false;
      sys.set_debug(debug);
      return true;
    });
  }

  void SetDeveloper(bool developer) override {
    Change([&](::benchmark::System& sys) {
      if (sys.developer() == developer) return false;
      sys.set_developer(developer);
      return true;
    });
  }

  void SetLowPassFilter(float cutoffHz) override {
    Change([&](::benchmark::System& sys) {
      // A NaN compares unequal, so it always counts as a change.
      if (sys.low_pass_filter_cutoff_hz() == cutoffHz) return false;
      sys.set_low_pass_filter_cutoff_hz(cutoffHz);
      return true;
    });
  }

  ::benchmark::System Snapshot() const override {
    ::benchmark::System copy;
    {
      MonitoredLock guard(mutex_);
      copy = sys_;
    }
    // The timestamp is set on the copy after the lock is released, so the stored description keeps
    // none of its own and a new timestamp never counts as a change.
    ToProto(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
            copy.mutable_timestamp());
    return copy;
  }

  uint64_t ChangeCount() const override {
    MonitoredLock guard(mutex_);
    return changes_;
  }

  std::shared_ptr<observer::Watcher> WatchChanges(int maxRate, const std::string& alias) override {
    return changed_->Watch(maxRate, alias);
  }

 private:
  // Applies `edit` under the lock; notifies after releasing it when the edit
  // reports a change.
  template <typename Edit>
  void Change(Edit edit) {
    bool changed = false;
    {
      MonitoredLock guard(mutex_);
      changed = edit(sys_);
      // changes_ rises by one for each edit that reported a change, matching the number of Updated
      // calls.
      if (changed) ++changes_;
    }
    // Updated runs after the guard is gone, so the mutex is never held while the observable does
    // its work.
    if (changed) changed_->Updated();
  }

  const std::shared_ptr<observer::Observable> changed_ = observer::NewObservable();
  mutable MonitoredMutex mutex_;
  ::benchmark::System sys_;
  uint64_t changes_ = 0;
};

}  // namespace

// Each call returns an independent description with no entries, a change count of zero and its own
// observable.
std::shared_ptr<System> NewSystem() { return std::make_shared<SystemImpl>(); }

}  // namespace thraxel::recording
