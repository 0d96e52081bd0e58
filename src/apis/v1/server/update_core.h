#pragma once

#include <google/protobuf/field_mask.pb.h>

#include "managers/core/manager/manager.h"
#include "resources/error.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// Applies the mask's paths of `core` in the order given. "debug" and
// "developer" (with the password the request carries) take effect when
// reached; "dev_password" is read with "developer"; "dev_cutoffs_disabled"
// takes effect after the last path, and only in developer mode (switching it on
// earlier in the same mask counts), else it is ignored. The first failure ends
// the walk: the filter cutoff cannot be changed ("adjustment of cutoff frequency
// feature not supported"), any other path is "unsupported field mask path: "
// and the path. Changes made for earlier paths stay in effect.
Status ApplyCoreUpdate(core::Manager& manager, const pb::Core& core, const google::protobuf::FieldMask& mask);

}  // namespace thraxel::apis::v1
