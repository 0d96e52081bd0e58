/*
 * Validates an output's target, cutoff and user range against the range of its protocol
 * definition. Missing pointers are rejected at once. After that, every range check runs through
 * one lambda that keeps only the latest failing message. On any failure the whole context is
 * logged before that error is returned. The Describe helpers only format targets and definitions
 * for those logs.
 */
#include "managers/core/io/output_validation.h"

#include <optional>
#include <string>

#include "resources/log.h"

namespace thraxel::core {

namespace {

std::string Describe(const protocol::OutputTargetPtr& t) {
  return fmt::format("{{active: {}, value: {}, rate limit: {}}}", t->Active(), t->Value(), t->RateLimit());
}

std::string Describe(const protocol::OutputProtocolDefinition& d) {
  return fmt::format("{{type: {}, min: {}, max: {}, step: {}, default: {}}}", d.Type(), d.Min(), d.Max(), d.Step(),
                     d.Default());
}

}  // namespace

Status ValidateOutput(const protocol::OutputTargetPtr& target, const protocol::OutputTargetPtr& cutoff, float userMin,
                      float userMax, const protocol::OutputProtocolDefinitionPtr& definition,
                      protocol::OutputProtocolType protocol) {
  if (!target) return Error("target must not be nil");
  if (!cutoff) return Error("cutoff must not be nil");
  if (!definition) {
    return Error(
        "hardware protocol implementation must assign a default output protocol for each output upon handshaking");
  }
  // Each failing check overwrites this value. So when both the user range and the cutoff value are
  // wrong, the caller gets the cutoff message, because that check runs later.
  std::optional<Error> failure;
  auto check = [&](bool fails, const char* message) {
    if (fails) failure = Error(message);
  };
  // Each check is written so that a NaN fails it: a value that is not a
  // number is never sent to a motor.
  const float value = target->Value();
  const float cutoffValue = cutoff->Value();
  check(!(userMin >= definition->Min()), "user min value cannot be under system min");
  check(!(userMax <= definition->Max()), "user max value cannot be above system max");
  check(!(userMin < userMax), "user min value cannot be equal to or above user max");
  check(!(target->RateLimit() >= 0), "target rate limit must be positive");
  // An inactive target is not held to the user range. The cutoff value is checked below whether it
  // is active or not.
  check(target->Active() && !(value <= userMax), "target value must be less then or equal to user max");
  check(target->Active() && !(value >= userMin), "target value must be greater or equal to user min");
  check(!(cutoff->RateLimit() >= 0), "cutoff rate limit must be positive");
  check(!(cutoffValue <= userMax), "cutoff value must be less then or equal to user max");
  check(!(cutoffValue >= userMin), "cutoff value must be greater or equal to user min");
  if (!failure) return OkStatus();
  LOG("user min: {}, user max: {}, target: {}, cutoff: {}", userMin, userMax, Describe(target), Describe(cutoff));
  LOG("protocol definition: {}", Describe(*definition));
  LOG("protocol: {}", protocol);
  LOG("{}", failure->Message());
  return *failure;
}

}  // namespace thraxel::core
