// Any bytes as a formula: compiling must end with a program or a clear error
// (never a crash or unbounded recursion), and a program must run to a value or
// an error with any parameters. Compiled and parsed-at-the-call evaluation
// must agree, and so must programs compiled with and without fusing.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "managers/core/formula/compiler.h"
#include "managers/core/formula/evaluate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace thraxel::formula;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto program = Compile(text);
  if (!program.ok()) {
    if (program.error().Message().empty()) std::abort();
    return 0;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<double>> sets = {{},
                                                 std::vector<double>(26, 0.0),
                                                 std::vector<double>(26, 1.5),
                                                 {nan, inf, -inf, -0.0, 1e308, -1e-308},
                                                 std::vector<double>(27, 2.0)};
  auto plain = Compile(text, /*fuse=*/false);
  if (!plain.ok()) std::abort();
  for (const auto& params : sets) {
    const auto compiled = Evaluate(*program, params);
    const auto unfused = Evaluate(*plain, params);
    if (compiled.ok() != unfused.ok()) std::abort();
    if (compiled.ok()) {
      const float a = *compiled, b = *unfused;
      if (!(a == b || (std::isnan(a) && std::isnan(b))) || std::signbit(a) != std::signbit(b)) std::abort();
    } else if (compiled.error().Message() != unfused.error().Message()) {
      std::abort();
    }
    const auto parsed = EvaluateFormula(text, params);
    if (compiled.ok() != parsed.ok()) std::abort();
    if (compiled.ok()) {
      const float a = *compiled, b = *parsed;
      if (!(a == b || (std::isnan(a) && std::isnan(b)))) std::abort();
    } else if (compiled.error().Message() != parsed.error().Message() || compiled.error().Message().empty()) {
      std::abort();
    }
  }
  return 0;
}
