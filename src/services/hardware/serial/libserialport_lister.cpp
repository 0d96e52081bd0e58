// Port enumeration through libserialport. Ports are never opened with it: it
// refuses pseudo-terminals, and the Core opens ports itself (posix_port.cpp).
#include <libserialport.h>

#include "services/hardware/serial/port_lister.h"

namespace thraxel::serial {
namespace {

class LibserialportLister final : public PortLister {
 public:
  Result<std::vector<std::string>> ListPorts() override {
    struct sp_port** ports = nullptr;
    const sp_return rc = sp_list_ports(&ports);
    if (rc != SP_OK) {
      std::string text = "could not list serial ports";
      if (rc == SP_ERR_FAIL) {
        char* message = sp_last_error_message();
        if (message != nullptr) {
          text += std::string(": ") + message;
          sp_free_error_message(message);
        }
      }
      return Error(text);
    }
    std::vector<std::string> names;
    for (struct sp_port** p = ports; p != nullptr && *p != nullptr; ++p) {
      if (const char* name = sp_get_port_name(*p); name != nullptr) names.emplace_back(name);
    }
    sp_free_port_list(ports);
    return names;
  }
};

}  // namespace

std::unique_ptr<PortLister> NewPortLister() { return std::make_unique<LibserialportLister>(); }

}  // namespace thraxel::serial
