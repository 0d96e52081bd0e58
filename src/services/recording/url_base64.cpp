/*
 * Encodes bytes as padded URL-safe base64 and decodes them back, using a 256-entry table built at
 * compile time from the alphabet to map characters to six-bit digits. Decoding reads quanta of
 * four digits, skips carriage returns and line feeds anywhere, and accepts padding only in the
 * final quantum.
 */
#include "services/recording/url_base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace thraxel::recording {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  // Every byte starts out invalid, so only the 64 alphabet characters decode; "=" and line breaks
  // are handled by the decoder itself.
  for (auto& entry : table) entry = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

Error Illegal(std::size_t at) { return Error(fmt::format("illegal base64 data at input byte {}", at)); }

}  // namespace

std::string EncodeUrlBase64(std::string_view bytes) {
  std::string out;
  // Four characters are reserved per started group of three bytes, so 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 2]));
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    // One leftover byte yields two digits and "=="; two leftover bytes yield three digits and "=".
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> DecodeUrlBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  auto skipLineBreaks = [&] {
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
  };
  for (;;) {
    skipLineBreaks();
    // Input that ends, apart from line breaks, on a quantum boundary is complete, and empty input
    // decodes to an empty string.
    if (i == text.size()) return out;
    // One quantum of four characters, the last one possibly padded.
    uint32_t n = 0;
    int digits = 0;
    std::size_t quantumStart = i;
    for (; digits < 4; ++digits) {
      skipLineBreaks();
      if (i == text.size()) {
        // Unpadded end of input.
        return Illegal(digits == 0 ? quantumStart : i);
      }
      const char c = text[i];
      if (c == '=') break;
      const uint8_t d = kDecode[static_cast<uint8_t>(c)];
      if (d == kInvalid) return Illegal(i);
      n = n << 6 | d;
      ++i;
    }
    if (digits == 4) {
      out += static_cast<char>(n >> 16 & 0xff);
      out += static_cast<char>(n >> 8 & 0xff);
      out += static_cast<char>(n & 0xff);
      continue;
    }
    // Padding: "xx==" or "xxx=", and nothing but line breaks after it.
    if (digits < 2) return Illegal(i);
    const std::size_t padAt = i;
    ++i;  // the first "="
    if (digits == 2) {
      skipLineBreaks();
      if (i == text.size() || text[i] != '=') return Illegal(i == text.size() ? padAt : i);
      ++i;
    }
    skipLineBreaks();
    // Anything after the padding other than line breaks fails, so padding can only end the last
    // quantum.
    if (i != text.size()) return Illegal(i);
    // The shift fills the missing digits with zeros so the remaining bytes sit where they would in
    // a full quantum. For example, "QQ==" gives n = 1040 << 12, whose top byte 0x41 is the one
    // output byte.
    n <<= 6 * (4 - digits);
    out += static_cast<char>(n >> 16 & 0xff);
    if (digits == 3) out += static_cast<char>(n >> 8 & 0xff);
    return out;
  }
}

}  // namespace thraxel::recording
