/*
 * Every BoundedQueue<T> instantiation shares this one tag and error constructor.
 */
#include "base/bounded_queue.h"

namespace tovix {

const ErrorTag kQueueClosed{"queue closed"};

Error QueueClosedError() {
  return Error("queue closed").WithTag(kQueueClosed);
}

}  // namespace tovix
