/*
 * Copies a wrapped transformation field by field into the snapshot message; whether it is internal
 * comes from the caller, not from the transformation.
 */
#include "managers/core/transformations/snapshot_conversion.h"

#include "resources/wire_enum.h"
#include "services/recording/timestamp_conversion.h"

namespace thraxel::core {

::benchmark::Transformation ToSnapshot(const Transformation& t, bool internal) {
  ::benchmark::Transformation m;
  m.mutable_transformation_id()->set_transformation_id(t.ID());
  recording::ToProto(t.CreateTime(), m.mutable_create_time());
  // The signal ID is narrowed to the message's 32-bit field.
  m.set_signal_id(static_cast<int32_t>(t.SignalID()));
  m.set_alias(t.Alias());
  m.set_input_type(resources::ToWire(t.InputType()));
  m.set_min_system_cutoff(t.MinSystemCutoff());
  m.set_max_system_cutoff(t.MaxSystemCutoff());
  m.set_min_user_cutoff(t.MinUserCutoff());
  m.set_max_user_cutoff(t.MaxUserCutoff());
  m.set_has_min_user_cutoff(t.HasMinUserCutoff());
  m.set_has_max_user_cutoff(t.HasMaxUserCutoff());
  m.set_is_internal(internal);
  m.set_zelkor_robotics(t.IsZelkorRobotics());
  m.set_calibration_formula(t.CalibrationFormula());
  for (const auto& source : t.CalibrationFormulaInputs()) {
    auto* s = m.add_calibration_formula_inputs();
    // Each formula input is written in one of two forms: a board serial with an input number, or
    // another transformation's ID.
    if (source.HasInput()) {
      s->mutable_input_id()->set_board_serial_number(source.Input().BoardID);
      // The input number is narrowed to 32 bits as well.
      s->mutable_input_id()->set_id(static_cast<int32_t>(source.Input().InputID.Value()));
    } else {
      s->mutable_transformation_id()->set_transformation_id(source.Transformation());
    }
  }
  m.set_fixed_inputs(t.FixedInputs());
  m.set_custom_unit_symbol(t.CustomUnitSymbol());
  return m;
}

}  // namespace thraxel::core
