#pragma once

#include <memory>
#include <string>

#include "managers/core/io/ids.h"
#include "managers/core/io/input.h"
#include "resources/error.h"
#include "resources/observer/observable.h"
#include "services/hardware/protocol/definitions.h"
#include "services/hardware/protocol/output_target.h"

namespace benchmark {
class Output;
}

namespace thraxel::core {

// One output of a ready board: validates targets against its protocol's range,
// the user range and its cutoff target, remembers the cutoff target a cutoff
// drives it to, and persists its settings. Safe to call from any task.
class Output {
 public:
  virtual ~Output() = default;

  virtual core::OutputID ID() const = 0;
  virtual protocol::OutputDefinitionPtr Definition() const = 0;
  virtual protocol::OutputType Type() const = 0;
  // The input reporting the output's value.
  virtual InputPtr LinkedInput() const = 0;

  // The protocol the board output runs now.
  virtual protocol::OutputProtocolType Protocol() const = 0;
  // The board output's current target; nullptr before the first.
  virtual protocol::OutputTargetPtr Target() const = 0;
  // The target a cutoff drives the output to; nullptr until the first
  // protocol check.
  virtual protocol::OutputTargetPtr Cutoff() const = 0;
  virtual float UserMin() const = 0;
  virtual float UserMax() const = 0;
  virtual std::string Alias() const = 0;
  virtual bool IsClosed() const = 0;

  // Has a target and a cutoff, the target is active and its value differs
  // from the cutoff's (a NaN on either side counts as different).
  virtual bool Activated() const = 0;

  // Validates and sends a target; once the board accepted it, asks for the
  // running action sequence to be cleared.
  virtual Status SetOutputTarget(bool active, float value, float rateLimit) = 0;
  virtual Status SetCutoff(bool active, float value, float rateLimit) = 0;
  virtual Status SetUserRange(float min, float max) = 0;
  virtual Status SetOutputProtocol(protocol::OutputProtocolType protocol) = 0;
  virtual Status SetAlias(const std::string& alias) = 0;

  // Notified after every change and when the output closes.
  virtual std::shared_ptr<observer::Watcher> Watch(int maxRate, const std::string& alias) = 0;

  virtual ::benchmark::Output SnapshotRecord() const = 0;
};

using OutputPtr = std::shared_ptr<Output>;

}  // namespace thraxel::core
