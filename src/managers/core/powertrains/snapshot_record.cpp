/*
 * Converts core signal sources and output identifiers into their benchmark message forms, copying
 * the board serial number and narrowing the numeric identifier to int32.
 */
#include "managers/core/powertrains/snapshot_record.h"

namespace thraxel::core {

::benchmark::SignalSource ToSnapshotSource(const resources::SignalSource& source) {
  ::benchmark::SignalSource out;
  if (source.HasInput()) {
    auto* id = out.mutable_input_id();
    id->set_board_serial_number(source.Input().BoardID);
    id->set_id(static_cast<int32_t>(source.Input().InputID.Value()));
  } else if (source.HasTransformation()) {
    out.mutable_transformation_id()->set_transformation_id(source.Transformation());
  }
  return out;
}

::benchmark::OutputID ToSnapshotOutputID(const OutputID& output) {
  ::benchmark::OutputID out;
  out.set_board_serial_number(output.BoardID);
  out.set_id(static_cast<int32_t>(output.OutputID.Value()));
  return out;
}

}  // namespace thraxel::core
