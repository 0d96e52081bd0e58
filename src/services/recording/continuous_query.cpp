/*
 * Answers paged requests for the resampled rows of a continuous segment from a
 * ContinuousQueryCache, which one background thread at a time fills. Load checks the arguments and
 * the page token. It then reads a cached query directly, or starts generating a query not yet
 * begun and returns rows only once a full page exists. Tokens carry the query parameters plus a
 * row offset, so a token is accepted only for the same query.
 */
#include "services/recording/continuous_query.h"

#include <algorithm>
#include <utility>

#include "resources/log.h"
#include "services/recording/pagination_token.h"

namespace thraxel::recording {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Splits a non-negative step into whole seconds and the remaining nanoseconds: 1500000000 ns gives
// 1 s and 500000000 ns.
void SetDuration(std::chrono::nanoseconds step, google::protobuf::Duration* out) {
  out->set_seconds(step.count() / kNanosPerSecond);
  out->set_nanos(static_cast<int32_t>(step.count() % kNanosPerSecond));
}

bool SameDuration(const google::protobuf::Duration& a, const google::protobuf::Duration& b) {
  return a.seconds() == b.seconds() && a.nanos() == b.nanos();
}

}  // namespace

ContinuousQueries::ContinuousQueries(std::string cacheFolder, FindTest findTest, Generator generate)
    : findTest_(std::move(findTest)), generate_(std::move(generate)), cache_(std::move(cacheFolder)) {}

// The thread is moved out under the lock, then stopped and joined after the lock is released, so
// the wait does not hold it. Each generation thread first joins the one it replaced, so joining
// the latest also waits for those.
ContinuousQueries::~ContinuousQueries() {
  std::jthread last;
  {
    MonitoredLock guard(mutex_);
    last = std::move(generation_);
  }
  last.request_stop();
  if (last.joinable()) last.join();
}

Result<ContinuousBenchmarkData> ContinuousQueries::Load(const std::string& uuid, int segmentIndex,
                                                        std::chrono::nanoseconds resampleStep, int pageSize,
                                                        const std::string& pageToken, float lowPassFilterCutoffHz) {
  // A page size below 1 would hand out a token pointing where it came from,
  // and a negative step would never reach the next grid point.
  if (pageSize <= 0) return Error("invalid page size");
  if (resampleStep.count() < 0) return Error("invalid resample step");

  MonitoredLock guard(mutex_);
  ::benchmark::ContinuousSamplesPaginationToken token;
  token.set_benchmark_uuid(uuid);
  token.set_segment_index(segmentIndex);
  SetDuration(resampleStep, token.mutable_resample_step_duration());
  token.set_low_pass_filter_cutoff_hz(lowPassFilterCutoffHz);
  token.set_offset(0);
  if (!pageToken.empty()) {
    Result<::benchmark::ContinuousSamplesPaginationToken> decoded = DecodeContinuousSamplesPaginationToken(pageToken);
    if (!decoded.ok()) return decoded.error();
    // A NaN cutoff never matches.
    if (decoded->benchmark_uuid() != uuid || decoded->segment_index() != segmentIndex ||
        !SameDuration(decoded->resample_step_duration(), token.resample_step_duration()) ||
        !(decoded->low_pass_filter_cutoff_hz() == lowPassFilterCutoffHz)) {
      return Error("invalid token provided");
    }
    token.set_offset(decoded->offset());
  }

  const QueryParameters query{uuid, segmentIndex, resampleStep, lowPassFilterCutoffHz};
  if (std::optional<Error> failed = cache_.ErrorOf(query)) return *failed;

  const uint64_t offset = token.offset();
  // The next token is encoded before the page is read: a request at offset 200 with page size 100
  // hands out offset 300. That token is used only when the page reports more rows.
  token.set_offset(offset + static_cast<uint64_t>(pageSize));
  Result<std::string> next = EncodeContinuousSamplesPaginationToken(token);
  if (!next.ok()) return next.error();

  ContinuousBenchmarkData data;
  if (cache_.IsCached(query)) {
    LOG("USING CACHED DATA");
    Result<ContinuousQueryCache::Page> page = cache_.ReadResult(query, offset, pageSize);
    if (!page.ok()) return page.error();
    LOG("CACHE RETRIEVED {} ROWS OF DATA", page->rows.size());
    if (page->rows.empty()) return Error("empty result");
    data.groups = std::move(page->rows);
    if (page->more) data.nextPageToken = std::move(*next);
    data.totalCount = page->total;
    return data;
  }

  // Only a query whose progress reads negative is started. Setting the progress to 0 first makes
  // later requests see the query as in progress, so they do not start it again.
  if (cache_.IsCaching(query).percent < 0) {
    if (Status set = cache_.SetCacheCompletionPercent(query, 0); !set.ok()) return set.error();
    Result<std::shared_ptr<Storage>> test = findTest_(uuid);
    if (test.ok()) {
      StartLocked(query, std::move(*test));
    } else {
      // Even when the test cannot be found, the generation in progress is stopped, and the query
      // records the error that later requests receive.
      generation_.request_stop();
      cache_.SetCacheError(query, test.error());
    }
  }

  Result<ContinuousQueryCache::Page> page = cache_.ReadResult(query, offset, pageSize);
  if (!page.ok()) return page.error();
  // A short page may still grow while the query is generated, so no rows are returned until the
  // page is full; totalCount stays 0 here.
  if (page->rows.size() < static_cast<std::size_t>(pageSize)) {
    // The progress of a query that was cancelled or failed meanwhile reads 0.
    data.progress = std::max(cache_.IsCaching(query).percent, 0.0F);
    return data;
  }
  data.groups = std::move(page->rows);
  if (page->more) data.nextPageToken = std::move(*next);
  return data;
}

void ContinuousQueries::ForgetTest(const std::string& uuid) {
  MonitoredLock guard(mutex_);
  // The generation is stopped only when the latest one belongs to this test.
  if (generatingTest_ == uuid) generation_.request_stop();
  cache_.ForgetTest(uuid);
}

void ContinuousQueries::StartLocked(const QueryParameters& query, std::shared_ptr<Storage> test) {
  // The thread about to be replaced is asked to stop before it is moved into the new thread, which
  // joins it.
  generation_.request_stop();
  generatingTest_ = query.testUuid;
  // The new thread waits for the one it replaces, so that one query is
  // generated at a time without this request waiting for anything.
  generation_ = std::jthread(
      [this, query, test = std::move(test), previous = std::move(generation_)](const std::stop_token& stop) mutable {
        if (previous.joinable()) previous.join();
        generate_(cache_, query, test, stop);
      });
}

}  // namespace thraxel::recording
