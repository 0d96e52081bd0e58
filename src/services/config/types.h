#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "resources/sample.h"

namespace thraxel::config {

// One output of one board: the board's path and the output's number on it.
struct OutputID {
  std::string BoardID;
  int32_t OutputID = 0;

  bool operator==(const struct OutputID&) const = default;
};

// The saved settings of one board input. Immutable.
class InputConfig {
 public:
  InputConfig(resources::InputID id, std::string alias, bool reversed, int32_t divider, float tareOffset, bool enabled,
              float userMin, float userMax, bool hasUserMin, bool hasUserMax)
      : id_(std::move(id)),
        alias_(std::move(alias)),
        reversed_(reversed),
        divider_(divider),
        tare_offset_(tareOffset),
        enabled_(enabled),
        user_min_(userMin),
        user_max_(userMax),
        has_user_min_(hasUserMin),
        has_user_max_(hasUserMax) {}

  const resources::InputID& ID() const { return id_; }
  const std::string& Alias() const { return alias_; }
  bool Reversed() const { return reversed_; }
  int32_t Divider() const { return divider_; }
  float TareOffset() const { return tare_offset_; }
  bool Enabled() const { return enabled_; }
  float UserMin() const { return user_min_; }
  float UserMax() const { return user_max_; }
  bool HasUserMin() const { return has_user_min_; }
  bool HasUserMax() const { return has_user_max_; }

 private:
  resources::InputID id_;
  std::string alias_;
  bool reversed_;
  int32_t divider_;
  float tare_offset_;
  bool enabled_;
  float user_min_;
  float user_max_;
  bool has_user_min_;
  bool has_user_max_;
};

// The saved settings of one board output. Immutable. `protocol` carries the
// numbers of the boards' output protocol types (0 is "unknown" and is never
// stored).
class OutputConfig {
 public:
  OutputConfig(config::OutputID id, std::string alias, int32_t protocol, float userMin, float userMax,
               float cutoffTargetValue, bool cutoffTargetActive, float rateLimit)
      : id_(std::move(id)),
        alias_(std::move(alias)),
        protocol_(protocol),
        user_min_(userMin),
        user_max_(userMax),
        cutoff_target_value_(cutoffTargetValue),
        cutoff_target_active_(cutoffTargetActive),
        rate_limit_(rateLimit) {}

  const config::OutputID& ID() const { return id_; }
  const std::string& Alias() const { return alias_; }
  int32_t Protocol() const { return protocol_; }
  float UserMin() const { return user_min_; }
  float UserMax() const { return user_max_; }
  float CutoffTargetValue() const { return cutoff_target_value_; }
  bool CutoffTargetActive() const { return cutoff_target_active_; }
  float RateLimit() const { return rate_limit_; }

 private:
  config::OutputID id_;
  std::string alias_;
  int32_t protocol_;
  float user_min_;
  float user_max_;
  float cutoff_target_value_;
  bool cutoff_target_active_;
  float rate_limit_;
};

}  // namespace thraxel::config
