/*
 * Turns the text of a calibration document into a CalibrationDocument. The body is parsed with
 * nlohmann::json without exceptions, create_time goes through ParseRfc3339, and each entry of the
 * transformations array goes through ReadElement. The Read helpers share one rule: an absent or
 * null key leaves the output untouched, and a key of another type gives a WrongType error. The
 * first error ends the whole parse, and nothing is returned.
 */
#include "managers/core/transformations/calibration_document.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "managers/core/transformations/rfc3339.h"
#include "resources/wire_enum.h"

namespace thraxel::core {
namespace {

using nlohmann::json;

// Every type error names the offending key, so the message tells the client which field of the
// document was wrong.
Error WrongType(const std::string& key, const char* type) {
  return Error("calibration document: \"" + key + "\" should be " + type);
}

// The member `key` of `object`; none when absent or null.
const json* Member(const json& object, const char* key) {
  const auto it = object.find(key);
  // Null is folded into absence here, so every reader treats "key": null exactly like a missing
  // key.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Status ReadString(const json& object, const char* key, std::string& out) {
  const json* v = Member(object, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_string()) return WrongType(key, "a string");
  out = v->get<std::string>();
  return OkStatus();
}

Status ReadFloat(const json& object, const char* key, float& out) {
  const json* v = Member(object, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_number()) return WrongType(key, "a number");
  const double d = v->get<double>();
  // A value beyond float range is refused rather than narrowed: 1e39 is above the float maximum of
  // about 3.4e38 and gives an error, while 1.5 is stored as 1.5f.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return WrongType(key, "a float");
  out = static_cast<float>(d);
  return OkStatus();
}

Status ReadInt32(const json& object, const char* key, int32_t& out) {
  const json* v = Member(object, key);
  if (v == nullptr) return OkStatus();
  if (!v->is_number_integer()) return WrongType(key, "an integer");
  // nlohmann stores non-negative JSON integers as unsigned, so they are range-checked as uint64_t:
  // 3000000000 exceeds 2147483647 and is refused. Negative ones take the int64_t branch, where -5
  // passes both bounds.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return WrongType(key, "a 32-bit integer");
    out = static_cast<int32_t>(u);
    return OkStatus();
  }
  const auto i = v->get<int64_t>();
  if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) {
    return WrongType(key, "a 32-bit integer");
  }
  out = static_cast<int32_t>(i);
  return OkStatus();
}

Result<CalibrationElement> ReadElement(const json& e) {
  if (!e.is_object()) return WrongType("transformations", "an array of objects");
  CalibrationElement out;
  int32_t inputType = 0;
  if (Status s = ReadInt32(e, "input_type", inputType); !s) return s.error();
  // An absent input_type leaves 0, which FromWire converts like any other wire value.
  out.inputType = resources::FromWire<resources::InputType>(inputType);
  if (Status s = ReadString(e, "custom_unit_symbol", out.customUnitSymbol); !s) return s.error();
  if (Status s = ReadString(e, "calibration_formula", out.calibrationFormula); !s) return s.error();
  if (const json* inputs = Member(e, "calibration_formula_inputs")) {
    if (!inputs->is_array()) return WrongType("calibration_formula_inputs", "an array of strings");
    for (const json& name : *inputs) {
      if (!name.is_string()) return WrongType("calibration_formula_inputs", "an array of strings");
      out.calibrationFormulaInputs.push_back(name.get<std::string>());
    }
  }
  if (Status s = ReadFloat(e, "min_system_cutoff", out.minSystemCutoff); !s) return s.error();
  if (Status s = ReadFloat(e, "max_system_cutoff", out.maxSystemCutoff); !s) return s.error();
  return out;
}

}  // namespace

Result<CalibrationDocument> ParseCalibrationDocument(std::string_view body) {
  // With exceptions off, malformed text yields a discarded value instead of throwing, and the next
  // line turns that into an Error.
  const json doc = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("calibration document is not valid JSON");
  if (!doc.is_object()) return Error("calibration document should be a JSON object");
  std::string createTime;
  if (Status s = ReadString(doc, "create_time", createTime); !s) return s.error();
  // An absent create_time leaves the string empty, which ParseRfc3339 rejects, so in effect the
  // creation time is required.
  auto time = ParseRfc3339(createTime);
  if (!time) return time.error();
  CalibrationDocument out;
  out.createTime = *time;
  if (const json* list = Member(doc, "transformations")) {
    if (!list->is_array()) return WrongType("transformations", "an array of objects");
    for (const json& e : *list) {
      auto element = ReadElement(e);
      if (!element) return element.error();
      // Elements keep the document's order, and LoadZelkorTransformation pairs them by index with
      // the IDs it chooses.
      out.transformations.push_back(std::move(*element));
    }
  }
  return out;
}

}  // namespace thraxel::core
