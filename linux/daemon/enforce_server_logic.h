#pragma once

#include <functional>

#include "core/event_record.h"
#include "linux/daemon/enforce_protocol.h"

// The socket-free half of the enforce server: header validation, the handler call and the event
// record of a decision.

using EnforceQueryHandler =
    std::function<enforce_resp(const enforce_req_header& header, const char* exe, const char* target)>;
using EnforceEventSink = std::function<void(const keelstone::EventRecord& record)>;

namespace keelstone {

// op 1 or 2, both lengths 1..4096; `access` is not looked at.
bool ValidateEnforceHeader(const enforce_req_header& header);
// The handler's answer; allow ({0, 0, 0}) without a handler.
enforce_resp HandleEnforceQuery(const enforce_req_header& header, const char* exe, const char* target,
                                const EnforceQueryHandler& handler);
// The event of a non-allow answer, without the peer's pid and uid.
EventRecord BuildEnforceEventRecord(const enforce_req_header& header, const char* exe, const char* target,
                                    const enforce_resp& response);

}  // namespace keelstone
