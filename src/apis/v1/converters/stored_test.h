#pragma once

#include "benchmark/benchmark.pb.h"
#include "resources/error.h"
#include "resources/signal_source.h"
#include "services/recording/stored_test.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

// Stored tests in the API: the test's own fields and the system snapshot saved
// with it.
namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// The source a test snapshot stores: an input or a transformation, checked as
// every signal source is.
Result<resources::SignalSource> PbSignalSourceToSignalSource(const ::benchmark::SignalSource& source);

// The boards, inputs, outputs, powertrains and transformations the test was
// recorded with. Internal transformations are shown only to a developer;
// powertrains that hold nothing are left out. A stored signal source that is
// not valid is logged and fails the whole conversion.
Result<pb::Test> TestToPbTest(const recording::StoredTest& test, bool developer);

}  // namespace thraxel::apis::v1
