// thraxel: drives the test stand from a terminal through the Core's API.
#include <CLI/CLI.hpp>

#include <optional>

#include "cli/commands.h"
#include "cli/interrupt.h"

using namespace thraxel::cli;

namespace {

// "10ms", "1.5s", "250us", "2m": a duration; plain numbers are seconds.
std::optional<std::chrono::nanoseconds> ParseDuration(const std::string& text) {
  struct Unit {
    const char* suffix;
    double nanos;
  };
  // The first matching suffix wins, so "ms", "ns" and "us" are tried before "s", and "10ms" is
  // read as milliseconds.
  static constexpr Unit kUnits[] = {{"ns", 1}, {"us", 1e3}, {"µs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}};
  // Without a suffix the number is taken as seconds.
  double scale = 1e9;
  std::string number = text;
  for (const auto& u : kUnits) {
    const std::string suffix = u.suffix;
    // The text must be longer than the suffix, so a bare "s" keeps its text, fails in stod and
    // yields nullopt.
    if (text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
      scale = u.nanos;
      number = text.substr(0, text.size() - suffix.size());
      break;
    }
  }
  try {
    size_t used = 0;
    const double v = std::stod(number, &used);
    // The whole number must parse, so "1.5x" is rejected. The !(v >= 0) test rejects negative
    // values and NaN, and the 1e18 ns cap keeps the result within int64. For example, "1.5s" gives
    // 1.5 × 1e9 = 1500000000 ns.
    if (used != number.size() || !(v >= 0) || v * scale > 1e18) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<int64_t>(v * scale));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"thraxel: drive the Thraxel test stand from a terminal (through the Core's API)"};
  // Exactly one subcommand must be given.
  app.require_subcommand(1);
  std::string address = kDefaultAddress;
  app.add_option("--address", address, "the Core's API address")->capture_default_str();

  auto* status = app.add_subcommand("status", "core state, cutoff, and the boards with their state");
  auto* boards = app.add_subcommand("boards", "list the boards");
  auto* inputs = app.add_subcommand("inputs", "list the inputs");
  auto* outputs = app.add_subcommand("outputs", "list the outputs");
  auto* tests = app.add_subcommand("tests", "list the stored tests");

  auto* watch = app.add_subcommand("watch", "live table of the latest samples");
  std::vector<std::string> watchFilter;
  int watchRounds = 0;
  watch->add_option("signals", watchFilter, "signal names, input names or labels to show (all by default)");
  watch->add_option("--count", watchRounds, "refresh this many times, then exit (0: until Ctrl-C)");

  auto* set = app.add_subcommand("set", "drive an output and hold it until Ctrl-C (then it is made inactive)");
  std::string setOutput;
  float setValue = 0;
  float setRate = 0;
  std::string setFor;
  set->add_option("OUTPUT", setOutput, "output name, /boards/<board>/outputs/<n>")->required();
  set->add_option("VALUE", setValue, "target value in the output protocol's units")->required();
  set->add_option("--rate", setRate, "largest change per second (0: none)");
  set->add_option("--for", setFor, "hold for this long (e.g. 5s), then make the output inactive");

  auto* stop = app.add_subcommand("stop", "make every active output inactive");
  auto* cutoff = app.add_subcommand("cutoff", "trigger a manual cutoff");
  auto* clearCutoff = app.add_subcommand("clear-cutoff", "clear the cutoff (refused while a signal is out of range)");
  auto* tare = app.add_subcommand("tare", "tare every input that supports it (takes about 2 s)");

  auto* run = app.add_subcommand("run", "run a test plan while recording, and save it as a test");
  std::string planFile;
  run->add_option("FILE", planFile, "the test plan (see the README)")->required()->check(CLI::ExistingFile);

  auto* exportCmd = app.add_subcommand("export", "write a test's data as CSV to standard output");
  std::string exportTest;
  std::optional<int> segment;
  std::string step = "0";
  float lowPass = 0;
  exportCmd->add_option("TEST", exportTest, "test name or UUID")->required();
  exportCmd->add_option("--continuous", segment, "export this continuous segment instead of the manual samples");
  exportCmd->add_option("--step", step, "resample the continuous rows at this step (e.g. 10ms; 0: none)");
  exportCmd->add_option("--cutoff", lowPass, "low-pass filter cutoff in Hz for continuous rows (0: none)");

  CLI11_PARSE(app, argc, argv);
  // The handlers are installed after parsing and before the client exists, so from then on Ctrl-C
  // only sets the flag that the commands check.
  InstallInterruptHandlers();
  // The client lives for the whole command, so it outlives any OutputGuard made inside one.
  Client client(address);

  if (status->parsed()) return ShowStatus(client);
  if (boards->parsed()) return ListBoards(client);
  if (inputs->parsed()) return ListInputs(client);
  if (outputs->parsed()) return ListOutputs(client);
  if (tests->parsed()) return ListTests(client);
  // watchRounds 0 refreshes until interrupted.
  if (watch->parsed()) return Watch(client, watchFilter, watchRounds);
  if (set->parsed()) {
    std::optional<std::chrono::milliseconds> holdFor;
    // With no --for, the output is held until interrupted.
    if (!setFor.empty()) {
      auto d = ParseDuration(setFor);
      if (!d) return Fail("--for: not a duration: " + setFor);
      // The cast truncates to whole milliseconds. For example, "1.5s" gives 1500 ms and "250us"
      // gives 0 ms.
      holdFor = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    }
    return SetOutput(client, setOutput, setValue, setRate, holdFor);
  }
  if (stop->parsed()) return StopOutputs(client);
  if (cutoff->parsed()) return TriggerCutoff(client);
  if (clearCutoff->parsed()) return ClearCutoff(client);
  if (tare->parsed()) return Tare(client);
  if (run->parsed()) return RunPlan(client, planFile);
  if (exportCmd->parsed()) {
    ExportOptions options;
    // The default step "0" parses as zero, which means no resampling.
    auto d = ParseDuration(step);
    if (!d) return Fail("--step: not a duration: " + step);
    // A non-zero step or cutoff without --continuous is refused instead of being silently ignored.
    if (!segment && (*d != std::chrono::nanoseconds::zero() || lowPass != 0)) {
      return Fail("--step and --cutoff apply to continuous data only (add --continuous SEGMENT)");
    }
    options.continuousSegment = segment;
    options.resampleStep = *d;
    options.lowPassCutoffHz = lowPass;
    return ExportTest(client, exportTest, options);
  }
  return Fail("no command");
}
