#include "protoutils/action_response.h"

#include <string>

namespace rfid_agent::protoutils::detail {

::gateway::ActionResponse FinishActionResponse(std::uint64_t thingId, std::string_view actionId,
                                               std::string_view action,
                                               ::api::ResponseStatus status,
                                               ::api::ActionExecuted& executed) {
  executed.set_action_id(std::string(actionId));
  executed.set_status(status);
  ::gateway::ActionResponse response;
  response.mutable_id()->set_thingid(thingId);
  response.mutable_id()->set_name(std::string(action));
  // Encoding cannot fail for this message (no required fields, far below the size limit).
  response.set_actionexecuted(executed.SerializeAsString());
  return response;
}

}  // namespace rfid_agent::protoutils::detail
