#pragma once

#include "benchmark/benchmark.pb.h"
#include "managers/core/transformations/transformation.h"

namespace thraxel::core {

// The test snapshot's record of a transformation: every field, the signal's
// ID, and whether it is an internal one.
::benchmark::Transformation ToSnapshot(const Transformation& t, bool internal);

}  // namespace thraxel::core
