/*
 * Renders an ID as text; the pointer overload handles null and passes the rest on.
 */
#include "protoutils/id_text.h"

namespace rfid_agent::protoutils {

std::string IDText(const ::api::ID* id) {
  return id == nullptr ? "nil" : IDText(*id);
}

std::string IDText(const ::api::ID& id) {
  return "&ID{ThingId:" + std::to_string(id.thingid()) + ",Name:" + id.name() + ",}";
}

}  // namespace rfid_agent::protoutils
