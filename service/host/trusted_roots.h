#pragma once

// Which root certificates the service's HTTPS transfers trust. On Windows libcurl's TLS back end
// consults the machine's certificate store by itself, so nothing is named; built on the Win32
// stand-in the machine's trusted roots are one PEM file in the machine prefix (the file the
// signature checks trust too), handed to CURLOPT_CAINFO. Every transfer of the service (the HTTP
// client, the feed, the installer download) takes its roots from here.

#include <string>

namespace keelstone::windows {

// The CA file for CURLOPT_CAINFO, or empty when the system's store decides.
std::string TrustedRootsCaFile();

}  // namespace keelstone::windows
