#pragma once

#include "core/event_record.h"

namespace keelstone {

// Where stored events are published live (the daemon's control server). Implementations never
// block and never fail toward the caller, and may be called from any thread.
class IEventBroadcaster {
 public:
  virtual ~IEventBroadcaster() = default;
  virtual void BroadcastEvent(const EventRecord& record) = 0;
};

}  // namespace keelstone
