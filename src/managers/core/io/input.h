#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "managers/core/io/capabilities.h"
#include "resources/error.h"
#include "resources/observer/observable.h"
#include "resources/sample.h"
#include "services/hardware/protocol/definitions.h"
#include "services/signal/signal.h"

namespace benchmark {
class Input;
}

namespace thraxel::core {

// One input of a ready board, with its signals and the user's settings (tare,
// reverse, divider, enable switch, alias, user limits). Settings are restored
// from the configuration when the input is created and saved at every change.
// A closed input keeps answering its getters; its setters still run but its
// signals are closed. Safe to call from any task.
class Input {
 public:
  virtual ~Input() = default;

  // Board path and input number.
  virtual resources::InputID ID() const = 0;
  virtual protocol::InputDefinitionPtr Definition() const = 0;
  virtual resources::InputType Type() const = 0;
  virtual InputCapabilities Capabilities() const = 0;

  // The signal users see (limits, samples); the raw signal itself when the
  // input has no processor.
  virtual std::shared_ptr<signal::Signal> UserSignal() const = 0;
  // The signal the board writes.
  virtual std::shared_ptr<signal::Signal> RawSignal() const = 0;

  virtual float TareOffset() const = 0;
  virtual bool Reversed() const = 0;
  virtual int32_t Divider() const = 0;
  virtual std::string Alias() const = 0;
  // Always true for a type without an enable switch.
  virtual bool Enabled() const = 0;
  virtual bool IsClosed() const = 0;

  virtual Status SetEnabled(bool enabled) = 0;
  virtual Status SetReversed(bool reversed) = 0;
  virtual Status SetIntegerDivider(int32_t divider) = 0;
  virtual Status SetAlias(const std::string& alias) = 0;
  virtual Status SetUserMin(float min) = 0;
  virtual Status SetUserMax(float max) = 0;
  virtual Status SetHasUserMin(bool has) = 0;
  virtual Status SetHasUserMax(bool has) = 0;

  // Measures the raw signal for 2 s and sets the tare offset so that the user
  // signal reads about 0. Returns at once; `done` is called once with the
  // result, on a scheduler thread (it must not block).
  virtual void Tare(std::function<void(Status)> done) = 0;

  // Notified after every change of a setting and when the input closes.
  virtual std::shared_ptr<observer::Watcher> Watch(int maxRate, const std::string& alias) = 0;

  // The record stored in the system snapshot of recorded tests.
  virtual ::benchmark::Input SnapshotRecord() const = 0;
};

using InputPtr = std::shared_ptr<Input>;

}  // namespace thraxel::core
