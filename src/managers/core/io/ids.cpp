/*
 * Orders output and input identifiers by board path using std::string comparison, then by numeric
 * value, so they can key ordered containers.
 */
#include "managers/core/io/ids.h"

namespace thraxel::core {

bool operator<(const OutputID& a, const OutputID& b) {
  if (a.BoardID != b.BoardID) return a.BoardID < b.BoardID;
  return a.OutputID.Value() < b.OutputID.Value();
}

bool InputIDLess(const resources::InputID& a, const resources::InputID& b) {
  if (a.BoardID != b.BoardID) return a.BoardID < b.BoardID;
  return a.InputID.Value() < b.InputID.Value();
}

}  // namespace thraxel::core
