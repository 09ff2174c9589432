// Where routed records go live: the control pipe's tail-events hub implements it. Kept as the
// one method the route needs, so the route does not depend on the pipe server.
#pragma once

#include "core/event_record.h"

namespace keelstone::windows {

class EventStreamSink {
 public:
  virtual ~EventStreamSink() = default;
  // Formats and queues the record to the subscribers; never blocks, safe from any thread.
  virtual void BroadcastEvent(const EventRecord& record) = 0;
};

}  // namespace keelstone::windows
