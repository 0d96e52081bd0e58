/*
 * Drives the configuration service against a real CoreConfig.bin in a temporary folder. Each
 * setter is expected to save the whole configuration, and a second NewService on the same folder
 * must read back what the first one stored. ReadConfigExactly parses the saved file as a whole.
 * SaveCounter counts saves through the before-replace hook, so tests can tell which calls write.
 * Damaged or unusual stored data is built with the protobuf messages and written by hand, and the
 * tests then check how reads report, log, clamp or keep it.
 */
#include "services/config/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "config/config.pb.h"
#include "resources/time_point.h"
#include "services/config/config_file.h"
#include "support/log_capture.h"
#include "test_files.h"

namespace thraxel::config {
namespace {

namespace pb = ::config;
using resources::InputID;
using resources::InputNumber;
using resources::SignalSource;
using testing::ReadConfigExactly;
using testing::ReadFile;
using testing::TempDir;
using testing::TopLevelFieldNumbers;
using testing::WriteFile;

// Fields in order: reversed, divider 3, tare offset 1.5, enabled, user min -2 and max 2, a user
// min set and no user max, matching how the persistence test reads them back.
config::InputConfig In(const std::string& board, int64_t number, const std::string& alias) {
  return {InputID{board, InputNumber(number)}, alias, true, 3, 1.5f, true, -2, 2, true, false};
}

// Fields in order: protocol 8, user min 1000 and max 2000, cutoff target 1100 and active, rate
// limit 50.
config::OutputConfig Out(const std::string& board, int32_t number, const std::string& alias) {
  return {OutputID{board, number}, alias, 8, 1000, 2000, 1100, true, 50};
}

// Each of these two helpers fills one side of the source and leaves the other nullopt.
SignalSource InputSource(const std::string& board, int64_t number) {
  return *resources::NewSignalSource(InputID{board, InputNumber(number)}, std::nullopt);
}

SignalSource TransformationSource(const std::string& id) { return *resources::NewSignalSource(std::nullopt, id); }

Transformation MakeTransformation(const std::string& id, const std::string& alias) {
  // The creation time carries nanoseconds, so the round trip is checked to the nanosecond. The
  // formula mixes an input source with a transformation source.
  auto t = NewTransformation({.id = id,
                              .createTime = resources::TimePoint(std::chrono::nanoseconds(1700000000123456789)),
                              .alias = alias,
                              .customUnitSymbol = "gf",
                              .minSystemCutoff = -1,
                              .maxSystemCutoff = 1,
                              .minUserCutoff = -0.5f,
                              .maxUserCutoff = 0.5f,
                              .hasMinUserCutoff = true,
                              .calibrationFormula = "a + b",
                              .calibrationFormulaInputs = {InputSource("B", 1), TransformationSource("T0")},
                              .fixedInputs = true});
  EXPECT_TRUE(t.ok()) << t.Message();
  return *t;
}

// Counts the saves made while it exists.
class SaveCounter {
 public:
  // The hook returns OkStatus, so each save still goes through and is counted once.
  SaveCounter() {
    SetBeforeReplaceHookForTesting([this] {
      ++saves_;
      return OkStatus();
    });
  }
  // Clearing the hook on destruction keeps the count from reaching into later tests.
  ~SaveCounter() { SetBeforeReplaceHookForTesting(nullptr); }
  int Saves() const { return saves_; }

 private:
  // The count is atomic because saves from several threads would all pass through the hook.
  std::atomic<int> saves_{0};
};

TEST(ConfigServiceTest, StartsFromAMissingFile) {
  TempDir dir;
  thraxel::testing::LogCapture log;
  auto service = NewService(dir.Path());
  // Start logs exactly these two lines and, as the next check shows, creates the missing file
  // empty.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"Initializing config service", "Config file path: " + dir.ConfigPath()}));
  EXPECT_EQ(ReadFile(dir.ConfigPath()), "");

  // The counter is created after start, so only the lookups below are counted: reads of absent
  // entries never save.
  SaveCounter counter;
  EXPECT_FALSE(service->InputConfig(InputID{"B", InputNumber(1)}).has_value());
  EXPECT_FALSE(service->OutputConfig(OutputID{"B", 1}).has_value());
  EXPECT_EQ(counter.Saves(), 0);
  EXPECT_EQ(ReadFile(dir.ConfigPath()), "");
}

TEST(ConfigServiceTest, LoadsAnEmptyFile) {
  TempDir dir;
  WriteFile(dir.ConfigPath(), "");
  auto service = NewService(dir.Path());
  EXPECT_FALSE(service->InputConfig(InputID{"B", InputNumber(1)}).has_value());
  EXPECT_TRUE(service->InputTransformations().empty());
}

TEST(ConfigServiceTest, LoadsAFileOfExactlyTheSizeLimit) {
  pb::Config cfg;
  pb::Input* input = cfg.add_inputs();
  input->mutable_id()->set_board_serial_number("B");
  input->mutable_id()->set_id(1);
  std::size_t aliasSize = kMaxConfigFileSize;
  // Starts at the limit and shortens the alias one byte at a time until the whole encoding fits.
  // The length prefixes make the size more than a simple sum, and the assert catches a step that
  // skips past the limit when a prefix shrinks.
  do {
    input->set_alias(std::string(--aliasSize, 'a'));
  } while (cfg.ByteSizeLong() > kMaxConfigFileSize);
  ASSERT_EQ(cfg.ByteSizeLong(), kMaxConfigFileSize);

  TempDir dir;
  WriteFile(dir.ConfigPath(), cfg.SerializeAsString());
  auto service = NewService(dir.Path());
  auto loaded = service->InputConfig(InputID{"B", InputNumber(1)});
  ASSERT_TRUE(loaded.has_value());
  // A file of exactly kMaxConfigFileSize bytes is loaded whole, alias included.
  EXPECT_EQ(loaded->Alias().size(), aliasSize);
}

TEST(ConfigServiceTest, InputSettingsAreReplacedInPlaceAndPersist) {
  TempDir dir;
  {
    auto service = NewService(dir.Path());
    service->SetInputConfig(In("A", 1, "first"));
    service->SetInputConfig(In("B", 1, "other board"));
    service->SetInputConfig(In("A", 2, "other input"));
    // Updating A/1 last still leaves it first. An entry is replaced where it stands and new IDs
    // are appended, so board and number together act as the key.
    service->SetInputConfig(In("A", 1, "second"));

    pb::Config cfg = ReadConfigExactly(dir.ConfigPath());
    ASSERT_EQ(cfg.inputs_size(), 3);
    EXPECT_EQ(cfg.inputs(0).alias(), "second");
    EXPECT_EQ(cfg.inputs(1).alias(), "other board");
    EXPECT_EQ(cfg.inputs(2).alias(), "other input");
  }
  auto service = NewService(dir.Path());
  auto got = service->InputConfig(InputID{"A", InputNumber(1)});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID(), (InputID{"A", InputNumber(1)}));
  EXPECT_EQ(got->Alias(), "second");
  EXPECT_TRUE(got->Reversed());
  EXPECT_EQ(got->Divider(), 3);
  EXPECT_EQ(got->TareOffset(), 1.5f);
  EXPECT_TRUE(got->Enabled());
  EXPECT_EQ(got->UserMin(), -2);
  EXPECT_EQ(got->UserMax(), 2);
  EXPECT_TRUE(got->HasUserMin());
  EXPECT_FALSE(got->HasUserMax());
}

TEST(ConfigServiceTest, OutputSettingsAreReplacedInPlaceAndPersist) {
  TempDir dir;
  {
    auto service = NewService(dir.Path());
    service->SetOutputConfig(Out("A", 1, "first"));
    service->SetOutputConfig(Out("A", 2, "other"));
    service->SetOutputConfig(Out("A", 1, "second"));
    pb::Config cfg = ReadConfigExactly(dir.ConfigPath());
    ASSERT_EQ(cfg.outputs_size(), 2);
    EXPECT_EQ(cfg.outputs(0).alias(), "second");
    // Protocol 8 from Out is stored as the enum value DSHOT_300.
    EXPECT_EQ(cfg.outputs(0).protocol(), pb::DSHOT_300);
    EXPECT_EQ(cfg.outputs(1).alias(), "other");
  }
  auto service = NewService(dir.Path());
  auto got = service->OutputConfig(OutputID{"A", 1});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID(), (OutputID{"A", 1}));
  EXPECT_EQ(got->Alias(), "second");
  EXPECT_EQ(got->Protocol(), 8);
  EXPECT_EQ(got->UserMin(), 1000);
  EXPECT_EQ(got->UserMax(), 2000);
  EXPECT_EQ(got->CutoffTargetValue(), 1100);
  EXPECT_TRUE(got->CutoffTargetActive());
  EXPECT_EQ(got->RateLimit(), 50);
}

TEST(ConfigServiceTest, FileShrinksToExactlyTheNewEncoding) {
  TempDir dir;
  auto service = NewService(dir.Path());
  service->SetInputConfig(In("A", 1, std::string(5000, 'x')));
  const std::size_t longSize = ReadFile(dir.ConfigPath())->size();
  service->SetInputConfig(In("A", 1, "x"));
  pb::Config cfg = ReadConfigExactly(dir.ConfigPath());
  // Going from a 5000-byte alias to a one-byte alias must shrink the file by more than 4000 bytes,
  // and the exact parse rules out leftover bytes.
  EXPECT_LT(ReadFile(dir.ConfigPath())->size(), longSize - 4000);
  ASSERT_EQ(cfg.inputs_size(), 1);
  EXPECT_EQ(cfg.inputs(0).alias(), "x");
}

TEST(ConfigServiceTest, NeverWritesAVersionButKeepsAnExistingOne) {
  {
    TempDir dir;
    auto service = NewService(dir.Path());
    service->SetInputConfig(In("A", 1, "a"));
    service->SetLowPassFilterCutoffHz(5);
    service->SetPowertrainComponentName(1, 2, "motor");
    // A file written from scratch holds no top-level field 1, whatever was set.
    for (int number : TopLevelFieldNumbers(*ReadFile(dir.ConfigPath()))) EXPECT_NE(number, 1);
  }
  {
    TempDir dir;
    pb::Config cfg;
    cfg.set_version(7);
    cfg.add_inputs()->set_alias("kept");
    // A field this Core does not know, from a newer one: kept as well.
    std::string bytes = cfg.SerializeAsString() + std::string("\x90\x03\x05", 3);
    WriteFile(dir.ConfigPath(), bytes);

    auto service = NewService(dir.Path());
    service->SetInputConfig(In("A", 1, "a"));
    pb::Config saved = ReadConfigExactly(dir.ConfigPath());
    // Rewriting after a change keeps version 7, keeps the stored input beside the new one, and
    // keeps the unknown field numbered 50.
    EXPECT_EQ(saved.version(), 7);
    EXPECT_EQ(saved.inputs_size(), 2);
    auto numbers = TopLevelFieldNumbers(*ReadFile(dir.ConfigPath()));
    EXPECT_NE(std::find(numbers.begin(), numbers.end(), 50), numbers.end());
  }
}

TEST(ConfigServiceTest, PowertrainEntriesAreCreatedOnFirstTouch) {
  TempDir dir;
  auto service = NewService(dir.Path());
  SaveCounter counter;
  // Reading an unknown powertrain creates its entry only in memory; nothing is saved until another
  // change.
  EXPECT_EQ(service->PowertrainComponentName(3, 2), "");
  EXPECT_FALSE(service->PowertrainThrottleOutput(4).has_value());
  EXPECT_EQ(counter.Saves(), 0);
  EXPECT_EQ(ReadFile(dir.ConfigPath()), "");

  service->SetLowPassFilterCutoffHz(5);
  // The unrelated filter save writes both entries in the order they were first touched, 3 then 4,
  // with no components.
  pb::Config cfg = ReadConfigExactly(dir.ConfigPath());
  ASSERT_EQ(cfg.powertrains_size(), 2);
  EXPECT_EQ(cfg.powertrains(0).id(), 3);
  EXPECT_EQ(cfg.powertrains(1).id(), 4);
  EXPECT_EQ(cfg.powertrains(0).components_size(), 0);
}

TEST(ConfigServiceTest, PowertrainComponentNames) {
  TempDir dir;
  {
    auto service = NewService(dir.Path());
    service->SetPowertrainComponentName(1, 2, "motor A");
    service->SetPowertrainComponentName(1, 3, "prop");
    service->SetPowertrainComponentName(1, 2, "motor B");
    service->SetPowertrainComponentName(2, 2, "other");
    // Names are kept per powertrain and component type. A second name for type 2 replaces the
    // first, so powertrain 1 ends with two components.
    EXPECT_EQ(service->PowertrainComponentName(1, 2), "motor B");
    EXPECT_EQ(service->PowertrainComponentName(1, 3), "prop");
    EXPECT_EQ(service->PowertrainComponentName(1, 4), "");
    pb::Config cfg = ReadConfigExactly(dir.ConfigPath());
    ASSERT_EQ(cfg.powertrains_size(), 2);
    EXPECT_EQ(cfg.powertrains(0).components_size(), 2);
  }
  EXPECT_EQ(NewService(dir.Path())->PowertrainComponentName(2, 2), "other");

  // With two components of one type (never written by this Core), the first is
  // read and the last is written.
  pb::Config cfg;
  auto* p = cfg.add_powertrains();
  p->set_id(1);
  for (const char* name : {"first", "second"}) {
    auto* c = p->add_components();
    c->set_type(pb::MOTOR_COMPONENT_TYPE);
    c->set_name(name);
  }
  WriteFile(dir.ConfigPath(), cfg.SerializeAsString());
  auto service = NewService(dir.Path());
  service->SetPowertrainComponentName(1, pb::MOTOR_COMPONENT_TYPE, "changed");
  // Reads take the first matching component and writes change the last one, so the two can differ.
  EXPECT_EQ(service->PowertrainComponentName(1, pb::MOTOR_COMPONENT_TYPE), "first");
  EXPECT_EQ(ReadConfigExactly(dir.ConfigPath()).powertrains(0).components(1).name(), "changed");
}

TEST(ConfigServiceTest, PowertrainOutputs) {
  TempDir dir;
  {
    auto service = NewService(dir.Path());
    EXPECT_TRUE(service->PowertrainExtraOutputs(1).empty());
    service->SetPowertrainThrottleOutput(1, OutputID{"B", 1});
    // A second throttle output replaces the first rather than adding one.
    service->SetPowertrainThrottleOutput(1, OutputID{"B", 2});
    service->SetPowertrainExtraOutputs(1, {OutputID{"C", 3}, OutputID{"B", 1}});
  }
  auto service = NewService(dir.Path());
  EXPECT_EQ(service->PowertrainThrottleOutput(1), (OutputID{"B", 2}));
  EXPECT_EQ(service->PowertrainExtraOutputs(1), (std::vector<OutputID>{{"C", 3}, {"B", 1}}));
  // An empty list clears the extra outputs.
  service->SetPowertrainExtraOutputs(1, {});
  EXPECT_TRUE(service->PowertrainExtraOutputs(1).empty());
}

TEST(ConfigServiceTest, PowertrainInputs) {
  TempDir dir;
  {
    auto service = NewService(dir.Path());
    auto none = service->PowertrainInput(1, 3);
    ASSERT_FALSE(none.ok());
    // An input that was never set is an error, while one set to nullopt reads back as ok with no
    // value.
    EXPECT_EQ(none.Message(), "no powertrain input specified");

    service->SetPowertrainInput(1, 3, std::nullopt);
    auto cleared = service->PowertrainInput(1, 3);
    ASSERT_TRUE(cleared.ok()) << cleared.Message();
    EXPECT_FALSE(cleared->has_value());

    service->SetPowertrainInput(1, 3, InputSource("B", 4));
    service->SetPowertrainInput(1, 1, TransformationSource("T1"));
    service->SetPowertrainExtraInputs(1, {TransformationSource("T2"), InputSource("B", 5)});
    // Types 3 and 1 make two entries; the extra inputs are kept in a separate list and are not
    // counted here.
    EXPECT_EQ(ReadConfigExactly(dir.ConfigPath()).powertrains(0).inputs_size(), 2);
  }
  auto service = NewService(dir.Path());
  auto thrust = service->PowertrainInput(1, 3);
  ASSERT_TRUE(thrust.ok() && thrust->has_value());
  EXPECT_TRUE((*thrust)->Equal(InputSource("B", 4)));
  auto voltage = service->PowertrainInput(1, 1);
  ASSERT_TRUE(voltage.ok() && voltage->has_value());
  EXPECT_TRUE((*voltage)->Equal(TransformationSource("T1")));
  auto extra = service->PowertrainExtraInputs(1);
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(*extra, (std::vector<SignalSource>{TransformationSource("T2"), InputSource("B", 5)}));

  service->SetPowertrainInput(1, 3, std::nullopt);
  auto clearedAgain = service->PowertrainInput(1, 3);
  ASSERT_TRUE(clearedAgain.ok());
  EXPECT_FALSE(clearedAgain->has_value());
}

TEST(ConfigServiceTest, MalformedStoredSourcesAreReportedToTheCaller) {
  TempDir dir;
  pb::Config cfg;
  auto* p = cfg.add_powertrains();
  p->set_id(1);
  auto* input = p->add_inputs();
  // Type 3 matches the lookup below, so the malformed source is the one that gets read.
  input->set_type(static_cast<pb::PowertrainInputType>(3));
  input->mutable_signal_source();                                           // present, but neither member set
  p->add_extra_inputs()->mutable_input_id()->set_board_serial_number("B");  // input 0
  p->add_extra_inputs()->mutable_transformation_id();                       // empty ID
  WriteFile(dir.ConfigPath(), cfg.SerializeAsString());

  auto service = NewService(dir.Path());
  // The capture starts after NewService, so the logged line must come from the read.
  thraxel::testing::LogCapture log;
  auto source = service->PowertrainInput(1, 3);
  ASSERT_FALSE(source.ok());
  // The stored source's error is returned to the caller and logged, and the process goes on.
  EXPECT_EQ(source.Message(), "at least one input or transformation must be specified");
  EXPECT_TRUE(log.Contains("at least one input or transformation must be specified"));
  auto extra = service->PowertrainExtraInputs(1);
  ASSERT_FALSE(extra.ok());
  // Both extra entries are malformed, but only the first one's error is returned.
  EXPECT_EQ(extra.Message(), "input ID cannot be 0");
}

TEST(ConfigServiceTest, ClearPowertrainRemovesEveryEntryAndAlwaysSaves) {
  TempDir dir;
  pb::Config cfg;
  // Id 1 appears twice; clearing it removes both entries and keeps the rest in order.
  for (int id : {1, 2, 1, 3}) cfg.add_powertrains()->set_id(id);
  WriteFile(dir.ConfigPath(), cfg.SerializeAsString());
  auto service = NewService(dir.Path());

  SaveCounter counter;
  service->ClearPowertrain(1);
  pb::Config saved = ReadConfigExactly(dir.ConfigPath());
  ASSERT_EQ(saved.powertrains_size(), 2);
  EXPECT_EQ(saved.powertrains(0).id(), 2);
  EXPECT_EQ(saved.powertrains(1).id(), 3);

  service->ClearPowertrain(9);
  // Clearing id 9, which matches nothing, still saves, giving two saves in all.
  EXPECT_EQ(counter.Saves(), 2);
  EXPECT_EQ(ReadConfigExactly(dir.ConfigPath()).powertrains_size(), 2);
}

TEST(ConfigServiceTest, LowPassFilterCutoff) {
  TempDir dir;
  {
    auto service = NewService(dir.Path());
    EXPECT_EQ(service->LowPassFilterCutoffHz(), 1);
    SaveCounter counter;
    thraxel::testing::LogCapture log;
    // Zero equals the value an absent field has, so nothing changes and nothing is saved.
    service->SetLowPassFilterCutoffHz(0);  // equal to the absent value
    EXPECT_EQ(counter.Saves(), 0);
    service->SetLowPassFilterCutoffHz(5);
    // The repeated 5 is unchanged and is not saved, which leaves one save and one log line.
    service->SetLowPassFilterCutoffHz(5);
    EXPECT_EQ(counter.Saves(), 1);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Updating configured filter: 5.000000"}));
    EXPECT_EQ(service->LowPassFilterCutoffHz(), 1);
    pb::Config cfg = ReadConfigExactly(dir.ConfigPath());
    EXPECT_EQ(cfg.low_pass_filter_cutoff_hz(), 5);
    // Setting the value also sets the low_pass_filter_set flag in the file.
    EXPECT_TRUE(cfg.low_pass_filter_set());

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN never compares equal to itself, so both NaN calls save and the count goes from 1 to 3.
    service->SetLowPassFilterCutoffHz(nan);
    service->SetLowPassFilterCutoffHz(nan);
    EXPECT_EQ(counter.Saves(), 3);
    EXPECT_TRUE(std::isnan(ReadConfigExactly(dir.ConfigPath()).low_pass_filter_cutoff_hz()));
  }
  EXPECT_EQ(NewService(dir.Path())->LowPassFilterCutoffHz(), 1);
}

TEST(ConfigServiceTest, TransformationsPersistInOrder) {
  TempDir dir;
  // T2 is given before T1 and must stay first: the list keeps its order and is not sorted by ID.
  const std::vector<Transformation> list = {MakeTransformation("T2", "second"), MakeTransformation("T1", "first")};
  NewService(dir.Path())->SetInputTransformations(list);

  auto service = NewService(dir.Path());
  auto read = service->InputTransformations();
  ASSERT_EQ(read.size(), 2u);
  for (std::size_t k = 0; k < list.size(); ++k) {
    EXPECT_TRUE(read[k].Equal(list[k])) << k;
    EXPECT_EQ(read[k].CustomUnitSymbol(), "gf");
    // Transformations read back are not drafts.
    EXPECT_FALSE(read[k].IsDraft());
  }
  EXPECT_EQ(read[0].CreateTime().time_since_epoch().count(), 1700000000123456789);

  // An empty list clears every stored transformation.
  service->SetInputTransformations({});
  EXPECT_EQ(ReadConfigExactly(dir.ConfigPath()).transformations_size(), 0);
}

TEST(ConfigServiceTest, OneInvalidStoredTransformationEmptiesTheList) {
  struct Case {
    const char* label;
    std::function<void(pb::Transformation&)> damage;
    std::string logged;
  };
  // An alias of 41 characters is over the 40-character limit, and an added formula input with
  // neither side set is malformed.
  const std::vector<Case> cases = {
      {"alias of 41", [](pb::Transformation& m) { m.set_alias(std::string(41, 'a')); },
       "alias should be 40 characters or less"},
      {"malformed input", [](pb::Transformation& m) { m.add_calibration_formula_inputs(); },
       "at least one input or transformation must be specified"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    NewService(dir.Path())->SetInputTransformations({MakeTransformation("T1", "ok"), MakeTransformation("T2", "ok")});
    pb::Config cfg = ReadConfigExactly(dir.ConfigPath());
    c.damage(*cfg.mutable_transformations(1));
    WriteFile(dir.ConfigPath(), cfg.SerializeAsString());

    thraxel::testing::LogCapture log;
    // One bad entry out of two empties the whole list and logs its error.
    EXPECT_TRUE(NewService(dir.Path())->InputTransformations().empty()) << c.label;
    EXPECT_TRUE(log.Contains(c.logged)) << c.label;
    // The read does not save, so the damaged file stays byte for byte as it was written.
    EXPECT_EQ(ReadFile(dir.ConfigPath()), cfg.SerializeAsString()) << c.label;
  }
}

// Stored creation times that a time point cannot hold, or none at all, keep the
// whole list: a dropped list would be saved back empty at the next change.
TEST(ConfigServiceTest, StoredCreationTimesAreReadTheSameEveryTimeAndClampedNotDropped) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* label;
    std::function<void(pb::Transformation&)> change;
    resources::TimePoint want;
  };
  const std::vector<Case> cases = {
      {"absent: the Unix epoch", [](pb::Transformation& m) { m.clear_create_time(); }, resources::TimePoint{}},
      {"far future", [](pb::Transformation& m) { m.mutable_create_time()->set_seconds(1LL << 40); },
       resources::TimePoint::max()},
      {"largest seconds and nanos",
       [](pb::Transformation& m) {
         // The largest seconds with almost a full second of nanos clamps to TimePoint::max(), the
         // same as 2^40 seconds.
         m.mutable_create_time()->set_seconds(kMax);
         m.mutable_create_time()->set_nanos(999999999);
       },
       resources::TimePoint::max()},
      {"far past", [](pb::Transformation& m) { m.mutable_create_time()->set_seconds(-(1LL << 40)); },
       resources::kEarliestTimePoint},
      {"smallest seconds, negative nanos",
       [](pb::Transformation& m) {
         // Times before the range clamp to kEarliestTimePoint, not to TimePoint::min(), even with
         // nanos of -1 on the smallest seconds.
         m.mutable_create_time()->set_seconds(std::numeric_limits<int64_t>::min());
         m.mutable_create_time()->set_nanos(-1);
       },
       resources::kEarliestTimePoint},
      // The zero time point as the files write it: still a stored time, never "now".
      {"year 1", [](pb::Transformation& m) { m.mutable_create_time()->set_seconds(resources::kZeroTimeUnixSeconds); },
       resources::kEarliestTimePoint},
      {"nanos beyond a second",
       [](pb::Transformation& m) {
         // Nanos past a whole second carry over: 10 seconds plus 1500000000 nanos is 11.5 seconds.
         m.mutable_create_time()->set_seconds(10);
         m.mutable_create_time()->set_nanos(1500000000);
       },
       resources::TimePoint(std::chrono::milliseconds(11500))},
  };
  for (const auto& c : cases) {
    TempDir dir;
    NewService(dir.Path())->SetInputTransformations({MakeTransformation("T1", "ok"), MakeTransformation("T2", "ok")});
    pb::Config cfg = ReadConfigExactly(dir.ConfigPath());
    c.change(*cfg.mutable_transformations(1));
    WriteFile(dir.ConfigPath(), cfg.SerializeAsString());

    auto service = NewService(dir.Path());
    const auto first = service->InputTransformations();
    ASSERT_EQ(first.size(), 2u) << c.label;
    EXPECT_EQ(first[1].CreateTime(), c.want) << c.label;
    // A second read gives an equal transformation, so the clamped result depends only on the
    // stored bytes.
    const auto second = service->InputTransformations();
    ASSERT_EQ(second.size(), 2u) << c.label;
    EXPECT_TRUE(second[1].Equal(first[1])) << c.label;
    // Saved back and read again: the same.
    service->SetInputTransformations(first);
    EXPECT_EQ(NewService(dir.Path())->InputTransformations()[1].CreateTime(), c.want) << c.label;
  }
}

TEST(ConfigServiceTest, ConcurrentChangesLeaveOneWholeEncoding) {
  TempDir dir;
  auto service = NewService(dir.Path());
  std::vector<std::thread> threads;
  // Four threads each make ten input and ten powertrain changes; each thread owns input B/t+1 and
  // powertrain t.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        service->SetInputConfig(In("B", t + 1, std::string(static_cast<std::size_t>(10 * k + 1), 'x')));
        service->SetPowertrainComponentName(t, 2, "m" + std::to_string(k));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The file must parse exactly, with no interleaved saves. Each input holds its thread's last
  // alias, 10 * 9 + 1 = 91 characters, and all four powertrains, 0 to 3, are present.
  pb::Config cfg = ReadConfigExactly(dir.ConfigPath());
  ASSERT_EQ(cfg.inputs_size(), 4);
  for (const auto& input : cfg.inputs()) EXPECT_EQ(input.alias().size(), 91u);
  EXPECT_EQ(cfg.powertrains_size(), 4);
}

}  // namespace
}  // namespace thraxel::config
