/*
 * Turns what happens on the gateway into single JSON lines, built as ordered objects and dumped
 * without indentation, so that line feeds inside strings come out escaped and one event stays on
 * one line. Protobuf messages first go through protobuf's own JSON form, after which the payloads
 * they carry as encoded bytes are decoded in place. Call metadata passes through a fixed list of
 * printable keys before it reaches a line. The functions share no mutable state.
 */
#include "gateway_sim/json_lines.h"

#include <google/protobuf/util/json_util.h>

#include <array>
#include <nlohmann/json.hpp>

#include "gateway/gateway.pb.h"

namespace rfid_agent::gateway_sim {

namespace {

// Lines keep their keys in the order written: "event" first.
using Json = nlohmann::ordered_json;

// Keys of the agent's metadata that may be printed; the token and the controller secret never.
constexpr std::array<std::string_view, 4> kPrintableKeys = {"protocol_version", "type", "id",
                                                            "controller-id"};
constexpr std::array<std::string_view, 6> kAgentKeys = {
    "protocol_version", "type", "id", "token", "controller-id", "controller-secret"};

// Failure is reported through the value, without an exception: null when protobuf cannot convert
// the message, a discarded value when its text does not parse. MessageValue turns both into null.
Json Parse(const google::protobuf::Message& message) {
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(message, &text).ok()) return nullptr;
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The JSON of the message encoded in bytes, or a note that it could not be decoded.
template <class Inner>
Json Decoded(const std::string& bytes) {
  Inner inner;
  if (!inner.ParseFromString(bytes)) return {{"undecodable", true}, {"size", bytes.size()}};
  return Parse(inner);
}

// The dynamic casts pick out the three message types that carry encoded payloads; any other
// message, an Ack for instance, keeps its plain protobuf JSON form.
Json MessageValue(const google::protobuf::Message& message) {
  Json json = Parse(message);
  if (json.is_discarded() || json.is_null()) return nullptr;
  if (const auto* update = dynamic_cast<const gateway::Update*>(&message)) {
    for (int i = 0; i < update->deltas_size(); ++i) {
      // Delta i of the message is element i of the JSON array, so the indexes match. The
      // assignment replaces the base64 text, and adds the key where protobuf's JSON left an empty
      // field out.
      json["deltas"][static_cast<std::size_t>(i)]["value"] =
          Decoded<api::ValueUpdated>(update->deltas(i).value());
    }
  } else if (const auto* trigger = dynamic_cast<const gateway::Trigger*>(&message)) {
    json["value"] = Decoded<api::ValueUpdated>(trigger->value());
  } else if (const auto* response = dynamic_cast<const gateway::ActionResponse*>(&message)) {
    json["actionExecuted"] = Decoded<api::ActionExecuted>(response->actionexecuted());
  }
  return json;
}

// Keys appear in the order of kPrintableKeys, not the map's sorted order, and a key the caller did
// not send is left out.
Json AgentFields(const Metadata& metadata) {
  Json agent = Json::object();
  for (const std::string_view key : kPrintableKeys) {
    if (const auto it = metadata.find(std::string(key)); it != metadata.end()) {
      agent[std::string(key)] = it->second;
    }
  }
  return agent;
}

// Only the presence of the six keys counts, so a key with an empty value still passes.
bool MetadataComplete(const Metadata& metadata) {
  for (const std::string_view key : kAgentKeys) {
    if (!metadata.contains(std::string(key))) return false;
  }
  return true;
}

}  // namespace

std::string MessageJson(const google::protobuf::Message& message) {
  return MessageValue(message).dump();
}

std::string ListeningLine(std::string_view host, int port) {
  return Json{{"event", "listening"}, {"address", host}, {"port", port}}.dump();
}

std::string StreamLine(int stream, const Metadata& metadata) {
  return Json{{"event", "stream"},
              {"stream", stream},
              {"agent", AgentFields(metadata)},
              {"metadata_complete", MetadataComplete(metadata)}}
      .dump();
}

std::string StreamEndLine(int stream) {
  return Json{{"event", "stream_end"}, {"stream", stream}}.dump();
}

std::string RefusedLine(std::string_view method, const Metadata& metadata,
                        std::string_view reason) {
  return Json{{"event", "refused"},
              {"method", method},
              {"agent", AgentFields(metadata)},
              {"reason", reason}}
      .dump();
}

std::string AckLine(int stream, std::size_t command, const api::Ack& ack) {
  Json line = {{"event", "ack"}, {"stream", stream}};
  if (command == 0) {
    line["greeting"] = true;
  } else {
    line["command"] = command;
  }
  line["ack"] = MessageValue(ack);
  return line.dump();
}

std::string MessageLine(EventKind kind, int stream, const google::protobuf::Message& message) {
  Json line = {{"event", EventName(kind)}};
  if (stream != 0) line["stream"] = stream;
  // A sent command goes under "command" instead of the event's name; the other kinds use one name
  // for both the event and the key.
  const std::string key = kind == EventKind::Sent ? "command" : std::string(EventName(kind));
  line[key] = MessageValue(message);
  return line.dump();
}

std::string SummaryLine(const Totals& totals) {
  Json counts = Json::object();
  // Kinds that never occurred are listed with 0, so the set of keys stays the same from run to
  // run. The cast needs the kinds to be numbered from 0 without gaps.
  for (std::size_t i = 0; i < kEventKinds; ++i) {
    counts[std::string(EventName(static_cast<EventKind>(i)))] = totals.counts[i];
  }
  Json triggers = Json::object();
  for (const auto& [name, count] : totals.triggers)
    triggers[name] = count;
  return Json{{"event", "summary"},
              {"counts", counts},
              {"triggers", triggers},
              {"update_deltas", totals.updateDeltas},
              {"update_bytes", totals.updateBytes}}
      .dump();
}

}  // namespace rfid_agent::gateway_sim
