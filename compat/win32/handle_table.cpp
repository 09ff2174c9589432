/*
 * Keeps one process-wide table that maps handle values to shared HandleObject instances.
 * InsertHandle hands out a fresh value for each object. LookupHandle and LookupHandleOfKind return
 * a shared_ptr copy, so an object stays alive while a caller uses it even if another thread
 * removes it meanwhile. RemoveHandle drops the table's reference and then calls OnClose. The
 * HandleObject base methods return error codes, so kinds that lack an operation reject it without
 * overriding it.
 */
#include "compat/win32/handle_table.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace keelstone::win32 {

namespace {

// The single mutex guards both the map and the next counter, so two inserts can never receive the
// same value.
struct Table {
  std::mutex mu;
  std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;
  // Values advance by 4 from here (0x1000, 0x1004, 0x1008…), and a removed value is not handed out
  // again while the counter keeps rising.
  uintptr_t next = 0x1000;
};

Table& TheTable() {
  static Table* table = new Table();  // never destroyed: handles may be closed during exit
  return *table;
}

}  // namespace

// Defaults for kinds that do not support I/O; Cancel reports ERROR_NOT_FOUND because there is
// nothing pending to cancel.
DWORD HandleObject::Read(void*, DWORD, DWORD*, OVERLAPPED*) { return ERROR_INVALID_HANDLE; }
DWORD HandleObject::Write(const void*, DWORD, DWORD*, OVERLAPPED*) { return ERROR_INVALID_HANDLE; }
DWORD HandleObject::Flush() { return ERROR_INVALID_HANDLE; }
DWORD HandleObject::Cancel(OVERLAPPED*) { return ERROR_NOT_FOUND; }
DWORD HandleObject::DeviceControl(DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED*) {
  return ERROR_INVALID_FUNCTION;
}

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  uintptr_t value = t.next;
  t.next += 4;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

// SetLastError runs only on a miss and after the lock is released; a hit leaves the thread's last
// error untouched.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
  Table& t = TheTable();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it != t.objects.end()) return it->second;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

// A miss comes back null with ERROR_INVALID_HANDLE already set by LookupHandle, and a kind
// mismatch sets the same error.
std::shared_ptr<HandleObject> LookupHandleOfKind(HANDLE handle, HandleKind kind) {
  auto object = LookupHandle(handle);
  if (object && object->Kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

// OnClose runs after the mutex is released, so OnClose can call back into the table without
// deadlocking on the non-recursive std::mutex.
bool RemoveHandle(HANDLE handle) {
  std::shared_ptr<HandleObject> object;
  Table& t = TheTable();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) return false;
    object = std::move(it->second);
    t.objects.erase(it);
  }
  object->OnClose();
  return true;
}

size_t LiveHandleCount() {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.objects.size();
}

}  // namespace keelstone::win32
