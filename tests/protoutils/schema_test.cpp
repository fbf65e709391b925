// The generated schema against the gateway's layout: every field's number, name, type and JSON
// name, the oneof, the nested enumerations and the service methods.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace rfid_agent::protoutils {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// One field as the gateway expects it. The JSON name is listed separately because it can differ
// from the field's name: action_id becomes actionId, while userID stays as it is.
struct FieldLayout {
  int number;
  std::string name;
  std::string type;  // scalar type name, or the full name of a message or enum type
  std::string json;
  bool repeated = false;
};

// The message name includes its package, because the descriptor pool looks types up by full name.
struct MessageLayout {
  std::string message;
  std::vector<FieldLayout> fields;
};

// Names a field's type precisely enough to compare. For messages and enums the descriptor's own
// type name would only say "message" or "enum", so a field that refers to the wrong one would go
// unnoticed; their full names are used instead.
std::string TypeOf(const FieldDescriptor& field) {
  if (field.type() == FieldDescriptor::TYPE_MESSAGE) return field.message_type()->full_name();
  if (field.type() == FieldDescriptor::TYPE_ENUM) return field.enum_type()->full_name();
  return field.type_name();
}

// The expected layout, built on the first call and kept for the rest of the run, so the returned
// reference stays valid. Field numbers identify fields on the wire: a row should change only
// together with the gateway's own schema, since peers with different numbers would misread each
// other's messages.
const std::vector<MessageLayout>& Layout() {
  static const std::vector<MessageLayout> layout = {
      {"api.ID", {{1, "thingId", "uint64", "thingId"}, {2, "name", "string", "name"}}},
      {"api.ValueUpdated",
       {{1, "timestamp", "int64", "timestamp"}, {2, "value", "google.protobuf.Value", "value"}}},
      {"api.ActionRequested",
       {{1, "action_id", "string", "actionId"},
        {2, "timestamp", "int64", "timestamp"},
        {3, "input", "google.protobuf.Value", "input"}}},
      {"api.ActionExecuted",
       {{1, "action_id", "string", "actionId"},
        {2, "timestamp", "int64", "timestamp"},
        {3, "status", "api.ResponseStatus", "status"},
        {4, "output", "google.protobuf.Value", "output"}}},
      {"api.Ack", {{1, "status", "api.ResponseStatus", "status"}, {2, "msg", "string", "msg"}}},
      {"api.Metadata",
       {{1, "timestamp", "int64", "timestamp"},
        {2, "userID", "string", "userID"},
        {3, "senderID", "string", "senderID"},
        {4, "agentID", "uint64", "agentID"}}},
      {"gateway.AgentCommand",
       {{1, "thing", "gateway.Thing", "thing"},
        {2, "property", "gateway.Property", "property"},
        {3, "delete", "gateway.Delete", "delete"},
        {4, "write", "gateway.Write", "write"},
        {5, "writes", "gateway.Writes", "writes"},
        {6, "action", "gateway.Action", "action"},
        {7, "config", "gateway.Config", "config"},
        {8, "communicationStatus", "gateway.ComState", "communicationStatus"}}},
      {"gateway.Thing",
       {{1, "id", "api.ID", "id"},
        {2, "type", "string", "type", true},
        {3, "attributes", "google.protobuf.Struct", "attributes"}}},
      {"gateway.Property",
       {{1, "id", "api.ID", "id"},
        {2, "type", "int32", "type"},
        {3, "value", "google.protobuf.Value", "value"},
        {4, "attributes", "google.protobuf.Struct", "attributes"},
        {5, "maximum", "google.protobuf.Value", "maximum"},
        {6, "minimum", "google.protobuf.Value", "minimum"}}},
      {"gateway.Delete", {{1, "id", "api.ID", "id"}}},
      {"gateway.Write",
       {{1, "id", "api.ID", "id"}, {2, "value", "google.protobuf.Value", "value"}}},
      {"gateway.Config",
       {{1, "id", "api.ID", "id"}, {2, "value", "google.protobuf.Struct", "value"}}},
      {"gateway.Writes", {{1, "writes", "gateway.Write", "writes", true}}},
      {"gateway.Action",
       {{1, "id", "api.ID", "id"}, {2, "request", "api.ActionRequested", "request"}}},
      {"gateway.ComState",
       {{1, "status", "gateway.ComState.ComStatus", "status"}, {2, "msg", "string", "msg"}}},
      {"gateway.Update", {{1, "deltas", "gateway.Delta", "deltas", true}}},
      {"gateway.Delta",
       {{1, "id", "api.ID", "id"},
        {2, "type", "gateway.Delta.DeltaType", "type"},
        {3, "value", "bytes", "value"}}},
      {"gateway.ActionResponse",
       {{1, "id", "api.ID", "id"}, {2, "actionExecuted", "bytes", "actionExecuted"}}},
      {"gateway.Trigger", {{1, "id", "api.ID", "id"}, {2, "value", "bytes", "value"}}},
      {"gateway.CommandRequest",
       {{1, "id", "api.ID", "id"},
        {2, "type", "gateway.CommandRequest.CommandType", "type"},
        {3, "payload", "bytes", "payload"}}},
  };
  return layout;
}

// Compares the linked-in schema with the table in one direction only, from table to schema. The
// field count closes the other direction: as the numbers in a row are distinct, an equal count
// with each number found leaves no room for an extra field. A message missing from the table
// altogether is not noticed.
TEST(SchemaTest, EveryMessageHasExactlyTheGatewayFields) {
  // Make sure both files are linked in and registered.
  ::api::ID id;
  ::gateway::AgentCommand command;
  for (const MessageLayout& want : Layout()) {
    SCOPED_TRACE(want.message);
    const Descriptor* message =
        DescriptorPool::generated_pool()->FindMessageTypeByName(want.message);
    // A missing message ends the whole test, since the checks below need its descriptor. The
    // softer checks let the loop go on and report further differences.
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->field_count(), static_cast<int>(want.fields.size()));
    for (const FieldLayout& expected : want.fields) {
      SCOPED_TRACE(expected.name);
      // Looked up by number, not by name, so a renamed field is reported as a wrong name and not
      // as a missing field.
      const FieldDescriptor* field = message->FindFieldByNumber(expected.number);
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(field->name(), expected.name);
      EXPECT_EQ(TypeOf(*field), expected.type);
      EXPECT_EQ(field->json_name(), expected.json);
      EXPECT_EQ(field->is_repeated(), expected.repeated);
      // Message fields and members of a oneof track presence by nature, so they are left out here.
      // For the remaining fields an unset value and one set to its default look the same to the
      // receiver: a timestamp of 0 cannot be told from none.
      EXPECT_FALSE(field->has_presence() && field->type() != FieldDescriptor::TYPE_MESSAGE &&
                   field->containing_oneof() == nullptr)
          << "scalar fields carry no explicit presence";
    }
  }
}

// The layout table lists fields but not their grouping, so the oneof is checked here. A command
// carries at most one of its variants, as setting one clears the others.
TEST(SchemaTest, AgentCommandVariantsFormTheDataOneof) {
  const Descriptor* command = ::gateway::AgentCommand::descriptor();
  // Has to hold before the first oneof is accessed by index.
  ASSERT_EQ(command->oneof_decl_count(), 1);
  EXPECT_EQ(command->oneof_decl(0)->name(), "data");
  // The layout table also gives this message eight fields, so together the two checks show that
  // none lies outside the oneof.
  EXPECT_EQ(command->oneof_decl(0)->field_count(), 8);
}

TEST(SchemaTest, EnumerationsHaveTheGatewayValues) {
  struct EnumLayout {
    std::string name;
    std::vector<std::pair<int, std::string>> values;
  };
  // The entry numbered 0 is what a field reads when it was never set. An Ack without a status is
  // therefore UNKNOWN, while a ComState without one reads as ERROR.
  const std::vector<EnumLayout> enums = {
      {"api.ResponseStatus",
       {{0, "UNKNOWN"}, {1, "SUCCESS"}, {2, "FAILURE"}, {3, "REJECTED"}, {4, "CANCELED"}}},
      {"gateway.ComState.ComStatus",
       {{0, "ERROR"}, {1, "INITIALIZE"}, {2, "READY"}, {3, "TERMINATED"}}},
      {"gateway.Delta.DeltaType", {{0, "UNCHANGED"}, {1, "READ"}, {2, "WROTE"}}},
      {"gateway.CommandRequest.CommandType",
       {{0, "UNKNOWN"},
        {1, "CREATE_THING"},
        {2, "DELETE_THING"},
        {3, "UPDATE_THING"},
        {4, "CREATE_PROPERTY"},
        {5, "DELETE_PROPERTY"},
        {6, "UPDATE_PROPERTY"}}},
  };
  for (const EnumLayout& want : enums) {
    SCOPED_TRACE(want.name);
    const auto* type = DescriptorPool::generated_pool()->FindEnumTypeByName(want.name);
    ASSERT_NE(type, nullptr);
    // With each listed number found below, an equal count means that the schema has no further
    // values.
    EXPECT_EQ(type->value_count(), static_cast<int>(want.values.size()));
    for (const auto& [number, name] : want.values) {
      const auto* value = type->FindValueByNumber(number);
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(value->name(), name);
    }
  }
}

// Checks the service by method name, since methods have no numbers and a gRPC call addresses them
// by service and method name. Renaming one would therefore break calls to the gateway even if its
// messages stayed the same.
TEST(SchemaTest, GatewayServiceHasSixMethodsWithTheirStreamingKinds) {
  struct MethodLayout {
    std::string name, input, output;
    bool client_streaming, server_streaming;
  };
  // The two flags are client streaming, then server streaming. ReceiveCommand has both: Acks flow
  // from the agent while commands flow to it on the same call. SendSyncCommandRequest takes one
  // request and answers with a stream of commands; the remaining methods exchange one message each
  // way.
  const std::vector<MethodLayout> methods = {
      {"ReceiveCommand", "api.Ack", "gateway.AgentCommand", true, true},
      {"SendValueUpdate", "gateway.Update", "api.Ack", false, false},
      {"SendActionResponse", "gateway.ActionResponse", "api.Ack", false, false},
      {"SendEventTrigger", "gateway.Trigger", "api.Ack", false, false},
      {"SendSyncCommandRequest", "gateway.CommandRequest", "gateway.AgentCommand", false, true},
      {"SendAsyncCommandRequest", "gateway.CommandRequest", "api.Ack", false, false},
  };
  const auto* service = DescriptorPool::generated_pool()->FindServiceByName("gateway.Gateway");
  ASSERT_NE(service, nullptr);
  // The count rules out methods the table does not list, which the lookups below would not notice.
  ASSERT_EQ(service->method_count(), static_cast<int>(methods.size()));
  for (const MethodLayout& want : methods) {
    SCOPED_TRACE(want.name);
    const auto* method = service->FindMethodByName(want.name);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->input_type()->full_name(), want.input);
    EXPECT_EQ(method->output_type()->full_name(), want.output);
    // The streaming kind decides the shape of the generated client and server calls, so a change
    // here needs changes in the code that uses them.
    EXPECT_EQ(method->client_streaming(), want.client_streaming);
    EXPECT_EQ(method->server_streaming(), want.server_streaming);
  }
}

}  // namespace
}  // namespace rfid_agent::protoutils
