/*
 * Carries out the actions the gateway requests on a device and reports how they ended.
 * HandleAction finds the device, checks the name and passes both to runAction, which picks the
 * operation and returns an outcome: an error, or success with an optional output text.
 * HandleAction alone turns that outcome into a response, while the operations publish device state
 * and scan properties on the way. Messages through service_ are skipped when it is not set, but
 * the action still runs.
 */
#include <fmt/format.h>

#include "agent/action_input.h"
#include "agent/erfid_agent.h"
#include "common/catalogue.h"
#include "common/duration_text.h"
#include "common/log.h"
#include "device/scan_mode.h"
#include "protoutils/action_response.h"

namespace rfid_agent::agent {

namespace log = common::log;

namespace {

constexpr std::string_view kConnect = "connect";
constexpr std::string_view kDisconnect = "disconnect";
constexpr std::string_view kReadUser = "read_usr";
constexpr std::string_view kWriteUser = "write_usr";

bool IsKnownAction(std::string_view name) {
  return name == kConnect || name == kDisconnect || name == device::kSingleScan ||
         name == device::kContinuousScan || name == device::kStopScan || name == kReadUser ||
         name == kWriteUser;
}

// Connect and disconnect are exempt because they are what changes the connection. Any other name
// counts as needing the reader, so unknown names must be refused beforehand.
bool NeedsConnectedReader(std::string_view name) {
  return name != kConnect && name != kDisconnect;
}

}  // namespace

common::Error eRFIDAgent::HandleAction(const gateway::Action& action) {
  const std::uint64_t thingId = action.id().thingid();
  const std::string& name = action.id().name();
  const std::string& actionId = action.request().action_id();
  log::Debug("Action request", {log::Uint("thing-id", thingId), log::String("action", name)});

  // An unknown device or an unsupported name ends here with a returned error only; failure
  // responses are sent just for actions that were run.
  const auto device = findDevice(thingId);
  if (!device) {
    return unknownDevice("action", thingId);
  }
  if (!IsKnownAction(name)) {
    return common::Error::New(fmt::format("action {} is not supported", name));
  }

  // Stays null when the request has no input, which ActionInput reads as defaults and the echo
  // below passes on as it is.
  const google::protobuf::Value* input =
      action.has_request() && action.request().has_input() ? &action.request().input() : nullptr;
  const ActionOutcome outcome = runAction(*device, name, input);

  if (outcome.error) {
    log::Error("Error while processing action",
               {log::Uint("thing-id", thingId), log::String("action", name),
                log::String("action-id", actionId), log::String("err", outcome.error.Message())});
    if (service_) {
      service_->ResponseToAction(protoutils::ActionResponse(thingId, actionId, name, api::FAILURE,
                                                            outcome.error.Message()));
    }
    return outcome.error;
  }
  log::Debug("Action correctly processed",
             {log::Uint("thing-id", thingId), log::String("action", name),
              log::String("action-id", actionId)});
  if (service_) {
    // Without an output of its own, the action echoes its input back unchanged.
    service_->ResponseToAction(
        outcome.output
            ? protoutils::ActionResponse(thingId, actionId, name, api::SUCCESS, *outcome.output)
            : protoutils::ActionResponse(thingId, actionId, name, api::SUCCESS, input));
  }
  return {};
}

eRFIDAgent::ActionOutcome eRFIDAgent::runAction(device::Device& device, const std::string& name,
                                                const google::protobuf::Value* input) {
  if (NeedsConnectedReader(name) && !device.AutoReconnect()) {
    return {common::ErrDeviceNotConnected, std::nullopt};
  }
  const ActionInput inputs(input);
  if (name == kConnect) return connect(device);
  if (name == kDisconnect) return disconnect(device);
  if (name == device::kStopScan) return stopScan(device);
  if (name == kReadUser) {
    auto text = device.ReadTag(inputs.Text("epc"));
    if (!text.ok()) return {text.error(), std::nullopt};
    return {{}, std::move(*text)};
  }
  if (name == kWriteUser) return {device.WriteTag(inputs.Text("epc"), inputs.Text("data")), {}};
  // Only the single and continuous scans are left here, because HandleAction has already refused
  // unknown names. A new action needs its own branch above, or it would start a scan.
  return scan(device, name, input);
}

eRFIDAgent::ActionOutcome eRFIDAgent::connect(device::Device& device) {
  const std::uint64_t thingId = device.ThingId();
  log::Debug("Connecting device", {log::Uint("thing-id", thingId)});
  // A scanning device is left alone, since going on would disconnect it and break into the scan.
  // This success has its own output text, so the input is not echoed.
  if (device.IsScanning()) {
    log::Debug("Device already connected", {log::Uint("thing-id", thingId)});
    return {{}, std::string("Device already connected")};
  }
  // Starts from a closed connection, and Connect is tried only if closing worked. If closing
  // fails, the auto-reconnect setting stays as it was.
  common::Error failure = device.Disconnect();
  if (!failure) {
    failure = device.Connect();
    if (failure) {
      // Turned off before the clean-up, whose result is dropped so that the connect error is the
      // one reported.
      device.EnableAutoReconnect(false);
      (void)device.Disconnect();
    } else {
      device.EnableAutoReconnect(true);
    }
  }
  if (failure) {
    device.PublishState("error", {protoutils::WithReason(failure.Message())});
    return {failure, std::nullopt};
  }
  if (!device.IsScanning()) publishNoScan(device);
  log::Debug("Connected device", {log::Uint("thing-id", thingId)});
  device.PublishState("online", {protoutils::WithReason("Ready to scan")});
  return {};
}

eRFIDAgent::ActionOutcome eRFIDAgent::disconnect(device::Device& device) {
  const std::uint64_t thingId = device.ThingId();
  log::Debug("Disconnecting device", {log::Uint("thing-id", thingId)});
  // Auto-reconnect goes off before closing, and stays off even if Disconnect then fails.
  device.EnableAutoReconnect(false);
  const common::Error failure = device.Disconnect();
  if (failure) {
    device.PublishState("error", {protoutils::WithReason(failure.Message())});
    return {failure, std::nullopt};
  }
  device.PublishState("offline", {});
  return {};
}

eRFIDAgent::ActionOutcome eRFIDAgent::scan(device::Device& device, const std::string& name,
                                           const google::protobuf::Value* input) {
  const ActionInput inputs(input);
  const std::int64_t activeTime = inputs.Integer("active_time");
  // A single scan uses an idle time of 0 even if the request names one.
  const std::int64_t idleTime = name == device::kContinuousScan ? inputs.Integer("idle_time") : 0;
  // The settings go in before ScanStart. If the start fails they remain on the device, but no scan
  // property is published.
  device.SetInterval(idleTime);
  device.SetDuration(activeTime);
  device.SetContinuous(name == device::kContinuousScan);
  if (common::Error error = device.ScanStart()) return {error, std::nullopt};
  log::Debug(
      "Starting new scan",
      {log::Uint("thing-id", device.ThingId()), log::String("scan", name),
       log::Duration("duration", device.Duration()), log::Duration("interval", device.Interval())});
  if (service_) {
    service_->UpdatePropertyValue(
        device.ThingId(),
        device::ScanStartedUpdate(name == device::kContinuousScan, idleTime, activeTime));
  }
  return {};
}

eRFIDAgent::ActionOutcome eRFIDAgent::stopScan(device::Device& device) {
  const bool wasActive = device.ScanStop();
  log::Debug("Scan manually stopped", {log::Uint("thing-id", device.ThingId())});
  // Publishes the stopped property from here only when ScanStop reports that no scan was active.
  if (!wasActive) publishNoScan(device);
  return {};
}

void eRFIDAgent::publishNoScan(const device::Device& device) {
  if (!service_) return;
  service_->UpdatePropertyValue(device.ThingId(), device::ScanStoppedUpdate());
}

}  // namespace rfid_agent::agent
