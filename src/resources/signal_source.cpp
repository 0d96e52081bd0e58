/*
 * Builds and compares signal sources. NewSignalSource is the only path to a SignalSource and
 * validates its two optional halves, and the Equal functions compare built values, including
 * possibly missing ones.
 */
#include "resources/signal_source.h"

#include "resources/log.h"

namespace thraxel::resources {

// The checks run in order, so when both parts are given and the transformation ID is empty, the
// empty-ID error is returned rather than the both-given one.
Result<SignalSource> NewSignalSource(std::optional<InputID> i, std::optional<TransformationID> tr) {
  if (tr.has_value() && tr->empty()) return Error("transformation ID cannot be an empty string");
  if (i.has_value() && i->BoardID.empty()) return Error("input ID board cannot be an empty string");
  if (i.has_value() && i->InputID.Value() == 0) return Error("input ID cannot be 0");
  if (i.has_value() && tr.has_value()) return Error("cannot specify both input and transformation as a signal source");
  if (!i.has_value() && !tr.has_value()) return Error("at least one input or transformation must be specified");
  return SignalSource(std::move(i), std::move(tr));
}

bool SignalSource::Equal(const SignalSource& other) const {
  // A source with an input never equals one with a transformation, since every built value has
  // exactly one side set.
  if (other.HasInput() != HasInput()) return false;
  if (HasInput()) return Input().BoardID == other.Input().BoardID && Input().InputID == other.Input().InputID;
  return Transformation() == other.Transformation();
}

void SignalSource::Print() const {
  if (HasInput()) {
    LOG("HAS INPUT ID:  {} {}", Input().BoardID, Input().InputID);
  } else {
    LOG("HAS TRANSFORMATION ID:  {}", Transformation());
  }
}

bool Equal(const std::optional<SignalSource>& a, const std::optional<SignalSource>& b) {
  if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
  return a->Equal(*b);
}

}  // namespace thraxel::resources
