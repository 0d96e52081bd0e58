#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "apis/v1/server/watch_stream.h"
#include "managers/core/watcher/listener.h"
#include "resources/log.h"
#include "resources/scheduler.h"

namespace thraxel::apis::v1 {

struct ListenerFeedOptions {
  // Writes "Error sending stream: ..." when the stream no longer takes messages
  // (the client cancelled or went away).
  bool logSendErrors = true;
  // Where the draining jobs run; null: the shared scheduler.
  Scheduler* scheduler = nullptr;
};

// Feeds a watch stream from a listener of the core manager without a thread of
// its own: each time the listener has something, one scheduler job takes every
// waiting value, converts it and queues it on the stream (queuing never
// blocks). Jobs of one feed never overlap, so messages keep the listener's
// order. The stream ends without error when the listener's stream ends; the
// listener is closed when the stream ends for any reason.
//
// Returns the feed's cancel function for WatchStream<Message>::Start:
//   return WatchStream<pb::Board>::Start(context, [&](auto sink) {
//     return FeedFromListener<core::BoardPtr>(manager.WatchBoards(), sink, convert);
//   });
template <typename Value, typename Message>
class ListenerFeed final : public std::enable_shared_from_this<ListenerFeed<Value, Message>> {
 public:
  using Convert = std::function<Message(const Value&)>;

  static typename WatchStream<Message>::Cancel Start(std::shared_ptr<watcher::Listener<Value>> listener,
                                                     std::shared_ptr<StreamSink<Message>> sink, Convert convert,
                                                     ListenerFeedOptions options = {}) {
    auto feed = std::shared_ptr<ListenerFeed>(
        new ListenerFeed(std::move(listener), std::move(sink), std::move(convert), options));
    feed->listener_->Stream().OnReady([weak = feed->weak_from_this()] {
      if (auto alive = weak.lock()) alive->Wake();
    });
    return [feed] { feed->Stop(); };
  }

 private:
  ListenerFeed(std::shared_ptr<watcher::Listener<Value>> listener, std::shared_ptr<StreamSink<Message>> sink,
               Convert convert, ListenerFeedOptions options)
      : listener_(std::move(listener)),
        sink_(std::move(sink)),
        convert_(std::move(convert)),
        options_(options),
        scheduler_(options.scheduler != nullptr ? *options.scheduler : Scheduler::Shared()) {}

  // Runs on the delivering task: only schedules a drain, unless one is pending.
  void Wake() {
    if (wakeups_.fetch_add(1) == 0) {
      scheduler_.PostNamed("watch stream feed", [self = this->shared_from_this()] { self->Drain(); });
    }
  }

  void Drain() {
    int seen = wakeups_.load();
    for (;;) {
      if (stopped_.load()) return;  // wakeups_ stays raised: no further drains
      auto& stream = listener_->Stream();
      while (std::optional<Value> value = stream.TryReceive()) {
        if (!sink_->Send(convert_(*value))) {
          if (options_.logSendErrors)
            LOG("Error sending stream: {}", "the stream was cancelled or its client has gone");
          Stop();
          return;
        }
      }
      if (stream.Ended()) {
        sink_->Close(OkStatus());
        Stop();
        return;
      }
      // Another wake-up came while draining: drain again, else done.
      const int left = wakeups_.fetch_sub(seen) - seen;
      if (left == 0) return;
      seen = left;
    }
  }

  void Stop() {
    stopped_.store(true);
    listener_->Close();
  }

  const std::shared_ptr<watcher::Listener<Value>> listener_;
  const std::shared_ptr<StreamSink<Message>> sink_;
  const Convert convert_;
  const ListenerFeedOptions options_;
  Scheduler& scheduler_;
  std::atomic<int> wakeups_{0};
  std::atomic<bool> stopped_{false};
};

template <typename Value, typename Message>
typename WatchStream<Message>::Cancel FeedFromListener(std::shared_ptr<watcher::Listener<Value>> listener,
                                                       std::shared_ptr<StreamSink<Message>> sink,
                                                       typename ListenerFeed<Value, Message>::Convert convert,
                                                       ListenerFeedOptions options = {}) {
  return ListenerFeed<Value, Message>::Start(std::move(listener), std::move(sink), std::move(convert), options);
}

}  // namespace thraxel::apis::v1
