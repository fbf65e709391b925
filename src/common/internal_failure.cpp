/*
 * Passes a failure from the raising thread to the installed handler, or keeps it until a handler
 * arrives. Both sides meet in a process-wide registry whose mutex is held while the handler runs.
 */
#include "common/internal_failure.h"

#include <utility>

namespace rfid_agent::common {
namespace {

struct Registry {
  Mutex mutex;
  InternalFailureHandler::Handler handler ABSL_GUARDED_BY(mutex);
  // Raised while no handler was installed: the next one hears of it.
  Error unhandled ABSL_GUARDED_BY(mutex);
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void RaiseInternalFailure(Error failure) {
  Registry& registry = TheRegistry();
  const MutexLock lock(registry.mutex);
  if (registry.handler) {
    registry.handler(failure);
  } else if (!registry.unhandled) {
    // Only the first early failure is kept; later ones are dropped.
    registry.unhandled = std::move(failure);
  }
}

InternalFailureHandler::InternalFailureHandler(Handler handler) {
  Registry& registry = TheRegistry();
  const MutexLock lock(registry.mutex);
  registry.handler = std::move(handler);
  if (Error early = std::exchange(registry.unhandled, Error())) registry.handler(early);
}

InternalFailureHandler::~InternalFailureHandler() {
  Registry& registry = TheRegistry();
  // Taking the lock waits for a handler call in progress on another thread.
  const MutexLock lock(registry.mutex);
  registry.handler = nullptr;
}

}  // namespace rfid_agent::common
