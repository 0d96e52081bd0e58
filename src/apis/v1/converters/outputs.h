#pragma once

#include <string>
#include <string_view>

#include "managers/core/io/ids.h"
#include "managers/core/io/output.h"
#include "resources/error.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

// Core outputs in the API.
namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// A closed output carries only its name and `closed`. Otherwise: its type,
// protocols, targets, the signal of its linked input, the range and step of the
// protocol it runs now (0 when it has no definition for it) and its user range.
pb::Output OutputToPbOutput(const core::Output& output);

// The output name parser, giving the core's identifier (same errors).
Result<core::OutputID> OutputNameToCoreOutputID(std::string_view name);
std::string CoreOutputIDToName(const core::OutputID& id);

}  // namespace thraxel::apis::v1
