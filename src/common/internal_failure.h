#pragma once

#include <functional>

#include "common/error.h"
#include "common/mutex.h"

namespace rfid_agent::common {

// A failure of the agent's own machinery that no caller can act on, such as an event loop whose
// epoll fails: raised where it happens, it is handed to whoever runs the agent, which ends it
// with an error instead of letting it run on without, say, reading its readers.
void RaiseInternalFailure(Error failure);

// Installs a handler of internal failures for its lifetime; one at a time. The handler runs on
// the raising thread, under a lock that the handler must not take again (it must not raise),
// and is told of a failure raised before it was installed at once.
class InternalFailureHandler {
 public:
  using Handler = std::function<void(const Error&)>;

  explicit InternalFailureHandler(Handler handler);
  ~InternalFailureHandler();
  InternalFailureHandler(const InternalFailureHandler&) = delete;
  InternalFailureHandler& operator=(const InternalFailureHandler&) = delete;
};

}  // namespace rfid_agent::common
