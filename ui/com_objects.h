#pragma once

// Owners for what the desktop program takes from COM: an interface pointer released when its
// owner ends, and the calling thread's COM initialisation balanced by one CoUninitialize.

#include <objbase.h>

namespace keelstone::ui {

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T** Out() { return &p_; }
  void** OutVoid() { return reinterpret_cast<void**>(&p_); }
  T* operator->() const { return p_; }
  T* Get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Made only after a successful initialisation of the thread (S_OK or S_FALSE).
class ComUninitializer {
 public:
  ComUninitializer() = default;
  ~ComUninitializer() { CoUninitialize(); }
  ComUninitializer(const ComUninitializer&) = delete;
  ComUninitializer& operator=(const ComUninitializer&) = delete;
};

}  // namespace keelstone::ui
