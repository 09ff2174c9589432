#pragma once

// What tests see of the COM stand-in: the calling thread's successful CoInitializeEx calls not
// yet balanced by CoUninitialize.

namespace keelstone::win32 {

int ComInitCountOnThisThread();

}  // namespace keelstone::win32
