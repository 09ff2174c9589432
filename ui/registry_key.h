#pragma once

// Closes a registry key when the scope that opened it ends.

#include <windows.h>

namespace keelstone::ui {

class RegistryKeyCloser {
 public:
  explicit RegistryKeyCloser(HKEY key) : key_(key) {}
  ~RegistryKeyCloser() { RegCloseKey(key_); }
  RegistryKeyCloser(const RegistryKeyCloser&) = delete;
  RegistryKeyCloser& operator=(const RegistryKeyCloser&) = delete;

 private:
  HKEY key_;
};

}  // namespace keelstone::ui
