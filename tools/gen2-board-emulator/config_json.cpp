/*
 * Turns a JSON board description into a BoardConfig laid over a base config, and turns a
 * BoardConfig back into JSON. ParseConfigJson parses the text with comments allowed, and Parse
 * then walks the root through Object helpers. Each helper reads keys into typed fields, checks
 * their ranges and records which keys it read, so that Unused can reject unknown keys. Inputs,
 * outputs, protocols, models and script entries each get their own Object. Keys missing from the
 * JSON leave the base's values in place. ToJson writes every field back out in the same key names.
 */
#include "tools/gen2-board-emulator/config_json.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tools/gen2-board-emulator/script_command.h"

namespace thraxel::emulator {
namespace {

using Json = nlohmann::json;

// Reads the keys of one JSON object, remembering which were used.
class Object {
 public:
  // Keeps a reference to j, so the JSON must outlive the Object.
  Object(const Json& j, std::string where) : j_(j), where_(std::move(where)) {}

  Status Check() const {
    if (!j_.is_object()) return Error(where_ + ": expected an object");
    return OkStatus();
  }
  // A key is marked as used even when it is absent, so calling Get only to test whether a key is
  // present also counts as reading it.
  const Json* Get(const std::string& key) {
    used_.insert(key);
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }
  // With where "inputs[2]" and key "id", the result is "inputs[2].id"; at the root, where is empty
  // and the bare key is returned.
  std::string Where(const std::string& key) const { return where_.empty() ? key : where_ + "." + key; }
  // Must run after every read of this object; only the first unknown key, in the object's
  // iteration order, is reported.
  Status Unused() const {
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      if (!used_.contains(it.key())) return Error(fmt::format("{}: unknown key", Where(it.key())));
    }
    return OkStatus();
  }

  // Accepts a JSON integer, or a string in decimal or with a 0x prefix: "0x1F" drops the prefix
  // and parses "1F" in base 16, giving 31. A fractional number is rejected, and an absent key
  // leaves out untouched.
  template <typename T>
  Status Integer(const std::string& key, T& out, int64_t min, int64_t max) {
    const Json* v = Get(key);
    if (v == nullptr) return OkStatus();
    int64_t n = 0;
    if (v->is_number_integer()) {
      n = v->get<int64_t>();
    } else if (v->is_number_unsigned()) {
      const auto u = v->get<uint64_t>();
      // An unsigned value above the int64 maximum is reported as out of range instead of wrapping
      // to a negative number.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Range(key, min, max);
      n = static_cast<int64_t>(u);
    } else if (v->is_string()) {
      std::string_view s = v->get_ref<const std::string&>();
      int base = 10;
      if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
      }
      int64_t parsed = 0;
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed, base);
      // Rejects an empty string and trailing characters, so "12abc" fails instead of reading as
      // 12.
      if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return Error(fmt::format("{}: expected a number", Where(key)));
      }
      n = parsed;
    } else {
      return Error(fmt::format("{}: expected a number", Where(key)));
    }
    // The range is checked before the cast, so narrowing to T cannot wrap as long as the caller's
    // bounds fit T.
    if (n < min || n > max) return Range(key, min, max);
    out = static_cast<T>(n);
    return OkStatus();
  }

  Status Float(const std::string& key, float& out) {
    const Json* v = Get(key);
    if (v == nullptr) return OkStatus();
    if (!v->is_number()) return Error(fmt::format("{}: expected a number", Where(key)));
    const double d = v->get<double>();
    // A double beyond the float maximum would become infinity when cast, so it is refused.
    if (!std::isfinite(d) || std::abs(d) > std::numeric_limits<float>::max()) {
      return Error(fmt::format("{}: out of range", Where(key)));
    }
    out = static_cast<float>(d);
    return OkStatus();
  }

  Status Double(const std::string& key, double& out) {
    const Json* v = Get(key);
    if (v == nullptr) return OkStatus();
    if (!v->is_number()) return Error(fmt::format("{}: expected a number", Where(key)));
    out = v->get<double>();
    return OkStatus();
  }

  Status Bool(const std::string& key, bool& out) {
    const Json* v = Get(key);
    if (v == nullptr) return OkStatus();
    if (!v->is_boolean()) return Error(fmt::format("{}: expected true or false", Where(key)));
    out = v->get<bool>();
    return OkStatus();
  }

  Status String(const std::string& key, std::string& out) {
    const Json* v = Get(key);
    if (v == nullptr) return OkStatus();
    if (!v->is_string()) return Error(fmt::format("{}: expected a string", Where(key)));
    out = v->get<std::string>();
    return OkStatus();
  }

  // Starts from the current value, so an absent key keeps it; the allowed range is 0 to one day in
  // milliseconds.
  Status Millis(const std::string& key, std::chrono::milliseconds& out) {
    int64_t ms = out.count();
    if (Status st = Integer(key, ms, 0, 86400000); !st) return st;
    out = std::chrono::milliseconds(ms);
    return OkStatus();
  }

 private:
  Status Range(const std::string& key, int64_t min, int64_t max) const {
    return Error(fmt::format("{}: must be from {} to {}", Where(key), min, max));
  }

  const Json& j_;
  std::string where_;
  std::set<std::string> used_;
};

// Returns the error of the first failing Status from the enclosing function, which returns a
// Result.
#define THRAXEL_TRY(expr)            \
  do {                               \
    if (Status _st = (expr); !_st) { \
      return _st.error();            \
    }                                \
  } while (false)

// Presence is checked first so that a missing key keeps current. Otherwise the string is read and
// parsed as "major.minor.patch", and any error is prefixed with the key's path.
Result<Version> VersionAt(Object& o, const std::string& key, Version current) {
  std::string text;
  if (o.Get(key) == nullptr) return current;
  THRAXEL_TRY(o.String(key, text));
  auto v = ParseVersion(text);
  if (!v) return Error(o.Where(key) + ": " + v.Message());
  return *v;
}

Result<InputConfig> ParseInput(const Json& j, const std::string& where) {
  Object o(j, where);
  THRAXEL_TRY(o.Check());
  InputConfig in;
  // Both keys are required; Get marks them as used even when this check fails.
  if (o.Get("id") == nullptr || o.Get("sensorType") == nullptr) return Error(where + ": needs id and sensorType");
  THRAXEL_TRY(o.Integer("id", in.id, 0, 255));
  THRAXEL_TRY(o.Integer("sensorType", in.sensorType, 0, 255));
  THRAXEL_TRY(o.Float("min", in.min));
  THRAXEL_TRY(o.Float("max", in.max));
  THRAXEL_TRY(o.Integer("maxParam", in.maxParam, 0, 0xFFFFFFFF));
  THRAXEL_TRY(o.Integer("minParam", in.minParam, 0, 0xFFFFFFFF));
  THRAXEL_TRY(o.Bool("storeCutoffs", in.storeCutoffs));
  // The model starts from the default for the sensorType read above, so a model object overrides
  // only the fields it names. This is why sensorType must be parsed first.
  if (const Json* m = o.Get("model")) {
    Object mo(*m, where + ".model");
    THRAXEL_TRY(mo.Check());
    InputModel model = DefaultInputModel(in.sensorType);
    THRAXEL_TRY(mo.Float("offset", model.offset));
    THRAXEL_TRY(mo.Float("gain", model.gain));
    THRAXEL_TRY(mo.Float("exponent", model.exponent));
    THRAXEL_TRY(mo.Float("noise", model.noise));
    THRAXEL_TRY(mo.Integer("output", model.output, 0, 255));
    THRAXEL_TRY(mo.Unused());
    in.model = model;
  }
  THRAXEL_TRY(o.Unused());
  return in;
}

Result<OutputConfig> ParseOutput(const Json& j, const std::string& where) {
  Object o(j, where);
  THRAXEL_TRY(o.Check());
  OutputConfig out;
  if (o.Get("id") == nullptr) return Error(where + ": needs id");
  THRAXEL_TRY(o.Integer("id", out.id, 0, 255));
  THRAXEL_TRY(o.Integer("type", out.type, 0, 255));
  THRAXEL_TRY(o.Integer("input", out.input, 0, 255));
  if (const Json* ps = o.Get("protocols")) {
    if (!ps->is_array()) return Error(where + ".protocols: expected a list");
    for (std::size_t i = 0; i < ps->size(); ++i) {
      Object po((*ps)[i], fmt::format("{}.protocols[{}]", where, i));
      THRAXEL_TRY(po.Check());
      ProtocolConfig p;
      THRAXEL_TRY(po.Integer("type", p.type, 0, 255));
      THRAXEL_TRY(po.Float("min", p.min));
      THRAXEL_TRY(po.Float("max", p.max));
      THRAXEL_TRY(po.Float("step", p.step));
      THRAXEL_TRY(po.Float("default", p.defaultValue));
      THRAXEL_TRY(po.Float("maxRateLimit", p.maxRateLimit));
      THRAXEL_TRY(po.Unused());
      out.protocols.push_back(p);
    }
  }
  THRAXEL_TRY(o.Unused());
  return out;
}

// c is a copy of the base, and each key that is present overwrites its field.
Result<BoardConfig> Parse(const Json& root, BoardConfig c) {
  Object o(root, "");
  THRAXEL_TRY(o.Check());

  // null removes the serial number. A string is read as hexadecimal, so "00E40001" gives
  // 0x00E40001. Anything else goes through Integer, which accepts numbers and "0x" strings only.
  if (const Json* sn = o.Get("serialNumber")) {
    if (sn->is_null()) {
      c.serialNumber.reset();
    } else if (sn->is_string()) {
      // Eight hexadecimal digits, as the Core shows it.
      const std::string s = sn->get<std::string>();
      if (s.empty() || s.size() > 8 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return Error("serialNumber: expected up to 8 hexadecimal digits, a number or null");
      }
      // At most eight hexadecimal digits always fit in 32 bits, so stoul cannot overflow here.
      c.serialNumber = static_cast<uint32_t>(std::stoul(s, nullptr, 16));
    } else {
      uint32_t v = 0;
      THRAXEL_TRY(o.Integer("serialNumber", v, 0, 0xFFFFFFFF));
      c.serialNumber = v;
    }
  }
  THRAXEL_TRY(o.String("displayName", c.displayName));
  THRAXEL_TRY(o.String("modelNumber", c.modelNumber));
  auto fw = VersionAt(o, "firmwareVersion", c.firmware);
  if (!fw) return fw.error();
  c.firmware = *fw;
  auto bl = VersionAt(o, "bootloaderVersion", c.bootloader);
  if (!bl) return bl.error();
  c.bootloader = *bl;
  auto ff = VersionAt(o, "flashedFirmwareVersion", c.flashedFirmware);
  if (!ff) return ff.error();
  c.flashedFirmware = *ff;
  if (o.Get("startIn") != nullptr) {
    std::string s;
    THRAXEL_TRY(o.String("startIn", s));
    auto p = ParseProgram(s);
    if (!p) return Error("startIn: " + p.Message());
    c.startIn = *p;
  }

  // A list that is present replaces the base's list entirely; entries are not merged.
  if (const Json* ins = o.Get("inputs")) {
    if (!ins->is_array()) return Error("inputs: expected a list");
    c.inputs.clear();
    for (std::size_t i = 0; i < ins->size(); ++i) {
      auto in = ParseInput((*ins)[i], fmt::format("inputs[{}]", i));
      if (!in) return in.error();
      c.inputs.push_back(*in);
    }
  }
  if (const Json* outs = o.Get("outputs")) {
    if (!outs->is_array()) return Error("outputs: expected a list");
    c.outputs.clear();
    for (std::size_t i = 0; i < outs->size(); ++i) {
      auto out = ParseOutput((*outs)[i], fmt::format("outputs[{}]", i));
      if (!out) return out.error();
      c.outputs.push_back(*out);
    }
  }
  if (const Json* groups = o.Get("linkedOutputs")) {
    if (!groups->is_array()) return Error("linkedOutputs: expected a list of lists of output IDs");
    c.linkedOutputs.clear();
    for (const auto& g : *groups) {
      if (!g.is_array()) return Error("linkedOutputs: expected a list of lists of output IDs");
      std::vector<uint8_t> ids;
      for (const auto& id : g) {
        // Unlike Integer, this takes only non-negative JSON integers, not strings, and a negative
        // ID fails this check.
        if (!id.is_number_unsigned() || id.get<uint64_t>() > 255) return Error("linkedOutputs: IDs are 0 to 255");
        ids.push_back(static_cast<uint8_t>(id.get<uint64_t>()));
      }
      c.linkedOutputs.push_back(ids);
    }
  }
  // JSON keys are always strings, so each entry is wrapped in a small object and read through
  // Integer. That lets the key be decimal or hex: "0x68": 5 sets parameter 104 to 5.
  if (const Json* params = o.Get("parameters")) {
    Object po(*params, "parameters");
    THRAXEL_TRY(po.Check());
    c.extraParameters.clear();
    for (auto it = params->begin(); it != params->end(); ++it) {
      const std::string key = it.key();
      uint32_t id = 0;
      uint32_t value = 0;
      const Json holder = {{"id", key}, {"value", *it}};
      Object entry(holder, "parameters." + key);
      THRAXEL_TRY(entry.Integer("id", id, 0, 0xFFFFFFFF));
      // A value with a fraction part or exponent is stored as the bits of the float, so 1.5
      // becomes 0x3FC00000. Even 1.0 is stored as float bits, while 1 stays the integer 1.
      if (it->is_number_float()) {
        // A float parameter: its IEEE-754 bits.
        value = std::bit_cast<uint32_t>(static_cast<float>(it->get<double>()));
      } else {
        THRAXEL_TRY(entry.Integer("value", value, 0, 0xFFFFFFFF));
      }
      c.extraParameters[id] = value;
    }
  }
  // "max" is stored as 0; any number is accepted here without a range check.
  if (const Json* rate = o.Get("sampleRateHz")) {
    if (rate->is_string() && rate->get<std::string>() == "max") {
      c.sampleRateHz = 0;
    } else if (rate->is_number()) {
      c.sampleRateHz = rate->get<double>();
    } else {
      return Error("sampleRateHz: expected a number or \"max\"");
    }
  }
  THRAXEL_TRY(o.Integer("groupsPerMessage", c.groupsPerMessage, 0, 255));
  THRAXEL_TRY(o.Integer("pageSize", c.pageSize, 1, 2088));
  THRAXEL_TRY(o.Bool("linePacing", c.linePacing));
  THRAXEL_TRY(o.Millis("sensorBacklogMs", c.sensorBacklog));
  if (const Json* codes = o.Get("faultCodes")) {
    if (!codes->is_array()) return Error("faultCodes: expected a list of numbers 0 to 255");
    c.faultCodes.clear();
    for (const auto& code : *codes) {
      if (!code.is_number_unsigned() || code.get<uint64_t>() > 255) {
        return Error("faultCodes: expected a list of numbers 0 to 255");
      }
      c.faultCodes.push_back(static_cast<uint8_t>(code.get<uint64_t>()));
    }
  }
  THRAXEL_TRY(o.Integer("safetySwitch", c.safetySwitch, 0, 255));
  THRAXEL_TRY(o.Integer("clockOffsetUs", c.clockOffsetUs, -(int64_t{1} << 53), int64_t{1} << 53));
  THRAXEL_TRY(o.Double("clockDriftPpm", c.clockDriftPpm));
  // The negated comparison also fails for a non-finite value; the bounds are exclusive.
  if (!(std::abs(c.clockDriftPpm) < 100000)) return Error("clockDriftPpm: must be between -100000 and 100000");
  THRAXEL_TRY(o.Millis("heartbeatTimeoutMs", c.heartbeatTimeout));
  THRAXEL_TRY(o.Millis("syncDelayMs", c.syncDelay));
  THRAXEL_TRY(o.Millis("eraseTimeMs", c.eraseTime));
  THRAXEL_TRY(o.Millis("clearParamsTimeMs", c.clearParamsTime));
  THRAXEL_TRY(o.Millis("restartTimeMs", c.restartTime));
  THRAXEL_TRY(o.Bool("reenumerateOnRestart", c.reenumerateOnRestart));
  if (o.Get("sync") != nullptr) {
    std::string s;
    THRAXEL_TRY(o.String("sync", s));
    auto outcome = ParseSyncOutcome(s);
    if (!outcome) return outcome.error();
    c.sync = *outcome;
  }
  THRAXEL_TRY(o.Integer("sequenceCapacity", c.sequenceCapacity, 1, 1000000));
  THRAXEL_TRY(o.Integer("flashCapacity", c.flashCapacity, 1024, 64 * 1024 * 1024));
  THRAXEL_TRY(o.Integer("seed", c.seed, 0, 0xFFFFFFFF));
  // Each line goes through the script-command parser, and only commands of the fault kind are
  // accepted.
  if (const Json* faults = o.Get("faults")) {
    if (!faults->is_array()) return Error("faults: expected a list of fault lines");
    c.faults.clear();
    for (const auto& f : *faults) {
      if (!f.is_string()) return Error("faults: expected a list of fault lines");
      auto command = ParseScriptCommand(f.get<std::string>());
      if (!command) return Error("faults: " + command.Message());
      if (command->kind != ScriptCommand::Kind::kFault) {
        return Error("faults: \"" + f.get<std::string>() + "\" is not a drop, delay, corrupt or garble line");
      }
      c.faults.push_back(command->fault);
    }
  }
  // Each command is parsed only to check it; the entry keeps the original text. A missing atMs
  // means 0.
  if (const Json* script = o.Get("script")) {
    if (!script->is_array()) return Error("script: expected a list of {\"atMs\": ..., \"command\": ...}");
    c.script.clear();
    for (std::size_t i = 0; i < script->size(); ++i) {
      Object so((*script)[i], fmt::format("script[{}]", i));
      THRAXEL_TRY(so.Check());
      BoardConfig::ScriptEntry entry;
      THRAXEL_TRY(so.Millis("atMs", entry.at));
      THRAXEL_TRY(so.String("command", entry.command));
      THRAXEL_TRY(so.Unused());
      if (auto command = ParseScriptCommand(entry.command); !command) {
        return Error(fmt::format("script[{}]: {}", i, command.Message()));
      }
      c.script.push_back(entry);
    }
  }
  // The root is checked for unknown keys last, after every known key has been read.
  THRAXEL_TRY(o.Unused());
  return c;
}

// Writes every field. The serial number becomes eight uppercase hex digits, such as "00E40001",
// which Parse reads back as hex. A model is written only when one was given. The cutoff IDs are
// written as resolved by MaxParamId and MinParamId, so reading the output back pins them. Extra
// parameters come out as integers under decimal keys, so a float parameter reappears as its bits.
Json ToJson(const BoardConfig& c) {
  Json j;
  if (c.serialNumber) {
    j["serialNumber"] = fmt::format("{:08X}", *c.serialNumber);
  } else {
    j["serialNumber"] = nullptr;
  }
  j["displayName"] = c.displayName;
  j["modelNumber"] = c.modelNumber;
  j["firmwareVersion"] = FormatVersion(c.firmware);
  j["bootloaderVersion"] = FormatVersion(c.bootloader);
  j["flashedFirmwareVersion"] = FormatVersion(c.flashedFirmware);
  j["startIn"] = c.startIn == Program::kMain ? "main" : "bootloader";
  j["inputs"] = Json::array();
  for (std::size_t i = 0; i < c.inputs.size(); ++i) {
    const auto& in = c.inputs[i];
    const InputModel m = in.model.value_or(DefaultInputModel(in.sensorType));
    Json ji = {{"id", in.id},
               {"sensorType", in.sensorType},
               {"min", in.min},
               {"max", in.max},
               {"maxParam", MaxParamId(in, i)},
               {"minParam", MinParamId(in, i)},
               {"storeCutoffs", in.storeCutoffs}};
    if (in.model) {
      ji["model"] = {
          {"offset", m.offset}, {"gain", m.gain}, {"exponent", m.exponent}, {"noise", m.noise}, {"output", m.output}};
    }
    j["inputs"].push_back(ji);
  }
  j["outputs"] = Json::array();
  for (const auto& out : c.outputs) {
    Json jo = {{"id", out.id}, {"type", out.type}, {"input", out.input}, {"protocols", Json::array()}};
    for (const auto& p : out.protocols) {
      jo["protocols"].push_back({{"type", p.type},
                                 {"min", p.min},
                                 {"max", p.max},
                                 {"step", p.step},
                                 {"default", p.defaultValue},
                                 {"maxRateLimit", p.maxRateLimit}});
    }
    j["outputs"].push_back(jo);
  }
  j["linkedOutputs"] = c.linkedOutputs;
  j["parameters"] = Json::object();
  for (const auto& [id, value] : c.extraParameters) j["parameters"][std::to_string(id)] = value;
  // 0 is written as "max", the form Parse turns back into 0.
  if (c.sampleRateHz == 0) {
    j["sampleRateHz"] = "max";
  } else {
    j["sampleRateHz"] = c.sampleRateHz;
  }
  j["groupsPerMessage"] = c.groupsPerMessage;
  j["pageSize"] = c.pageSize;
  j["linePacing"] = c.linePacing;
  j["sensorBacklogMs"] = c.sensorBacklog.count();
  j["faultCodes"] = c.faultCodes;
  j["safetySwitch"] = c.safetySwitch;
  j["clockOffsetUs"] = c.clockOffsetUs;
  j["clockDriftPpm"] = c.clockDriftPpm;
  j["heartbeatTimeoutMs"] = c.heartbeatTimeout.count();
  j["syncDelayMs"] = c.syncDelay.count();
  j["eraseTimeMs"] = c.eraseTime.count();
  j["clearParamsTimeMs"] = c.clearParamsTime.count();
  j["restartTimeMs"] = c.restartTime.count();
  j["reenumerateOnRestart"] = c.reenumerateOnRestart;
  // kSucceed leaves this initial text unchanged.
  const char* sync = "succeed";
  switch (c.sync) {
    case SyncOutcome::kSucceed:
      break;
    case SyncOutcome::kFail:
      sync = "fail";
      break;
    case SyncOutcome::kSilent:
      sync = "silent";
      break;
    case SyncOutcome::kFailAsMaster:
      sync = "fail-as-master";
      break;
    case SyncOutcome::kFailAsSlave:
      sync = "fail-as-slave";
      break;
  }
  j["sync"] = sync;
  j["sequenceCapacity"] = c.sequenceCapacity;
  j["flashCapacity"] = c.flashCapacity;
  j["seed"] = c.seed;
  j["faults"] = Json::array();
  for (const auto& f : c.faults) j["faults"].push_back(FormatFault(f));
  j["script"] = Json::array();
  for (const auto& e : c.script) j["script"].push_back({{"atMs", e.at.count()}, {"command", e.command}});
  return j;
}

}  // namespace

Result<BoardConfig> ParseConfigJson(const std::string& text, BoardConfig base) {
  // Exceptions are turned off, so invalid JSON comes back as a discarded value; comments in the
  // text are skipped.
  const Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (root.is_discarded()) return Error("not valid JSON");
  // Any exception thrown while walking the parsed tree becomes an error result instead of
  // escaping.
  try {
    return Parse(root, std::move(base));
  } catch (const Json::exception& e) {
    return Error(std::string("unexpected content: ") + e.what());
  } catch (const std::exception& e) {
    return Error(std::string("unexpected content: ") + e.what());
  }
}

// Reads the whole file in binary mode; bad() after the read means an I/O error. Every error
// message is prefixed with the path.
Result<BoardConfig> LoadConfigFile(const std::string& path, BoardConfig base) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Error(path + ": cannot be read");
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) return Error(path + ": cannot be read");
  auto config = ParseConfigJson(text.str(), std::move(base));
  if (!config) return Error(path + ": " + config.Message());
  return config;
}

// Indented by two spaces per level.
std::string ConfigToJson(const BoardConfig& config) { return ToJson(config).dump(2); }

}  // namespace thraxel::emulator
