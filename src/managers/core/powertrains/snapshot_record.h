#pragma once

#include "benchmark/benchmark.pb.h"
#include "managers/core/io/ids.h"
#include "resources/signal_source.h"

namespace thraxel::core {

// The test file's forms of a signal source and an output identifier.
::benchmark::SignalSource ToSnapshotSource(const resources::SignalSource& source);
::benchmark::OutputID ToSnapshotOutputID(const OutputID& output);

}  // namespace thraxel::core
