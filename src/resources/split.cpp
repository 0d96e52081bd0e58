/*
 * Cuts a string into views at each occurrence of a separator.
 */
#include "resources/split.h"

namespace thraxel::resources {

std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  // The tail after the last separator is always kept: "a,,b" split at "," gives "a", "", "b", and
  // empty text gives one empty piece; every piece points into `text`.
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace thraxel::resources
