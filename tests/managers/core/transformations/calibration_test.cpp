// Calibration IDs, transformation IDs made from them, RFC 3339 times, the
// calibration document, and the download against a local HTTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "managers/core/transformations/calibration_document.h"
#include "managers/core/transformations/calibration_download.h"
#include "managers/core/transformations/calibration_id.h"
#include "managers/core/transformations/rfc3339.h"
#include "resources/time_point.h"
#include "support/log_capture.h"

namespace thraxel::core {
namespace {

using namespace std::chrono_literals;
using resources::TimePoint;
using Ids = std::vector<std::string>;

// Length is checked before the character class and counts bytes. So "ab-12" (5 bytes) gets the
// alphanumeric error, while the last case (2 ASCII bytes plus a 2-byte sequence, 4 bytes in all)
// gets the length error.
TEST(CalibrationId, MustBeFiveAsciiLettersOrDigitsAndIsUpperCased) {
  const std::string tooShort = "transformation ID should be 5 characters";
  const std::string notAlnum = "transformation ID should contain only alphanumeric characters";
  struct Case {
    std::string id;
    std::string want;  // the ID, or the error
  };
  for (const Case& c : std::vector<Case>{{"ab123", "AB123"},
                                         {"AB123", "AB123"},
                                         {"z9Z9z", "Z9Z9Z"},
                                         {"ab1", tooShort},
                                         {"", tooShort},
                                         {"ab1234", tooShort},
                                         {"ab-12", notAlnum},
                                         {"ab 12", notAlnum},
                                         {"ab/12", notAlnum},
                                         {"\xc3\xa9"
                                          "123",
                                          notAlnum},  // 5 bytes, not ASCII
                                         {"ab\xc3\xa9", tooShort}}) {
    // Folding the value and the error into one string lets a single table hold both outcomes.
    auto got = NormalizeCalibrationId(c.id);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.id;
  }
}

// IDs are the calibration ID plus "-N", where N counts up from 1 and skips IDs already taken. A
// single transformation takes the bare ID when it is free, but with a count of 2 and nothing taken
// the result is -1 and -2 rather than the bare ID.
TEST(CalibrationId, TransformationIdsTakeTheFirstFreeNumbers) {
  EXPECT_EQ(ChooseTransformationIds("AB123", 1, {}), Ids{"AB123"});
  EXPECT_EQ(ChooseTransformationIds("AB123", 1, {"AB123"}), Ids{"AB123-1"});
  EXPECT_EQ(ChooseTransformationIds("AB123", 1, {"AB123", "AB123-1"}), (Ids{"AB123-2"}));
  EXPECT_EQ(ChooseTransformationIds("AB123", 2, {}), (Ids{"AB123-1", "AB123-2"}));
  // Loading a two-transformation document twice.
  EXPECT_EQ(ChooseTransformationIds("AB123", 2, {"AB123-1", "AB123-2"}), (Ids{"AB123-3", "AB123-4"}));
  // Gaps are filled first; other IDs do not matter.
  EXPECT_EQ(ChooseTransformationIds("AB123", 2, {"AB123-2", "A-xyz12"}), (Ids{"AB123-1", "AB123-3"}));
  // A count of zero yields no IDs at all.
  EXPECT_EQ(ChooseTransformationIds("AB123", 0, {}), Ids{});
}

// Builds a time point from whole seconds plus nanoseconds since the Unix epoch, for use as
// expected values.
TimePoint Unix(int64_t seconds, int64_t nanos = 0) { return resources::FromUnixTime(seconds, nanos); }

TEST(Rfc3339, ParsesTimesWithOffsetsAndFractions) {
  struct Case {
    std::string text;
    TimePoint want;
  };
  // The offset is subtracted, so 16:07:09+02:00 and 10:37:09-03:30 both equal 14:07:09Z.
  // Lower-case t and z are accepted. Fractions past nine digits are cut to nanoseconds
  // (123456789). A leap second :60 yields the same instant as :59.
  for (const Case& c : std::vector<Case>{
           {"1970-01-01T00:00:00Z", Unix(0)},
           {"2024-03-05T14:07:09Z", Unix(1709647629)},
           {"2024-03-05t14:07:09z", Unix(1709647629)},
           {"2024-03-05T14:07:09.5Z", Unix(1709647629, 500000000)},
           {"2024-03-05T14:07:09.123456789123Z", Unix(1709647629, 123456789)},
           {"2024-03-05T16:07:09+02:00", Unix(1709647629)},
           {"2024-03-05T10:37:09-03:30", Unix(1709647629)},
           {"2024-02-29T00:00:00Z", Unix(1709164800)},
           {"2016-12-31T23:59:60Z", Unix(1483228799)},
           // Beyond what a time point holds: clamped, and never the zero time point.
           {"0001-01-01T00:00:00Z", resources::kEarliestTimePoint},
           {"9999-12-31T23:59:59Z", TimePoint::max()},
       }) {
    // ASSERT stops at the first case that fails to parse, which keeps the next line from
    // dereferencing an error.
    auto got = ParseRfc3339(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Rfc3339, RefusesAnythingElse) {
  // Each text breaks one rule: a missing time or offset, a space separator, month 13, 29 February
  // in a non-leap year, hour 24, minute 60, second 61 (60 passes above), an empty fraction, an
  // offset without a colon or with hour 24, trailing text, short or unpadded fields, or a signed
  // year.
  for (const std::string text :
       {"", "2024-03-05", "2024-03-05T14:07:09", "2024-03-05 14:07:09Z", "2024-13-05T14:07:09Z", "2023-02-29T00:00:00Z",
        "2024-03-05T24:00:00Z", "2024-03-05T14:60:00Z", "2024-03-05T14:07:61Z", "2024-03-05T14:07:09.Z",
        "2024-03-05T14:07:09+0200", "2024-03-05T14:07:09+24:00", "2024-03-05T14:07:09Zjunk", "24-03-05T14:07:09Z",
        "2024-3-5T14:07:09Z", "+024-03-05T14:07:09Z"}) {
    auto got = ParseRfc3339(text);
    ASSERT_FALSE(got.ok()) << text;
    // Every refusal uses the same message, with the input quoted.
    EXPECT_EQ(got.error().Message(), "time \"" + text + "\" is not an RFC 3339 date-time");
  }
}

TEST(CalibrationDocument, ReadsTheKnownKeysAndIgnoresOthers) {
  // Unknown keys are skipped at both levels. A missing custom_unit_symbol reads as empty, and a
  // null inputs list reads as empty. Cutoffs are stored as floats, so 1e3 compares equal to
  // 1000.0f.
  auto doc = ParseCalibrationDocument(R"({
    "id": "AB123", "operator": "jane", "unknown": {"nested": [1, 2]},
    "create_time": "2024-03-05T14:07:09Z",
    "transformations": [
      {"input_type": 7, "calibration_formula": "a * 2", "calibration_formula_inputs": ["/boards/COM3/inputs/1"],
       "min_system_cutoff": -10, "max_system_cutoff": 10.5, "extra": true},
      {"input_type": 0, "custom_unit_symbol": "gf", "calibration_formula": "a + b", "min_system_cutoff": 0,
       "max_system_cutoff": 1e3, "calibration_formula_inputs": null}
    ]})");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(doc->createTime, Unix(1709647629));
  ASSERT_EQ(doc->transformations.size(), 2u);
  const auto& a = doc->transformations[0];
  EXPECT_EQ(a.inputType, resources::InputType::VoltageGeneralAnalogInput);
  EXPECT_EQ(a.customUnitSymbol, "");
  EXPECT_EQ(a.calibrationFormula, "a * 2");
  EXPECT_EQ(a.calibrationFormulaInputs, Ids{"/boards/COM3/inputs/1"});
  EXPECT_EQ(a.minSystemCutoff, -10.0f);
  EXPECT_EQ(a.maxSystemCutoff, 10.5f);
  const auto& b = doc->transformations[1];
  EXPECT_EQ(b.customUnitSymbol, "gf");
  EXPECT_TRUE(b.calibrationFormulaInputs.empty());
  EXPECT_EQ(b.maxSystemCutoff, 1000.0f);
}

// Each body breaks exactly one rule. A missing create_time reads as the empty string and fails the
// RFC 3339 check. 4294967296 is 2^32, one past the 32-bit range, and 1e300 is past float range, so
// both are refused although they are valid JSON numbers.
TEST(CalibrationDocument, MalformedDocumentsAreClearErrors) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Prepended to the later bodies so they get past the create_time check and reach the field under
  // test.
  const std::string time = R"("create_time": "2024-03-05T14:07:09Z")";
  for (const Case& c : std::vector<Case>{
           {"", "calibration document is not valid JSON"},
           {"{\"create_time\": ", "calibration document is not valid JSON"},
           {"<html>502 Bad Gateway</html>", "calibration document is not valid JSON"},
           {"[]", "calibration document should be a JSON object"},
           {"{}", "time \"\" is not an RFC 3339 date-time"},
           {R"({"create_time": 5})", "calibration document: \"create_time\" should be a string"},
           {R"({"create_time": "yesterday"})", "time \"yesterday\" is not an RFC 3339 date-time"},
           {"{" + time + R"(, "transformations": {}})",
            "calibration document: \"transformations\" should be an array of objects"},
           {"{" + time + R"(, "transformations": [1]})",
            "calibration document: \"transformations\" should be an array of objects"},
           {"{" + time + R"(, "transformations": [{"input_type": 1.5}]})",
            "calibration document: \"input_type\" should be an integer"},
           {"{" + time + R"(, "transformations": [{"input_type": 4294967296}]})",
            "calibration document: \"input_type\" should be a 32-bit integer"},
           {"{" + time + R"(, "transformations": [{"calibration_formula": 3}]})",
            "calibration document: \"calibration_formula\" should be a string"},
           {"{" + time + R"(, "transformations": [{"calibration_formula_inputs": ["x", 1]}]})",
            "calibration document: \"calibration_formula_inputs\" should be an array of strings"},
           {"{" + time + R"(, "transformations": [{"min_system_cutoff": "1"}]})",
            "calibration document: \"min_system_cutoff\" should be a number"},
           {"{" + time + R"(, "transformations": [{"max_system_cutoff": 1e300}]})",
            "calibration document: \"max_system_cutoff\" should be a float"},
       }) {
    auto doc = ParseCalibrationDocument(c.body);
    ASSERT_FALSE(doc.ok()) << c.body;
    EXPECT_EQ(doc.error().Message(), c.error) << c.body;
  }
  // Deep nesting is refused or parsed, never a crash.
  EXPECT_FALSE(ParseCalibrationDocument(std::string(100000, '[')).ok());
}

TEST(CalibrationDownload, ReturnsTheBodyOfA200Answer) {
  // The table maps only /AB123.json, and the download should return its body byte for byte after
  // exactly one request.
  testing::HttpTestServer server({{"/AB123.json", {200, R"({"ok": true})", {}}}});
  auto body = DownloadCalibration(server.BaseAddress() + "AB123.json");
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(*body, R"({"ok": true})");
  EXPECT_EQ(server.Requests(), Ids{"/AB123.json"});
}

TEST(CalibrationDownload, OtherStatusesAndFailedRequestsAreNotAvailable) {
  // Collects log output, because all of these failures return the same message and only the log
  // tells them apart.
  testing::LogCapture log;
  testing::HttpTestServer server({{"/ERR01.json", {500, "oops", {}}}});
  // This path is not in the server's table, so the server answers with its default 404.
  auto missing = DownloadCalibration(server.BaseAddress() + "NONE1.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), kCalibrationNotAvailableMessage);
  EXPECT_TRUE(log.Contains("Status code: 404"));
  // A 500 from a mapped path fails the same way as the 404.
  auto failing = DownloadCalibration(server.BaseAddress() + "ERR01.json");
  ASSERT_FALSE(failing.ok());
  EXPECT_TRUE(log.Contains("Status code: 500"));

  // Nothing listens on port 1; a scheme libcurl may not use.
  for (const std::string address : {"http://127.0.0.1:1/AB123.json", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    // All three addresses fail: nothing answers on port 1, and the file and ftp schemes are
    // refused too.
    auto refused = DownloadCalibration(address);
    ASSERT_FALSE(refused.ok()) << address;
    EXPECT_EQ(refused.error().Message(), kCalibrationNotAvailableMessage);
  }
  EXPECT_TRUE(log.Contains("calibration download failed: "));
}

TEST(CalibrationDownload, AnOversizedAnswerIsRefused) {
  testing::LogCapture log;
  // A body one byte longer than kMaxCalibrationDocumentBytes is enough to be refused.
  testing::HttpTestServer server({{"/BIG01.json", {200, std::string(kMaxCalibrationDocumentBytes + 1, ' '), {}}}});
  auto body = DownloadCalibration(server.BaseAddress() + "BIG01.json");
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Message(), kCalibrationNotAvailableMessage);
  // The log, not the returned message, names the size as the cause.
  EXPECT_TRUE(log.Contains("answer longer than"));
}

}  // namespace
}  // namespace thraxel::core
