/*
 * Turns a stored test into CSV. ColumnsOf picks one column per input or transformation that has a
 * signal, with a header made of a label and unit. CsvWriter maps each signal name to its column
 * index, writes the header, and then writes one row per sample group. Row times are measured from
 * the first group it was given.
 */
#include "cli/csv_export.h"

#include <fmt/format.h>

#include "cli/units.h"

namespace thraxel::cli {

namespace {

std::string Header(const std::string& name, const std::string& unit) {
  return unit.empty() ? name : fmt::format("{} [{}]", name, unit);
}

// Nanoseconds since the epoch. For example, 2 s and 500 ns give 2000000500.
int64_t Nanos(const google::protobuf::Timestamp& t) { return t.seconds() * 1'000'000'000LL + t.nanos(); }

}  // namespace

std::vector<ExportColumn> ColumnsOf(const ::zelkorrobotics::thraxel::v1::Test& test) {
  std::vector<ExportColumn> columns;
  for (const auto& input : test.inputs()) {
    // Entries without a signal name get no column.
    if (input.signal_name().empty()) continue;
    std::string name = !input.alias().empty()          ? input.alias()
                       : !input.display_name().empty() ? input.display_name()
                                                       : input.name();
    columns.push_back({input.signal_name(), Header(name, UnitOf(input.input_type()))});
  }
  for (const auto& t : test.input_transformations()) {
    if (t.signal_name().empty()) continue;
    std::string name = !t.alias().empty() ? t.alias() : t.transformation_name();
    // An input_type of 0 falls back to the transformation's custom unit symbol.
    std::string unit = t.input_type() != 0 ? UnitOf(t.input_type()) : t.custom_unit_symbol();
    columns.push_back({t.signal_name(), Header(name, unit)});
  }
  return columns;
}

std::string CsvCell(const std::string& text) {
  // Text without a comma, quote or line break is returned as is. Otherwise it is wrapped in quotes
  // with inner quotes doubled, so a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

CsvWriter::CsvWriter(std::ostream& out, std::vector<ExportColumn> columns) : out_(out), columns_(std::move(columns)) {
  // emplace keeps the first column for a duplicated signal name, so a later column with that name
  // stays empty.
  for (size_t i = 0; i < columns_.size(); ++i) index_.emplace(columns_[i].signalName, i);
}

void CsvWriter::WriteHeader() {
  out_ << "time_s";
  for (const auto& c : columns_) out_ << ',' << CsvCell(c.header);
  out_ << '\n';
}

void CsvWriter::WriteGroup(const ::zelkorrobotics::thraxel::v1::SampleGroup& group) {
  const int64_t t = Nanos(group.group_time());
  // The first group's time becomes the origin, so the first row's time is 0.000000.
  if (!haveOrigin_) {
    haveOrigin_ = true;
    originNanos_ = t;
  }
  std::vector<std::string> cells(columns_.size());
  for (const auto& s : group.samples()) {
    auto it = index_.find(s.signal_name());
    // Samples of signals that have no column are dropped. Cells with no sample stay empty.
    if (it != index_.end()) cells[it->second] = fmt::format("{}", s.value());
  }
  // For example, a group 1.5 s after the origin prints 1.500000.
  out_ << fmt::format("{:.6f}", static_cast<double>(t - originNanos_) / 1e9);
  for (const auto& c : cells) out_ << ',' << c;
  out_ << '\n';
  ++rows_;
}

}  // namespace thraxel::cli
