// The built `thraxel` against the built Core with a simulated board, as an
// operator would use it: a test plan run and saved, its data exported as CSV,
// and Ctrl-C in the middle of a command leaving no output active.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/eventually.h"
#include "support/subprocess.h"
#include "support/temp_folder.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"

namespace thraxel::cli {
namespace {

namespace pb = ::zelkorrobotics::thraxel::v1;
using namespace std::chrono_literals;
using testing::Subprocess;
using testing::TempFolder;

constexpr const char* kReady = "Start-up report done, waiting to be terminated";
constexpr const char* kOutput = "/boards/simulated_1/outputs/1";
constexpr auto kTimeout = 60s;  // generous: sanitizer builds on a busy machine

class CliProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Subprocess::Options options;
    options.cwd = cwd_.Path();
    options.env["THRAXEL_DIAGNOSTICS_PORT"] = "0";
    options.env["THRAXEL_API_PORT"] = "0";
    // Stray serial ports of the machine would connect and fail meanwhile, and
    // each change of a board's state saves a running recording automatically.
    options.env["THRAXEL_SYSTEM_PORTS"] = "off";
    core_ = std::make_unique<Subprocess>(THRAXEL_CORE_EXECUTABLE, options, coreOutput_.Path());
    ASSERT_TRUE(Subprocess::WaitForText(core_->StderrPath(), kReady, kTimeout)) << core_->Stderr();
    std::smatch m;
    const std::string text = core_->Stderr();
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(API listening on 127\.0\.0\.1:(\d+))"))) << text;
    address_ = "127.0.0.1:" + m[1].str();
    stub_ = pb::Thraxel::NewStub(grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));

    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kTimeout);
    pb::CreateSimulatedBoardResponse created;
    ASSERT_TRUE(stub_->CreateSimulatedBoard(&context, pb::CreateSimulatedBoardRequest(), &created).ok());
    ASSERT_TRUE(WaitForOutput([](const pb::Output& o) { return o.has_cutoff_target(); })) << core_->Stderr();
    // A plan's samples need readings: the board's first ones come a little
    // after its output is listed.
    ASSERT_TRUE(testing::Eventually([&] {
      grpc::ClientContext samplesContext;
      samplesContext.set_deadline(std::chrono::system_clock::now() + 5s);
      pb::ListSamplesResponse samples;
      return stub_->ListSamples(&samplesContext, {}, &samples).ok() && samples.sample_group().samples_size() > 0;
    })) << core_->Stderr();
  }

  // Polls the output until `ready` holds for it.
  bool WaitForOutput(const std::function<bool(const pb::Output&)>& ready) {
    return testing::Eventually([&] {
      auto output = FindOutput();
      return output && ready(*output);
    });
  }

  // The output, as ListOutputs reports it (the API has no lookup of one output).
  std::optional<pb::Output> FindOutput() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    pb::ListOutputsResponse outputs;
    if (!stub_->ListOutputs(&context, pb::ListOutputsRequest(), &outputs).ok()) return std::nullopt;
    for (const auto& o : outputs.outputs()) {
      if (o.name() == kOutput && !o.closed()) return o;
    }
    return std::nullopt;
  }

  std::unique_ptr<Subprocess> Cli(std::vector<std::string> args) {
    Subprocess::Options options;
    options.args = {"--address", address_};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.cwd = cwd_.Path();
    auto cli = std::make_unique<Subprocess>(THRAXEL_CLI_EXECUTABLE, options, cliOutput_.Path());
    EXPECT_TRUE(cli->Started());
    return cli;
  }

  pb::Output Output() {
    auto output = FindOutput();
    EXPECT_TRUE(output.has_value());
    return output.value_or(pb::Output());
  }

  TempFolder cwd_{"thraxel-cli-"};
  TempFolder coreOutput_{"thraxel-cli-core-"};
  TempFolder cliOutput_{"thraxel-cli-out-"};
  std::unique_ptr<Subprocess> core_;
  std::string address_;
  std::unique_ptr<pb::Thraxel::Stub> stub_;
};

TEST_F(CliProcessTest, RunsAPlanSavesItAndExportsItsSamples) {
  testing::WriteFile(cwd_.File("plan.csv"),
                     "title: two steps\n"
                     "output: /boards/simulated_1/outputs/1\n"
                     "start_delay_s: 1\n"
                     "value,transition,transition_s,settle_s,hold_s,samples\n"
                     "1100,step,0,0.2,0.4,2\n"
                     "1300,step,0,0.2,0.4,2\n");
  // Right after a board appears its settings still reach the tests' system
  // snapshot, and the Core saves a running recording automatically at such a
  // change, which stops the sequence: the client says so, and a run is tried again.
  std::unique_ptr<Subprocess> run;
  for (int attempt = 0; attempt < 5; ++attempt) {
    run = Cli({"run", "plan.csv"});
    const auto status = run->Wait(kTimeout);
    if (status == 0 || run->Stderr().find("the Core stopped the sequence") == std::string::npos) break;
  }
  ASSERT_EQ(run->Wait(kTimeout), 0) << run->Stderr() << core_->Stderr();
  std::string testName = run->Stdout();
  testName.erase(testName.find_last_not_of('\n') + 1);
  ASSERT_EQ(testName.rfind("/tests/", 0), 0U) << testName;
  EXPECT_FALSE(Output().output_target().active()) << "the run leaves its output inactive";

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kTimeout);
  pb::GetTestRequest get;
  get.set_name(testName);
  pb::Test test;
  ASSERT_TRUE(stub_->GetTest(&context, get, &test).ok());
  EXPECT_EQ(test.title(), "two steps");
  EXPECT_EQ(test.manual_samples_count(), 4);

  auto exported = Cli({"export", testName});
  ASSERT_EQ(exported->Wait(kTimeout), 0) << exported->Stderr();
  std::istringstream csv(exported->Stdout());
  std::string header;
  std::getline(csv, header);
  EXPECT_EQ(header.rfind("time_s,", 0), 0U) << header;
  const auto columns = std::count(header.begin(), header.end(), ',') + 1;
  int rows = 0;
  for (std::string line; std::getline(csv, line);) {
    ++rows;
    EXPECT_EQ(std::count(line.begin(), line.end(), ',') + 1, columns) << line;
  }
  EXPECT_EQ(rows, 4);
}

TEST_F(CliProcessTest, CtrlCLeavesTheOutputItDroveInactive) {
  auto set = Cli({"set", kOutput, "1200"});
  ASSERT_TRUE(WaitForOutput([](const pb::Output& o) { return o.output_target().active(); }))
      << set->Stderr() << core_->Stderr();
  EXPECT_FLOAT_EQ(Output().output_target().target_value(), 1200);
  set->Signal(SIGINT);
  ASSERT_EQ(set->Wait(kTimeout), 0) << set->Stderr();
  EXPECT_FALSE(Output().output_target().active());
}

TEST_F(CliProcessTest, ErrorsAreOneLineAndANonZeroStatus) {
  auto bad = Cli({"set", "/boards/simulated_1/outputs/99", "1200"});
  EXPECT_EQ(bad->Wait(kTimeout), 1);
  const std::string err = bad->Stderr();
  EXPECT_EQ(err.rfind("thraxel: ", 0), 0U) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace thraxel::cli
