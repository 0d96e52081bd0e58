#pragma once

#include <cstddef>
#include <string_view>

#include "managers/core/formula/program.h"
#include "resources/error.h"

namespace thraxel::formula {

// Deepest nesting of parentheses, function calls, ?: and prefix operators a
// formula may have; deeper formulas are refused instead of exhausting the stack.
inline constexpr std::size_t kMaxNesting = 64;

// Compiles a formula. Blank text gives the empty program. Grammar, from the
// loosest binding to the tightest (every binary level groups from the left):
//
//   formula    := condition
//   condition  := or [ "?" condition ":" condition ]
//   or         := and { "||" and }
//   and        := equality { "&&" equality }
//   equality   := comparison { ("==" | "!=") comparison }
//   comparison := sum { ("<" | "<=" | ">" | ">=") sum }
//   sum        := product { ("+" | "-") product }
//   product    := prefix { ("*" | "/" | "%") prefix }
//   prefix     := ("-" | "!") prefix | power
//   power      := primary { "**" exponent }
//   exponent   := ("-" | "!") exponent | primary
//   primary    := number | "a".."z" | "pi" | function "(" [ condition { "," condition } ] ")"
//               | "(" condition ")"
//
// So -2 ** 2 is -(2 ** 2), 2 ** -1 is 2 ** (-1) and 2 ** 3 ** 2 is (2 ** 3) ** 2.
//
// With `fuse` (the default) a number or parameter that is the right operand of
// a binary operator is folded into the operator, and a minus before a number
// into the number; the program computes exactly the same, in fewer steps.
Result<Program> Compile(std::string_view formula, bool fuse = true);

}  // namespace thraxel::formula
