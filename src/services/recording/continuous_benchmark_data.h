#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "resources/sample.h"

namespace thraxel::recording {

// One answer to a request for the rows of a continuous segment.
struct ContinuousBenchmarkData {
  // The page's rows; empty while the page is still being generated.
  std::vector<resources::SampleGroup> groups;
  // Empty on the last page, and while the page is being generated.
  std::string nextPageToken;
  // While the page is being generated: how far generation has got (0 to 100);
  // otherwise 0.
  float progress = 0;
  // Rows of the whole query once it is complete; 0 while it is generated.
  int64_t totalCount = 0;
};

}  // namespace thraxel::recording
