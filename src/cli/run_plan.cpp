/*
 * Runs a plan file against the Core through a Client and prints the saved test's name. RunPlan
 * parses and builds the sequence, looks up the output, starts recording, activates the output at
 * its cutoff value, sends every action with an absolute time, then polls the Core until the last
 * action has passed. Every failure after activation goes through Abandon, which clears the
 * sequence, releases the guarded output and stops recording. On success the output is released,
 * recording is stopped with its title and the test is saved.
 */
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/plan.h"
#include "cli/progress.h"

namespace thraxel::cli {

namespace {

// Splits nanoseconds since the epoch into whole seconds and the remainder: 1,250,000,000 ns gives
// 1 s and 250,000,000 ns.
google::protobuf::Timestamp ToTimestamp(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  google::protobuf::Timestamp ts;
  ts.set_seconds(ns / 1'000'000'000);
  ts.set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
  return ts;
}

// The mask lists only the fields set, so with a null title the recorder's title is left unchanged.
Status SetRecording(Client& client, bool on, const std::string* title) {
  pb::UpdateTestRecorderRequest request;
  if (title != nullptr) {
    request.mutable_test_recorder()->set_title(*title);
    request.mutable_mask()->add_paths("title");
  }
  request.mutable_test_recorder()->set_is_continuous_recording(on);
  request.mutable_mask()->add_paths("is_continuous_recording");
  auto response = client.Call(&pb::Thraxel::Stub::UpdateTestRecorder, request);
  if (!response) return response.error();
  return OkStatus();
}

constexpr const char* kSequenceStopped =
    "the Core stopped the sequence before its end (a manual target, or the recording was saved automatically "
    "after a change of the system); nothing was saved";

// The Core has no single-output lookup: the plan's output must be listed.
Result<pb::Output> FindOutput(Client& client, const std::string& name) {
  pb::ListOutputsRequest request;
  // Follows page tokens until one is empty, for at most 10000 pages; a closed output with the name
  // does not match.
  for (int page = 0; page < 10000; ++page) {
    auto response = client.Call(&pb::Thraxel::Stub::ListOutputs, request);
    if (!response) return response.error();
    for (const auto& o : response->outputs()) {
      if (o.name() == name && !o.closed()) return o;
    }
    if (response->next_page_token().empty()) break;
    request.set_page_token(response->next_page_token());
  }
  return Error("the plan's output " + name + " does not exist (see `thraxel outputs`)");
}

// Stops whatever the run started: the sequence, the output, the recording.
void Abandon(Client& client, OutputGuard& guard) {
  (void)client.Call(&pb::Thraxel::Stub::ClearTimedActionSequence, pb::ClearTimedActionSequenceRequest());
  // Errors of each step are ignored so that the later steps still run.
  guard.ReleaseAll();
  (void)SetRecording(client, false, nullptr);
}

}  // namespace

int RunPlan(Client& client, const std::string& file) {
  std::ifstream in(file);
  if (!in) return Fail("cannot read " + file);
  std::stringstream text;
  text << in.rdbuf();
  auto plan = ParsePlan(text.str());
  if (!plan) return Fail(file + ": " + plan.error().Message());
  auto actions = BuildSequence(*plan);
  if (!actions) return Fail(file + ": " + actions.error().Message());

  auto output = FindOutput(client, plan->output);
  if (!output) return Fail(output.error().Message());

  client.StartHeartbeat();
  OutputGuard guard(client);
  const std::string title = plan->title.empty() ? file : plan->title;
  if (Status st = SetRecording(client, true, &title); !st) return Fail("cannot start recording: " + st.Message());

  // Boards run timed targets only on an active output: it is activated first at
  // its cutoff value (where a cutoff would leave it anyway), then the sequence
  // takes it through the plan.
  guard.Activated(plan->output);
  {
    // The mask limits the change to output_target, activating the output at its own cutoff value.
    pb::UpdateOutputRequest arm;
    arm.mutable_output()->set_name(plan->output);
    arm.mutable_output()->mutable_output_target()->set_active(true);
    arm.mutable_output()->mutable_output_target()->set_target_value(output->cutoff_target().target_value());
    arm.mutable_mask()->add_paths("output_target");
    if (auto armed = client.Call(&pb::Thraxel::Stub::UpdateOutput, arm); !armed) {
      Abandon(client, guard);
      return Fail("cannot activate " + plan->output + ": " + armed.error().Message());
    }
  }

  // start lies startDelay (at least 1 s) from now, and every action time is counted from it.
  const auto start = std::chrono::system_clock::now() + plan->startDelay;
  pb::UpdateTimedActionSequenceRequest request;
  request.mutable_mask()->add_paths("sequence");
  auto* sequence = request.mutable_timed_action_sequence();
  for (const auto& a : *actions) {
    auto* action = sequence->add_sequence();
    *action->mutable_action_time() =
        ToTimestamp(start + std::chrono::duration_cast<std::chrono::system_clock::duration>(a.offset));
    action->set_take_sample(a.takeSample);
    // Sample-only actions carry no output target.
    if (a.hasTarget) {
      auto* t = action->add_output_target_actions();
      t->set_output_name(plan->output);
      t->mutable_output_target()->set_active(a.active);
      t->mutable_output_target()->set_target_value(a.value);
      t->mutable_output_target()->set_rate_limit_per_second(a.rateLimit);
    }
  }
  if (auto response = client.Call(&pb::Thraxel::Stub::UpdateTimedActionSequence, request); !response) {
    Abandon(client, guard);
    return Fail("the Core refused the plan's sequence: " + response.error().Message());
  }

  // end is the time of the final, deactivating action.
  const auto end = start + std::chrono::duration_cast<std::chrono::system_clock::duration>(actions->back().offset);
  Progress progress(std::cerr, "running " + title);
  // Polls every 100 ms until 200 ms past the last action.
  while (std::chrono::system_clock::now() < end + std::chrono::milliseconds(200)) {
    // Measured from when start was computed, so the delay counts: a 1.5 s delay and a last offset
    // of 8.5 s give a total of 10 s, and 50 % after 5 s.
    const double total = std::chrono::duration<double>(end - (start - plan->startDelay)).count();
    const double done =
        std::chrono::duration<double>(std::chrono::system_clock::now() - (start - plan->startDelay)).count();
    progress.Show(100.0 * done / total);
    if (!SleepUnlessInterrupted(std::chrono::milliseconds(100))) {
      progress.Finish("interrupted");
      Abandon(client, guard);
      return Fail("interrupted: the sequence was cleared and the output made inactive; nothing was saved");
    }
    auto core = client.Call(&pb::Thraxel::Stub::GetCore, pb::GetCoreRequest());
    // A sequence no longer running more than 100 ms before its end, with no cutoff, counts as
    // stopped by the Core.
    if (core && !core->has_cutoff_active() && core->action_sequence_running_until().seconds() <= 0 &&
        std::chrono::system_clock::now() + std::chrono::milliseconds(100) < end) {
      progress.Finish("stopped");
      Abandon(client, guard);
      return Fail(kSequenceStopped);
    }
    if (core && core->has_cutoff_active()) {
      progress.Finish("cut off");
      Abandon(client, guard);
      return Fail("the Core cut the outputs off (" + pb::CutoffConditionType_Name(core->cutoff_active().type()) +
                  "); nothing was saved");
    }
  }
  progress.Finish("done");
  // The output is released before the recording stops.
  guard.ReleaseAll();
  // The title again: the Core may have started a new working test meanwhile.
  if (Status st = SetRecording(client, false, &title); !st) return Fail("cannot stop recording: " + st.Message());
  auto saved = client.Call(&pb::Thraxel::Stub::SaveTestRecorder, pb::SaveTestRecorderRequest());
  if (!saved) return Fail("cannot save the test: " + saved.error().Message());
  // Only the test name goes to standard output; progress went to standard error.
  std::cout << saved->test_name() << "\n";
  return 0;
}

}  // namespace thraxel::cli
