/*
 * Keeps the whole configuration as one protobuf message in memory, loaded once by NewService, and
 * serves typed reads and writes of it behind one monitored mutex. Getters scan the relevant
 * repeated field and convert the first matching entry with the conversion helpers. Setters convert
 * their argument to protobuf, edit the message in place and then, still under the lock, serialise
 * the entire message and hand the bytes to the config file's Replace. The in-memory message is the
 * authority, and the file mirrors it after each save.
 */
#include "services/config/service.h"

#include <fmt/format.h>

#include <utility>

#include "config/config.pb.h"
#include "resources/log.h"
#include "resources/monitored_mutex.h"
#include "services/config/config_file.h"
#include "services/config/conversions.h"

namespace thraxel::config {
namespace {

// The live low-pass filter runs at a fixed cutoff.
constexpr float kLowPassFilterCutoffHz = 1;

// An ID matches only when both fields match, so input 3 on two different boards gives two separate
// entries.
bool SameInput(const pb::InputID& a, const pb::InputID& b) {
  return a.board_serial_number() == b.board_serial_number() && a.id() == b.id();
}

bool SameOutput(const pb::OutputID& a, const pb::OutputID& b) {
  return a.board_serial_number() == b.board_serial_number() && a.id() == b.id();
}

// Replaces the first entry with the same ID in place, or appends.
template <typename Message, typename Same>
void Upsert(google::protobuf::RepeatedPtrField<Message>& entries, Message entry, Same same) {
  // Later entries with the same ID are left untouched, and the order of existing entries is kept.
  for (auto& existing : entries) {
    if (same(existing.id(), entry.id())) {
      existing = std::move(entry);
      return;
    }
  }
  *entries.Add() = std::move(entry);
}

// Methods hold mu_ while they touch cfg_ or file_, and setters save before releasing it, so the
// file is current once a setter returns.
class ServiceImpl final : public Service {
 public:
  // filename_ is read from file before file is moved into file_; this works because filename_ is
  // declared first and members are initialised in declaration order.
  explicit ServiceImpl(std::unique_ptr<ConfigFile> file, pb::Config cfg)
      : filename_(file->Path()), file_(std::move(file)), cfg_(std::move(cfg)) {}

  std::optional<config::InputConfig> InputConfig(const resources::InputID& id) override {
    MonitoredLock guard(mu_);
    for (const auto& entry : cfg_.inputs()) {
      // The stored number is compared with id.InputID.Value(), and the first matching entry wins.
      if (entry.id().board_serial_number() == id.BoardID && entry.id().id() == id.InputID.Value()) {
        return InputConfigFromPb(id, entry);
      }
    }
    return std::nullopt;
  }

  void SetInputConfig(const config::InputConfig& c) override {
    MonitoredLock guard(mu_);
    // The upsert and the save happen under the same lock, so no other call sees the new entry
    // before it is written.
    Upsert(*cfg_.mutable_inputs(), ToPb(c), SameInput);
    SaveLocked();
  }

  std::optional<config::OutputConfig> OutputConfig(const config::OutputID& id) override {
    MonitoredLock guard(mu_);
    for (const auto& entry : cfg_.outputs()) {
      if (entry.id().board_serial_number() == id.BoardID && entry.id().id() == id.OutputID) {
        return OutputConfigFromPb(id, entry);
      }
    }
    return std::nullopt;
  }

  void SetOutputConfig(const config::OutputConfig& c) override {
    // Conversion and the protocol check run before the lock is taken, so a panic leaves cfg_ and
    // the file unchanged; the entry is logged first so its values reach the log.
    pb::Output entry = ToPb(c);
    if (c.Protocol() == 0) {
      LOG("{}", entry.ShortDebugString());
      log::Panic("Setting output config with protocol = 0");
    }
    MonitoredLock guard(mu_);
    Upsert(*cfg_.mutable_outputs(), std::move(entry), SameOutput);
    SaveLocked();
  }

  std::string PowertrainComponentName(int32_t powertrain, int32_t componentType) override {
    MonitoredLock guard(mu_);
    for (const auto& component : PowertrainLocked(powertrain).components()) {
      if (component.type() == componentType) return component.name();
    }
    return {};
  }

  void SetPowertrainComponentName(int32_t powertrain, int32_t componentType, const std::string& name) override {
    MonitoredLock guard(mu_);
    auto& components = *PowertrainLocked(powertrain).mutable_components();
    pb::Component* target = nullptr;
    for (auto& component : components) {
      if (component.type() == componentType) target = &component;  // the last one
    }
    // With no component of that type, a new one is appended; type and name are then set either
    // way, so the new entry gets its type here.
    if (target == nullptr) target = components.Add();
    target->set_type(static_cast<pb::ComponentType>(componentType));
    target->set_name(name);
    SaveLocked();
  }

  std::optional<config::OutputID> PowertrainThrottleOutput(int32_t powertrain) override {
    MonitoredLock guard(mu_);
    const pb::Powertrain& p = PowertrainLocked(powertrain);
    if (!p.has_throttle_output()) return std::nullopt;
    return OutputIDFromPb(p.throttle_output());
  }

  void SetPowertrainThrottleOutput(int32_t powertrain, const config::OutputID& output) override {
    MonitoredLock guard(mu_);
    *PowertrainLocked(powertrain).mutable_throttle_output() = ToPb(output);
    SaveLocked();
  }

  Result<std::optional<resources::SignalSource>> PowertrainInput(int32_t powertrain, int32_t inputType) override {
    MonitoredLock guard(mu_);
    for (const auto& input : PowertrainLocked(powertrain).inputs()) {
      if (input.type() != inputType) continue;
      // Only the first entry of the type is read. A cleared mapping yields an empty optional,
      // while a type with no entry at all yields the error below.
      if (!input.has_signal_source()) return std::optional<resources::SignalSource>();
      auto source = SignalSourceFromPb(input.signal_source());
      if (!source) {
        LOG("{}", source.Message());
        return source.error();
      }
      return std::optional<resources::SignalSource>(std::move(*source));
    }
    return Error("no powertrain input specified");
  }

  void SetPowertrainInput(int32_t powertrain, int32_t inputType,
                          const std::optional<resources::SignalSource>& source) override {
    MonitoredLock guard(mu_);
    auto& inputs = *PowertrainLocked(powertrain).mutable_inputs();
    pb::PowertrainInput* target = nullptr;
    for (auto& input : inputs) {
      if (input.type() == inputType) target = &input;  // the last one
    }
    if (target == nullptr) {
      target = inputs.Add();
      target->set_type(static_cast<pb::PowertrainInputType>(inputType));
    }
    // Clearing keeps the entry, so a later PowertrainInput returns none rather than the
    // not-specified error.
    if (source.has_value()) {
      *target->mutable_signal_source() = ToPb(*source);
    } else {
      target->clear_signal_source();
    }
    SaveLocked();
  }

  Result<std::vector<resources::SignalSource>> PowertrainExtraInputs(int32_t powertrain) override {
    MonitoredLock guard(mu_);
    std::vector<resources::SignalSource> sources;
    for (const auto& m : PowertrainLocked(powertrain).extra_inputs()) {
      auto source = SignalSourceFromPb(m);
      // The first malformed source ends the call with its error, and the sources converted before
      // it are dropped.
      if (!source) return source.error();
      sources.push_back(std::move(*source));
    }
    return sources;
  }

  void SetPowertrainExtraInputs(int32_t powertrain, const std::vector<resources::SignalSource>& sources) override {
    MonitoredLock guard(mu_);
    auto& extra = *PowertrainLocked(powertrain).mutable_extra_inputs();
    // The old list is cleared first, so the stored list ends up exactly as given and in the same
    // order; an empty vector leaves none.
    extra.Clear();
    for (const auto& source : sources) *extra.Add() = ToPb(source);
    SaveLocked();
  }

  std::vector<config::OutputID> PowertrainExtraOutputs(int32_t powertrain) override {
    MonitoredLock guard(mu_);
    std::vector<config::OutputID> outputs;
    for (const auto& m : PowertrainLocked(powertrain).extra_outputs()) outputs.push_back(OutputIDFromPb(m));
    return outputs;
  }

  void SetPowertrainExtraOutputs(int32_t powertrain, const std::vector<config::OutputID>& outputs) override {
    MonitoredLock guard(mu_);
    auto& extra = *PowertrainLocked(powertrain).mutable_extra_outputs();
    extra.Clear();
    for (const auto& output : outputs) *extra.Add() = ToPb(output);
    SaveLocked();
  }

  void ClearPowertrain(int32_t powertrain) override {
    MonitoredLock guard(mu_);
    google::protobuf::RepeatedPtrField<pb::Powertrain> kept;
    // Other powertrains' entries are moved into a fresh list that is then swapped in, so every
    // duplicate of this id goes while the others keep their order. The moved-from originals end up
    // in kept and die with it.
    for (auto& p : *cfg_.mutable_powertrains()) {
      if (p.id() != powertrain) *kept.Add() = std::move(p);
    }
    cfg_.mutable_powertrains()->Swap(&kept);
    SaveLocked();
  }

  // Returns the compiled constant without locking; the value stored by SetLowPassFilterCutoffHz is
  // never read here.
  float LowPassFilterCutoffHz() override { return kLowPassFilterCutoffHz; }

  void SetLowPassFilterCutoffHz(float hz) override {
    MonitoredLock guard(mu_);
    if (hz == cfg_.low_pass_filter_cutoff_hz()) return;  // a NaN on either side never compares equal
    LOG("Updating configured filter: {:f}", hz);
    cfg_.set_low_pass_filter_cutoff_hz(hz);
    cfg_.set_low_pass_filter_set(true);
    SaveLocked();
  }

  std::vector<Transformation> InputTransformations() override {
    google::protobuf::RepeatedPtrField<pb::Transformation> stored;
    {
      MonitoredLock guard(mu_);
      stored = cfg_.transformations();
    }
    std::vector<Transformation> out;
    out.reserve(static_cast<std::size_t>(stored.size()));
    for (const auto& m : stored) {
      auto t = TransformationFromPb(m);
      // One invalid stored entry discards the whole list, so the result is empty rather than
      // partial.
      if (!t) {
        LOG("{}", t.Message());
        return {};
      }
      out.push_back(std::move(*t));
    }
    return out;
  }

  void SetInputTransformations(const std::vector<Transformation>& transformations) override {
    google::protobuf::RepeatedPtrField<pb::Transformation> list;
    // Every transformation is checked and converted before the lock is taken, so a draft stops the
    // process with the stored list unchanged.
    for (const auto& t : transformations) {
      if (t.IsDraft()) {
        LOG("{}", ToPb(t).ShortDebugString());
        log::Panic("Draft transformations should not be persisted");
      }
      *list.Add() = ToPb(t);
    }
    MonitoredLock guard(mu_);
    // Swap installs the new list in one step; the old one ends up in list and is destroyed on
    // return.
    cfg_.mutable_transformations()->Swap(&list);
    SaveLocked();
  }

 private:
  // The first entry of that powertrain, appended empty when there is none.
  pb::Powertrain& PowertrainLocked(int32_t powertrain) {
    for (auto& p : *cfg_.mutable_powertrains()) {
      if (p.id() == powertrain) return p;
    }
    // The caller holds mu_; the appended entry reaches the file only with a save.
    pb::Powertrain* p = cfg_.add_powertrains();
    p->set_id(powertrain);
    return *p;
  }

  // Writes the whole configuration; the process cannot go on without its
  // settings on disk, so a failure ends it.
  void SaveLocked() {
    // The whole message is serialised on every save, so each save costs the size of the whole
    // configuration, not of the change.
    std::string bytes;
    if (!cfg_.SerializeToString(&bytes)) log::Fatal("cannot encode the configuration of " + filename_);
    if (Status saved = file_->Replace(bytes); !saved) log::Fatal(saved.Message());
  }

  const std::string filename_;
  MonitoredMutex mu_;
  const std::unique_ptr<ConfigFile> file_;  // guarded by mu_
  pb::Config cfg_;                          // guarded by mu_; the authority, the file follows it
};

}  // namespace

std::shared_ptr<Service> NewService(std::string_view userPath) {
  LOG("Initializing config service");
  const std::string path = ConfigFilePath(userPath);
  LOG("Config file path: {}", path);

  auto file = ConfigFile::Open(path);
  if (!file) log::Fatal(fmt::format("error while loading {} file: {}", path, file.Message()));

  pb::Config cfg;
  auto content = (*file)->ReadAll();
  if (!content) log::Fatal(fmt::format("error while loading {} data: {}", path, content.Message()));
  // An empty file is taken as a fresh, empty configuration without parsing; non-empty content must
  // parse, or the process stops before any save could overwrite it.
  if (!content->empty() && !cfg.ParseFromString(*content)) {
    log::Fatal(fmt::format("error while loading {} data: {}", path, "cannot parse invalid wire-format data"));
  }
  // The service takes ownership of the file object, which every later save goes through.
  return std::make_shared<ServiceImpl>(std::move(*file), std::move(cfg));
}

}  // namespace thraxel::config
