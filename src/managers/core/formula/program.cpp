/*
 * Runs a compiled Program as a stack machine. Run picks a stack, either a fixed local array or a
 * heap vector of maxStack_ Values, and RunOn walks the instructions with a program counter,
 * pushing, combining and popping Values in place. Each Value carries a truth flag: arithmetic and
 * ordering need numbers, !, &&, || and ?: need truths, and == and != need both sides alike. The
 * first mismatch or missing parameter ends the run with an Error that names the operator through
 * Symbol.
 */
#include "managers/core/formula/program.h"

#include <cmath>
#include <string>

namespace thraxel::formula {
namespace {

// Programs whose deepest stack fits here run without a heap allocation.
constexpr std::size_t kInlineStack = 32;

const char* Symbol(OpCode op) {
  switch (op) {
    case OpCode::kNegate:
      return "unary -";
    case OpCode::kNot:
      return "!";
    case OpCode::kAdd:
      return "+";
    case OpCode::kSubtract:
      return "-";
    case OpCode::kMultiply:
      return "*";
    case OpCode::kDivide:
      return "/";
    case OpCode::kRemainder:
      return "%";
    case OpCode::kPower:
      return "**";
    case OpCode::kEqual:
      return "==";
    case OpCode::kNotEqual:
      return "!=";
    case OpCode::kLess:
      return "<";
    case OpCode::kLessEqual:
      return "<=";
    case OpCode::kGreater:
      return ">";
    case OpCode::kGreaterEqual:
      return ">=";
    case OpCode::kAndJump:
      return "&&";
    case OpCode::kOrJump:
      return "||";
    default:
      // Push, call and jump opcodes have no operator text.
      return "?";
  }
}

Error NeedsNumbers(OpCode op) { return Error(std::string("operator ") + Symbol(op) + " needs numbers"); }
Error NeedsTruths(OpCode op) { return Error(std::string("operator ") + Symbol(op) + " needs true or false"); }

Value Number(double v) { return {v, false}; }

// The parameter is named by letter: index 2 gives "c".
Error NoValue(uint32_t index) { return Error(std::string("no value for parameter ") + static_cast<char>('a' + index)); }
Value Truth(bool v) { return {v ? 1.0 : 0.0, true}; }

}  // namespace

Result<Value> Program::Run(std::span<const double> params) const {
  // The empty formula never touches the stack.
  if (code_.empty()) return Number(0);
  // RunOn checks no bounds, so maxStack_ must be at least the deepest stack the code reaches.
  if (maxStack_ <= kInlineStack) {
    Value stack[kInlineStack];
    return RunOn(params, stack);
  }
  std::vector<Value> stack(maxStack_);
  return RunOn(params, stack.data());
}

Result<Value> Program::RunOn(std::span<const double> params, Value* stack) const {
  std::size_t sp = 0;  // stack[sp - 1] is the top
  const std::size_t n = code_.size();
  std::size_t pc = 0;
  // The right operand of a binary operator: popped, or folded into the
  // instruction. False when it names a parameter that was not given.
  const auto TakeOperand = [&](const Instruction& in, Value& y) {
    switch (in.operand) {
      case Operand::kStack:
        // Popping makes x, read next by the caller, the new top.
        y = stack[--sp];
        return true;
      case Operand::kNumber:
        y = Number(in.number);
        return true;
      case Operand::kParameter:
        if (in.index >= params.size()) return false;
        y = Number(params[in.index]);
        return true;
    }
    return true;
  };
  // A jump whose target is code_.size() ends the run.
  while (pc < n) {
    const Instruction& in = code_[pc++];
    switch (in.op) {
      case OpCode::kPushNumber:
        stack[sp++] = Number(in.number);
        break;
      case OpCode::kPushParameter:
        if (in.index >= params.size()) return NoValue(in.index);
        stack[sp++] = Number(params[in.index]);
        break;
      case OpCode::kNegate:
        if (stack[sp - 1].truth) return NeedsNumbers(in.op);
        stack[sp - 1].number = -stack[sp - 1].number;
        break;
      case OpCode::kNot:
        if (!stack[sp - 1].truth) return NeedsTruths(in.op);
        stack[sp - 1] = Truth(stack[sp - 1].number == 0);
        break;
      case OpCode::kAdd:
      case OpCode::kSubtract:
      case OpCode::kMultiply:
      case OpCode::kDivide:
      case OpCode::kRemainder:
      case OpCode::kPower:
      case OpCode::kLess:
      case OpCode::kLessEqual:
      case OpCode::kGreater:
      case OpCode::kGreaterEqual: {
        Value y{};
        if (!TakeOperand(in, y)) return NoValue(in.index);
        Value& x = stack[sp - 1];
        // Checked after the operand is taken, so 1 + (a < b) fails with the + operator named.
        if (x.truth || y.truth) return NeedsNumbers(in.op);
        switch (in.op) {
          case OpCode::kAdd:
            x.number += y.number;
            break;
          case OpCode::kSubtract:
            x.number -= y.number;
            break;
          case OpCode::kMultiply:
            x.number *= y.number;
            break;
          case OpCode::kDivide:
            x.number /= y.number;
            break;
          case OpCode::kRemainder:
            // The result keeps the sign of x: fmod(-7, 3) is -1. Division and remainder by zero
            // give IEEE infinities or NaN, not errors.
            x.number = std::fmod(x.number, y.number);
            break;
          case OpCode::kPower:
            x.number = std::pow(x.number, y.number);
            break;
          case OpCode::kLess:
            x = Truth(x.number < y.number);
            break;
          case OpCode::kLessEqual:
            x = Truth(x.number <= y.number);
            break;
          case OpCode::kGreater:
            x = Truth(x.number > y.number);
            break;
          // Only kGreaterEqual is left here.
          default:
            x = Truth(x.number >= y.number);
            break;
        }
        break;
      }
      case OpCode::kEqual:
      case OpCode::kNotEqual: {
        Value y{};
        if (!TakeOperand(in, y)) return NoValue(in.index);
        Value& x = stack[sp - 1];
        // Two truths compare through their 1 or 0 numbers; a number against a truth is an error.
        if (x.truth != y.truth) {
          return Error(std::string("operator ") + Symbol(in.op) + " compares a number with true or false");
        }
        // NaN is unequal to everything, so NaN != NaN is true.
        const bool equal = x.number == y.number;
        x = Truth(in.op == OpCode::kEqual ? equal : !equal);
        break;
      }
      case OpCode::kCall: {
        // Extra arguments are dropped with the rest when sp is reset below: max(1, 2, 3) reads 1
        // and 2, pops all three and pushes 2.
        const std::size_t argc = in.index;
        const std::size_t arity = Arity(in.function);
        if (argc < arity) {
          return Error("panic: " + std::string(FunctionName(in.function)) + " needs " + std::to_string(arity) +
                       (arity == 1 ? " argument" : " arguments") + ", got " + std::to_string(argc));
        }
        const std::size_t first = sp - argc;
        // Three is the largest arity in the function table (clamp).
        double args[3];
        for (std::size_t k = 0; k < arity; ++k) {
          if (stack[first + k].truth) {
            return Error("panic: argument " + std::to_string(k + 1) + " of " + std::string(FunctionName(in.function)) +
                         " is not a number");
          }
          args[k] = stack[first + k].number;
        }
        sp = first;
        stack[sp++] = Number(Apply(in.function, args));
        break;
      }
      case OpCode::kAndJump:
      case OpCode::kOrJump: {
        const Value& x = stack[sp - 1];
        if (!x.truth) return NeedsTruths(in.op);
        // A deciding left operand stays on the stack as the result; otherwise it is popped and the
        // right operand's value becomes the result.
        const bool decided = (in.op == OpCode::kAndJump) ? x.number == 0 : x.number != 0;
        if (decided) {
          pc = in.target;
        } else {
          --sp;
        }
        break;
      }
      case OpCode::kRequireTruth:
        // Index 0 or 1 chooses whether the message names && or ||.
        if (!stack[sp - 1].truth) return NeedsTruths(in.index == 0 ? OpCode::kAndJump : OpCode::kOrJump);
        break;
      case OpCode::kJumpIfFalse: {
        // The condition is popped, so only the chosen branch's value remains.
        const Value c = stack[--sp];
        if (!c.truth) return Error("condition of ?: must be true or false");
        if (c.number == 0) pc = in.target;
        break;
      }
      case OpCode::kJump:
        pc = in.target;
        break;
    }
  }
  // The program's value is whatever it leaves on top.
  return stack[sp - 1];
}

}  // namespace thraxel::formula
