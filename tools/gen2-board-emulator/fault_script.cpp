/*
 * Keeps an ordered list of answer-fault rules under a mutex. Judge finds the first rule matching a
 * message, uses up one skip or one count, and returns what to do with the message. Describe gives
 * the text that the status command lists.
 */
#include "tools/gen2-board-emulator/fault_script.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/gen2-board-emulator/message_names.h"

namespace thraxel::emulator {
namespace {

const char* ActionName(FaultAction action) {
  switch (action) {
    case FaultAction::kDrop:
      return "drop";
    case FaultAction::kDelay:
      return "delay";
    case FaultAction::kCorrupt:
      return "corrupt";
    case FaultAction::kGarble:
      return "garble";
  }
  return "?";
}

bool Matches(const AnswerFault& rule, uint16_t command, uint16_t message) {
  // 0 is a wildcard in either field. For example, a rule with command 0 and message X matches X
  // whether it answers a command or is sent by the board itself.
  return (rule.command == 0 || rule.command == command) && (rule.message == 0 || rule.message == message);
}

}  // namespace

std::string AnswerFault::Describe() const {
  std::string text = fmt::format("{} answers to {}", ActionName(action), command == 0 ? "any" : MessageName(command));
  if (message != 0) text += fmt::format(" (only {})", MessageName(message));
  if (action == FaultAction::kDelay) text += fmt::format(" by {} ms", delay.count());
  if (action == FaultAction::kGarble) text += fmt::format(" with {} garbage bytes", garbageBytes);
  if (skip > 0) text += fmt::format(", after {} untouched", skip);
  text += count == kForever ? ", every time" : fmt::format(", {} time(s)", count);
  return text;
}

void FaultScript::Add(AnswerFault fault) {
  MonitoredLock guard(mutex_);
  rules_.push_back(fault);
}

void FaultScript::Clear(uint16_t command) {
  MonitoredLock guard(mutex_);
  if (command == 0) {
    rules_.clear();
    return;
  }
  // Wildcard rules (command 0) survive a clear for one command.
  std::erase_if(rules_, [&](const AnswerFault& rule) { return rule.command == command; });
}

std::vector<AnswerFault> FaultScript::Rules() const {
  MonitoredLock guard(mutex_);
  return rules_;
}

// Only the first matching rule counts. While it still skips, the message passes untouched and
// later rules are not consulted. Example: with skip 2 and count 1, the third matching message is
// acted on and the rule is then erased.
FaultVerdict FaultScript::Judge(uint16_t command, uint16_t message) {
  MonitoredLock guard(mutex_);
  FaultVerdict verdict;
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!Matches(*it, command, message)) continue;
    if (it->skip > 0) {
      --it->skip;
      return verdict;
    }
    switch (it->action) {
      case FaultAction::kDrop:
        verdict.drop = true;
        break;
      case FaultAction::kDelay:
        verdict.delay = it->delay;
        break;
      case FaultAction::kCorrupt:
        verdict.corrupt = true;
        break;
      case FaultAction::kGarble:
        verdict.garbageBytes = it->garbageBytes;
        break;
    }
    // The function returns straight after erase, so the invalidated iterator is never used.
    if (it->count != AnswerFault::kForever && --it->count <= 0) rules_.erase(it);
    return verdict;
  }
  return verdict;
}

}  // namespace thraxel::emulator
