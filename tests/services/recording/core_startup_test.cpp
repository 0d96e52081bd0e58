// End to end: the built thraxel-core starts its test service with the
// user-data folder: stored tests are loaded, an unfinished recording becomes a
// stored test, and a test folder it cannot use stops it with status 1.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "resources/sample.h"
#include "services/recording/storage.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"

namespace thraxel::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using thraxel::testing::Subprocess;
using thraxel::testing::TempFolder;

// Line the Core writes to standard error once start-up has finished. It serves as the readiness
// signal, and in the failure test its absence shows start-up never completed.
constexpr const char* kReady = "Start-up report done, waiting to be terminated";
constexpr auto kTimeout = thraxel::testing::kHangLimit;

// A stored test with one manual sample in `folder`; returns its UUID.
std::string StoreTest(const fs::path& folder, const std::string& title) {
  // Each call creates its own store in the given folder and fails the test if that does not
  // succeed.
  auto storage = NewStorage(folder.string());
  EXPECT_TRUE(storage.ok()) << storage.Message();
  EXPECT_TRUE((*storage)->SetTitle(title).ok());
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  EXPECT_TRUE((*storage)->WriteManualSamples(now, {resources::Sample(1, now, true, 1)}).ok());
  return (*storage)->Uuid();
}

// The Core with `user` as its working directory (and so its user-data folder),
// logging to standard error.
std::unique_ptr<Subprocess> Launch(const fs::path& user, const TempFolder& output) {
  Subprocess::Options options;
  options.cwd = user;
  options.env["THRAXEL_DIAGNOSTICS_PORT"] = "0";
  options.env["THRAXEL_API_PORT"] = "0";
  auto core = std::make_unique<Subprocess>(THRAXEL_CORE_EXECUTABLE, options, output.Path());
  EXPECT_TRUE(core->Started());
  return core;
}

// Two stores are prepared: "stored" as a finished test and "temp" as the builder folder holding an
// unfinished recording. After start-up, the log must report both tests loaded and the unfinished
// one stored under its UUID, and temp must again hold a working test.
TEST(BenchmarkCoreStartupTest, StoredTestsAreLoadedAndAnUnfinishedRecordingIsStoredAsATest) {
  TempFolder user;
  TempFolder output;
  // The canonical path gives the expected log text the same resolved form of the folder.
  const fs::path benchmarks = fs::canonical(user.Path()) / "benchmarks";
  fs::create_directory(benchmarks);
  const std::string stored = StoreTest(benchmarks / "stored", "stored");
  const std::string unfinished = StoreTest(benchmarks / "temp", "unfinished");

  auto core = Launch(user.Path(), output);
  const std::string loaded = "Loaded 2 stored benchmarks from " + benchmarks.string();
  ASSERT_TRUE(Subprocess::WaitForText(core->StderrPath(), kReady, kTimeout)) << core->Stderr();
  ASSERT_TRUE(Subprocess::WaitForText(core->StderrPath(), loaded, kTimeout)) << core->Stderr();
  // SIGTERM is the intended way to stop, and exit status 0 shows the shutdown completed normally.
  core->Signal(SIGTERM);
  ASSERT_EQ(core->Wait(kTimeout), 0) << core->Stderr();

  const std::string log = core->Stderr();
  // The unfinished recording is expected in a folder named after its UUID.
  const fs::path recovered = benchmarks / unfinished;
  for (const std::string& line :
       {std::string("Initializing benchmark service"), "Benchmark folder: " + benchmarks.string(),
        "Builder folder: " + (benchmarks / "temp").string(),
        "Unfinished test recording found in " + (benchmarks / "temp").string() + " was stored as " +
            recovered.string() + " with the title \"Recovered recording of "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Service initialisation must be logged before the ready line.
  EXPECT_LT(log.find("Initializing benchmark service"), log.find(kReady)) << log;
  auto test = LoadStorage(recovered.string());
  ASSERT_TRUE(test.ok()) << test.Message();
  EXPECT_TRUE((*test)->Title().starts_with("Recovered recording of ")) << (*test)->Title();
  EXPECT_EQ((*test)->ManualSamplesCount(), 1);
  EXPECT_TRUE(fs::exists(benchmarks / "stored" / "benchmark.bin"));
  EXPECT_TRUE(fs::exists(benchmarks / "temp" / "benchmark.bin"));  // the new working test
}

// A plain file named benchmarks, where the Core expects a folder, must make it exit with status 1
// without reaching the ready line.
TEST(BenchmarkCoreStartupTest, AnUnusableTestFolderStopsTheCore) {
  TempFolder user;
  TempFolder output;
  thraxel::testing::WriteFile(user.Path() / "benchmarks", "not a folder");

  auto core = Launch(user.Path(), output);
  EXPECT_EQ(core->Wait(kTimeout), 1) << core->Stderr();
  const std::string log = core->Stderr();
  EXPECT_NE(log.find("Could not start benchmark service with error: "), std::string::npos) << log;
  EXPECT_EQ(log.find(kReady), std::string::npos) << log;
  // Unchanged contents show the Core neither replaced nor overwrote the file.
  EXPECT_EQ(thraxel::testing::ReadFile(user.Path() / "benchmarks"), "not a folder");
}

}  // namespace
}  // namespace thraxel::recording
