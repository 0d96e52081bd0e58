#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "apis/v1/server/handler_status.h"

namespace thraxel::apis::v1 {

// The sending end of one server stream, handed to whatever feeds it (a
// subscription of the core manager). Safe from any task; it never blocks: while
// the client reads slowly, up to `capacity` messages wait and the oldest are
// dropped beyond that. After the stream has ended every call does nothing.
template <typename Message>
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Queues one message; false once the stream has ended.
  virtual bool Send(Message message) = 0;
  // Ends the stream after the queued messages, with `status` (a failure reaches
  // the client as UNKNOWN with its message).
  virtual void Close(const Status& status) = 0;
  virtual bool Ended() const = 0;
};

// A server-streaming call on gRPC's callback API: no thread waits for the next
// message. The stream ends as soon as the client cancels or disconnects (the
// feed is cancelled then, not at its next message), when the feed closes it, or
// when the server shuts down.
//
// Usage in a handler:
//   return WatchStream<pb::Board>::Start(context, [this](auto sink) {
//     return manager_.WatchBoards(std::move(sink));   // returns the cancel function
//   });
template <typename Message>
class WatchStream final : public grpc::ServerWriteReactor<Message> {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;

  // Stops the feed; called once, when the stream ends, never while the feed is
  // in a Send or Close of this stream's sink that waits for it.
  using Cancel = std::function<void()>;
  using Subscribe = std::function<Cancel(std::shared_ptr<StreamSink<Message>>)>;

  static WatchStream* Start(grpc::CallbackServerContext* /*context*/, const Subscribe& subscribe,
                            std::size_t capacity = kDefaultCapacity) {
    auto* stream = new WatchStream(capacity);
    Cancel cancel = subscribe(stream->sink_);
    stream->SetCancel(std::move(cancel));
    return stream;
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {  // the client is gone
      sink_->End(grpc::Status(grpc::StatusCode::CANCELLED, "stream ended"));
      return;
    }
    sink_->WriteDone();
  }

  void OnCancel() override { sink_->End(grpc::Status::CANCELLED); }

  void OnDone() override {
    sink_->Detach();
    RunCancel();
    delete this;
  }

 private:
  // Holds its lock while it calls StartWrite or Finish: gRPC runs the
  // reactions (OnWriteDone, OnCancel, OnDone) on its own threads, never inside
  // those calls, and OnDone (which frees the stream) cannot pass Detach while a
  // call is being made.
  class Sink final : public StreamSink<Message> {
   public:
    Sink(WatchStream* stream, std::size_t capacity) : stream_(stream), capacity_(capacity) {}

    bool Send(Message message) override {
      std::lock_guard lock(mutex_);
      if (ended_ || closing_ || stream_ == nullptr) return false;
      if (writing_) {
        if (queue_.size() >= capacity_) queue_.pop_front();
        queue_.push_back(std::move(message));
        return true;
      }
      writing_ = true;
      current_ = std::move(message);  // only one write is ever in flight
      stream_->StartWrite(&current_);
      return true;
    }

    void Close(const Status& status) override {
      std::lock_guard lock(mutex_);
      if (ended_ || closing_ || stream_ == nullptr) return;
      closing_ = true;
      final_ = ToGrpcStatus(status);
      if (!writing_) FinishLocked();
    }

    bool Ended() const override {
      std::lock_guard lock(mutex_);
      return ended_ || stream_ == nullptr;
    }

    // A write completed: the next queued message, or the pending finish.
    void WriteDone() {
      std::lock_guard lock(mutex_);
      if (ended_ || stream_ == nullptr) return;
      if (!queue_.empty()) {
        current_ = std::move(queue_.front());
        queue_.pop_front();
        stream_->StartWrite(&current_);
        return;
      }
      writing_ = false;
      if (closing_) FinishLocked();
    }

    // Ends at once: the client cancelled or vanished.
    void End(grpc::Status status) {
      std::lock_guard lock(mutex_);
      if (ended_ || stream_ == nullptr) return;
      queue_.clear();
      final_ = std::move(status);
      FinishLocked();
    }

    void Detach() {
      std::lock_guard lock(mutex_);
      ended_ = true;
      stream_ = nullptr;
      queue_.clear();
    }

   private:
    void FinishLocked() {
      ended_ = true;
      stream_->Finish(final_);
    }

    mutable std::mutex mutex_;
    WatchStream* stream_;  // nullptr after OnDone
    const std::size_t capacity_;
    std::deque<Message> queue_;
    Message current_;
    bool writing_ = false;
    bool closing_ = false;
    bool ended_ = false;  // Finish was called
    grpc::Status final_;
  };

  explicit WatchStream(std::size_t capacity) : sink_(std::make_shared<Sink>(this, capacity)) {}

  void SetCancel(Cancel cancel) {
    std::unique_lock lock(cancelMutex_);
    if (done_) {  // the stream already ended while the feed was being set up
      lock.unlock();
      if (cancel) cancel();
      return;
    }
    cancel_ = std::move(cancel);
  }

  void RunCancel() {
    Cancel cancel;
    {
      std::lock_guard lock(cancelMutex_);
      done_ = true;
      cancel = std::move(cancel_);
    }
    if (cancel) cancel();
  }

  std::shared_ptr<Sink> sink_;
  std::mutex cancelMutex_;
  Cancel cancel_;
  bool done_ = false;
};

}  // namespace thraxel::apis::v1
