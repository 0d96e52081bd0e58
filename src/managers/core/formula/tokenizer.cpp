/*
 * Splits formula text into tokens in one left-to-right pass. At each non-blank byte it tries a
 * number first, then a name, then the operator table, records the token's 1-based position, and
 * appends one kEnd token at the end. The first out-of-range number or unmatched byte stops the
 * pass with an error naming its position.
 */
#include "managers/core/formula/tokenizer.h"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace thraxel::formula {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Only ASCII letters: bytes of 0x80 and above end up as invalid characters.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNamePart(char c) { return IsNameStart(c) || IsDigit(c); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string Position(std::size_t position) { return " at position " + std::to_string(position); }

// A byte quoted so that an error message never carries control characters.
std::string QuoteByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Printable ASCII is quoted as is; any other byte is shown in hex, such as 0xC3.
  if (byte >= 0x20 && byte < 0x7f) return std::string("'") + c + "'";
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "0x%02X", static_cast<unsigned>(byte));
  return buffer;
}

// Length of the number that starts at `at`, or 0 when there is none there.
std::size_t NumberLength(std::string_view s, std::size_t at) {
  std::size_t k = at;
  std::size_t digits = 0;
  while (k < s.size() && IsDigit(s[k])) ++k, ++digits;
  if (k < s.size() && s[k] == '.') {
    ++k;
    while (k < s.size() && IsDigit(s[k])) ++k, ++digits;
  }
  // Leaving before the exponent keeps "e5" a name.
  if (digits == 0) return 0;
  // An exponent only when digits follow; otherwise the letter starts a name.
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    std::size_t e = k + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    if (e < s.size() && IsDigit(s[e])) {
      while (e < s.size() && IsDigit(s[e])) ++e;
      // "2e5" is one number of length 3; in "2e" and "2e+x" the number is "2" and "e" starts a
      // name.
      k = e;
    }
  }
  return k - at;
}

struct Operator {
  std::string_view text;
  TokenKind kind;
};

// Longest first, so that "**" wins over "*" and "<=" over "<".
constexpr Operator kOperators[] = {
    {"**", TokenKind::kPower},     {"==", TokenKind::kEqual},        {"!=", TokenKind::kNotEqual},
    {"<=", TokenKind::kLessEqual}, {">=", TokenKind::kGreaterEqual}, {"&&", TokenKind::kAnd},
    {"||", TokenKind::kOr},        {"(", TokenKind::kLeftParen},     {")", TokenKind::kRightParen},
    {",", TokenKind::kComma},      {"?", TokenKind::kQuestion},      {":", TokenKind::kColon},
    {"+", TokenKind::kPlus},       {"-", TokenKind::kMinus},         {"*", TokenKind::kStar},
    {"/", TokenKind::kSlash},      {"%", TokenKind::kPercent},       {"<", TokenKind::kLess},
    {">", TokenKind::kGreater},    {"!", TokenKind::kNot},
};

}  // namespace

Result<std::vector<Token>> Tokenize(std::string_view s) {
  std::vector<Token> tokens;
  std::size_t k = 0;
  while (k < s.size()) {
    const char c = s[k];
    if (IsBlank(c)) {
      ++k;
      continue;
    }
    Token token;
    // Positions count from 1.
    token.position = k + 1;
    if (const std::size_t n = NumberLength(s, k); n > 0) {
      token.kind = TokenKind::kNumber;
      token.text = s.substr(k, n);
      const auto [end, ec] = std::from_chars(token.text.data(), token.text.data() + n, token.number);
      // A value beyond double's range, such as "1e999", sets ec and gives this error.
      if (ec != std::errc() || end != token.text.data() + n) {
        return Error("number " + std::string(token.text) + " out of range" + Position(token.position));
      }
      tokens.push_back(token);
      k += n;
      continue;
    }
    if (IsNameStart(c)) {
      std::size_t e = k + 1;
      while (e < s.size() && IsNamePart(s[e])) ++e;
      token.kind = TokenKind::kName;
      token.text = s.substr(k, e - k);
      tokens.push_back(token);
      k = e;
      continue;
    }
    bool matched = false;
    for (const Operator& op : kOperators) {
      // substr stops at the end of the text, so a tail shorter than the operator compares unequal.
      if (s.substr(k, op.text.size()) == op.text) {
        token.kind = op.kind;
        token.text = s.substr(k, op.text.size());
        tokens.push_back(token);
        k += op.text.size();
        matched = true;
        break;
      }
    }
    // Only the first such byte is reported, for example "#" or a lone ".".
    if (!matched) return Error("invalid character " + QuoteByte(c) + Position(token.position));
  }
  Token end;
  end.kind = TokenKind::kEnd;
  // One past the last byte, so errors at the end point just beyond the text.
  end.position = s.size() + 1;
  tokens.push_back(end);
  return tokens;
}

std::string Describe(const Token& token) {
  if (token.kind == TokenKind::kEnd) return "end of formula";
  // Long names or numbers are cut to 40 bytes and marked with "..." in messages.
  constexpr std::size_t kMaxQuoted = 40;
  std::string text(token.text.substr(0, kMaxQuoted));
  if (token.text.size() > kMaxQuoted) text += "...";
  return text + Position(token.position);
}

}  // namespace thraxel::formula
