#include "managers/core/formula/formula_cache.h"

#include "managers/core/formula/compiler.h"

namespace thraxel::formula {

FormulaCache::Compiled FormulaCache::Get(std::string_view formula) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = compiled_.find(formula); it != compiled_.end()) return it->second;
  }
  // Compiled outside the lock; two threads compiling one new text both get an
  // equal program.
  auto compiled = std::make_shared<const Result<Program>>(Compile(formula));
  std::lock_guard lock(mutex_);
  if (compiled_.size() >= capacity_) compiled_.clear();
  compiled_.emplace(std::string(formula), compiled);
  return compiled;
}

std::size_t FormulaCache::Size() const {
  std::lock_guard lock(mutex_);
  return compiled_.size();
}

}  // namespace thraxel::formula
