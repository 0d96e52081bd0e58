#pragma once

#include "config/config.pb.h"
#include "resources/error.h"
#include "resources/sample.h"
#include "resources/signal_source.h"
#include "services/config/transformation.h"
#include "services/config/types.h"

// Conversions between the settings' values and the messages of the file.
namespace thraxel::config {

namespace pb = ::config;

pb::Input ToPb(const InputConfig& c);
// The requested ID with the entry's values.
InputConfig InputConfigFromPb(const resources::InputID& id, const pb::Input& m);

pb::OutputID ToPb(const OutputID& id);
OutputID OutputIDFromPb(const pb::OutputID& m);

pb::Output ToPb(const OutputConfig& c);
// The requested ID with the entry's values.
OutputConfig OutputConfigFromPb(const OutputID& id, const pb::Output& m);

pb::SignalSource ToPb(const resources::SignalSource& s);
// Rebuilt through NewSignalSource, so a malformed message gives its error.
Result<resources::SignalSource> SignalSourceFromPb(const pb::SignalSource& m);

// The creation time is always written; the draft flag never is.
pb::Transformation ToPb(const Transformation& t);
// Validated again through NewTransformation, as a non-draft. An absent
// creation time reads as the Unix epoch; one outside the range of a time point
// is clamped to the nearest real time.
Result<Transformation> TransformationFromPb(const pb::Transformation& m);

}  // namespace thraxel::config
