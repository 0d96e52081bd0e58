#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "resources/error.h"

namespace thraxel::formula {

enum class TokenKind {
  kNumber,
  kName,
  kLeftParen,
  kRightParen,
  kComma,
  kQuestion,
  kColon,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kPower,
  kEqual,
  kNotEqual,
  kLess,
  kLessEqual,
  kGreater,
  kGreaterEqual,
  kAnd,
  kOr,
  kNot,
  kEnd,
};

// One token of a formula. `text` points into the formula; `position` counts
// bytes from 1.
struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string_view text;
  double number = 0;
  std::size_t position = 0;
};

// Splits a formula into tokens, ending with one kEnd token. Numbers are
// decimal: digits with an optional fraction ("12", "1.5", ".5", "5.") and an
// optional exponent ("1e-3", "2.5E+2"). Names are a letter or underscore
// followed by letters, digits or underscores. Blanks are spaces, tabs and line
// breaks. Any other byte is an error naming it and its position.
Result<std::vector<Token>> Tokenize(std::string_view formula);

// A token as error messages quote it: its text, or "end of formula".
std::string Describe(const Token& token);

}  // namespace thraxel::formula
