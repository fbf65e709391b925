// The commands the gateway sends on the command stream: decoded from bytes as the gRPC runtime
// does it (ParseFromArray) and as the agent's own decoder does it (protoutils::Decode), then run
// through what the agent reads from a command without a connection: the command's name and text,
// IDs in log fields, action inputs and the scan mode texts made from them, the response that
// echoes an action's input, the comparison of configurations and attributes, and value updates.
//
// Input: the bytes of one gateway.AgentCommand. The seeds were written as text and encoded with
//   protoc --encode=gateway.AgentCommand -I proto -I /usr/include gateway/gateway.proto

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/logging.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent/action_input.h"
#include "canonical.h"
#include "common.pb.h"
#include "common/catalogue.h"
#include "device/scan_mode.h"
#include "fuzz_check.h"
#include "gateway/gateway.pb.h"
#include "protoutils/action_response.h"
#include "protoutils/codec.h"
#include "protoutils/equal.h"
#include "protoutils/id_text.h"
#include "protoutils/value_updated.h"
#include "rpc/command_text.h"

namespace {

namespace protobuf = google::protobuf;
namespace protoutils = rfid_agent::protoutils;
using rfid_agent::common::Error;

// Whether a value anywhere in the message is a NaN, which Equal (like ==) finds unequal to
// itself.
bool HoldsNaN(const protobuf::Message& message) {
  const protobuf::Reflection& reflection = *message.GetReflection();
  std::vector<const protobuf::FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  for (const auto* field : fields) {
    const int count = field->is_repeated() ? reflection.FieldSize(message, field) : 1;
    for (int i = 0; i < count; ++i) {
      if (field->cpp_type() == protobuf::FieldDescriptor::CPPTYPE_DOUBLE) {
        const double number = field->is_repeated() ? reflection.GetRepeatedDouble(message, field, i)
                                                   : reflection.GetDouble(message, field);
        if (std::isnan(number)) return true;
      } else if (field->cpp_type() == protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
        const protobuf::Message& child = field->is_repeated()
                                             ? reflection.GetRepeatedMessage(message, field, i)
                                             : reflection.GetMessage(message, field);
        if (HoldsNaN(child)) return true;
      }
    }
  }
  return false;
}

// A copy equals the original: what lets the agent see that a thing's configuration, attributes
// or property definition did not change.
void CheckEqualToCopy(const protobuf::Message& message) {
  std::unique_ptr<protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  FUZZ_CHECK(protoutils::Equal(message, *copy) != HoldsNaN(message));
  FUZZ_CHECK(protoutils::Equal(&message, nullptr) == false);
}

// The agent's decoder agrees with the runtime, and what it accepts encodes and decodes again to
// the same message.
void CheckDecoder(std::string_view bytes, bool parsed, const gateway::AgentCommand& received) {
  gateway::AgentCommand decoded;
  const Error err = protoutils::Decode(bytes, decoded);
  if (err) {
    FUZZ_CHECK(err.Is(rfid_agent::common::ErrInvalidMessage));
    FUZZ_CHECK(decoded.ByteSizeLong() == 0);
    if (parsed) {
      // The runtime took it, so a known field came with the wrong wire type; the same check on a
      // message received through gRPC says so too.
      gateway::AgentCommand copy = received;
      FUZZ_CHECK(protoutils::DropUnknownFields(copy).Is(rfid_agent::common::ErrInvalidMessage));
    }
    return;
  }
  FUZZ_CHECK(parsed);
  FUZZ_CHECK(protoutils::Equal(decoded, received) != HoldsNaN(decoded));
  gateway::AgentCommand dropped = received;
  FUZZ_CHECK(!protoutils::DropUnknownFields(dropped));
  FUZZ_CHECK(Canonical(dropped) == Canonical(decoded));

  const auto encoded = protoutils::Encode(decoded);
  FUZZ_CHECK(encoded.ok());
  gateway::AgentCommand again;
  FUZZ_CHECK(!protoutils::Decode(*encoded, again));
  FUZZ_CHECK(Canonical(again) == Canonical(decoded));
}

std::string VariantName(gateway::AgentCommand::DataCase variant) {
  switch (variant) {
    case gateway::AgentCommand::kThing:
      return "thing";
    case gateway::AgentCommand::kProperty:
      return "property";
    case gateway::AgentCommand::kDelete:
      return "delete";
    case gateway::AgentCommand::kWrite:
      return "write";
    case gateway::AgentCommand::kWrites:
      return "writes";
    case gateway::AgentCommand::kAction:
      return "action";
    case gateway::AgentCommand::kConfig:
      return "config";
    case gateway::AgentCommand::kCommunicationStatus:
      return "communicationStatus";
    case gateway::AgentCommand::DATA_NOT_SET:
      break;
  }
  return "<nil>";
}

void CheckIdText(const api::ID& id) {
  FUZZ_CHECK(protoutils::IDText(id) ==
             "&ID{ThingId:" + std::to_string(id.thingid()) + ",Name:" + id.name() + ",}");
  FUZZ_CHECK(protoutils::IDText(nullptr) == "nil");
}

// A value sent as a property update decodes back to itself.
void CheckValueUpdate(const protobuf::Value* value, std::int64_t timestamp) {
  api::ValueUpdated update;
  FUZZ_CHECK(update.ParseFromString(protoutils::EncodeValueUpdated(timestamp, value)));
  FUZZ_CHECK(update.timestamp() == timestamp);
  FUZZ_CHECK(update.has_value() == (value != nullptr));
  if (value != nullptr) FUZZ_CHECK(Canonical(update.value()) == Canonical(*value));
}

// What an input counts as: the text of a text, a number truncated toward zero when it fits.
void CheckInput(const rfid_agent::agent::ActionInput& inputs, const protobuf::Struct* fields,
                const std::string& key) {
  const protobuf::Value* value = nullptr;
  if (fields != nullptr) {
    const auto found = fields->fields().find(key);
    if (found != fields->fields().end()) value = &found->second;
  }
  const bool is_text = value != nullptr && value->has_string_value();
  FUZZ_CHECK(inputs.Text(key) == (is_text ? value->string_value() : std::string()));
  const std::int64_t number = inputs.Integer(key);
  if (value == nullptr || !value->has_number_value()) {
    FUZZ_CHECK(number == 0);
    return;
  }
  const double truncated = std::trunc(value->number_value());
  if (std::isnan(truncated) || std::fabs(truncated) >= 9.2e18) {
    FUZZ_CHECK(number == 0);
  } else {
    FUZZ_CHECK(number == static_cast<std::int64_t>(truncated));
  }
}

void CheckAction(const gateway::Action& action) {
  const protobuf::Value* input =
      action.has_request() && action.request().has_input() ? &action.request().input() : nullptr;
  const rfid_agent::agent::ActionInput inputs(input);
  const protobuf::Struct* fields =
      input != nullptr && input->has_struct_value() ? &input->struct_value() : nullptr;
  for (const std::string key : {"epc", "data", "active_time", "idle_time"}) {
    CheckInput(inputs, fields, key);
  }
  if (fields != nullptr) {
    for (const auto& [key, value] : fields->fields())
      CheckInput(inputs, fields, key);
  }

  // The "mode" texts a scan action reports, with the numbers as given.
  const std::int64_t active = inputs.Integer("active_time");
  const std::int64_t idle = inputs.Integer("idle_time");
  namespace device = rfid_agent::device;
  FUZZ_CHECK(device::ScanModeText(device::kSingleScan, idle, active) ==
             "Single scan active (duration: " + std::to_string(active) + "ms)");
  FUZZ_CHECK(device::ScanModeText(device::kContinuousScan, idle, active) ==
             "Continuos scan active (duration: " + std::to_string(active) +
                 "ms, interval: " + std::to_string(idle) + "ms)");
  FUZZ_CHECK(device::ScanModeText(action.id().name(), idle, active).empty() ==
             (action.id().name() != device::kSingleScan &&
              action.id().name() != device::kContinuousScan &&
              action.id().name() != device::kStopScan));
  const auto mode = device::CreateScanModeValue(device::kContinuousScan, idle, active);
  FUZZ_CHECK(mode->string_value() == device::ScanModeText(device::kContinuousScan, idle, active));

  // Without an output of its own, an action answers with its input unchanged.
  const std::uint64_t thing = action.id().thingid();
  const gateway::ActionResponse response = protoutils::ActionResponse(
      thing, action.request().action_id(), action.id().name(), api::SUCCESS, input);
  FUZZ_CHECK(response.id().thingid() == thing && response.id().name() == action.id().name());
  api::ActionExecuted executed;
  FUZZ_CHECK(executed.ParseFromString(response.actionexecuted()));
  FUZZ_CHECK(executed.action_id() == action.request().action_id());
  FUZZ_CHECK(executed.status() == api::SUCCESS);
  FUZZ_CHECK(executed.has_output() == (input != nullptr));
  if (input != nullptr) FUZZ_CHECK(Canonical(executed.output()) == Canonical(*input));
  CheckValueUpdate(input, action.request().timestamp());
}

void CheckCommand(const gateway::AgentCommand& command) {
  const std::string name = VariantName(command.data_case());
  FUZZ_CHECK(rfid_agent::rpc::CommandVariantName(command) == name);
  FUZZ_CHECK(rfid_agent::rpc::CommandVariantText(command) == "%!g(" + name + ")");
  switch (command.data_case()) {
    case gateway::AgentCommand::kThing:
      CheckIdText(command.thing().id());
      CheckEqualToCopy(command.thing().attributes());
      break;
    case gateway::AgentCommand::kProperty:
      CheckIdText(command.property().id());
      CheckEqualToCopy(command.property());
      CheckValueUpdate(&command.property().value(), 1);
      break;
    case gateway::AgentCommand::kWrite:
      CheckIdText(command.write().id());
      CheckValueUpdate(command.write().has_value() ? &command.write().value() : nullptr, -1);
      break;
    case gateway::AgentCommand::kWrites:
      for (const gateway::Write& write : command.writes().writes())
        CheckValueUpdate(write.has_value() ? &write.value() : nullptr, 0);
      break;
    case gateway::AgentCommand::kAction:
      CheckIdText(command.action().id());
      CheckAction(command.action());
      break;
    case gateway::AgentCommand::kConfig:
      CheckIdText(command.config().id());
      CheckEqualToCopy(command.config().value());
      break;
    case gateway::AgentCommand::kDelete:
      CheckIdText(command.delete_().id());
      break;
    case gateway::AgentCommand::kCommunicationStatus:
    case gateway::AgentCommand::DATA_NOT_SET:
      break;
  }
}

// Protobuf logs every string field it rejects as invalid UTF-8, which random bytes hit on most
// inputs; those lines would bury the fuzzer's own output. Anything else protobuf says still goes
// to standard error.
void QuietProtobufLog(protobuf::LogLevel level, const char* filename, int line,
                      const std::string& message) {
  if (level < protobuf::LOGLEVEL_FATAL && message.find("invalid UTF-8") != std::string::npos) {
    return;
  }
  static constexpr const char* kLevels[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  const auto index = static_cast<std::size_t>(level);
  std::fprintf(stderr, "[libprotobuf %s %s:%d] %s\n", index < 4 ? kLevels[index] : "?", filename,
               line, message.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  protobuf::SetLogHandler(QuietProtobufLog);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  gateway::AgentCommand received;
  const bool parsed = received.ParseFromArray(data, static_cast<int>(size));
  CheckDecoder(bytes, parsed, received);
  // What gRPC cannot parse ends the stream before the agent sees it.
  if (parsed) CheckCommand(received);
  return 0;
}
