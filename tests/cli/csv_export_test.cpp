/*
 * Checks how a test's inputs and transformations become CSV columns, how sample groups become
 * rows, and how single cells are quoted.
 */
#include "cli/csv_export.h"

#include <gtest/gtest.h>

#include <sstream>

namespace thraxel::cli {
namespace {

namespace pb = ::zelkorrobotics::thraxel::v1;

pb::Sample* AddSample(pb::SampleGroup& g, const std::string& signal, float value) {
  auto* s = g.add_samples();
  s->set_signal_name(signal);
  s->set_value(value);
  return s;
}

TEST(CsvExportTest, ColumnsComeFromInputsThenTransformationsWithUnits) {
  pb::Test test;
  auto* thrust = test.add_inputs();
  thrust->set_name("/boards/COM3/inputs/11");
  thrust->set_alias("Thrust, main");
  thrust->set_input_type(pb::FORCE_FZ);
  thrust->set_signal_name("/signals/4");
  // An input without a signal name gets no column, so three inputs and one transformation give
  // three columns.
  auto* noSignal = test.add_inputs();
  noSignal->set_name("/boards/COM3/inputs/12");
  auto* rpm = test.add_inputs();
  rpm->set_name("/boards/COM3/inputs/15");
  rpm->set_display_name("Rotation speed");
  rpm->set_input_type(pb::ROTATION_SPEED_FREQUENCY);
  rpm->set_signal_name("/signals/7");
  auto* power = test.add_input_transformations();
  power->set_transformation_name("/transformations/p");
  power->set_custom_unit_symbol("W");
  power->set_signal_name("/signals/9");

  auto columns = ColumnsOf(test);
  ASSERT_EQ(columns.size(), 3U);
  // The header is the alias or display name, or else the transformation name, followed by the unit
  // in brackets taken from the input type or the custom symbol.
  EXPECT_EQ(columns[0].header, "Thrust, main [N]");
  EXPECT_EQ(columns[1].header, "Rotation speed [rpm]");
  EXPECT_EQ(columns[2].header, "/transformations/p [W]");

  std::ostringstream out;
  CsvWriter csv(out, columns);
  csv.WriteHeader();
  pb::SampleGroup first;
  first.mutable_group_time()->set_seconds(100);
  AddSample(first, "/signals/4", 1.5F);
  AddSample(first, "/signals/9", 30);
  AddSample(first, "/signals/99", 5);  // not a column: ignored
  pb::SampleGroup second;
  second.mutable_group_time()->set_seconds(100);
  second.mutable_group_time()->set_nanos(250'000'000);
  AddSample(second, "/signals/7", 3000);
  csv.WriteGroup(first);
  csv.WriteGroup(second);

  // Time is counted from the first group with six decimals, so 100.25 s after 100 s gives
  // 0.250000. A signal missing from a group leaves its cell empty, and the header that holds a
  // comma is quoted.
  EXPECT_EQ(out.str(),
            "time_s,\"Thrust, main [N]\",Rotation speed [rpm],/transformations/p [W]\n"
            "0.000000,1.5,,30\n"
            "0.250000,,3000,\n");
  EXPECT_EQ(csv.RowsWritten(), 2);
}

TEST(CsvExportTest, CellsAreQuotedOnlyWhenNeeded) {
  EXPECT_EQ(CsvCell("plain"), "plain");
  EXPECT_EQ(CsvCell("a,b"), "\"a,b\"");
  // Inner quotes are doubled inside the surrounding quotes.
  EXPECT_EQ(CsvCell("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(CsvCell("two\nlines"), "\"two\nlines\"");
}

}  // namespace
}  // namespace thraxel::cli
