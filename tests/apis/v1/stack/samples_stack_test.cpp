// Samples through the API over the real core manager: samples a client writes
// for an external board, the latest samples, and the paced WatchSamples stream
// with its end on cancel.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stack_fixture.h"

namespace thraxel::apis::v1::testing {
namespace {

using namespace std::chrono_literals;

google::protobuf::Timestamp FromNanos(int64_t nanos) {
  google::protobuf::Timestamp t;
  t.set_seconds(nanos / 1'000'000'000);
  t.set_nanos(static_cast<int32_t>(nanos % 1'000'000'000));
  return t;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SamplesStackTest : public StackTest {
 protected:
  // An external board with one thrust input (system range -10 to 10), whose
  // raw and processed signals differ; its input.
  pb::Input AddExternalBoard() {
    pb::CreateExternalBoardRequest request;
    auto* input = request.add_external_inputs();
    input->set_input_type(pb::FORCE_FZ);
    input->set_min_system_cutoff(-10);
    input->set_max_system_cutoff(10);
    request.set_display_name("client rig");
    pb::Board board;
    EXPECT_EQ(Outcome(Call(&Stub::CreateExternalBoard, request, &board)), "OK");
    EXPECT_EQ(board.display_name(), "client rig");
    EXPECT_TRUE(board.ready());
    pb::Input created = GetInput(board.name() + "/inputs/1");
    EXPECT_NE(created.raw_signal_name(), created.signal_name());
    return created;
  }

  // The latest sample of a signal as ListSamples shows it.
  std::optional<pb::Sample> Latest(const std::string& signal) {
    pb::ListSamplesResponse samples;
    EXPECT_EQ(Outcome(Call(&Stub::ListSamples, pb::ListSamplesRequest(), &samples)), "OK");
    for (const pb::Sample& sample : samples.sample_group().samples()) {
      if (sample.signal_name() == signal) return sample;
    }
    return std::nullopt;
  }
};

TEST_F(SamplesStackTest, WrittenSamplesStopAtTheFirstRefusalAndTheEarlierOnesStay) {
  const pb::Input external = AddExternalBoard();
  const std::string board = AddSimulatedBoard();
  const std::string raw = external.raw_signal_name();
  const std::string simulatedRaw = GetInput(InputName(board, 1)).raw_signal_name();

  struct Case {
    const char* what;
    std::vector<std::string> names;  // the third sample is never reached when the second is refused
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"the processed signal",
       {raw, external.signal_name(), raw},
       "the sample signal_name field should match the raw_signal_name of the input, not the signal_name field"},
      {"a signal that does not exist", {raw, "/signals/987654", raw}, "the sample signal_name does not exist"},
      {"a signal of a board that is not external",
       {raw, simulatedRaw, raw},
       "samples can only be written to external boards"},
      {"the raw signal, also by its bare number", {raw, raw.substr(std::string("/signals/").size())}, "OK"},
  };
  int64_t time = NowNanos();
  float value = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pb::WriteExternalSamplesRequest request;
    std::vector<std::pair<int64_t, float>> written;
    for (const std::string& name : c.names) {
      time += 1'000'000;
      value += 0.5F;
      auto* sample = request.add_samples();
      sample->set_signal_name(name);
      *sample->mutable_sample_time() = FromNanos(time);
      sample->set_active(true);
      sample->set_value(value);
      written.emplace_back(time, value);
    }
    pb::WriteExternalSamplesResponse response;
    EXPECT_EQ(Outcome(Call(&Stub::WriteExternalSamples, request, &response)), c.outcome);
    // The last sample the raw signal took: the first of a refused call, the
    // last of an accepted one.
    const auto expected = c.outcome == "OK" ? written.back() : written.front();
    const std::optional<pb::Sample> latest = Latest(raw);
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(Nanos(latest->sample_time()), expected.first);
    EXPECT_EQ(latest->value(), expected.second);
    EXPECT_TRUE(latest->active());
  }
}

// One WatchSamples call, asked by the test.
class SampleWatch {
 public:
  explicit SampleWatch(Stub& api) {
    context_.set_deadline(std::chrono::system_clock::now() + 2 * kHangLimit);
    stream_ = api.WatchSamples(&context_);
  }

  // Asks once; the groups of the answer, or nothing when the stream has ended.
  std::optional<std::vector<pb::SampleGroup>> Ask() {
    if (!stream_->Write(pb::WatchSamplesRequest())) return std::nullopt;
    pb::WatchSamplesResponse response;
    if (!stream_->Read(&response)) return std::nullopt;
    return std::vector<pb::SampleGroup>(response.sample_groups().begin(), response.sample_groups().end());
  }

  void Cancel() { context_.TryCancel(); }
  grpc::Status Close() {
    stream_->WritesDone();
    pb::WatchSamplesResponse ignored;
    while (stream_->Read(&ignored)) {
    }
    return stream_->Finish();
  }
  grpc::Status Finish() { return stream_->Finish(); }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::WatchSamplesRequest, pb::WatchSamplesResponse>> stream_;
};

TEST_F(SamplesStackTest, AClientAskingEveryTenthOfASecondSeesEverySignalInOrder) {
  const std::string board = AddSimulatedBoard();
  const pb::Input external = AddExternalBoard();
  pb::WriteExternalSamplesRequest write;
  auto* sample = write.add_samples();
  sample->set_signal_name(external.raw_signal_name());
  *sample->mutable_sample_time() = FromNanos(NowNanos());
  sample->set_active(true);
  sample->set_value(2);
  pb::WriteExternalSamplesResponse written;
  ASSERT_EQ(Outcome(Call(&Stub::WriteExternalSamples, write, &written)), "OK");

  // The temperature input starts switched off; switched on, it has samples too.
  pb::UpdateInputRequest enable;
  enable.mutable_input()->set_name(InputName(board, 6));
  enable.mutable_input()->set_enabled(true);
  *enable.mutable_mask() = Mask({"enabled"});
  pb::Input enabled;
  ASSERT_EQ(Outcome(Call(&Stub::UpdateInput, enable, &enabled)), "OK");
  ASSERT_TRUE(enabled.enabled());

  // The inputs reporting the outputs' values write a sample only when a value
  // moves: move every output (inactive, so that nothing is driven).
  for (int output = 1; output <= 4; ++output) {
    pb::UpdateOutputRequest move;
    move.mutable_output()->set_name(OutputName(board, output));
    move.mutable_output()->mutable_output_target()->set_target_value(1100);
    *move.mutable_mask() = Mask({"output_target"});
    pb::Output moved;
    ASSERT_EQ(Outcome(Call(&Stub::UpdateOutput, move, &moved)), "OK");
  }

  // Every signal of both boards' inputs.
  std::set<std::string> wanted;
  std::map<std::string, std::string> inputOf;  // signal -> input, for the failure message
  pb::ListInputsResponse inputs;
  ASSERT_EQ(Outcome(Call(&Stub::ListInputs, pb::ListInputsRequest(), &inputs)), "OK");
  for (const pb::Input& input : inputs.inputs()) {
    wanted.insert(input.raw_signal_name());
    wanted.insert(input.signal_name());
    inputOf[input.raw_signal_name()] = input.name() + " raw";
    inputOf[input.signal_name()] = input.name();
  }
  ASSERT_EQ(inputs.inputs_size(), 12);

  SampleWatch watch(Api());
  std::set<std::string> seen;
  int64_t lastGroup = 0;
  int answers = 0;
  int groups = 0;
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (!std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end()) || answers < 10) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::string missing;
      for (const std::string& signal : wanted) {
        if (!seen.contains(signal)) missing += " " + signal + " (" + inputOf[signal] + ")";
      }
      FAIL() << "after " << answers << " answers, never seen:" << missing;
    }
    std::this_thread::sleep_for(100ms);  // the client's pace
    std::optional<std::vector<pb::SampleGroup>> answer = watch.Ask();
    ASSERT_TRUE(answer.has_value()) << "the stream ended";
    ++answers;
    for (const pb::SampleGroup& group : *answer) {
      ++groups;
      EXPECT_GT(Nanos(group.group_time()), lastGroup) << "groups arrive in time order, each once";
      lastGroup = Nanos(group.group_time());
      for (const pb::Sample& s : group.samples()) seen.insert(s.signal_name());
    }
  }
  EXPECT_GT(groups, 0);
  EXPECT_TRUE(watch.Close().ok()) << "a client that closes its side ends the call without error";
}

TEST_F(SamplesStackTest, ACancelledStreamEndsAndTheCoreGoesOnServing) {
  AddSimulatedBoard();
  SampleWatch staying(Api());
  ASSERT_TRUE(staying.Ask().has_value());
  {
    SampleWatch leaving(Api());
    ASSERT_TRUE(leaving.Ask().has_value());
    leaving.Cancel();
    EXPECT_EQ(leaving.Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // The other stream and the other calls are unaffected; a new stream starts.
  bool sampled = false;
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (!sampled && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);  // the client's pace
    const auto groups = staying.Ask();
    ASSERT_TRUE(groups.has_value()) << "the other stream ended";
    sampled = !groups->empty();
  }
  EXPECT_TRUE(sampled);
  EXPECT_EQ(GetCore().low_pass_filter_cutoff_hz(), 1.0F);
  SampleWatch again(Api());
  EXPECT_TRUE(again.Ask().has_value());
  EXPECT_TRUE(again.Close().ok());
  EXPECT_TRUE(staying.Close().ok());
}

}  // namespace
}  // namespace thraxel::apis::v1::testing
