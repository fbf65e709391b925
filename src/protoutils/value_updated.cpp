#include "protoutils/value_updated.h"

namespace rfid_agent::protoutils {

// Encoding cannot fail for these messages (no required fields, far below the size limit).
std::string EncodeValueUpdated(const ::api::ValueUpdated& update) {
  return update.SerializeAsString();
}

}  // namespace rfid_agent::protoutils
