/*
 * Turns gateway commands into operations on devices, which it keeps in a cache keyed by thing id.
 * Initialize() must come first: it makes the context, the reader loops and the cache;
 * HandleThing() then adds devices, and the handlers for configuration, properties and deletion
 * look them up there. Close() and the destructor empty the cache through closeDevices(). The mutex
 * covers only the status and the loops pointer; cache, context and service are read without it, so
 * Initialize() and Close() must not overlap a handler.
 */
#include "agent/erfid_agent.h"

#include <fmt/format.h>

#include "common/log.h"
#include "common/multi_error.h"
#include "device/erfid.h"
#include "device/errors.h"
#include "protoutils/id_text.h"
#include "rfid/deadline.h"

namespace rfid_agent::agent {

namespace log = common::log;

// Both deadlines are namespace-level variables rather than agent members, so one call affects more
// than a single agent.
void TuneReaderLink() {
  rfid::ReadDeadline = std::chrono::seconds(3);
  rfid::WriteDeadline = std::chrono::seconds(3);
}

eRFIDAgent::eRFIDAgent(std::string agentId, std::uint16_t readerPort)
    : agentId_(std::move(agentId)), readerPort_(readerPort) {}

eRFIDAgent::~eRFIDAgent() {
  // cancel_ is empty if Initialize() never ran. The context is cancelled before the devices close
  // here, the reverse of the order in Close().
  if (cancel_) cancel_();
  // A run still on the loop would never see its end once the loop had stopped.
  (void)closeDevices();
}

std::shared_ptr<eRFIDAgent> NewERFIDAgent(std::string agentId, std::uint16_t readerPort) {
  return std::make_shared<eRFIDAgent>(std::move(agentId), readerPort);
}

gateway::ComState::ComStatus eRFIDAgent::state() const {
  const common::ReaderLock lock(mutex_);
  return status_;
}

bool eRFIDAgent::ready() const {
  return state() == gateway::ComState::READY;
}

// No cache and no such id both give null, so a caller that must tell them apart has to test cache_
// itself, as HandleThing() does. The returned pointer shares ownership: the device outlives its
// removal from the cache while a handler still holds it.
std::shared_ptr<device::Device> eRFIDAgent::findDevice(std::uint64_t thingId) const {
  if (!cache_) return nullptr;
  const auto found = cache_->Get(thingId);
  return found.ok() ? *found : nullptr;
}

common::Error eRFIDAgent::unknownDevice(std::string_view command, std::uint64_t thingId) {
  return common::Error::New(fmt::format(
      "error handling {}: device with id {} does not exist in this agent", command, thingId));
}

// Hands out a shared copy, so the set stays valid for the caller even after closeDevices() has
// taken it out of the member.
std::shared_ptr<rfid::ReaderLoops> eRFIDAgent::CurrentReaderLoops() const {
  const common::ReaderLock lock(mutex_);
  return loops_;
}

common::Error eRFIDAgent::Initialize(const common::ContextPtr& context,
                                     std::shared_ptr<outbound::Service> service) {
  if (cancel_) cancel_();
  // Left open by a connection that was not closed: its devices go with their loop.
  if (common::Error error = closeDevices()) {
    // Logged, not returned: trouble with the old connection's devices must not prevent the new
    // connection from starting.
    log::Error("Error closing the previous devices", {log::Err(error)});
  }
  std::tie(ctx_, cancel_) = common::WithCancel(context);
  {
    // The braces keep the lock to the two guarded members; it is released before the cache is
    // built.
    const common::WriterLock lock(mutex_);
    status_ = gateway::ComState::INITIALIZE;
    loops_ = std::make_shared<rfid::ReaderLoops>();
  }
  service_ = std::move(service);
  const std::shared_ptr<device::Device> sample = device::ERfid();
  auto cache = rpc::NewInMemoryCache(std::uint64_t{0}, sample);
  // From here on HandleThing() accepts things; while cache_ is empty it answers that the agent is
  // not initialized.
  cache_.emplace(cache);
  return {};
}

// Devices close while their context is still live; only then does the status change and the
// context get cancelled. Both steps run even if a device failed to close, and the collected errors
// are returned at the end. A second call finds neither cache nor loops to close.
common::Error eRFIDAgent::Close() {
  log::Warn("Closing agent");
  const common::Error errors = closeDevices();
  {
    const common::WriterLock lock(mutex_);
    status_ = gateway::ComState::TERMINATED;
  }
  if (cancel_) cancel_();
  return errors;
}

common::Error eRFIDAgent::closeDevices() {
  common::MultiError errors;
  if (cache_) {
    for (const std::shared_ptr<device::Device>& device : cache_->All()) {
      const std::uint64_t thingId = device->ThingId();
      log::Debug("Closing device", {log::Uint("thing-id", thingId)});
      if (const common::Error error = device->Close()) {
        // A failure is noted with the device's id and the loop goes on, so one bad device cannot
        // keep the rest open.
        errors.Append(common::Error::New(
            fmt::format("error closing device {}; {}", thingId, error.Message())));
      }
    }
  }
  cache_.reset();
  std::shared_ptr<rfid::ReaderLoops> loops;
  {
    const common::WriterLock lock(mutex_);
    // Moved out under the lock but stopped outside it: Stop() joins threads, and holding the mutex
    // meanwhile would block state() and CurrentReaderLoops(). The member is left null, so a
    // repeated call skips the stop.
    loops = std::move(loops_);
  }
  // Every run has ended on them: nothing is left for the loops but late posts, which they drop.
  if (loops) loops->Stop();
  return errors.Return();
}

common::Error eRFIDAgent::HandleComState(const gateway::ComState& command) {
  log::Debug("Command state",
             {log::String("state", fmt::format("&ComState{{Status:{},Msg:{},}}",
                                               gateway::ComState::ComStatus_Name(command.status()),
                                               command.msg()))});
  // The gateway's status is stored as received, with no check of the transition. READY is what
  // later allows HandleConfiguration() to reconnect a device.
  const common::WriterLock lock(mutex_);
  status_ = command.status();
  return {};
}

common::Error eRFIDAgent::HandleThing(const gateway::Thing& thing) {
  const std::uint64_t thingId = thing.id().thingid();
  log::Debug("Handle thing", {log::String("thing-id", protoutils::IDText(thing.id()))});
  // A thing announced again keeps its device and only has its attributes updated; no second device
  // is made and no state is published.
  if (const auto found = findDevice(thingId)) {
    (void)found->UpdateAttributes(thing.attributes());
    return {};
  }
  if (!cache_) return common::Error::New("agent is not initialized");
  log::Debug("New device", {log::String("info", protoutils::IDText(thing.id()))});
  const std::shared_ptr<rfid::ReaderLoops> loops = CurrentReaderLoops();
  std::shared_ptr<device::Device> created = device::NewDevice(
      thingId, ctx_, service_, loops ? loops->Place() : rfid::LoopLease(), readerPort_);
  // Saved before it is announced: a device the cache refused never publishes a state.
  if (common::Error error = cache_->Save(thingId, created)) return error;
  created->PublishState("offline", {});
  log::Debug("Device registered", {log::Uint("thing-id", thingId)});
  return {};
}

common::Error eRFIDAgent::HandleConfiguration(const gateway::Config& config) {
  const std::uint64_t thingId = config.id().thingid();
  log::Debug("Handling configuration",
             {log::Uint("thing-id", thingId), log::String("property", config.id().name())});
  const auto device = findDevice(thingId);
  if (!device) {
    return unknownDevice("config", thingId);
  }
  // Validation comes before saving, so a refused value reaches neither the stored configuration
  // nor the running connection.
  if (common::Error error = device::ValidateConfiguration(config.value())) {
    log::Error("Configuration error", {log::String("err", error.Message())});
    return error;
  }
  // A reconnect needs four things: the save succeeded, it returned true, the agent is READY and
  // the device has AutoReconnect. The order matters, as the value may be read only after ok().
  const auto updated = device->SaveConfiguration(config);
  if (!updated.ok() || !*updated || !ready() || !device->AutoReconnect()) return {};

  log::Warn("Applying new configuration: reconnecting", {log::Uint("thing-id", thingId)});
  device->PublishState("warning",
                       {protoutils::WithReason("Applying new configuration: reconnecting")});
  // The scan is stopped before the link it uses is taken down.
  if (device->ScanStop()) log::Debug("Previous scan stopped", {log::Uint("thing-id", thingId)});
  common::Error failure = device->Disconnect();
  if (!failure) {
    failure = device->Connect();
    // Connect() is tried only after a clean Disconnect(). If it fails, the device is disconnected
    // again, and that second result is dropped so that failure still holds the cause.
    if (failure) (void)device->Disconnect();
  }
  if (failure) {
    log::Error("Configuration applied but an error occurred while reconnecting",
               {log::Uint("thing-id", thingId), log::String("err", failure.Message())});
    device->PublishState("error", {protoutils::WithReason(failure.Message())});
    // The configuration saved above is not rolled back, which is why the message says it was
    // applied.
    return common::Error::New(fmt::format(
        "configuration applied but an error occurred while reconnecting: {}", failure.Message()));
  }
  device->PublishState("online", {protoutils::WithReason("Applied configuration. Ready to scan")});
  log::Info("Configuration applied: reconnected", {log::Uint("thing-id", thingId)});
  return {};
}

common::Error eRFIDAgent::HandleProperty(const gateway::Property& property) {
  const std::uint64_t thingId = property.id().thingid();
  log::Debug("Handling property", {log::String("thing-id", protoutils::IDText(property.id())),
                                   log::String("property", property.id().name())});
  const auto device = findDevice(thingId);
  if (!device) {
    return unknownDevice("property", thingId);
  }
  (void)device->SaveProperty(property);
  return {};
}

common::Error eRFIDAgent::HandleDelete(const gateway::Delete& deletion) {
  const std::uint64_t thingId = deletion.id().thingid();
  const std::string& name = deletion.id().name();
  log::Debug("Handling deletion", {log::Uint("thing-id", thingId), log::String("property", name)});
  const auto device = findDevice(thingId);
  if (!device) {
    return unknownDevice("delete", thingId);
  }
  // An empty name means the whole thing is to be deleted; a name selects one property, which is
  // refused.
  if (!name.empty()) {
    log::Warn("Deleting property", {log::Uint("thing-id", thingId), log::String("property", name)});
    return device::ErrRequestNotSupported;
  }
  (void)device->Close();
  log::Warn("Deleting thing", {log::Uint("thing-id", thingId)});
  // Closing comes first because the cache may hold the last lasting reference. cache_ is known to
  // be set here, since findDevice() found the device in it.
  return cache_->Delete(thingId);
}

// Refused without looking the device up, so an unknown id gets the same answer as a known one.
common::Error eRFIDAgent::HandleWrite(const gateway::Write& write) {
  log::Warn("This method is not supported for this agent",
            {log::String("method", "HandleWrite"), log::Uint("thing-id", write.id().thingid()),
             log::String("property", write.id().name())});
  return device::ErrRequestNotSupported;
}

}  // namespace rfid_agent::agent
