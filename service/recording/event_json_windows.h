// The Windows service's form of the event object: argv_chain leaves the machine redacted line by
// line, while the stored row keeps the text as recorded.
#pragma once

#include "core/event_json.h"

namespace keelstone::windows {

// Options for WriteEventObject / SerializeEventBatch in the service's upload writer.
EventJsonOptions WindowsEventJsonOptions();

}  // namespace keelstone::windows
