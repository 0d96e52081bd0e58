#pragma once

#include <memory>
#include <string>
#include <vector>

#include "managers/core/watcher/listener.h"

namespace thraxel::watcher {

// Fans values (references to live objects, e.g. std::shared_ptr<const Board>)
// out to any number of listeners, one value at a time, each hand-over bounded
// by 1 s so that a stalled client never holds up the publisher for long.
template <typename T>
class Watch {
 public:
  virtual ~Watch() = default;

  // Hands the value to every current listener. Blocks for at most 1 s; when the
  // watch is still busy with earlier values after that, the value is dropped
  // (and logged). Does nothing once the watch is closed.
  virtual void Submit(T value) = 0;

  // A new listener that receives `initial` in order (all within 1 s), then every
  // value submitted after this call returns.
  virtual std::shared_ptr<Listener<T>> NewListener(std::vector<T> initial, const std::string& alias) = 0;

  // Ends the watch: later values are dropped and live streams end.
  virtual void Close() = 0;
};

// Starts the watch's distribution thread.
template <typename T>
std::shared_ptr<Watch<T>> NewWatch();

}  // namespace thraxel::watcher

#include "managers/core/watcher/watch_impl.h"
