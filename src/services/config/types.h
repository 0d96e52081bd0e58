/*
 * Value types for the saved settings of board inputs and outputs. OutputID names an output by
 * board and number. InputConfig and OutputConfig bundle one entry's settings behind read-only
 * accessors, set once by their constructors.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "resources/sample.h"

namespace thraxel::config {

// One output of one board: the board's path and the output's number on it.
struct OutputID {
  // The config service compares this with the stored board serial number when it looks up output
  // entries.
  std::string BoardID;
  int32_t OutputID = 0;

  // The elaborated "struct OutputID" is needed because the member named OutputID hides the type
  // name inside the struct; the defaulted comparison checks BoardID, then the number.
  bool operator==(const struct OutputID&) const = default;
};

// The saved settings of one board input. Immutable.
class InputConfig {
 public:
  // id and alias are taken by value and moved in; userMin and userMax are stored whatever
  // hasUserMin and hasUserMax say.
  InputConfig(resources::InputID id, std::string alias, bool reversed, int32_t divider, float tareOffset, bool enabled,
              float userMin, float userMax, bool hasUserMin, bool hasUserMax)
      : id_(std::move(id)),
        alias_(std::move(alias)),
        reversed_(reversed),
        divider_(divider),
        tareOffset_(tareOffset),
        enabled_(enabled),
        userMin_(userMin),
        userMax_(userMax),
        hasUserMin_(hasUserMin),
        hasUserMax_(hasUserMax) {}

  const resources::InputID& ID() const { return id_; }
  const std::string& Alias() const { return alias_; }
  bool Reversed() const { return reversed_; }
  int32_t Divider() const { return divider_; }
  float TareOffset() const { return tareOffset_; }
  bool Enabled() const { return enabled_; }
  float UserMin() const { return userMin_; }
  float UserMax() const { return userMax_; }
  bool HasUserMin() const { return hasUserMin_; }
  bool HasUserMax() const { return hasUserMax_; }

 private:
  resources::InputID id_;
  std::string alias_;
  bool reversed_;
  int32_t divider_;
  float tareOffset_;
  bool enabled_;
  float userMin_;
  float userMax_;
  bool hasUserMin_;
  bool hasUserMax_;
};

// The saved settings of one board output. Immutable. `protocol` carries the
// numbers of the boards' output protocol types (0 is "unknown" and is never
// stored).
class OutputConfig {
 public:
  // Unlike InputConfig, there are no presence flags, so userMin and userMax are always stored as
  // given.
  OutputConfig(config::OutputID id, std::string alias, int32_t protocol, float userMin, float userMax,
               float cutoffTargetValue, bool cutoffTargetActive, float rateLimit)
      : id_(std::move(id)),
        alias_(std::move(alias)),
        protocol_(protocol),
        userMin_(userMin),
        userMax_(userMax),
        cutoffTargetValue_(cutoffTargetValue),
        cutoffTargetActive_(cutoffTargetActive),
        rateLimit_(rateLimit) {}

  const config::OutputID& ID() const { return id_; }
  const std::string& Alias() const { return alias_; }
  int32_t Protocol() const { return protocol_; }
  float UserMin() const { return userMin_; }
  float UserMax() const { return userMax_; }
  float CutoffTargetValue() const { return cutoffTargetValue_; }
  bool CutoffTargetActive() const { return cutoffTargetActive_; }
  float RateLimit() const { return rateLimit_; }

 private:
  config::OutputID id_;
  std::string alias_;
  int32_t protocol_;
  float userMin_;
  float userMax_;
  float cutoffTargetValue_;
  bool cutoffTargetActive_;
  float rateLimit_;
};

}  // namespace thraxel::config
