#pragma once

#include <functional>

#include "resources/error.h"
#include "resources/sample.h"
#include "services/config/transformation.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

// Input transformations (calibration formulas) between the core and the API.
namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// Makes a transformation from its fields: config::NewTransformation, or the
// core manager's own, which checks the fields against what the core knows.
using TransformationFactory = std::function<Result<config::Transformation>(config::TransformationFields)>;

// `signal` is the signal the transformation writes.
pb::InputTransformation TransformationToPbInputTransformation(const config::Transformation& transformation,
                                                              resources::SignalID signal);

// Parses the transformation name, then every formula input name (the first
// error ends the conversion), and hands the fields to `make`. An absent
// create_time, or the zero time, leaves the choice of the time to `make`.
// signal_name is not read.
Result<config::Transformation> PbInputTransformationToTransformation(
    const pb::InputTransformation& message, const TransformationFactory& make = config::NewTransformation);

}  // namespace thraxel::apis::v1
