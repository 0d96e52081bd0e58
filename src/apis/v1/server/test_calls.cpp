#include "apis/v1/server/thraxel_service.h"

namespace thraxel::apis::v1 {

const std::set<std::string>& ThraxelService::TestCalls() {
  static const std::set<std::string> calls = {};
  return calls;
}

}  // namespace thraxel::apis::v1
