// Requests in the log never show the developer password.
#include "apis/v1/server/request_log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

namespace thraxel::apis::v1 {
namespace {

namespace pb = ::zelkorrobotics::thraxel::v1;

// Checks LogRequest and RequestLogText. An UpdateCore request that turns developer mode on is
// logged as a single line that names the call and keeps the developer flag and the mask path, but
// holds neither the dev_password field name nor its value, and the request object is left
// unchanged. A GetBoard request is rendered whole in text form.
TEST(RequestLogTest, DeveloperSwitchIsLoggedWithoutThePassword) {
  thraxel::testing::LogCapture log;
  pb::UpdateCoreRequest request;
  request.mutable_core()->set_developer(true);
  request.mutable_core()->set_dev_password("quillomat");
  request.mutable_mask()->add_paths("developer");

  LogRequest("UpdateCore", request);

  // Logging one request writes exactly one line.
  ASSERT_EQ(log.Lines().size(), 1u);
  const std::string line = log.Lines()[0];
  EXPECT_EQ(line.find("quillomat"), std::string::npos) << line;
  EXPECT_EQ(line.find("dev_password"), std::string::npos) << line;
  EXPECT_NE(line.find("UpdateCore: "), std::string::npos) << line;
  EXPECT_NE(line.find("developer: true"), std::string::npos) << line;
  EXPECT_NE(line.find("paths: \"developer\""), std::string::npos) << line;
  // The request itself is untouched.
  EXPECT_EQ(request.core().dev_password(), "quillomat");
}

TEST(RequestLogTest, OtherRequestsAreLoggedWhole) {
  pb::GetBoardRequest request;
  request.set_name("/boards/COM7");
  EXPECT_EQ(RequestLogText(request), "name: \"/boards/COM7\"");
}

}  // namespace
}  // namespace thraxel::apis::v1
