#pragma once

#include "resources/sample.h"

namespace thraxel::core {

// What a core input of a given type can do. Inputs with tare, reverse or an
// integer divider get a second, user signal derived from the raw one.
struct InputCapabilities {
  bool tare = false;
  bool reverse = false;
  bool integerDivider = false;  // ROTATION_SPEED_FREQUENCY only
  bool enableSwitch = false;    // TEMPERATURE_PT100 only
  bool debugOnly = false;
  bool developerOnly = false;  // shown to clients in developer mode only
  bool filtered = true;        // false for the output value types (16, 17)

  // A linear processor derives the user signal from the raw signal.
  bool HasProcessor() const { return tare || reverse || integerDivider; }
};

// The capabilities table, by input type; an unknown type can do nothing.
InputCapabilities CapabilitiesOf(resources::InputType type);

}  // namespace thraxel::core
