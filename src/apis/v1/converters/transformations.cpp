/*
 * Converts input transformations in both directions. TransformationToPbInputTransformation copies
 * a config::Transformation field by field and adds the name of the signal the caller passes in.
 * PbInputTransformationToTransformation parses the transformation name and formula input names and
 * gathers every field into TransformationFields. It then returns whatever the factory gives back,
 * error included.
 */
#include "apis/v1/converters/transformations.h"

#include "apis/v1/converters/enums.h"
#include "apis/v1/converters/names.h"
#include "resources/input_names.h"
#include "resources/time_point.h"
#include "services/recording/timestamp_conversion.h"

namespace thraxel::apis::v1 {

pb::InputTransformation TransformationToPbInputTransformation(const config::Transformation& transformation,
                                                              resources::SignalID signal) {
  pb::InputTransformation message;
  message.set_transformation_name(TransformationIDToName(transformation.ID()));
  // The creation time goes through the same ToProto conversion used for recording timestamps.
  recording::ToProto(transformation.CreateTime(), message.mutable_create_time());
  message.set_alias(transformation.Alias());
  message.set_input_type(InputTypeToPbInputType(transformation.InputType()));
  message.set_custom_unit_symbol(transformation.CustomUnitSymbol());
  message.set_signal_name(SignalIDToName(signal));
  message.set_min_system_cutoff(transformation.MinSystemCutoff());
  message.set_max_system_cutoff(transformation.MaxSystemCutoff());
  message.set_min_user_cutoff(transformation.MinUserCutoff());
  message.set_max_user_cutoff(transformation.MaxUserCutoff());
  message.set_has_min_user_cutoff(transformation.HasMinUserCutoff());
  message.set_has_max_user_cutoff(transformation.HasMaxUserCutoff());
  message.set_zelkor_robotics(transformation.IsZelkorRobotics());
  message.set_calibration_formula(transformation.CalibrationFormula());
  for (const auto& source : transformation.CalibrationFormulaInputs()) {
    // Formula inputs are written as names in the transformation's own order.
    message.add_calibration_formula_inputs(SignalSourceToName(source));
  }
  message.set_fixed_inputs(transformation.FixedInputs());
  // is_draft is written here; the stored-test conversion of a transformation leaves it unset.
  message.set_is_draft(transformation.IsDraft());
  return message;
}

Result<config::Transformation> PbInputTransformationToTransformation(const pb::InputTransformation& message,
                                                                     const TransformationFactory& make) {
  auto id = resources::TransformationNameToTransformationId(message.transformation_name());
  // The name is parsed first, so a bad name fails before any formula input is looked at.
  if (!id.ok()) return id.error();
  std::vector<resources::SignalSource> inputs;
  for (const auto& name : message.calibration_formula_inputs()) {
    auto source = resources::InputNameToSignalSource(name);
    // The first input name that does not parse ends the conversion with its error. Sources
    // gathered so far are discarded.
    if (!source.ok()) return source.error();
    inputs.push_back(std::move(*source));
  }
  // The zero time point asks NewTransformation for the current time.
  resources::TimePoint createTime = resources::kZeroTimePoint;
  if (message.has_create_time()) createTime = recording::FromProto(message.create_time());
  // No values are checked here. For example, a minimum user cutoff above the maximum reaches
  // `make` unchanged, and `make` decides whether to accept it.
  return make(config::TransformationFields{
      .id = std::move(*id),
      .createTime = createTime,
      .alias = message.alias(),
      .inputType = PbInputTypeToInputType(message.input_type()),
      .customUnitSymbol = message.custom_unit_symbol(),
      .minSystemCutoff = message.min_system_cutoff(),
      .maxSystemCutoff = message.max_system_cutoff(),
      .zelkorRobotics = message.zelkor_robotics(),
      .minUserCutoff = message.min_user_cutoff(),
      .maxUserCutoff = message.max_user_cutoff(),
      .hasMinUserCutoff = message.has_min_user_cutoff(),
      .hasMaxUserCutoff = message.has_max_user_cutoff(),
      .calibrationFormula = message.calibration_formula(),
      .calibrationFormulaInputs = std::move(inputs),
      .fixedInputs = message.fixed_inputs(),
      .isDraft = message.is_draft(),
  });
}

}  // namespace thraxel::apis::v1
