// End to end: the built thraxel-core refuses a damaged CoreConfig.bin at start,
// ends with status 1 and the loading error, and leaves the file as it was.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.pb.h"
#include "test_files.h"

namespace thraxel::config {
namespace {

using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteFile;

TEST(CoreStartupTest, ADamagedConfigurationStopsTheCoreAndIsKept) {
  ::config::Config cfg;
  auto* input = cfg.add_inputs();
  input->mutable_id()->set_board_serial_number("B");
  input->mutable_id()->set_id(1);
  input->set_alias("a calibrated stand");
  const std::string encoded = cfg.SerializeAsString();
  const std::string damaged = encoded.substr(0, encoded.size() - 3);  // cut inside the input entry

  TempDir dir;
  WriteFile(dir.ConfigPath(), damaged);
  ::setenv("THRAXEL_DIAGNOSTICS_PORT", "0", 1);  // development builds: never fight over the default port
  ::setenv("THRAXEL_API_PORT", "0", 1);          // nor over the API's

  // No arguments: the user-data folder is the working directory and the log
  // stays on standard error.
  ProcessResult r = RunProcess({THRAXEL_CORE_EXECUTABLE}, dir.Path(), std::chrono::seconds(30));
  EXPECT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("CoreConfig.bin data: cannot parse invalid wire-format data"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("error while loading "), std::string::npos) << r.output;
  EXPECT_EQ(ReadFile(dir.ConfigPath()), damaged);
  EXPECT_FALSE(testing::Exists(dir.ConfigPath() + ".tmp"));
}

}  // namespace
}  // namespace thraxel::config
