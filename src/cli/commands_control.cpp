/*
 * Implements the commands that change the stand. SetOutput activates one output, holds it with the
 * heartbeat running, and relies on an OutputGuard to make it inactive again on every exit path.
 * StopOutputs pages through all outputs and deactivates each active one that is not closed. The
 * cutoff and tare commands are one call each.
 */
#include <iostream>

#include "cli/commands.h"
#include "cli/interrupt.h"

namespace thraxel::cli {

int SetOutput(Client& client, const std::string& output, float value, float rate,
              std::optional<std::chrono::milliseconds> holdFor) {
  // The guard is created first so its destructor releases the output on any return. The client it
  // refers to is owned by main and outlives it.
  OutputGuard guard(client);
  // The heartbeat starts before activation, so the Core counts this program as connected for the
  // whole hold.
  client.StartHeartbeat();
  pb::UpdateOutputRequest request;
  request.mutable_output()->set_name(output);
  auto* target = request.mutable_output()->mutable_output_target();
  target->set_active(true);
  target->set_target_value(value);
  target->set_rate_limit_per_second(rate);
  request.mutable_mask()->add_paths("output_target");
  // Remembered before the call: if the answer is lost, the output may still be on.
  guard.Activated(output);
  if (auto response = client.Call(&pb::Thraxel::Stub::UpdateOutput, request); !response) {
    // An error that came from the Core means the activation was refused, so there is nothing to
    // undo. A lost call leaves the name remembered, so ReleaseAll still tries to turn the output
    // off.
    if (client.LastCallReachedCore()) guard.Forget(output);
    guard.ReleaseAll();
    return Fail(response.error().Message());
  }
  std::cerr << "holding " << output << " at " << value << (holdFor ? "" : " until Ctrl-C") << "\n";
  if (holdFor) {
    SleepUnlessInterrupted(*holdFor);
  } else {
    // Polls in 200 ms steps and leaves the loop on the first interrupted sleep.
    while (SleepUnlessInterrupted(std::chrono::milliseconds(200))) {
    }
  }
  // Returns exit status 1 when any deactivation failed.
  return guard.ReleaseAll() ? 0 : 1;
}

int StopOutputs(Client& client) {
  pb::ListOutputsRequest request;
  int failures = 0;
  // The 10000-page cap bounds the loop if the Core keeps returning page tokens.
  for (int page = 0; page < 10000; ++page) {
    auto response = client.Call(&pb::Thraxel::Stub::ListOutputs, request);
    if (!response) return Fail(response.error().Message());
    for (const auto& o : response->outputs()) {
      if (o.closed() || !o.output_target().active()) continue;
      // A failed deactivation is reported and counted, and the loop carries on with the remaining
      // outputs.
      if (Status st = DeactivateOutput(client, o.name()); !st) {
        Fail(o.name() + ": " + st.Message());
        ++failures;
      }
    }
    if (response->next_page_token().empty()) break;
    request.set_page_token(response->next_page_token());
  }
  return failures == 0 ? 0 : 1;
}

int TriggerCutoff(Client& client) {
  auto response = client.Call(&pb::Thraxel::Stub::TriggerCutoff, pb::TriggerCutoffRequest());
  return response ? 0 : Fail(response.error().Message());
}

int ClearCutoff(Client& client) {
  auto response = client.Call(&pb::Thraxel::Stub::ClearCutoff, pb::ClearCutoffRequest());
  return response ? 0 : Fail(response.error().Message());
}

int Tare(Client& client) {
  client.StartHeartbeat();
  // Tare gets 30 s instead of the default 10 s, and the heartbeat runs meanwhile.
  auto response = client.Call(&pb::Thraxel::Stub::TareInputs, pb::TareInputsRequest(), std::chrono::seconds(30));
  return response ? 0 : Fail(response.error().Message());
}

}  // namespace thraxel::cli
