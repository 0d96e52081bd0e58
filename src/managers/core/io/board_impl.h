#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "managers/core/io/board.h"
#include "managers/core/io/follower.h"
#include "managers/core/io/input_impl.h"
#include "managers/core/io/output_impl.h"
#include "resources/monitored_mutex.h"

namespace thraxel::core {

class BoardImpl final : public Board, public std::enable_shared_from_this<BoardImpl> {
 public:
  BoardImpl(hardware::BoardPtr hardware, BoardCollaborators collaborators, InputOptions inputOptions);
  ~BoardImpl() override;

  // Starts following the hardware board.
  void Start();

  hardware::BoardPtr Hardware() const override { return hardware_; }
  std::string Path() const override { return path_; }
  bool Ready() const override;
  std::vector<InputPtr> Inputs() const override;
  std::vector<OutputPtr> Outputs() const override;
  InputPtr Input(protocol::InputID number) const override;
  OutputPtr Output(protocol::OutputID number) const override;
  std::vector<OutputPtr> ActivatedOutputs() const override;
  Status ClearOutputTargetSequence() override;
  std::shared_ptr<observer::Watcher> Watch(int maxRate, const std::string& alias) override;

 private:
  // Handles one change of the hardware board (on the worker).
  void HandleChange();
  void CreateInputs(const protocol::HandshakePtr& handshake);
  Status CreateOutputs(const protocol::HandshakePtr& handshake);
  // Reports the object's changes to the snapshot and the manager until it closes.
  void FollowInput(const std::shared_ptr<InputImpl>& input);
  void FollowOutput(const std::shared_ptr<OutputImpl>& output);
  void AddFollower(std::shared_ptr<Follower> follower);

  const hardware::BoardPtr hardware_;
  const std::string path_;
  const BoardCollaborators collaborators_;
  const InputOptions inputOptions_;
  const std::shared_ptr<observer::Observable> observer_;
  std::shared_ptr<Follower> boardFollower_;

  mutable MonitoredMutex mutex_;
  bool previouslyReady_ = false;
  protocol::HandshakePtr createdFrom_;  // of the inputs and outputs held now
  std::map<protocol::InputID, std::shared_ptr<InputImpl>> inputs_;
  std::map<protocol::OutputID, std::shared_ptr<OutputImpl>> outputs_;
  std::vector<std::shared_ptr<Follower>> followers_;  // of inputs and outputs
};

// NewBoard with the inputs' tare clock and scheduler given (tests).
BoardPtr NewBoard(hardware::BoardPtr hardwareBoard, BoardCollaborators collaborators, InputOptions inputOptions);

}  // namespace thraxel::core
