#pragma once

#include <string>

#include "common.pb.h"

namespace rfid_agent::protoutils {

// The text form of an ID in log fields: &ID{ThingId:7,Name:mode,}; "nil" for no ID.
std::string IDText(const ::api::ID* id);
std::string IDText(const ::api::ID& id);

}  // namespace rfid_agent::protoutils
