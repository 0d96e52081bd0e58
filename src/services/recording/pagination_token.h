#pragma once

#include <string>
#include <string_view>

#include "benchmark/benchmark.pb.h"
#include "resources/error.h"

namespace thraxel::recording {

// Page tokens of test data: the binary encoding of the token message, written
// in URL-safe base64 with padding. Clients treat them as opaque text.

Result<std::string> EncodeManualSamplesPaginationToken(const ::benchmark::ManualSamplesPaginationToken& token);
Result<::benchmark::ManualSamplesPaginationToken> DecodeManualSamplesPaginationToken(std::string_view text);

Result<std::string> EncodeContinuousSamplesPaginationToken(const ::benchmark::ContinuousSamplesPaginationToken& token);
Result<::benchmark::ContinuousSamplesPaginationToken> DecodeContinuousSamplesPaginationToken(std::string_view text);

}  // namespace thraxel::recording
