/*
 * Tests the URL-safe base64 codec and the page tokens built on it. A token message is serialized
 * and then base64-encoded into text, and decoding reverses both steps. Cases cover known
 * encodings, every prefix of the 256 byte values, and malformed text reported with the offending
 * byte offset. They also cover round trips of both token kinds, and errors from bad base64 or from
 * bytes that are not a valid message.
 */
#include "services/recording/pagination_token.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <string>

#include "services/recording/url_base64.h"

namespace thraxel::recording {
namespace {

using google::protobuf::util::MessageDifferencer;

TEST(UrlBase64Test, EncodesWithTheUrlAlphabetAndPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Inputs of 0 to 4 bytes show the padding rule: one leftover byte takes two '=', two take one,
  // and three take none.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xfb\xff", 2), "-_8="},
      {std::string("\x00\x00\x00", 3), "AAAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeUrlBase64(c.bytes), c.text);
    Result<std::string> decoded = DecodeUrlBase64(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Every prefix of all 256 byte values, so each byte and each padding length occurs; the output
  // must never contain '+' or '/'.
  for (std::size_t n = 0; n < all.size(); ++n) {
    const std::string text = EncodeUrlBase64(all.substr(0, n));
    EXPECT_EQ(text.find_first_of("+/"), std::string::npos);
    EXPECT_EQ(*DecodeUrlBase64(text), all.substr(0, n));
  }
  EXPECT_EQ(*DecodeUrlBase64("Zm9v\r\nYg=="), "foob");  // line breaks are skipped
}

TEST(UrlBase64Test, RejectsMalformedText) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each error names the offset of the first rejected byte. The causes are a standard-alphabet
  // character, missing or short padding, data after padding, and a space.
  const Case cases[] = {
      {"Zm9v+g==", "illegal base64 data at input byte 4"},  // standard alphabet
      {"Zm/v", "illegal base64 data at input byte 2"},
      {"Zm9", "illegal base64 data at input byte 3"},  // padding missing
      {"Zg=", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm9v Yg==", "illegal base64 data at input byte 4"},
      {"=", "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeUrlBase64(c.text).Message(), c.message) << c.text;
  }
}

TEST(PaginationTokenTest, ManualTokenRoundTrips) {
  ::benchmark::ManualSamplesPaginationToken token;
  token.set_benchmark_uuid("ab");
  token.set_offset(3);
  Result<std::string> text = EncodeManualSamplesPaginationToken(token);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "CgJhYhAD");  // 0a 02 'a' 'b' 10 03
  Result<::benchmark::ManualSamplesPaginationToken> decoded = DecodeManualSamplesPaginationToken(*text);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(MessageDifferencer::Equals(*decoded, token));
}

TEST(PaginationTokenTest, ContinuousTokenRoundTrips) {
  ::benchmark::ContinuousSamplesPaginationToken token;
  token.set_benchmark_uuid("1b4e28ba-2fa1-4d2c-883f-0016d3cca427");
  token.set_segment_index(2);
  token.mutable_resample_step_duration()->set_nanos(10'000'000);
  token.set_low_pass_filter_cutoff_hz(12.5F);
  // An offset above 32 bits checks that large values survive the round trip.
  token.set_offset(123456789012ULL);
  Result<std::string> text = EncodeContinuousSamplesPaginationToken(token);
  ASSERT_TRUE(text.ok());
  Result<::benchmark::ContinuousSamplesPaginationToken> decoded = DecodeContinuousSamplesPaginationToken(*text);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(MessageDifferencer::Equals(*decoded, token));
}

// Base64 errors pass through unchanged, while a payload the message parser rejects is reported
// with the page-token prefix.
TEST(PaginationTokenTest, BadTokensGiveErrors) {
  EXPECT_EQ(DecodeManualSamplesPaginationToken("CgJhYhAD!").Message(), "illegal base64 data at input byte 8");
  EXPECT_EQ(DecodeContinuousSamplesPaginationToken("not a token").Message(), "illegal base64 data at input byte 3");
  // Valid base64 whose bytes are not a message (a lone varint start).
  EXPECT_EQ(DecodeManualSamplesPaginationToken(EncodeUrlBase64("\xff")).Message(),
            "unable to decode page token: invalid encoding");
  // The literal is split so "ab" is not read as further hex digits of the \x05 escape.
  EXPECT_EQ(DecodeContinuousSamplesPaginationToken(EncodeUrlBase64("\x0a\x05"
                                                                   "ab"))
                .Message(),
            "unable to decode page token: invalid encoding");
}

}  // namespace
}  // namespace thraxel::recording
