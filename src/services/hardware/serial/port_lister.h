#pragma once

#include <memory>
#include <string>
#include <vector>

#include "resources/error.h"

namespace thraxel::serial {

// Lists the serial ports the operating system knows, by the names OpenPort
// takes. An interface so that the hardware service can be given a fake one.
class PortLister {
 public:
  virtual ~PortLister() = default;
  virtual Result<std::vector<std::string>> ListPorts() = 0;
};

// The system's lister (libserialport).
std::unique_ptr<PortLister> NewPortLister();

}  // namespace thraxel::serial
