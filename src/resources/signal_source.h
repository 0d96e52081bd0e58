#pragma once

#include <optional>
#include <utility>

#include "resources/error.h"
#include "resources/sample.h"

namespace thraxel::resources {

// Where a signal comes from: one board input or one input transformation.
// Immutable; every value made by NewSignalSource holds exactly one of the two.
class SignalSource {
 public:
  bool HasInput() const { return input_.has_value(); }
  bool HasTransformation() const { return transformation_.has_value(); }
  // Only when HasInput().
  const resources::InputID& Input() const { return *input_; }
  // Only when HasTransformation().
  const TransformationID& Transformation() const { return *transformation_; }

  bool Equal(const SignalSource& other) const;
  bool operator==(const SignalSource& other) const { return Equal(other); }

  // Writes one log line naming the source.
  void Print() const;

 private:
  friend Result<SignalSource> NewSignalSource(std::optional<resources::InputID> i, std::optional<TransformationID> tr);
  SignalSource(std::optional<resources::InputID> i, std::optional<TransformationID> tr)
      : input_(std::move(i)), transformation_(std::move(tr)) {}

  std::optional<resources::InputID> input_;
  std::optional<TransformationID> transformation_;
};

// Checks, in order: an empty transformation ID, an empty board, input number 0,
// both given, neither given.
Result<SignalSource> NewSignalSource(std::optional<InputID> i, std::optional<TransformationID> tr);

// Equality of possibly missing sources: a missing source equals only another
// missing one.
bool Equal(const std::optional<SignalSource>& a, const std::optional<SignalSource>& b);

}  // namespace thraxel::resources
