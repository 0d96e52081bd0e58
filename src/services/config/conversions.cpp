/*
 * Maps configuration values to and from their protobuf messages field by field. The ToPb functions
 * copy values out. The FromPb functions for inputs and outputs take the ID from the caller and
 * copy the rest, while signal sources and transformations are rebuilt through their validating
 * constructors so that a stored message can be refused. Time points pass through the Unix-time
 * helpers, which clamp out-of-range stored times.
 */
#include "services/config/conversions.h"

#include <chrono>
#include <cstdint>

#include "resources/time_point.h"

namespace thraxel::config {
namespace {

google::protobuf::Timestamp ToTimestamp(resources::TimePoint t) {
  // The zero time point is written as kZeroTimeUnixSeconds with 0 nanoseconds; read back,
  // FromUnixTime clamps that to the zero time point and FromTimestamp then returns
  // kEarliestTimePoint.
  const resources::UnixTime unix = resources::ToUnixTime(t);
  google::protobuf::Timestamp out;
  out.set_seconds(unix.seconds);
  out.set_nanos(unix.nanos);
  return out;
}

// A stored creation time is always a real time: one that a time point cannot
// hold is clamped to the nearest one (never to the zero time point, which
// would read as "now" at every read), so one odd entry cannot empty the list.
resources::TimePoint FromTimestamp(const google::protobuf::Timestamp& m) {
  const resources::TimePoint t = resources::FromUnixTime(m.seconds(), m.nanos());
  return t == resources::kZeroTimePoint ? resources::kEarliestTimePoint : t;
}

}  // namespace

pb::Input ToPb(const InputConfig& c) {
  pb::Input m;
  m.mutable_id()->set_board_serial_number(c.ID().BoardID);
  // The input number is narrowed to the message's 32-bit field.
  m.mutable_id()->set_id(static_cast<int32_t>(c.ID().InputID.Value()));
  m.set_alias(c.Alias());
  m.set_reversed(c.Reversed());
  m.set_divider(c.Divider());
  m.set_tare_offset(c.TareOffset());
  m.set_enabled(c.Enabled());
  m.set_user_min(c.UserMin());
  m.set_user_max(c.UserMax());
  m.set_has_user_min(c.HasUserMin());
  m.set_has_user_max(c.HasUserMax());
  return m;
}

InputConfig InputConfigFromPb(const resources::InputID& id, const pb::Input& m) {
  // The message's own ID is not read: the entry keeps the ID the caller passed, even if the two
  // differ.
  return {id,          m.alias(),    m.reversed(), m.divider(),      m.tare_offset(),
          m.enabled(), m.user_min(), m.user_max(), m.has_user_min(), m.has_user_max()};
}

pb::OutputID ToPb(const OutputID& id) {
  pb::OutputID m;
  m.set_board_serial_number(id.BoardID);
  m.set_id(id.OutputID);
  return m;
}

OutputID OutputIDFromPb(const pb::OutputID& m) { return {m.board_serial_number(), m.id()}; }

pb::Output ToPb(const OutputConfig& c) {
  pb::Output m;
  *m.mutable_id() = ToPb(c.ID());
  m.set_alias(c.Alias());
  // The protocol crosses as its number through a plain cast, not through ToWire.
  m.set_protocol(static_cast<pb::OutputProtocolType>(c.Protocol()));
  m.set_user_min(c.UserMin());
  m.set_user_max(c.UserMax());
  m.set_cutoff_target_value(c.CutoffTargetValue());
  m.set_cutoff_target_active(c.CutoffTargetActive());
  m.set_rate_limit(c.RateLimit());
  return m;
}

OutputConfig OutputConfigFromPb(const OutputID& id, const pb::Output& m) {
  return {id,
          m.alias(),
          m.protocol(),
          m.user_min(),
          m.user_max(),
          m.cutoff_target_value(),
          m.cutoff_target_active(),
          m.rate_limit()};
}

pb::SignalSource ToPb(const resources::SignalSource& s) {
  pb::SignalSource m;
  // A source without an input is written as its transformation, which relies on NewSignalSource
  // having left exactly one side present.
  if (s.HasInput()) {
    m.mutable_input_id()->set_board_serial_number(s.Input().BoardID);
    m.mutable_input_id()->set_id(static_cast<int32_t>(s.Input().InputID.Value()));
  } else {
    m.mutable_transformation_id()->set_transformation_id(s.Transformation());
  }
  return m;
}

Result<resources::SignalSource> SignalSourceFromPb(const pb::SignalSource& m) {
  std::optional<resources::InputID> i;
  std::optional<resources::TransformationID> tr;
  // Each field is read on its own, so a message with both or neither set reaches NewSignalSource
  // and gets its "cannot specify both" or "at least one" error, and input number 0 gets "input ID
  // cannot be 0".
  if (m.has_input_id())
    i = resources::InputID{m.input_id().board_serial_number(), resources::InputNumber(m.input_id().id())};
  if (m.has_transformation_id()) tr = m.transformation_id().transformation_id();
  return resources::NewSignalSource(std::move(i), std::move(tr));
}

pb::Transformation ToPb(const Transformation& t) {
  pb::Transformation m;
  m.mutable_transformation_id()->set_transformation_id(t.ID());
  *m.mutable_create_time() = ToTimestamp(t.CreateTime());
  m.set_alias(t.Alias());
  m.set_input_type(resources::ToWire(t.InputType()));
  m.set_min_system_cutoff(t.MinSystemCutoff());
  m.set_max_system_cutoff(t.MaxSystemCutoff());
  m.set_min_user_cutoff(t.MinUserCutoff());
  m.set_max_user_cutoff(t.MaxUserCutoff());
  m.set_has_min_user_cutoff(t.HasMinUserCutoff());
  m.set_has_max_user_cutoff(t.HasMaxUserCutoff());
  m.set_zelkor_robotics(t.IsZelkorRobotics());
  m.set_calibration_formula(t.CalibrationFormula());
  // Formula inputs are converted one by one and appended in their original order.
  for (const auto& source : t.CalibrationFormulaInputs()) *m.add_calibration_formula_inputs() = ToPb(source);
  m.set_fixed_inputs(t.FixedInputs());
  m.set_custom_unit_symbol(t.CustomUnitSymbol());
  return m;
}

Result<Transformation> TransformationFromPb(const pb::Transformation& m) {
  TransformationFields f;
  f.id = m.transformation_id().transformation_id();
  // An absent creation time reads as the Unix epoch.
  f.createTime = m.has_create_time() ? FromTimestamp(m.create_time()) : resources::TimePoint{};
  f.alias = m.alias();
  // FromWire keeps a number without an enumerator as it is, so an unknown input type is not
  // refused at this step.
  f.inputType = resources::FromWire<resources::InputType>(m.input_type());
  f.customUnitSymbol = m.custom_unit_symbol();
  f.minSystemCutoff = m.min_system_cutoff();
  f.maxSystemCutoff = m.max_system_cutoff();
  f.zelkorRobotics = m.zelkor_robotics();
  f.minUserCutoff = m.min_user_cutoff();
  f.maxUserCutoff = m.max_user_cutoff();
  f.hasMinUserCutoff = m.has_min_user_cutoff();
  f.hasMaxUserCutoff = m.has_max_user_cutoff();
  f.calibrationFormula = m.calibration_formula();
  // The first malformed formula input ends the conversion with its error, so the whole
  // transformation is refused rather than loaded with fewer inputs.
  for (const auto& input : m.calibration_formula_inputs()) {
    auto source = SignalSourceFromPb(input);
    if (!source) return source.error();
    f.calibrationFormulaInputs.push_back(std::move(*source));
  }
  f.fixedInputs = m.fixed_inputs();
  f.isDraft = false;
  return NewTransformation(std::move(f));
}

}  // namespace thraxel::config
