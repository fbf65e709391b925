/*
 * Keeps one reader thing's saved configuration, attributes, properties and scan settings, and
 * passes its reports to the gateway sender. Construction derives a cancellable context from the
 * agent's and builds a link that the end of that context interrupts. Saved messages are immutable
 * objects behind shared pointers: a save swaps the pointer under mutex_, so a caller still holding
 * the former message can go on reading it. Scan runs take their settings, client, socket and
 * presence tracker from here and hand back values, lists and events. Destruction runs in a fixed
 * order: context, recovery, then scan run.
 */
#include "device/erfid.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/catalogue.h"
#include "device/errors.h"
#include "device/reader_recovery.h"
#include "device/report_interval.h"
#include "device/scan_run.h"
#include "protoutils/equal.h"
#include "protoutils/struct_builder.h"

namespace rfid_agent::device {
namespace {

// The gateway may send any count of milliseconds. Saturate far beyond any scan (about 146
// years) so the span, and a deadline made from it, stays representable.
std::chrono::nanoseconds SpanOf(std::int64_t milliseconds) {
  // The limit is 4,611,686,018,427 ms, about half of what 64-bit nanoseconds hold. The largest
  // possible input is cut to that before the conversion multiplies it by a million, and the unused
  // half leaves room to add the span to a clock's current time.
  constexpr std::int64_t kLimit = std::chrono::nanoseconds::max().count() / 2 / 1'000'000;
  return std::chrono::milliseconds(std::clamp(milliseconds, -kLimit, kLimit));
}

// Null stands for both no configuration and one without a value. Reading value() unchecked would
// yield protobuf's empty default, making an unset value look like an empty one. The pointer is
// valid only as long as config is.
const google::protobuf::Struct* StructOf(const gateway::Config* config) {
  return config != nullptr && config->has_value() ? &config->value() : nullptr;
}

}  // namespace

common::Error ValidateConfiguration(const google::protobuf::Struct& config) {
  // The first failure decides the error, so a configuration lacking both region and power reports
  // the region. These three checks cover presence only; setUpLink looks at the types, and there a
  // region that is not a string becomes empty text.
  if (!config.fields().contains("address")) return ErrAddressNotFound;
  if (!config.fields().contains("region")) return ErrRegionNotFound;
  if (!config.fields().contains("power")) return ErrPowerNotFound;
  const auto reconnect = config.fields().find("reconnect");
  if (reconnect != config.fields().end() && !reconnect->second.has_bool_value()) {
    return ErrInvalidReconnect;
  }
  if (common::Error err = ValidateReportInterval(config)) return err;
  return ValidateScanReport(config);
}

eRfid::eRfid() = default;

// WithCancel returns context and cancel function as one pair, yet they fill two const members.
// Delegating gives the pair a name, so both members come from the same call.
eRfid::eRfid(std::uint64_t thingId, const common::ContextPtr& agentCtx,
             std::shared_ptr<outbound::Service> sender, rfid::LoopLease place,
             std::uint16_t readerPort, std::size_t scanListCapacity)
    : eRfid(thingId, common::WithCancel(agentCtx), std::move(sender), std::move(place), readerPort,
            scanListCapacity) {}

eRfid::eRfid(std::uint64_t thingId, std::pair<common::ContextPtr, common::CancelFunc> deviceScope,
             std::shared_ptr<outbound::Service> sender, rfid::LoopLease place,
             std::uint16_t readerPort, std::size_t scanListCapacity)
    : thingId_(thingId),
      sender_(std::move(sender)),
      deviceCtx_(std::move(deviceScope.first)),
      deviceCancel_(std::move(deviceScope.second)),
      place_(std::move(place)),
      readerPort_(readerPort),
      scanListCapacity_(scanListCapacity),
      thingMetricsShown_(metrics::Things(), thingMetrics_) {
  // Needs no lock here, since no other thread can know the device yet.
  newLinkLocked();
}

void eRfid::newLinkLocked() {
  connection_ = rfid::NewConnector();
  connection_->SetPort(readerPort_);
  client_ = rfid::NewClient(connection_);
  if (deviceCtx_) {
    // The callback owns the connector and does not touch the device, so it takes none of the
    // device's locks and stays valid if the link is replaced.
    interruptLinkOnEnd_ =
        deviceCtx_->OnDone([connection = connection_] { connection->Interrupt(); });
  }
}

eRfid::~eRfid() {
  // Cancelling comes first because it interrupts the link, which frees a recovery or run waiting
  // on a silent reader. The recovery must be over before scanLifecycle_ is taken: its attempts
  // stop and start scans under that mutex, so waiting for its thread with the mutex held would
  // deadlock.
  if (deviceCancel_) deviceCancel_();
  stopRecovery();
  const common::MutexLock lifecycle(scanLifecycle_);
  stopScanLocked();
}

std::shared_ptr<eRfid> NewDevice(std::uint64_t thingId, const common::ContextPtr& agentCtx,
                                 std::shared_ptr<outbound::Service> sender, rfid::LoopLease place,
                                 std::uint16_t readerPort, std::size_t scanListCapacity) {
  return std::make_shared<eRfid>(thingId, agentCtx, std::move(sender), std::move(place), readerPort,
                                 scanListCapacity);
}

std::shared_ptr<eRfid> ERfid() {
  return std::make_shared<eRfid>();
}

std::uint64_t eRfid::ThingId() const {
  return thingId_;
}

bool eRfid::AutoReconnect() const {
  const common::ReaderLock lock(mutex_);
  return autoReconnect_;
}

void eRfid::EnableAutoReconnect(bool enable) {
  const common::WriterLock lock(mutex_);
  autoReconnect_ = enable;
}

std::chrono::nanoseconds eRfid::Duration() const {
  const common::ReaderLock lock(mutex_);
  return duration_;
}

void eRfid::SetDuration(std::int64_t milliseconds) {
  const common::WriterLock lock(mutex_);
  duration_ = SpanOf(milliseconds);
}

std::chrono::nanoseconds eRfid::Interval() const {
  const common::ReaderLock lock(mutex_);
  return interval_;
}

void eRfid::SetInterval(std::int64_t milliseconds) {
  const common::WriterLock lock(mutex_);
  interval_ = SpanOf(milliseconds);
}

bool eRfid::IsContinuous() const {
  const common::ReaderLock lock(mutex_);
  return continuous_;
}

void eRfid::SetContinuous(bool continuous) {
  const common::WriterLock lock(mutex_);
  continuous_ = continuous;
}

std::string eRfid::Ip() const {
  const common::ReaderLock lock(mutex_);
  return connection_ ? connection_->Ip() : "unknown";
}

std::string eRfid::IpPort() const {
  const common::ReaderLock lock(mutex_);
  if (!connection_) return "unknown";
  // Address and port come from one connector under one lock. Calling Ip() here would lock mutex_
  // shared a second time on the same thread, which std::shared_mutex-style locks do not allow.
  return fmt::format("{}:{}", connection_->Ip(), connection_->Port());
}

common::Result<bool> eRfid::SaveConfiguration(const gateway::Config& config) {
  {
    const common::ReaderLock lock(mutex_);
    // Only the value is compared: a configuration that differs in its id alone returns false and
    // the stored one stays.
    if (config_ && protoutils::Equal(StructOf(config_.get()), StructOf(&config))) return false;
  }
  // The deep copy is made between the two locks, so accessors wait only for a pointer swap.
  auto saved = std::make_shared<const gateway::Config>(config);
  const common::WriterLock lock(mutex_);
  config_ = std::move(saved);
  return true;
}

common::Result<std::shared_ptr<const google::protobuf::Struct>> eRfid::ConfigurationValue() const {
  const common::ReaderLock lock(mutex_);
  if (!config_) return common::ErrConfigNotFound;
  if (!config_->has_value() || config_->value().fields().empty()) return common::ErrConfigEmpty;
  // Shares the saved message: it is never changed, only replaced.
  return std::shared_ptr<const google::protobuf::Struct>(config_, &config_->value());
}

std::shared_ptr<gateway::Config> eRfid::CloneConfiguration() const {
  const common::ReaderLock lock(mutex_);
  if (!config_) return nullptr;
  auto clone = std::make_shared<gateway::Config>();
  // Copies id and value alone, and leaves an unset one unset in the clone. The caller may change
  // the result freely.
  if (config_->has_id()) *clone->mutable_id() = config_->id();
  if (config_->has_value()) *clone->mutable_value() = config_->value();
  return clone;
}

common::Result<bool> eRfid::UpdateAttributes(const google::protobuf::Struct& attributes) {
  {
    const common::ReaderLock lock(mutex_);
    if (attributes_ && protoutils::Equal(*attributes_, attributes)) return false;
  }
  auto stored = std::make_shared<const google::protobuf::Struct>(attributes);
  const common::WriterLock lock(mutex_);
  attributes_ = std::move(stored);
  return true;
}

bool eRfid::ContainsProperty(std::string_view name) const {
  const common::ReaderLock lock(mutex_);
  return properties_.contains(name);
}

common::Result<std::shared_ptr<const gateway::Property>> eRfid::FindProperty(
    std::string_view name) const {
  const common::ReaderLock lock(mutex_);
  const auto found = properties_.find(name);
  if (found == properties_.end()) return common::ErrPropDoesNotExist;
  return found->second;
}

// False covers two cases: an unchanged definition and a name not seen before. Saving A, A again,
// then a different A returns false, false, true.
common::Result<bool> eRfid::SaveProperty(const gateway::Property& property) {
  const std::string& name = property.id().name();
  bool replacing = false;
  {
    const common::ReaderLock lock(mutex_);
    const auto found = properties_.find(name);
    if (found != properties_.end()) {
      if (protoutils::Equal(*found->second, property)) return false;
      replacing = true;
    }
  }
  auto stored = std::make_shared<const gateway::Property>(property);
  const common::WriterLock lock(mutex_);
  properties_[name] = std::move(stored);
  return replacing;
}

common::Error eRfid::DeleteProperty(std::string_view /*name*/) {
  return common::Error::New("property deletion is not allowed for TAVU ZEZA R-Evorid devices");
}

common::Error eRfid::WriteProperty(const gateway::Write& /*write*/) {
  return common::Error::New("write attempts are not allowed for TAVU ZEZA R-Evorid devices");
}

void eRfid::publish(std::vector<outbound::PropertyDelta> deltas) const {
  if (!sender_) return;
  sender_->UpdatePropertyValue(ThingId(), std::move(deltas));
}

outbound::WaitTokenPtr eRfid::publishList(
    std::uint64_t thingId, std::string_view name,
    const std::shared_ptr<const protoutils::EncodedList>& list, std::size_t count) const {
  // Callers must expect a null token, which means that nothing was sent.
  if (!sender_) return nullptr;
  return sender_->UpdatePropertyList(thingId, name, list, count);
}

void eRfid::PublishState(protoutils::ThingStatus status,
                         std::vector<protoutils::StateOption> options) {
  if (!sender_) return;
  // The state is read from status before the call below moves it away.
  const metrics::ReaderState state = metrics::ReaderStateOf(status.String());
  stateCount_.Set(state);
  thingMetrics_->SetState(state);
  sender_->UpdateThingState(ThingId(), std::move(status), std::move(options));
}

std::shared_ptr<rfid::Client> eRfid::linkClient() const {
  const common::ReaderLock lock(mutex_);
  // The caller gets shared ownership and the lock ends here, so an exchange on the client never
  // holds mutex_.
  return client_;
}

std::chrono::milliseconds eRfid::reportInterval() const {
  const common::ReaderLock lock(mutex_);
  return config_ && config_->has_value() ? ReportIntervalOf(config_->value())
                                         : std::chrono::milliseconds::zero();
}

ScanReportSettings eRfid::scanReport() const {
  const common::ReaderLock lock(mutex_);
  return config_ && config_->has_value() ? ScanReportOf(config_->value()) : ScanReportSettings();
}

std::shared_ptr<Presence> eRfid::presenceFor(std::optional<std::chrono::milliseconds> departAfter) {
  if (!departAfter) {
    presence_.reset();
  } else if (!presence_ || presence_->DepartAfter() != *departAfter) {
    // A new period starts an empty tracker; an equal one keeps the tags already tracked. Runs
    // asking for 5 s, 5 s and 8 s share one tracker for the first two and get a fresh one for the
    // third. The callback holds a bare this, so the tracker must raise no event after the device
    // is gone.
    presence_ = std::make_shared<Presence>(
        *departAfter, [this](const PresenceEvent& event) { publishPresence(event); });
  }
  return presence_;
}

void eRfid::publishPresence(const PresenceEvent& event) const {
  if (!sender_) return;
  protoutils::StructBuilder value;
  value.AddKeyValue("epc", event.epc).AddKeyValue("rssi", event.rssi);
  // An arrival carries a single time; a departure sums up the stay with first and last sighting
  // and the read count. Both start with the tag's epc and rssi.
  if (event.kind == PresenceEvent::Kind::Arrived) {
    value.AddKeyValue("time", event.time);
    sender_->TriggerEvent(ThingId(), "tag_arrived", protoutils::ToValue(value.Get()));
    return;
  }
  value.AddKeyValue("first_seen", event.firstSeen)
      .AddKeyValue("last_seen", event.lastSeen)
      .AddKeyValue("reads", event.reads);
  sender_->TriggerEvent(ThingId(), "tag_departed", protoutils::ToValue(value.Get()));
}

rfid::Conn::Socket eRfid::linkSocket() const {
  const common::ReaderLock lock(mutex_);
  // Without a connector the result is a default-made Socket, so callers need no null check on the
  // link itself.
  return connection_ ? connection_->CurrentSocket() : rfid::Conn::Socket{};
}

}  // namespace rfid_agent::device
