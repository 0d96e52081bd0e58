#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "managers/core/watcher/listener_impl.h"
#include "managers/core/watcher/watch.h"
#include "managers/core/watcher/watch_log.h"
#include "resources/channel.h"

namespace thraxel::watcher {

namespace detail {

// The watch has no lock: its listeners belong to the distribution thread, and
// everyone else talks to that thread through `input_`, a hand-over channel.
template <typename T>
class WatchImpl final : public Watch<T> {
 public:
  WatchImpl() : input_(std::make_shared<Channel<Event<T>>>(0)), distribution_([input = input_] { Run(*input); }) {}
  ~WatchImpl() override { Close(); }
  WatchImpl(const WatchImpl&) = delete;
  WatchImpl& operator=(const WatchImpl&) = delete;

  void Submit(T value) override {
    if (input_->SendFor(Event<T>{std::move(value), nullptr}, kHandOverLimit)) return;
    if (input_->Closed()) return;
    LogSubmitNotTaken();
  }

  std::shared_ptr<Listener<T>> NewListener(std::vector<T> initial, const std::string& alias) override {
    auto state = std::make_shared<ListenerState<T>>(std::move(initial), alias, input_);
    state->StartInitialDeadline();
    // Taken between two values: every value submitted after this returns is
    // offered to the new listener.
    if (!input_->Send(Event<T>{std::nullopt, state})) state->EndStream();
    return std::make_shared<ListenerImpl<T>>(std::move(state));
  }

  void Close() override { input_->Close(); }

 private:
  static void Run(Channel<Event<T>>& input) {
    std::vector<std::shared_ptr<ListenerState<T>>> listeners;
    while (std::optional<Event<T>> event = input.Receive()) {
      std::erase_if(listeners, [](const auto& listener) { return listener->Closed(); });
      if (event->added) {
        listeners.push_back(std::move(event->added));
      } else if (event->value) {
        // One after the other: a blocked listener delays the others by up to 1 s.
        for (const auto& listener : listeners) listener->Deliver(*event->value);
      }
    }
    for (const auto& listener : listeners) listener->EndStream();
  }

  std::shared_ptr<Channel<Event<T>>> input_;
  std::jthread distribution_;
};

}  // namespace detail

template <typename T>
std::shared_ptr<Watch<T>> NewWatch() {
  return std::make_shared<detail::WatchImpl<T>>();
}

}  // namespace thraxel::watcher
