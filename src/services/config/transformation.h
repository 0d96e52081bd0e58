#pragma once

#include <string>
#include <vector>

#include "resources/error.h"
#include "resources/sample.h"
#include "resources/signal_source.h"
#include "resources/time_point.h"

namespace thraxel::config {

// Everything a transformation is made of, in the order NewTransformation takes
// it. Build one with designated initialisers and pass it to NewTransformation.
struct TransformationFields {
  resources::TransformationID id{};                                // blank: a new "A-xxxxx" identifier is drawn
  resources::TimePoint createTime = resources::kZeroTimePoint;     // the zero time point: now
  std::string alias{};                                             // at most 40 bytes
  resources::InputType inputType = resources::InputType::Unknown;  // Unknown when the result has a custom unit
  std::string customUnitSymbol{};                                  // trimmed; at most 20 bytes; only with inputType 0
  float minSystemCutoff = 0;
  float maxSystemCutoff = 0;
  bool zelkorRobotics = false;  // supplied by the maker's calibration service
  float minUserCutoff = 0;
  float maxUserCutoff = 0;
  bool hasMinUserCutoff = false;
  bool hasMaxUserCutoff = false;
  std::string calibrationFormula{};                                 // at most 1000 bytes
  std::vector<resources::SignalSource> calibrationFormulaInputs{};  // in parameter order
  bool fixedInputs = false;
  bool isDraft = false;  // drafts are never persisted
};

// One input transformation (a calibration formula and the limits of the signal
// it produces). Immutable; made only by NewTransformation, which validates it.
class Transformation {
 public:
  const resources::TransformationID& ID() const { return f_.id; }
  resources::TimePoint CreateTime() const { return f_.createTime; }
  const std::string& Alias() const { return f_.alias; }
  resources::InputType InputType() const { return f_.inputType; }
  const std::string& CustomUnitSymbol() const { return f_.customUnitSymbol; }
  float MinSystemCutoff() const { return f_.minSystemCutoff; }
  float MaxSystemCutoff() const { return f_.maxSystemCutoff; }
  bool IsZelkorRobotics() const { return f_.zelkorRobotics; }
  float MinUserCutoff() const { return f_.minUserCutoff; }
  float MaxUserCutoff() const { return f_.maxUserCutoff; }
  bool HasMinUserCutoff() const { return f_.hasMinUserCutoff; }
  bool HasMaxUserCutoff() const { return f_.hasMaxUserCutoff; }
  const std::string& CalibrationFormula() const { return f_.calibrationFormula; }
  const std::vector<resources::SignalSource>& CalibrationFormulaInputs() const { return f_.calibrationFormulaInputs; }
  bool FixedInputs() const { return f_.fixedInputs; }
  bool IsDraft() const { return f_.isDraft; }

  // The user cutoffs under the names signals use for user limits.
  float UserMin() const { return f_.minUserCutoff; }
  float UserMax() const { return f_.maxUserCutoff; }
  bool HasUserMin() const { return f_.hasMinUserCutoff; }
  bool HasUserMax() const { return f_.hasMaxUserCutoff; }

  // A copy of all fields, to build a changed transformation from.
  const TransformationFields& Fields() const { return f_; }

  // True when every persisted property matches (floats compare as floats, so a
  // NaN never matches). The unit symbol and the draft flag are not compared.
  // Logs the differing pair when only the formula inputs differ.
  bool Equal(const Transformation& other) const;

 private:
  friend Result<Transformation> NewTransformation(TransformationFields fields);
  explicit Transformation(TransformationFields fields) : f_(std::move(fields)) {}

  TransformationFields f_;
};

// Validates and settles the fields: trims the unit symbol, fills in the
// creation time and the identifier when they are not given.
Result<Transformation> NewTransformation(TransformationFields fields);

}  // namespace thraxel::config
