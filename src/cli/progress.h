#pragma once

#include <ostream>
#include <string>

namespace thraxel::cli {

// A one-line progress display on a terminal ("label [#####     ]  50%"),
// redrawn in place; on anything else, a line at every 10 %.
class Progress {
 public:
  Progress(std::ostream& out, std::string label);
  void Show(double percent);
  void Finish(const std::string& outcome);

 private:
  std::ostream& out_;
  std::string label_;
  bool terminal_;
  int lastShown_ = -1;
};

}  // namespace thraxel::cli
