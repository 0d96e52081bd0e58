#pragma once

#include <cstdint>

namespace thraxel::protocol {

// One entry of a board's parameter store. The meaning of an ID belongs to the
// board.
class BoardParameter {
 public:
  constexpr BoardParameter() = default;
  constexpr BoardParameter(uint32_t parameterId, uint32_t data) : parameterId_(parameterId), data_(data) {}

  constexpr uint32_t ParameterID() const { return parameterId_; }
  constexpr uint32_t Data() const { return data_; }

  bool operator==(const BoardParameter&) const = default;

 private:
  uint32_t parameterId_ = 0;
  uint32_t data_ = 0;
};

constexpr BoardParameter NewBoardParameter(uint32_t parameterId, uint32_t data) { return {parameterId, data}; }

}  // namespace thraxel::protocol
