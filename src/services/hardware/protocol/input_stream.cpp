/*
 * Adapts a plain callable to InputStream: NewInputStreamFunc wraps the function, and each Write
 * forwards time, active flag and value to it.
 */
#include "services/hardware/protocol/input_stream.h"

#include <utility>

namespace thraxel::protocol {
namespace {

class InputStreamFunc final : public InputStream {
 public:
  explicit InputStreamFunc(std::function<void(resources::TimePoint, bool, float)> write) : write_(std::move(write)) {}

  void Write(resources::TimePoint time, bool active, float value) override {
    // An empty function makes Write a no-op instead of throwing std::bad_function_call.
    if (write_) write_(time, active, value);
  }

 private:
  const std::function<void(resources::TimePoint, bool, float)> write_;
};

}  // namespace

std::shared_ptr<InputStream> NewInputStreamFunc(std::function<void(resources::TimePoint, bool, float)> write) {
  return std::make_shared<InputStreamFunc>(std::move(write));
}

}  // namespace thraxel::protocol
