/*
 * Implements the read-only commands. Each one gathers every page of a list through ListAll and
 * prints a fixed-width table with fmt. Watch instead polls ListSamples every 250 ms. It labels
 * each sample through a map from signal name to the input's label and unit, and keeps only the
 * signals that the filter matches.
 */
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>

#include <fmt/chrono.h>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/units.h"

namespace thraxel::cli {

namespace {

// An empty string when off lets the flags be concatenated. For example, with debug and taring on,
// the line reads "modes: debug taring".
std::string Flag(bool on, const char* text) { return on ? text : ""; }

// The order of the checks sets the precedence: flashing wins over ready, and ready wins over
// connecting or disconnected.
std::string BoardState(const pb::Board& b) {
  if (b.firmware_flashing()) return "flashing";
  if (b.ready()) return b.synchronized() ? "ready" : "ready, not synchronised";
  if (b.connecting()) return "connecting";
  if (b.disconnected()) return "disconnected";
  return "not ready";
}

std::string CutoffText(const pb::Core& core) {
  // Without a cutoff_active message the text is "none". Otherwise it is the enum name of the
  // condition type.
  if (!core.has_cutoff_active()) return "none";
  return pb::CutoffConditionType_Name(core.cutoff_active().type());
}

// Generic over the request, response and item types. The member-function pointer selects the
// response's repeated field, and the page token is followed until it comes back empty or 10000
// pages have been read. A failed page fails the whole list and drops the items already gathered.
template <typename Request, typename Response, typename Item>
Result<std::vector<Item>> ListAll(Client& client,
                                  grpc::Status (pb::Thraxel::Stub::*method)(grpc::ClientContext*, const Request&,
                                                                            Response*),
                                  const google::protobuf::RepeatedPtrField<Item>& (Response::*items)() const) {
  std::vector<Item> all;
  Request request;
  for (int page = 0; page < 10000; ++page) {
    auto response = client.Call(method, request);
    if (!response) return response.error();
    const auto& got = ((*response).*items)();
    all.insert(all.end(), got.begin(), got.end());
    if (response->next_page_token().empty()) break;
    request.set_page_token(response->next_page_token());
  }
  return all;
}

// The alias wins over the display name, and the display name wins over the resource name.
std::string InputLabel(const pb::Input& input) {
  if (!input.alias().empty()) return input.alias();
  if (!input.display_name().empty()) return input.display_name();
  return input.name();
}

}  // namespace

int Fail(const std::string& message) {
  std::cerr << "thraxel: " << message << "\n";
  return 1;
}

int ShowStatus(Client& client) {
  auto core = client.Call(&pb::Thraxel::Stub::GetCore, pb::GetCoreRequest());
  if (!core) return Fail(core.error().Message());
  auto boards = ListAll(client, &pb::Thraxel::Stub::ListBoards, &pb::ListBoardsResponse::boards);
  if (!boards) return Fail(boards.error().Message());
  fmt::print("cutoff: {}\n", CutoffText(*core));
  fmt::print("modes:{}{}{}{}\n", Flag(core->debug(), " debug"), Flag(core->developer(), " developer"),
             Flag(core->dev_cutoffs_disabled(), " cutoffs-disabled"), Flag(core->inputs_taring(), " taring"));
  // A zero or negative time means no sequence is running. Otherwise it is printed in UTC.
  if (core->action_sequence_running_until().seconds() > 0) {
    fmt::print("sequence running until: {:%Y-%m-%d %H:%M:%S} UTC\n",
               fmt::gmtime(static_cast<std::time_t>(core->action_sequence_running_until().seconds())));
  }
  fmt::print("boards: {}\n", boards->size());
  for (const auto& b : *boards) {
    // The error column is appended only when the board reports one.
    fmt::print("  {:<28} {:<24} {}{}\n", b.name(), BoardState(b), b.display_name(),
               b.runtime_error().empty() ? "" : "  error: " + b.runtime_error());
  }
  return 0;
}

int ListBoards(Client& client) {
  auto boards = ListAll(client, &pb::Thraxel::Stub::ListBoards, &pb::ListBoardsResponse::boards);
  if (!boards) return Fail(boards.error().Message());
  fmt::print("{:<28} {:<24} {:<20} {:<14} {}\n", "NAME", "STATE", "MODEL", "SERIAL", "FIRMWARE");
  for (const auto& b : *boards) {
    fmt::print("{:<28} {:<24} {:<20} {:<14} {}\n", b.name(), BoardState(b), b.model_number(), b.serial_number(),
               b.firmware_version());
  }
  return 0;
}

int ListInputs(Client& client) {
  auto inputs = ListAll(client, &pb::Thraxel::Stub::ListInputs, &pb::ListInputsResponse::inputs);
  if (!inputs) return Fail(inputs.error().Message());
  fmt::print("{:<34} {:<30} {:<20} {:<6} {}\n", "NAME", "TYPE", "LABEL", "UNIT", "SIGNAL");
  for (const auto& i : *inputs) {
    // Closed inputs are hidden.
    if (i.closed()) continue;
    fmt::print("{:<34} {:<30} {:<20} {:<6} {}\n", i.name(), InputTypeName(i.input_type()), InputLabel(i),
               UnitOf(i.input_type()), i.signal_name());
  }
  return 0;
}

int ListOutputs(Client& client) {
  auto outputs = ListAll(client, &pb::Thraxel::Stub::ListOutputs, &pb::ListOutputsResponse::outputs);
  if (!outputs) return Fail(outputs.error().Message());
  fmt::print("{:<34} {:<6} {:<22} {:<8} {:>9} {:>9} {:>9} {:>9}\n", "NAME", "TYPE", "PROTOCOL", "ACTIVE", "TARGET",
             "CUTOFF", "USER MIN", "USER MAX");
  for (const auto& o : *outputs) {
    if (o.closed()) continue;
    // The type name is cut to six characters to fit its column.
    fmt::print("{:<34} {:<6} {:<22} {:<8} {:>9} {:>9} {:>9} {:>9}\n", o.name(),
               pb::OutputType_Name(o.output_type()).substr(0, 6), pb::OutputProtocolType_Name(o.protocol()),
               o.output_target().active() ? "yes" : "no", o.output_target().target_value(),
               o.cutoff_target().target_value(), o.min_user_value(), o.max_user_value());
  }
  return 0;
}

int ListTests(Client& client) {
  auto tests = ListAll(client, &pb::Thraxel::Stub::ListTests, &pb::ListTestsResponse::tests);
  if (!tests) return Fail(tests.error().Message());
  fmt::print("{:<46} {:<20} {:>7} {:>9} {}\n", "NAME", "CREATED (UTC)", "MANUAL", "SEGMENTS", "TITLE");
  for (const auto& t : *tests) {
    // The creation time's whole seconds are printed as a UTC date and time.
    fmt::print("{:<46} {:%Y-%m-%d %H:%M:%S} {:>7} {:>9} {}\n", t.name(),
               fmt::gmtime(static_cast<std::time_t>(t.create_time().seconds())), t.manual_samples_count(),
               t.continuous_segments_size(), t.title());
  }
  return 0;
}

int Watch(Client& client, const std::vector<std::string>& filter, int rounds) {
  auto inputs = ListAll(client, &pb::Thraxel::Stub::ListInputs, &pb::ListInputsResponse::inputs);
  if (!inputs) return Fail(inputs.error().Message());
  // Built from every input, closed ones included. When two inputs share a signal, the later one
  // wins.
  std::map<std::string, std::pair<std::string, std::string>> labels;  // signal -> label, unit
  for (const auto& i : *inputs) labels[i.signal_name()] = {InputLabel(i), UnitOf(i.input_type())};
  // A signal is kept when a filter entry equals its signal name, its label, or the name of an
  // input that feeds it.
  auto wanted = [&](const std::string& signal) {
    if (filter.empty()) return true;
    for (const auto& f : filter) {
      if (f == signal) return true;
      auto it = labels.find(signal);
      if (it != labels.end() && it->second.first == f) return true;
      for (const auto& i : *inputs) {
        if (i.name() == f && i.signal_name() == signal) return true;
      }
    }
    return false;
  };
  // A terminal gets a redrawn table. Anything else gets timestamped lines that can be piped.
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  client.StartHeartbeat();
  for (int round = 0; rounds == 0 || round < rounds; ++round) {
    pb::ListSamplesRequest request;
    std::vector<pb::Sample> samples;
    // Each round reads at most 1000 pages.
    for (int page = 0; page < 1000; ++page) {
      auto response = client.Call(&pb::Thraxel::Stub::ListSamples, request);
      if (!response) return Fail(response.error().Message());
      samples.insert(samples.end(), response->sample_group().samples().begin(),
                     response->sample_group().samples().end());
      if (response->next_page_token().empty()) break;
      request.set_page_token(response->next_page_token());
    }
    // Sorting by signal name keeps rows in the same place between refreshes.
    std::sort(samples.begin(), samples.end(),
              [](const pb::Sample& a, const pb::Sample& b) { return a.signal_name() < b.signal_name(); });
    // The escape sequences move the cursor home and clear the screen before each table.
    if (terminal)
      fmt::print("\x1b[H\x1b[2J{:<14} {:<24} {:>14} {:>14} {}\n", "SIGNAL", "LABEL", "VALUE", "FILTERED", "UNIT");
    for (const auto& s : samples) {
      if (!wanted(s.signal_name())) continue;
      auto it = labels.find(s.signal_name());
      const std::string label = it == labels.end() ? "" : it->second.first;
      const std::string unit = it == labels.end() ? "" : it->second.second;
      if (terminal) {
        fmt::print("{:<14} {:<24} {:>14.4f} {:>14.4f} {}\n", s.signal_name(), label, s.value(), s.filtered_value(),
                   unit);
      } else {
        // The time is whole seconds and nine zero-padded digits of nanoseconds. For example, 12 s
        // and 5000 ns print as "12.000005000".
        fmt::print("{}.{:09d} {} {} {} {}\n", s.sample_time().seconds(), s.sample_time().nanos(), s.signal_name(),
                   s.value(), s.filtered_value(), unit);
      }
    }
    // Flushing each round makes the output appear at once when it is piped.
    std::fflush(stdout);
    // The last counted round ends without sleeping. With rounds 0 this never triggers.
    if (rounds != 0 && round + 1 == rounds) break;
    // An interruption ends the watch with status 0.
    if (!SleepUnlessInterrupted(std::chrono::milliseconds(250))) break;
  }
  return 0;
}

}  // namespace thraxel::cli
