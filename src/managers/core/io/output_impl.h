#pragma once

#include <memory>
#include <optional>
#include <string>

#include "managers/core/io/events.h"
#include "managers/core/io/follower.h"
#include "managers/core/io/output.h"
#include "resources/monitored_mutex.h"
#include "services/config/types.h"
#include "services/hardware/board.h"
#include "services/hardware/protocol/output.h"

namespace thraxel::config {
class Service;
}

namespace thraxel::core {

class OutputImpl final : public Output, public std::enable_shared_from_this<OutputImpl> {
 public:
  OutputImpl(std::string boardPath, protocol::OutputDefinitionPtr definition, hardware::BoardPtr board, InputPtr input,
             std::shared_ptr<config::Service> config, std::shared_ptr<ChangeSink> changes);

  core::OutputID ID() const override { return id_; }
  protocol::OutputDefinitionPtr Definition() const override { return definition_; }
  protocol::OutputType Type() const override { return definition_->Type(); }
  InputPtr LinkedInput() const override { return input_; }

  protocol::OutputProtocolType Protocol() const override;
  protocol::OutputTargetPtr Target() const override;
  protocol::OutputTargetPtr Cutoff() const override;
  float UserMin() const override;
  float UserMax() const override;
  std::string Alias() const override;
  bool IsClosed() const override;
  bool Activated() const override;

  Status SetOutputTarget(bool active, float value, float rateLimit) override;
  Status SetCutoff(bool active, float value, float rateLimit) override;
  Status SetUserRange(float min, float max) override;
  Status SetOutputProtocol(protocol::OutputProtocolType protocol) override;
  Status SetAlias(const std::string& alias) override;

  std::shared_ptr<observer::Watcher> Watch(int maxRate, const std::string& alias) override;
  ::benchmark::Output SnapshotRecord() const override;

  // Stops following the board output and notifies watchers. Idempotent.
  void Close();

 private:
  friend Result<std::shared_ptr<OutputImpl>> MakeOutput(const std::string&, protocol::OutputDefinitionPtr,
                                                        hardware::BoardPtr, InputPtr, std::shared_ptr<config::Service>,
                                                        std::shared_ptr<ChangeSink>);

  // One pass of the follower of the board output; false once closed.
  bool Follow();
  // On a new protocol (or before the first cutoff): the protocol's default
  // cutoff and user range.
  void CheckProtocolLocked();
  Status ValidateLocked(const protocol::OutputTargetPtr& target, const protocol::OutputTargetPtr& cutoff, float userMin,
                        float userMax) const;
  // Saves the record (with a known protocol) and notifies watchers.
  void UpdatedLocked();

  const core::OutputID id_;
  const protocol::OutputDefinitionPtr definition_;
  const hardware::BoardPtr board_;
  const std::shared_ptr<protocol::Output> boardOutput_;  // nullptr when the board has no such output
  const InputPtr input_;
  const std::shared_ptr<config::Service> config_;
  const std::shared_ptr<ChangeSink> changes_;
  const std::shared_ptr<observer::Observable> observer_;

  mutable MonitoredMutex mutex_;
  bool closed_ = false;
  protocol::OutputTargetPtr cutoff_;
  protocol::OutputProtocolType lastProtocol_ = protocol::OutputProtocolType::Unknown;
  float userMin_ = 0;
  float userMax_ = 0;
  std::string alias_;
  // Saved range and cutoff, applied once the board runs the saved protocol.
  std::optional<config::OutputConfig> pending_;
  std::shared_ptr<Follower> follower_;
};

// Makes the core output of one output definition, with `input` its linked
// input: the protocol's defaults, then the saved alias and protocol (sent to
// the board; its error fails the creation), and starts following the board
// output.
Result<std::shared_ptr<OutputImpl>> MakeOutput(const std::string& boardPath, protocol::OutputDefinitionPtr definition,
                                               hardware::BoardPtr board, InputPtr input,
                                               std::shared_ptr<config::Service> config,
                                               std::shared_ptr<ChangeSink> changes);

}  // namespace thraxel::core
