#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.pb.h"

namespace thraxel::cli {

// One column of an export: a signal and how the header names it.
struct ExportColumn {
  std::string signalName;  // "/signals/<n>"
  std::string header;      // e.g. "Thrust [N]"
};

// The columns of a stored test: its inputs' user signals, then its
// transformations, each named by alias, display name or signal name, with the
// unit of its type.
std::vector<ExportColumn> ColumnsOf(const ::zelkorrobotics::thraxel::v1::Test& test);

// Writes rows of a test as CSV: a header "time_s" followed by the columns'
// headers, then one line per group with the time in seconds since the first
// group and each column's value (empty when the group has no sample of that
// signal). Cells are quoted where CSV needs it.
class CsvWriter {
 public:
  CsvWriter(std::ostream& out, std::vector<ExportColumn> columns);

  void WriteHeader();
  void WriteGroup(const ::zelkorrobotics::thraxel::v1::SampleGroup& group);
  int64_t RowsWritten() const { return rows_; }

 private:
  std::ostream& out_;
  std::vector<ExportColumn> columns_;
  std::map<std::string, size_t> index_;
  bool haveOrigin_ = false;
  int64_t originNanos_ = 0;
  int64_t rows_ = 0;
};

// A CSV cell: quoted when it holds a comma, a quote or a line break.
std::string CsvCell(const std::string& text);

}  // namespace thraxel::cli
