/*
 * Fetches a calibration document with one blocking libcurl GET, using a fresh easy handle per
 * call. Append gathers the body into a Body capped at kMaxCalibrationDocumentBytes. Every failure
 * is logged with its cause, but the caller only ever sees kCalibrationNotAvailableMessage.
 */
#include "managers/core/transformations/calibration_download.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "resources/log.h"

namespace thraxel::core {
namespace {

struct Body {
  std::string text;
  bool tooLong = false;
};

std::size_t Append(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  // With the 1 << 20 cap (1,048,576 bytes), a chunk that would bring the total to 1,048,577 is
  // refused whole. tooLong lets the caller tell this case from a network failure.
  if (body->text.size() + n > kMaxCalibrationDocumentBytes) {
    body->tooLong = true;
    return 0;  // makes libcurl stop with a write error
  }
  body->text.append(data, n);
  return n;
}

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init is not thread-safe and must run before any handle is used, hence once per
  // process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<std::string> DownloadCalibration(const std::string& address, std::chrono::milliseconds limit) {
  GlobalInit();
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    LOG("calibration download: cannot create an HTTP request");
    return Error(kCalibrationNotAvailableMessage);
  }
  Body body;
  // Zeroed so that an empty buffer after a failure means libcurl left no message, and
  // curl_easy_strerror is used instead.
  char reason[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for the time limit: this runs on a shared process
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, reason);
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    if (body.tooLong) {
      LOG("calibration download: answer longer than {} bytes", kMaxCalibrationDocumentBytes);
    } else {
      LOG("calibration download failed: {}", reason[0] != '\0' ? reason : curl_easy_strerror(code));
    }
    return Error(kCalibrationNotAvailableMessage);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // With redirects followed, this is the status of the last answer; any code but 200, 204
  // included, is refused.
  if (status != 200) {
    LOG("Status code: {}", status);
    return Error(kCalibrationNotAvailableMessage);
  }
  return std::move(body.text);
}

}  // namespace thraxel::core
