#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "managers/core/formula/functions.h"
#include "resources/error.h"

namespace thraxel::formula {

enum class OpCode : uint8_t {
  kPushNumber,     // number
  kPushParameter,  // index: parameter number, 0 for "a"
  kNegate,
  kNot,
  kAdd,
  kSubtract,
  kMultiply,
  kDivide,
  kRemainder,
  kPower,
  kEqual,
  kNotEqual,
  kLess,
  kLessEqual,
  kGreater,
  kGreaterEqual,
  kCall,          // function, index: number of arguments on the stack
  kAndJump,       // false on top: keep it and jump to target; true: pop it
  kOrJump,        // true on top: keep it and jump to target; false: pop it
  kRequireTruth,  // the right operand of && (index 0) or || (index 1): must be a truth value
  kJumpIfFalse,   // pops the condition of ?:; false jumps to target
  kJump,          // to target
};

// Where a binary operator takes its right operand from: the stack, or (when
// the compiler fused a push into the operator) `number` or parameter `index`.
enum class Operand : uint8_t { kStack, kNumber, kParameter };

struct Instruction {
  OpCode op = OpCode::kPushNumber;
  Operand operand = Operand::kStack;
  Function function = Function::kAbs;
  uint32_t index = 0;
  uint32_t target = 0;
  double number = 0;
};

// The value of a formula or of part of one: a number or a truth value.
// No member initialisers: the evaluation stack is left uninitialised.
struct Value {
  double number;  // a truth value is 1 or 0
  bool truth;     // true when this is a truth value
};

// A compiled formula: a flat list of stack-machine instructions. Immutable and
// safe to run from many threads at once. The empty program is the empty
// formula.
class Program {
 public:
  Program() = default;
  Program(std::vector<Instruction> code, std::size_t maxStack) : code_(std::move(code)), maxStack_(maxStack) {}

  bool Empty() const { return code_.empty(); }
  const std::vector<Instruction>& Code() const { return code_; }

  // Runs the program with parameter k bound to params[k] ("a" is 0). Naming a
  // parameter beyond the list, a type mismatch or a function given too few
  // arguments is an error. The empty program gives the number 0.
  Result<Value> Run(std::span<const double> params) const;

 private:
  Result<Value> RunOn(std::span<const double> params, Value* stack) const;

  std::vector<Instruction> code_;
  std::size_t maxStack_ = 0;
};

}  // namespace thraxel::formula
