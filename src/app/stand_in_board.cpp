/*
 * Wraps a hardware board as a core board with no inputs or outputs. Lookups by ID return null and
 * the lists come back empty. Path, readiness, clearing the output target sequence and change
 * notifications pass straight through to the hardware board.
 */
#include "app/stand_in_board.h"

#include <utility>

namespace thraxel::app {

namespace {

class StandInBoard final : public core::Board {
 public:
  explicit StandInBoard(hardware::BoardPtr hardwareBoard) : hardware_(std::move(hardwareBoard)) {}

  hardware::BoardPtr Hardware() const override { return hardware_; }
  std::string Path() const override { return hardware_->Path(); }
  bool Ready() const override { return hardware_->Ready(); }
  std::vector<core::InputPtr> Inputs() const override { return {}; }
  std::vector<core::OutputPtr> Outputs() const override { return {}; }
  core::InputPtr Input(protocol::InputID) const override { return nullptr; }
  core::OutputPtr Output(protocol::OutputID) const override { return nullptr; }
  std::vector<core::OutputPtr> ActivatedOutputs() const override { return {}; }
  Status ClearOutputTargetSequence() override { return hardware_->ClearOutputTargetSequence(); }
  // Every change of the hardware board is a change of this one.
  std::shared_ptr<observer::Watcher> Watch(int /*maxRate*/, const std::string& /*alias*/) override {
    // maxRate and alias are ignored, so watchers get the hardware board's own notifications.
    return hardware_->Watch();
  }

 private:
  const hardware::BoardPtr hardware_;
};

}  // namespace

// The collaborators go unused because this board builds no inputs or outputs.
core::BoardPtr NewStandInBoard(hardware::BoardPtr hardwareBoard, core::BoardCollaborators /*collaborators*/) {
  return std::make_shared<StandInBoard>(std::move(hardwareBoard));
}

}  // namespace thraxel::app
