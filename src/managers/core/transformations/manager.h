#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "managers/core/transformations/calibration_download.h"
#include "managers/core/transformations/transformation.h"
#include "resources/error.h"
#include "resources/observer/observable.h"
#include "resources/sample.h"
#include "services/config/service.h"
#include "services/hardware/service.h"
#include "services/recording/service.h"
#include "services/signal/service.h"

namespace thraxel {
class Scheduler;
}

namespace thraxel::core {

// The input transformations: the user's list (persisted in the configuration,
// drafts included while the client edits them) and the internal list the
// powertrains derive. Every transformation has a write-only signal of its own,
// whose limits follow the transformation's settings; the user transformations
// are evaluated every 10 ms from the latest samples and their results written
// into those signals. Every change of a list is validated, saved (user list),
// published to the test snapshot and notified. Safe to call from any thread.
class TransformationsManager {
 public:
  virtual ~TransformationsManager() = default;

  // Makes a core input's raw signal available to formulas (called for every
  // core input created; the list never shrinks).
  virtual void InputCreated(const resources::InputID& id, resources::SignalID rawSignalID) = 0;

  // The internal list (true) or the user list, each with its signal; the
  // signals' limits are set from the transformations' on the way.
  virtual std::vector<Transformation> ListInputTransformations(bool internal) = 0;

  // Validates and replaces one of the lists (see ValidateTransformations); new
  // maker-supplied transformations are refused. Nothing changes on an error.
  virtual Status SetInputTransformations(const std::vector<config::Transformation>& transformations, bool internal) = 0;

  // Downloads the maker's calibration `id` and adds its transformations to the
  // user list. Blocks the caller for the download (at most 5 s).
  virtual Status LoadZelkorTransformation(const std::string& id) = 0;

  // A watch on list changes, 10 passes a second, "transformationsObserver".
  virtual std::shared_ptr<observer::Watcher> WatchTransformations() = 0;
};

struct TransformationsOptions {
  // Where calibration documents come from (ends with a slash).
  std::function<std::string()> calibrationBaseAddress;  // null: the process setting
  std::chrono::milliseconds downloadLimit = kCalibrationDownloadLimit;
  // Evaluation period; zero runs no evaluation job (tests drive it).
  std::chrono::milliseconds evaluationPeriod{10};
  Scheduler* scheduler = nullptr;  // null: the shared scheduler
  // Timestamp of the evaluated samples.
  std::function<resources::TimePoint()> now;  // null: the system clock
};

std::shared_ptr<TransformationsManager> NewTransformationsManager(std::shared_ptr<config::Service> configService,
                                                                  hardware::ServicePtr hardwareService,
                                                                  std::shared_ptr<signal::Service> signalService,
                                                                  std::shared_ptr<recording::Service> testService,
                                                                  TransformationsOptions options = {});

}  // namespace thraxel::core
