#pragma once

namespace keelstone {

// One diagnostic line of the event store or the event writer, printf-style, on standard error.
// The caller's format carries the component prefix and the newline.
void StoreDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace keelstone
