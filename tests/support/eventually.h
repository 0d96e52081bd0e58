#pragma once

#include <chrono>
#include <functional>

namespace thraxel::testing {

// How long a test waits for something that must happen before it calls the wait
// a hang. Deliberately generous: CI runs three tests per core, under sanitizers
// too, so something that is prompt on an idle machine can take seconds there.
// A passing test never waits this long; only a broken one does.
inline constexpr std::chrono::seconds kHangLimit{30};

// Polls `condition` until it holds; false when it still does not hold after
// `limit`. Pass a shorter limit only to check that something does NOT happen.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kHangLimit);

}  // namespace thraxel::testing
