/*
 * Builds the agent's call metadata from its configuration, vets the values and copies them onto a
 * call's context; AttachMetadata checks nothing itself, so CheckMetadata has to run first.
 */
#include "rpc/metadata.h"

#include <algorithm>

namespace rfid_agent::rpc {

Metadata AgentMetadata(const common::Config& config) {
  return {
      {"protocol_version", "v2.0.0"},
      {"type", config.Type},
      {"id", config.Id},
      {"token", config.Token},
      {"controller-id", config.ControllerId},
      {"controller-secret", config.ControllerSecret},
  };
}

common::Error CheckMetadata(const Metadata& metadata) {
  for (const auto& [key, value] : metadata) {
    // An empty value passes, since all_of holds for an empty range; a tab (0x09) or a byte of a
    // multi-byte UTF-8 character (0x80 and up) fails.
    const bool legal = std::all_of(value.begin(), value.end(), [](char c) {
      return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e;
    });
    if (!legal) {
      return common::Error::New("invalid call metadata: the value of \"" + key +
                                "\" holds characters that cannot be sent");
    }
  }
  return {};
}

void AttachMetadata(const Metadata& metadata, grpc::ClientContext& context) {
  for (const auto& [key, value] : metadata)
    context.AddMetadata(key, value);
}

}  // namespace rfid_agent::rpc
