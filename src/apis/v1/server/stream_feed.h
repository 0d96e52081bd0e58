#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "apis/v1/server/watch_stream.h"
#include "managers/core/watcher/listener.h"
#include "resources/log.h"
#include "resources/scheduler.h"

namespace thraxel::apis::v1 {

// Feeds a server stream from a listener of the core manager without a thread
// per stream: the listener announces values (ValueStream::OnReady), and a short
// job on the shared scheduler takes what is waiting, converts it and queues it
// on the stream (which never blocks). When the listener ends, the stream ends
// without error; when the stream has ended, the listener is closed.
//
// Usage in a handler:
//   return WatchStream<pb::Input>::Start(context, StreamFeedFrom<core::InputPtr, pb::Input>(
//       manager_->WatchInputs(), [](const core::InputPtr& input) { return InputToPbInput(*input); }));
template <typename Value, typename Message>
class StreamFeed final : public std::enable_shared_from_this<StreamFeed<Value, Message>> {
 public:
  using Convert = std::function<Message(const Value&)>;

  StreamFeed(std::shared_ptr<watcher::Listener<Value>> listener, std::shared_ptr<StreamSink<Message>> sink,
             Convert convert, bool logSendErrors, Scheduler& scheduler)
      : listener_(std::move(listener)),
        sink_(std::move(sink)),
        convert_(std::move(convert)),
        logSendErrors_(logSendErrors),
        scheduler_(scheduler) {}

  // Starts the deliveries.
  void Start() {
    std::weak_ptr<StreamFeed> weak = this->weak_from_this();
    listener_->Stream().OnReady([weak] {
      if (auto feed = weak.lock()) feed->Ready();
    });
  }

  // Ends the deliveries and closes the listener. A drain job that is running
  // finishes its current message and then stops.
  void Stop() {
    stopped_.store(true);
    listener_->Close();
  }

 private:
  // Announcements are counted so that only one drain job runs at a time and an
  // announcement that arrives while it runs makes it take another pass.
  void Ready() {
    if (stopped_.load()) return;
    if (pending_.fetch_add(1) != 0) return;
    scheduler_.PostNamed("watch stream feed", [self = this->shared_from_this()] { self->Drain(); });
  }

  void Drain() {
    int passes = pending_.load();
    while (true) {
      DrainOnce();
      const int left = pending_.fetch_sub(passes) - passes;
      if (left == 0) return;
      passes = left;
    }
  }

  void DrainOnce() {
    if (stopped_.load()) return;
    auto& stream = listener_->Stream();
    while (auto value = stream.TryReceive()) {
      if (stopped_.load()) return;
      if (!sink_->Send(convert_(*value))) {
        // The client is gone; unless the stream is being stopped already.
        if (!stopped_.exchange(true) && logSendErrors_) LOG("Error sending stream: {}", "the stream has ended");
        listener_->Close();
        return;
      }
    }
    if (stream.Ended()) {
      sink_->Close(OkStatus());
      stopped_.store(true);
    }
  }

  const std::shared_ptr<watcher::Listener<Value>> listener_;
  const std::shared_ptr<StreamSink<Message>> sink_;
  const Convert convert_;
  const bool logSendErrors_;
  Scheduler& scheduler_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> pending_{0};
};

// The subscription WatchStream<Message>::Start expects: each value taken from
// `listener` (the initial ones first) is converted and sent. A failed send is
// logged as "Error sending stream: ..." unless `logSendErrors` is false.
template <typename Value, typename Message>
typename WatchStream<Message>::Subscribe StreamFeedFrom(std::shared_ptr<watcher::Listener<Value>> listener,
                                                        std::function<Message(const Value&)> convert,
                                                        bool logSendErrors = true,
                                                        Scheduler& scheduler = Scheduler::Shared()) {
  return [listener = std::move(listener), convert = std::move(convert), logSendErrors,
          &scheduler](std::shared_ptr<StreamSink<Message>> sink) -> typename WatchStream<Message>::Cancel {
    if (listener == nullptr) {  // the manager is shutting down: nothing will come
      sink->Close(OkStatus());
      return nullptr;
    }
    auto feed =
        std::make_shared<StreamFeed<Value, Message>>(listener, std::move(sink), convert, logSendErrors, scheduler);
    feed->Start();
    return [feed] { feed->Stop(); };
  };
}

// A stream of a server started without a manager (tests of the server itself):
// it ends at once with an error.
template <typename Message>
typename WatchStream<Message>::Subscribe NoManagerStreamFeed() {
  return [](std::shared_ptr<StreamSink<Message>> sink) -> typename WatchStream<Message>::Cancel {
    sink->Close(Error("the core is not available"));
    return nullptr;
  };
}

}  // namespace thraxel::apis::v1
