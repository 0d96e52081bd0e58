#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "managers/core/formula/program.h"
#include "resources/error.h"

namespace thraxel::formula {

// Compiled formulas by their text, so that a formula evaluated again and again
// is parsed once. A formula that does not compile is remembered with its
// error. Safe to use from many threads. When it holds `capacity` formulas it
// starts over empty (formulas change rarely; this only bounds the memory).
class FormulaCache {
 public:
  using Compiled = std::shared_ptr<const Result<Program>>;

  explicit FormulaCache(std::size_t capacity = 4096) : capacity_(capacity) {}

  Compiled Get(std::string_view formula);
  std::size_t Size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Compiled, Hash, std::equal_to<>> compiled_;
};

}  // namespace thraxel::formula
