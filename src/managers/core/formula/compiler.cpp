/*
 * Compiles formula text into a stack-machine Program in one pass. Compile tokenizes and hands the
 * tokens to Compiler, whose recursive descent has one method per grammar level and emits
 * instructions as it parses, tracking the current and deepest stack depth for the Program. ?:, &&
 * and || emit jumps that are patched once the skipped code is emitted, and each patch sets a
 * barrier that keeps fusion from reaching across a jump target. Nesting caps recursion at
 * kMaxNesting levels.
 */
#include "managers/core/formula/compiler.h"

#include <algorithm>
#include <numbers>
#include <string>
#include <vector>

#include "managers/core/formula/tokenizer.h"

namespace thraxel::formula {
namespace {

// Recursive descent that emits stack-machine code as it goes and tracks the
// stack depth the code will reach.
class Compiler {
 public:
  // Keeps a reference to the tokens, which Compile holds for the whole run; Peek and Next rely on
  // a closing kEnd token, which no path consumes.
  Compiler(const std::vector<Token>& tokens, bool fuse) : tokens_(tokens), fuse_(fuse) {}

  // A formula of only kEnd gives the empty Program; leftover tokens, as in "1 2", are an error.
  Result<Program> Run() {
    if (Peek() == TokenKind::kEnd) return Program();
    if (Status s = Condition(); !s) return s.error();
    if (Peek() != TokenKind::kEnd) return Unexpected();
    return Program(std::move(code_), maxDepth_);
  }

 private:
  // Counts one level of nesting for as long as it lives.
  class Nesting {
   public:
    explicit Nesting(Compiler& c) : c_(c) { ++c_.nesting_; }
    ~Nesting() { --c_.nesting_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    // Up to 64 levels pass; the 65th is refused.
    bool TooDeep() const { return c_.nesting_ > kMaxNesting; }

   private:
    Compiler& c_;
  };

  TokenKind Peek() const { return tokens_[pos_].kind; }
  const Token& Next() { return tokens_[pos_++]; }

  Error Unexpected() const {
    const Token& t = tokens_[pos_];
    if (t.kind == TokenKind::kEnd) return Error("unexpected end of formula");
    return Error("unexpected " + Describe(t));
  }
  static Error TooDeep() {
    return Error("formula nested too deeply (more than " + std::to_string(kMaxNesting) + " levels)");
  }

  // Emits one instruction; `effect` is its change of the stack depth.
  std::size_t Emit(Instruction in, int effect) {
    code_.push_back(in);
    depth_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(depth_) + effect);
    maxDepth_ = std::max(maxDepth_, depth_);
    return code_.size() - 1;
  }
  std::size_t Emit(OpCode op, int effect) { return Emit(Instruction{.op = op}, effect); }
  void PatchTarget(std::size_t at) {
    // The jump goes to the next instruction to be emitted, and that index becomes the barrier.
    code_[at].target = static_cast<uint32_t>(code_.size());
    barrier_ = code_.size();
  }

  // The last instruction is a push that may be folded into what follows: no
  // jump lands right after it (it does not end a branch of ?:, && or ||).
  Instruction* FusablePush() {
    // A push just before the barrier ends a branch: in "-(a ? 1 : 2)" folding the minus into the 2
    // would skip the then-branch, so kNegate is emitted instead.
    if (!fuse_ || code_.empty() || code_.size() - 1 < barrier_) return nullptr;
    Instruction& last = code_.back();
    return (last.op == OpCode::kPushNumber || last.op == OpCode::kPushParameter) ? &last : nullptr;
  }

  void EmitBinary(OpCode op) {
    if (Instruction* push = FusablePush()) {
      // The instruction keeps its number or parameter index as the right operand; one --depth_
      // undoes the push's +1, leaving the depth the left operand had for the result.
      push->operand = push->op == OpCode::kPushNumber ? Operand::kNumber : Operand::kParameter;
      push->op = op;
      --depth_;
      return;
    }
    Emit(op, -1);
  }

  Status Condition() {
    Nesting nesting(*this);
    if (nesting.TooDeep()) return TooDeep();
    if (Status s = Or(); !s) return s;
    if (Peek() != TokenKind::kQuestion) return OkStatus();
    Next();
    // kJumpIfFalse pops the condition; `before` is the depth with it gone.
    const std::size_t toElse = Emit(OpCode::kJumpIfFalse, -1);
    const std::size_t before = depth_;
    if (Status s = Condition(); !s) return s;
    const std::size_t toEnd = Emit(OpCode::kJump, 0);
    if (Peek() != TokenKind::kColon) {
      if (Peek() == TokenKind::kEnd) return Error("missing : of ?: at end of formula");
      return Unexpected();
    }
    Next();
    PatchTarget(toElse);
    // Only one branch runs, so the else-branch starts from the same depth: for "c ? x : y" the
    // depth goes 1, 0, 1, back to 0, then 1.
    depth_ = before;
    if (Status s = Condition(); !s) return s;
    PatchTarget(toEnd);
    return OkStatus();
  }

  // Chains group from the left, with each jump patched to just after its own kRequireTruth; depth
  // goes +1 for the left side, -1 at the jump and +1 for the right. `which` is kRequireTruth's
  // index: 1 for || and 0 for &&.
  Status Logical(TokenKind token, OpCode jump, uint32_t which, Status (Compiler::*operand)()) {
    if (Status s = (this->*operand)(); !s) return s;
    while (Peek() == token) {
      Next();
      const std::size_t skip = Emit(jump, -1);
      if (Status s = (this->*operand)(); !s) return s;
      Emit(Instruction{.op = OpCode::kRequireTruth, .index = which}, 0);
      PatchTarget(skip);
    }
    return OkStatus();
  }
  Status Or() { return Logical(TokenKind::kOr, OpCode::kOrJump, 1, &Compiler::And); }
  Status And() { return Logical(TokenKind::kAnd, OpCode::kAndJump, 0, &Compiler::Equality); }

  struct BinaryOperator {
    TokenKind token;
    OpCode op;
  };

  template <std::size_t N>
  Status Binary(const BinaryOperator (&ops)[N], Status (Compiler::*operand)()) {
    // For example, "8 - 2 - 1" gives push 8, subtract 2, subtract 1 with fusion, i.e. (8 - 2) - 1.
    if (Status s = (this->*operand)(); !s) return s;
    for (;;) {
      const auto it = std::find_if(std::begin(ops), std::end(ops), [&](const auto& o) { return o.token == Peek(); });
      if (it == std::end(ops)) return OkStatus();
      Next();
      if (Status s = (this->*operand)(); !s) return s;
      EmitBinary(it->op);
    }
  }

  Status Equality() {
    static constexpr BinaryOperator kOps[] = {{TokenKind::kEqual, OpCode::kEqual},
                                              {TokenKind::kNotEqual, OpCode::kNotEqual}};
    return Binary(kOps, &Compiler::Comparison);
  }
  Status Comparison() {
    static constexpr BinaryOperator kOps[] = {{TokenKind::kLess, OpCode::kLess},
                                              {TokenKind::kLessEqual, OpCode::kLessEqual},
                                              {TokenKind::kGreater, OpCode::kGreater},
                                              {TokenKind::kGreaterEqual, OpCode::kGreaterEqual}};
    return Binary(kOps, &Compiler::Sum);
  }
  Status Sum() {
    static constexpr BinaryOperator kOps[] = {{TokenKind::kPlus, OpCode::kAdd}, {TokenKind::kMinus, OpCode::kSubtract}};
    return Binary(kOps, &Compiler::Product);
  }
  Status Product() {
    static constexpr BinaryOperator kOps[] = {{TokenKind::kStar, OpCode::kMultiply},
                                              {TokenKind::kSlash, OpCode::kDivide},
                                              {TokenKind::kPercent, OpCode::kRemainder}};
    return Binary(kOps, &Compiler::Prefix);
  }

  // A prefix operator applied to what `operand` parses; `self` for chains.
  Status PrefixOf(Status (Compiler::*self)(), Status (Compiler::*operand)()) {
    // Only minus of a pushed number is folded: "-3" becomes push -3, but in "-2 ** 2" the last
    // instruction is the fused power, so kNegate follows it; "!" always emits kNot.
    const TokenKind k = Peek();
    if (k != TokenKind::kMinus && k != TokenKind::kNot) return (this->*operand)();
    Nesting nesting(*this);
    if (nesting.TooDeep()) return TooDeep();
    Next();
    if (Status s = (this->*self)(); !s) return s;
    if (Instruction* push = FusablePush();
        push != nullptr && k == TokenKind::kMinus && push->op == OpCode::kPushNumber) {
      push->number = -push->number;
      return OkStatus();
    }
    Emit(k == TokenKind::kMinus ? OpCode::kNegate : OpCode::kNot, 0);
    return OkStatus();
  }
  Status Prefix() { return PrefixOf(&Compiler::Prefix, &Compiler::Power); }
  // Unlike Prefix, its operand is a Primary, so 2 ** -1 ** 2 groups as (2 ** -1) ** 2.
  Status Exponent() { return PrefixOf(&Compiler::Exponent, &Compiler::Primary); }

  Status Power() {
    if (Status s = Primary(); !s) return s;
    while (Peek() == TokenKind::kPower) {
      Next();
      if (Status s = Exponent(); !s) return s;
      EmitBinary(OpCode::kPower);
    }
    return OkStatus();
  }

  Status Primary() {
    const Token& t = tokens_[pos_];
    switch (t.kind) {
      case TokenKind::kNumber:
        Next();
        Emit(Instruction{.op = OpCode::kPushNumber, .number = t.number}, 1);
        return OkStatus();
      case TokenKind::kName:
        Next();
        if (Peek() == TokenKind::kLeftParen) return Call(t);
        // Checked after the call test, so a one-letter name followed by ( is a call; a to z map to
        // parameter indexes 0 to 25.
        if (t.text.size() == 1 && t.text[0] >= 'a' && t.text[0] <= 'z') {
          Emit(Instruction{.op = OpCode::kPushParameter, .index = static_cast<uint32_t>(t.text[0] - 'a')}, 1);
          return OkStatus();
        }
        if (t.text == "pi") {
          Emit(Instruction{.op = OpCode::kPushNumber, .number = std::numbers::pi}, 1);
          return OkStatus();
        }
        // A known function without its parentheses gets its own message.
        if (FindFunction(t.text)) return Error("missing ( after function " + Describe(t));
        return Error("unknown name " + Describe(t));
      case TokenKind::kLeftParen: {
        Next();
        if (Status s = Condition(); !s) return s;
        if (Peek() != TokenKind::kRightParen) return Peek() == TokenKind::kEnd ? Error("missing )") : Unexpected();
        Next();
        return OkStatus();
      }
      default:
        return Unexpected();
    }
  }

  Status Call(const Token& name) {
    const auto function = FindFunction(name.text);
    if (!function) return Error("unknown function " + Describe(name));
    Next();  // (
    uint32_t argc = 0;
    // "f()" has no arguments; "f(1,)" fails when Condition meets the ).
    if (Peek() != TokenKind::kRightParen) {
      for (;;) {
        if (Status s = Condition(); !s) return s;
        ++argc;
        if (Peek() == TokenKind::kComma) {
          Next();
          continue;
        }
        if (Peek() == TokenKind::kRightParen) break;
        return Peek() == TokenKind::kEnd ? Error("missing )") : Unexpected();
      }
    }
    Next();  // )
    // A call pops its argc arguments and pushes one result, so three arguments change the depth by
    // -2.
    Emit(Instruction{.op = OpCode::kCall, .function = *function, .index = argc}, 1 - static_cast<int>(argc));
    return OkStatus();
  }

  const std::vector<Token>& tokens_;
  const bool fuse_;
  std::size_t barrier_ = 0;  // code size at the latest jump target
  std::size_t pos_ = 0;
  std::size_t nesting_ = 0;
  std::vector<Instruction> code_;
  // The stack depth the emitted code reaches at the current point; maxDepth_ is its peak.
  std::size_t depth_ = 0;
  std::size_t maxDepth_ = 0;
};

}  // namespace

Result<Program> Compile(std::string_view formula, bool fuse) {
  auto tokens = Tokenize(formula);
  if (!tokens) return tokens.error();
  return Compiler(*tokens, fuse).Run();
}

}  // namespace thraxel::formula
