/*
 * Validates and completes transformation fields into an immutable Transformation, and compares two
 * transformations field by field. NewTransformation first normalises the fields (trimmed unit
 * symbol, default creation time, generated identifier), then checks the limits and returns the
 * first rule that fails as an error. Generated identifiers come from the kernel's random source.
 */
#include "services/config/transformation.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "resources/log.h"

namespace thraxel::config {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr std::string_view kAlphanumerics = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kMaxCustomUnitSymbol = 20;
constexpr std::size_t kMaxCalibrationFormula = 1000;
constexpr std::size_t kMaxAlias = 40;
constexpr std::size_t kGeneratedIdLength = 5;

// Example: "  ab\n" gives "ab", and an empty or all-whitespace input gives an empty view. The
// result views into s, so s must outlive it.
std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

// n characters drawn uniformly from the 62 ASCII letters and digits, from the
// kernel's random source. The process stops if that source fails.
std::string RandomAlphanumerics(std::size_t n) {
  std::string out;
  out.reserve(n);
  // getrandom may return fewer bytes than asked for, so the loop keeps drawing until n symbols are
  // accepted; EINTR retries, and any other failure is fatal.
  while (out.size() < n) {
    unsigned char buffer[16];
    const ssize_t got = getrandom(buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      log::Fatal(std::string("random identifier generation failed: ") + std::strerror(errno));
    }
    for (ssize_t k = 0; k < got && out.size() < n; ++k) {
      // 248 = 4 * 62: reject the top bytes so that every symbol is equally likely.
      if (buffer[k] >= 248) continue;
      // Bytes 0 to 247 map evenly, four to each symbol: 8, 70, 132 and 194 all give index 8, which
      // is 'I'.
      out.push_back(kAlphanumerics[buffer[k] % kAlphanumerics.size()]);
    }
  }
  return out;
}

}  // namespace

Result<Transformation> NewTransformation(TransformationFields f) {
  // Trimming comes before the checks, so a symbol of only whitespace counts as no unit and cannot
  // clash with an input type.
  f.customUnitSymbol = std::string(Trim(f.customUnitSymbol));
  if (f.inputType != resources::InputType::Unknown && !f.customUnitSymbol.empty()) {
    return Error("cannot specify both inputType and custom unit symbol");
  }
  if (f.customUnitSymbol.size() > kMaxCustomUnitSymbol) {
    return Error("custom unit symbol should be less than 20 characters");
  }
  if (f.calibrationFormula.size() > kMaxCalibrationFormula) {
    return Error("calibration formula should be less than 1000 characters");
  }
  // Time and identifier are filled in before the remaining checks, so a call that fails later has
  // still drawn random bytes; an id of only whitespace is replaced.
  if (f.createTime == resources::kZeroTimePoint) {
    f.createTime = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  if (Trim(f.id).empty()) f.id = "A-" + RandomAlphanumerics(kGeneratedIdLength);
  // Equal system cutoffs pass but equal user cutoffs fail, and user cutoffs are compared only when
  // both are present.
  if (f.minSystemCutoff > f.maxSystemCutoff) {
    return Error("min system cutoff should be less than the max system cutoff");
  }
  if (f.hasMinUserCutoff && f.hasMaxUserCutoff && f.minUserCutoff >= f.maxUserCutoff) {
    return Error("min user cutoff should be less than the max user cutoff");
  }
  if (f.alias.size() > kMaxAlias) return Error("alias should be 40 characters or less");
  return Transformation(std::move(f));
}

bool Transformation::Equal(const Transformation& other) const {
  const TransformationFields& a = f_;
  const TransformationFields& b = other.f_;
  // The scalar fields and the input count are compared first; only when all of them match are the
  // formula inputs compared pair by pair, in order.
  const bool sameExceptInputs = a.id == b.id && a.createTime == b.createTime && a.alias == b.alias &&
                                a.inputType == b.inputType && a.minSystemCutoff == b.minSystemCutoff &&
                                a.maxSystemCutoff == b.maxSystemCutoff && a.zelkorRobotics == b.zelkorRobotics &&
                                a.calibrationFormula == b.calibrationFormula && a.fixedInputs == b.fixedInputs &&
                                a.minUserCutoff == b.minUserCutoff && a.maxUserCutoff == b.maxUserCutoff &&
                                a.hasMinUserCutoff == b.hasMinUserCutoff && a.hasMaxUserCutoff == b.hasMaxUserCutoff &&
                                a.calibrationFormulaInputs.size() == b.calibrationFormulaInputs.size();
  if (!sameExceptInputs) return false;
  for (std::size_t k = 0; k < a.calibrationFormulaInputs.size(); ++k) {
    if (!a.calibrationFormulaInputs[k].Equal(b.calibrationFormulaInputs[k])) {
      LOG("List of inputs for {} have changed", a.id);
      LOG("{}", a.calibrationFormula);
      a.calibrationFormulaInputs[k].Print();
      b.calibrationFormulaInputs[k].Print();
      return false;
    }
  }
  return true;
}

}  // namespace thraxel::config
